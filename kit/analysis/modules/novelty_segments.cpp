/*
 * Computes a novelty curve from feature frames and cuts queued stretches out of a sample stream.
 * The novelty class builds its kernel in Prepare and then carries its similarity matrix from hop
 * to hop, so hops have to arrive in order. Both segment classes fill a queue through AppendSegment
 * and hand samples to the delegate from ProcessBlock, whose return value decides how much input
 * leaves the ring. The plain one gathers a segment over several blocks, while the delayed one
 * copies it from a single block and therefore holds back input that a pending segment still needs.
 */
#include "kit/analysis/modules/novelty_segments.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/dsp/vdsp.h"

float GaussianCheckerboardKernel::operator()(float x, float y) const {
  // Zero counts as positive, so the centre row and column belong to the positive side. For K = 2
  // the offsets are -1 and 0, which gives one negative and one positive half.
  const double s = (x >= 0 ? 1.0 : -1.0) * (y >= 0 ? 1.0 : -1.0);
  const double sigma2 = double(sigma) * double(sigma);
  return static_cast<float>(std::exp(-(double(x) * x + double(y) * y) / (2.0 * sigma2)) * s);
}

// ---- novelty --------------------------------------------------------------------

CMetroModuleSMNovelty::CMetroModuleSMNovelty() : CMetroBase("SM Novelty") {}

CMetroModuleSMNovelty::~CMetroModuleSMNovelty() = default;

void CMetroModuleSMNovelty::Prepare() {
  K = static_cast<std::int32_t>(K);
  const std::int64_t k = std::max<std::int64_t>(K, 0);
  kernel_.Resize(k * k);
  similarity_.Resize(k * k);
  // With K = 10 and a factor of 0.125 the standard deviation is 1.25 frames.
  const GaussianCheckerboardKernel shape{sigmaFactor * static_cast<float>(k)};
  // The centre on a whole frame keeps the kernel's sum well away from 0 for odd K.
  const float h = static_cast<float>(k / 2);
  float sum = 0.0f;
  for (std::int64_t i = 0; i < k; ++i) {
    for (std::int64_t j = 0; j < k; ++j) {
      const float c = shape(static_cast<float>(i) - h, static_cast<float>(j) - h);
      kernel_[i * k + j] = c;
      sum += c;
    }
  }
  // The sum is 0 for an empty kernel (K of 0 or less), where dividing would give infinity.
  if (sum != 0.0f) vdsp::Scale(kernel_.data(), 1.0f / sum, kernel_.data(), k * k);
}

float CMetroModuleSMNovelty::Cosine(const float* a, const float* b) const {
  // Frames without values count as identical. A frame of zeros has no direction and gives 0
  // against the others, though the callers still set its diagonal entry to 1.
  if (D == 0) return 1.0f;
  const float norm = std::sqrt(vdsp::Dot(a, a, D) * vdsp::Dot(b, b, D));
  return norm == 0.0f ? 0.0f : vdsp::Dot(a, b, D) / norm;
}

void CMetroModuleSMNovelty::ProcessBlock(const float* input, int /*dimensions*/, std::int64_t /*inputStride*/,
                                         float* output, std::int64_t /*outputStride*/, bool /*last*/) {
  const std::int64_t k = K;
  if (k <= 0) {
    output[0] = 0.0f;
    return;
  }
  float* s = similarity_.data();
  const auto frame = [&](std::int64_t i) { return input + i * D; };
  // At position 0 there is no earlier matrix to move on. The matrix is symmetric, so one half is
  // computed and mirrored: 45 comparisons for K = 10, against 9 for a later hop.
  if (ReadPosition() == 0) {
    for (std::int64_t i = 0; i < k; ++i) {
      s[i * k + i] = 1.0f;
      for (std::int64_t j = i + 1; j < k; ++j) s[i * k + j] = s[j * k + i] = Cosine(frame(i), frame(j));
    }
  } else {
    // The window moved on by one frame: shift along the diagonal and compare
    // only the newest frame.
    for (std::int64_t i = 0; i + 1 < k; ++i) std::memmove(s + i * k, s + (i + 1) * k + 1, sizeof(float) * (k - 1));
    // The shift put old S(i + 1, j + 1) at S(i, j), going through the rows upwards so that each
    // source row is read before it is overwritten. What remains is the last row and column, which
    // belong to the newest frame.
    for (std::int64_t j = 0; j + 1 < k; ++j) s[(k - 1) * k + j] = s[j * k + k - 1] = Cosine(frame(j), frame(k - 1));
    s[k * k - 1] = 1.0f;
  }
  // Identical frames make S all ones, and with a kernel that sums to 1 the result is 1 / K, such
  // as 0.1 for K = 10.
  output[0] = vdsp::Dot(s, kernel_.data(), k * k) / static_cast<float>(k);
}

void CMetroModuleSMNovelty::SetInputTimingInfo(double inputOffset, double inputPeriod) {
  outputTimeOffset = inputOffset + 0.5 * inputPeriod * double(K);
  outputFramePeriod = inputPeriod;
}

// ---- segments -------------------------------------------------------------------

CMetroModuleStreamSegments::CMetroModuleStreamSegments() : CMetroBase("Segmentation") { samples.reserve(44100); }

CMetroModuleStreamSegments::~CMetroModuleStreamSegments() = default;

void CMetroModuleStreamSegments::AppendSegment(std::int64_t start, std::int64_t length) {
  if (length > 0 && !segments.empty()) {
    const std::int64_t end = segments.back().first + segments.back().second;
    // With (100, 50) queued, (120, 50) overlaps by 30 and becomes (150, 20).
    if (start < end) {
      length -= end - start;
      start = end;
      if (length <= 0) return;
    }
  }
  segments.emplace_back(start, length);
}

std::int64_t CMetroModuleStreamSegments::ProcessBlock(const float* input, std::int64_t frames, int /*dimensions*/,
                                                      std::int64_t /*stride*/, bool last) {
  const std::int64_t r = ReadPosition();
  // A segment that ended before the read position has nothing left to cut.
  while (!segments.empty() && segments.front().first + segments.front().second <= r) {
    segments.pop_front();
    samples.clear();
  }
  if (segments.empty()) {
    if (!hold || last) return frames;
    // Returning 0 leaves the input in the ring for a segment queued later. Once the ring is full
    // something has to go, or no new input would fit.
    const bool full = input_->WritePosition(0) - r >= input_->Size();
    return full ? std::min(dropCount, frames) : 0;
  }
  const auto [start, length] = segments.front();
  if (r + frames < start) return frames;  // not needed
  const std::int64_t from = std::max(r, start);
  const std::int64_t skip = from - r;
  // A block of 1500 frames at position 0 with segment (1000, 3000) gives skip 1000 and count 500;
  // the other 2500 samples are appended from later blocks.
  const std::int64_t count = std::max<std::int64_t>(0, std::min(start + length - from, frames - skip));
  samples.insert(samples.end(), input + skip, input + skip + count);
  // Its end reached: all of it, or what was left from the read position on
  // when it was queued too late.
  if (from + count == start + length) {
    sampleRateCopy = sampleRate;
    samplePeriod = 1.0 / sampleRate;
    // The time is that of the queued start, even when the samples begin later because the segment
    // was queued too late.
    segmentTime = double(start) / sampleRate;
    if (delegate != nullptr) delegate->NewResultsAvailable(this, nullptr);
    segments.pop_front();
    samples.clear();
  }
  // Stops at the segment's end instead of taking the whole block, so a following segment in the
  // same block can still be cut.
  return skip + count;
}

// ---- delayed segments -----------------------------------------------------------

CMetroModuleStreamSegmentsDelayed::CMetroModuleStreamSegmentsDelayed() : CMetroBase("Segmentation (2)") {
  samples.reserve(44100);
}

CMetroModuleStreamSegmentsDelayed::~CMetroModuleStreamSegmentsDelayed() = default;

void CMetroModuleStreamSegmentsDelayed::AppendSegment(std::int64_t start, std::int64_t length) {
  if (start < 0 || length <= 0) return;
  // A segment has to lie within one block to be emitted, and minimumChunk is the block size this
  // module asks for.
  if (minimumChunk < kOpenEnded) length = std::min(length, minimumChunk);
  if (!segments.empty() && start < End(segments.back())) {
    segments.back().second = start - segments.back().first;
    if (segments.back().second <= 0) segments.pop_back();  // nothing left of it
  }
  segments.emplace_back(start, length);
}

void CMetroModuleStreamSegmentsDelayed::ClearSegments() {
  samples.reserve(static_cast<std::size_t>(std::max<std::int64_t>(minimumChunk, 1024)));
  segments.clear();
}

void CMetroModuleStreamSegmentsDelayed::Prepare() {
  samples.clear();
  ClearSegments();
}

std::int64_t CMetroModuleStreamSegmentsDelayed::ProcessBlock(const float* input, std::int64_t frames,
                                                             int /*dimensions*/, std::int64_t /*stride*/, bool last) {
  const std::int64_t r = ReadPosition();
  const std::int64_t w = input_->WritePosition(0);
  const std::int64_t processed = samplesProcessed < 0 ? w : samplesProcessed;
  if (segments.empty()) {
    // Keeps the last delay samples before the processing front, so that a segment queued late
    // still finds its beginning in the ring.
    if (!last && delay != 0) return std::clamp<std::int64_t>(processed - delay - r, 0, frames);
    return frames;
  }

  if (last && End(segments.back()) > w) segments.back().second = w - segments.back().first;  // the stream ends it
  const auto emit = [&](const std::pair<std::int64_t, std::int64_t>& segment) {
    const auto [start, length] = segment;
    if (length <= 0 || start - r < 0 || frames < start - r + length) return;  // not wholly offered
    samples.assign(input + (start - r), input + (start - r + length));
    segmentTime = timeFactor * double(start);
    if (delegate != nullptr) delegate->NewResultsAvailable(this, nullptr);
  };
  if (r + frames >= segments.front().first) {
    while (!segments.empty()) {
      const auto segment = segments.front();
      // A queued successor has already fixed this segment's end, so it need not wait for the
      // delay, just for a block that reaches its end.
      if (segments.size() >= 2) {
        if (r + frames < End(segment)) break;
        emit(segment);
        segments.pop_front();
        continue;
      }
      // With delay 1000, segment (2000, 500) waits at a front of 3000 (500 past its end) and goes
      // out at 4000 (1500 past). An open end lies far beyond the front and waits for the end of
      // the stream.
      if (delay < processed - End(segment) || last) {
        emit(segment);
        segments.pop_front();
      }
      break;
    }
  }
  // Input before the waiting segment can go, but its own samples have to stay in the ring until it
  // is emitted.
  if (!segments.empty()) return std::clamp<std::int64_t>(segments.front().first - r, 0, frames);
  if (!last) return std::clamp<std::int64_t>(processed - (r + delay), 0, frames);
  return frames;
}
