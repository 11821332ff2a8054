/*
 * Brings audio to an analyser's processing rate. Interleaved frames pass through `reduce` into the
 * analysis ring directly or, when the rates differ by more than 1 Hz, into a converter ring that
 * feeds one resampler per row. Setup has to run before Write, because it wires the rings and
 * settles which path is used. After the last Write, FlushConverter is repeated, with the analysis
 * ring read in between, until it returns true. The resamplers carry their history from block to
 * block, so Prepare, which replaces them, starts a new stream.
 */
#include "kit/analysis/framework/sample_rate_conversion.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "kit/platform/log.h"
#include "kit/platform/resampler.h"
#include "kit/platform/value.h"

namespace {

const kit::log::Logger& Log() {
  static const kit::log::Logger logger("CWMusicAnalysis", "SampleRateConversion");
  return logger;
}

}  // namespace

CMetroModuleStreamingSRC::CMetroModuleStreamingSRC(double destinationRate)
    : CMetroBase("SampleRateConversion"),
      destinationRate(destinationRate),
      complexity(kit::resample::kComplexityNormal),
      quality(kit::resample::kQualityMedium) {}

// Defined here because the header only forward-declares StreamResampler, and destroying the
// unique_ptrs needs the complete type.
CMetroModuleStreamingSRC::~CMetroModuleStreamingSRC() = default;

void CMetroModuleStreamingSRC::Prepare() {
  channels = std::max(channels, 1);
  DisposeConverters();
  // A zero source rate gives infinity or NaN here, which the checks below turn into 0. From 48,000
  // to 44,100 Hz the result is 3763.2, cut to 3763.
  const double chunk = destinationRate * static_cast<double>(kMinReadChunk) / sourceRate;
  // A source that failed to open reports rate 0: no chunk, no converter.
  minWriteChunk = sourceRate > 0 && std::isfinite(chunk) && chunk >= 0
                      ? static_cast<std::int64_t>(std::min(chunk, static_cast<double>(kMetroMaxReadChunk)))
                      : 0;
  CreateConverters(channels);
  states_.assign(static_cast<std::size_t>(channels), InputState{});
}

void CMetroModuleStreamingSRC::CreateConverters(int count) {
  converters_.clear();
  converterCount = std::max(count, 0);
  // Without a rate (a source that failed to open) there is nothing to convert.
  if (!(sourceRate > 0) || !(destinationRate > 0)) {
    converters_.resize(static_cast<std::size_t>(converterCount));
    return;
  }
  for (int c = 0; c < converterCount; ++c) {
    kit::resample::Params params;
    params.source_rate_hz = sourceRate;
    params.target_rate_hz = destinationRate;
    params.channels = 1;
    params.quality = quality;
    params.complexity = complexity;
    try {
      converters_.push_back(std::make_unique<kit::resample::StreamResampler>(params));
    } catch (const kit::resample::ResampleError& e) {
      Log().error(e.what());
      // The empty entry keeps converter index equal to row index; ProcessBlock skips it.
      converters_.push_back(nullptr);
    }
  }
}

void CMetroModuleStreamingSRC::DisposeConverters() {
  converters_.clear();
  converterCount = 0;
}

void CMetroModuleStreamingSRC::ProcessBlock(const float* input, int dimensions, std::int64_t inputStride,
                                            float* output, std::int64_t outputStride, std::int64_t outputCapacity,
                                            std::int64_t inputCount, bool last, std::int64_t& produced,
                                            std::int64_t& consumed) {
  produced = 0;
  consumed = 0;
  const int rows = std::min({dimensions, channels, static_cast<int>(converters_.size())});
  for (int c = 0; c < rows; ++c) {
    kit::resample::StreamResampler* converter = converters_[static_cast<std::size_t>(c)].get();
    InputState& state = states_[static_cast<std::size_t>(c)];
    produced = 0;
    consumed = 0;
    if (converter == nullptr) continue;
    // Frames taken from a last block on earlier calls are skipped. If 1,000 frames were taken but
    // the filter has not finished, `taken` is 1,000 and `consumed` 0; the same block then comes
    // back with `count` 0 and only drains the filter.
    const float* data = input + c * inputStride + state.taken;
    const std::int64_t count = std::max<std::int64_t>(inputCount - state.taken, 0);
    bool handed = false;
    // The resampler may pull more than once per fill. Only the first pull hands over the block;
    // later ones get no frames, so nothing is converted twice.
    const auto pull = [&](std::size_t) {
      if (handed) return kit::resample::InputBlock{nullptr, 0, last};
      handed = true;
      return kit::resample::InputBlock{data, static_cast<std::size_t>(count), last};
    };
    kit::resample::StreamResampler::Fill fill;
    try {
      fill = converter->fill(output + c * outputStride, static_cast<std::size_t>(outputCapacity), pull);
    } catch (const kit::resample::ResampleError& e) {
      Log().error(e.what());
      continue;
    }
    produced = static_cast<std::int64_t>(fill.produced);
    if (last && !fill.finished) {
      // The filter still holds output: keep the block until it has drained.
      state.taken += static_cast<std::int64_t>(fill.consumed);
    } else {
      // Releases the whole block at once, including frames held back by earlier calls.
      consumed = state.taken + static_cast<std::int64_t>(fill.consumed);
      state.taken = 0;
    }
  }
}

std::string CMetroModuleStreamingSRC::ParamsJSON(int indent) const {
  const std::string pad(static_cast<std::size_t>(std::max(indent, 0)), ' ');
  std::ostringstream text;
  text << pad << "{\n" << pad << pad << "\"destSampleRate\" : " << destinationRate << "\n" << pad << "}";
  return text.str();
}

void CMetroModuleStreamingSRC::InitWithJSONDictionary(const kit::Dict& dictionary) {
  const kit::Value* rate = dictionary.find("destSampleRate");
  // A missing or non-numeric rate becomes 0, which Setup of the input module replaces with the
  // source rate.
  destinationRate = rate != nullptr ? rate->as_double().value_or(0.0) : 0.0;
}

// ---- input module ------------------------------------------------------------------

CMetroInputModuleModuleSRC::CMetroInputModuleModuleSRC() : converter(0.0) {}

void CMetroInputModuleModuleSRC::Setup() {
  if (converter.destinationRate == 0) {
    converter.destinationRate = converter.sourceRate;
    conversionActive = false;
  } else {
    // Exactly 1 Hz apart still counts as equal.
    conversionActive = std::abs(converter.sourceRate - converter.destinationRate) > 1.0;
  }
  if (conversionActive) {
    // The tail of 4,095 lets a 4,096-frame read chunk be contiguous from any position.
    converterRing.Configure(kConverterRingFrames, 1, kConverterRingTail);
    reduce.SetOutputBuffer(&converterRing);
    reduce.Initialize();
    converterRing.Reset();
    converter.SetInputBuffer(&converterRing);
    converter.SetOutputBuffer(analysisRing);
    converter.Initialize();
    return;
  }
  reduce.SetOutputBuffer(analysisRing);
  reduce.Initialize();
  analysisRing->Reset();
}

std::int64_t CMetroInputModuleModuleSRC::Write(const float* frames, std::int64_t count) {
  const std::int64_t channels = std::max(reduce.channels, 1);
  std::int64_t total = 0;
  bool progress = true;
  while (total < count && progress) {
    const std::int64_t taken = reduce.Write(frames + total * channels, count - total, false);
    total += taken;
    const std::int64_t before = conversionActive ? converterRing.MinReadPosition() : 0;
    Convert();
    // A full converter ring can make `taken` 0, yet conversion may just have freed room, so a
    // moved read position also earns another round. With neither, the loop ends and the caller
    // gets a short count.
    progress = taken > 0 || (conversionActive && converterRing.MinReadPosition() != before);
  }
  return total;
}

bool CMetroInputModuleModuleSRC::Convert() { return conversionActive && converter.Process(); }

bool CMetroInputModuleModuleSRC::FlushConverter() {
  if (!conversionActive) return true;
  if (!converterRing.End()) converterRing.SetEnd();
  converter.Process();
  // False means output is still pending: read the analysis ring, then call again.
  return analysisRing->End();
}
