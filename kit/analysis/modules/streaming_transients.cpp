#include "kit/analysis/modules/streaming_transients.h"

#include <algorithm>

CMetroRBToMonoBufferModule::CMetroRBToMonoBufferModule() { samples.reserve(44100); }

CMetroRBToMonoBufferModule::~CMetroRBToMonoBufferModule() = default;

void CMetroRBToMonoBufferModule::Prepare() { samples.clear(); }

std::int64_t CMetroRBToMonoBufferModule::ProcessBlock(const float* input, std::int64_t frames, int /*dimensions*/,
                                                      std::int64_t /*stride*/, bool /*last*/) {
  if (frames <= 0) return 0;
  const auto size = static_cast<std::int64_t>(samples.size());
  if (size + frames > static_cast<std::int64_t>(samples.capacity())) {
    samples.reserve(static_cast<std::size_t>(size + std::max(frames, growthStep)));
  }
  samples.insert(samples.end(), input, input + frames);
  return frames;
}

std::int64_t CMetroRBToMonoBufferModule::Roll(std::int64_t n) {
  if (n <= 0 || n >= static_cast<std::int64_t>(samples.size())) return 0;
  std::rotate(samples.begin(), samples.begin() + n, samples.end());
  return n;
}

std::int64_t CMetroRBToMonoBufferModule::RemoveElementsFrom(std::int64_t n) {
  if (n < 0 || n >= static_cast<std::int64_t>(samples.size())) return 0;
  samples.resize(static_cast<std::size_t>(n));
  return n;
}
