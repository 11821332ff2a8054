/*
 * Computes features from spectra and samples: spectra smoothed or stacked over time, cosine
 * transform coefficients, the mean rise per band, and a peak level in decibels per period. Prepare
 * builds the tables and clears the running state, so it comes before the first block and again
 * after a change of settings. The low-pass averager and the level meter carry state from one block
 * to the next and need their input in order; the other calculations depend on the current block
 * alone.
 */
#include "kit/analysis/modules/feature_modules.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "kit/analysis/modules/detail/params_text.h"
#include "kit/platform/value.h"

using metro_modules::DictInt;
using metro_modules::DictNumber;
using metro_modules::ParamsText;

// ---- Spectrum averager ----

CMetroModuleSpectrumAverager::CMetroModuleSpectrumAverager() : CMetroBase("Spectrum Averager") {
  SetProcessingAlg(kTriangular, 3.0f);
}

CMetroModuleSpectrumAverager::~CMetroModuleSpectrumAverager() = default;

void CMetroModuleSpectrumAverager::SetProcessingAlg(std::int32_t algorithm, float parameter, float) {
  // Reset first, so that the early returns below leave a one-frame window without weights.
  weights_.clear();
  winLength = 1;
  processingAlg = algorithm;
  if (algorithm == kLowPass) {
    fLP0 = parameter;
    asymetry = 1;
    return;
  }
  if (algorithm < kTriangular || algorithm > kStack) {
    fLP0 = asymetry = 1;
    return;
  }
  // At least 3 and odd, so that the window has a centre frame: 4.7 becomes 4, then 5.
  winLength = std::max(3, static_cast<int>(parameter)) | 1;
  if (algorithm == kStack) return;
  const int w = winLength;
  weights_.resize(static_cast<std::size_t>(w));
  const int h = w / 2;
  // For 5 frames the triangle is 1/3, 2/3, 1, 2/3, 1/3 and the Hann window 0, 0.5, 1, 0.5, 0. The
  // Hann ends are zero, so 3 frames pass only the middle one.
  for (int i = 0; i < w; ++i) {
    weights_[static_cast<std::size_t>(i)] =
        algorithm == kTriangular
            ? 1.0f - static_cast<float>(std::abs(i - h)) / static_cast<float>(h + 1)
            : 0.5f - 0.5f * std::cos(2 * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(w - 1));
  }
  // Scaled to sum 1, so a constant spectrum keeps its level.
  float sum = 0;
  for (float v : weights_) sum += v;
  for (float& v : weights_) v /= sum;
}

void CMetroModuleSpectrumAverager::SetTimingInfo(double timeOffset, double period) {
  inputTimeOffset_ = timeOffset;
  outputTimeOffset = timeOffset;
  framePeriod = period;
}

void CMetroModuleSpectrumAverager::Prepare() {
  state_.Free();
  // Rebuilds the window from the stored fields; this is where a paramAlg1 given through
  // SetValueForKey takes effect.
  SetProcessingAlg(processingAlg, paramAlg1);
  if (processingAlg > 0) state_.Resize(N);
  // From the stored input time, so a second Prepare does not move it again.
  outputTimeOffset = inputTimeOffset_ + framePeriod * std::trunc(0.5 * winLength - 0.5);
}

void CMetroModuleSpectrumAverager::ProcessBlock(const float* input, int, std::int64_t, float* output,
                                                std::int64_t, bool) {
  const std::int64_t n = N;
  switch (processingAlg) {
    case kLowPass:
      for (std::int64_t k = 0; k < n; ++k) {
        // Moves the state by the fraction fLP0 of its distance to the input: with 0.25, an input
        // of 1 gives 0.25, then 0.4375. A value of 1 copies the input.
        state_[k] += fLP0 * (input[k] - state_[k]);
        output[k] = state_[k];
      }
      break;
    case kTriangular:
    case kHann: {
      const int w = winLength;
      // Here state_ is only an accumulator; without clearing it, the previous window would be
      // added in.
      for (std::int64_t k = 0; k < n; ++k) state_[k] = 0;
      // The last weight goes with the oldest frame.
      for (int i = 0; i < w; ++i) {
        const float weight = weights_[static_cast<std::size_t>(w - 1 - i)];
        const float* frame = input + i * n;
        for (std::int64_t k = 0; k < n; ++k) state_[k] += frame[k] * weight;
      }
      std::copy_n(state_.data(), n, output);
      break;
    }
    case kStack:
      std::copy_n(input, n * winLength, output);
      break;
    default:
      std::copy_n(input, n, output);
  }
}

// The value must point to the bytes of the field's own type. Only the field changes, so the
// weights do not follow until Prepare runs.
int CMetroModuleSpectrumAverager::SetValueForKey(const char* key, const void* value) {
  if (key == nullptr || value == nullptr) return kKeyUnknown;
  if (std::strcmp(key, "ProcessingAlg") == 0) {
    std::memcpy(&processingAlg, value, sizeof processingAlg);
    return kKeyUnknown;
  }
  if (std::strcmp(key, "paramAlg1") == 0) {
    std::memcpy(&paramAlg1, value, sizeof paramAlg1);
    return kKeyTaken;
  }
  return kKeyUnknown;
}

std::string CMetroModuleSpectrumAverager::ParamsJSON(int indent) const {
  ParamsText text(indent);
  text.Add("processingAlg", processingAlg).Add("fLP0", fLP0).Add("asymetry", asymetry).Add("winLength", winLength);
  return text.Finish();
}

void CMetroModuleSpectrumAverager::InitWithJSONDictionary(const kit::Dict& dictionary) {
  processingAlg = DictInt(dictionary, "processingAlg");
  fLP0 = static_cast<float>(DictNumber(dictionary, "fLP0"));
  asymetry = static_cast<float>(DictNumber(dictionary, "asymetry"));
  winLength = DictInt(dictionary, "winLength");
}

// ---- DCT ----

CMetroModuleDCT::CMetroModuleDCT() : CMetroBase("DCT") {}
CMetroModuleDCT::~CMetroModuleDCT() = default;

void CMetroModuleDCT::Prepare() {
  matrix_.assign(static_cast<std::size_t>(std::max<std::int64_t>(M * N, 0)), 0.0f);
  if (M <= 0 || N <= 0) return;
  const float step = static_cast<float>(std::numbers::pi / static_cast<double>(N));
  // These scales give each row unit length, the constant row j = 0 needing its own: with N = 4
  // they are 0.5 and about 0.707, and four ones give 2 for j = 0.
  const double first = 1 / std::sqrt(static_cast<double>(N));
  const double rest = std::sqrt(2 / static_cast<double>(N));
  for (std::int64_t j = 0; j < M; ++j) {
    for (std::int64_t k = 0; k < N; ++k) {
      const double c = std::cos(double(step) * static_cast<double>(j) * (static_cast<double>(k) + 0.5));
      // The coefficient index runs fastest; ProcessBlock has to index the same way.
      matrix_[static_cast<std::size_t>(j + k * M)] = static_cast<float>(c * (j == 0 ? first : rest));
    }
  }
}

void CMetroModuleDCT::ProcessBlock(const float* input, int, std::int64_t, float* output, std::int64_t, bool) {
  for (std::int64_t j = 0; j < M; ++j) {
    float sum = 0;
    for (std::int64_t k = 0; k < N; ++k) sum += matrix_[static_cast<std::size_t>(j + k * M)] * input[k];
    output[j] = sum;
  }
}

// ---- Multi-band flux ----

CMetroModuleMultiFlux::CMetroModuleMultiFlux() : CMetroBase("Multi Flux") {}
CMetroModuleMultiFlux::~CMetroModuleMultiFlux() = default;

void CMetroModuleMultiFlux::Prepare() { work_.Resize(F); }

void CMetroModuleMultiFlux::ProcessBlock(const float* input, int, std::int64_t, float* output,
                                         std::int64_t outputStride, bool) {
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const auto [start, count] = ranges[r];
    float sum = 0;
    // A range covers two adjacent runs of count values, and only rises from the first to the
    // second count. Runs {1, 2} and {3, 1} give (2 + 0) / 2 = 1. The input must hold 2 x count
    // values from start.
    for (std::int32_t k = 0; k < count; ++k) sum += std::max(0.0f, input[start + count + k] - input[start + k]);
    output[static_cast<std::int64_t>(r) * outputStride] = count > 0 ? sum / static_cast<float>(count) : 0.0f;
  }
}

// ---- RMS ----

CMetroModuleRMS::CMetroModuleRMS(double rate)
    : CMetroBase("RMS(RunningAvg)"),
      sampleRate(rate),
      coefficient(1.0f - std::exp(-18.4f / static_cast<float>(rate))) {
  endPolicy_ = kMetroEndPolicyHandOver;
}

CMetroModuleRMS::~CMetroModuleRMS() = default;

void CMetroModuleRMS::Prepare() {
  samplesPerValue = std::llround(sampleRate * hopSeconds);
  outputPeriod = static_cast<float>(hopSeconds);
  phase = 0;
  level = 0;
  peak = 0;
}

void CMetroModuleRMS::ProcessBlock(const float* input, int, std::int64_t, float* output, std::int64_t,
                                   std::int64_t outputCapacity, std::int64_t inputCount, bool,
                                   std::int64_t& produced, std::int64_t& consumed) {
  produced = 0;
  consumed = 0;
  // Stops at whichever runs out first; phase, level and peak persist, so a period may span several
  // calls.
  while (consumed < inputCount && produced < outputCapacity) {
    const float x = input[consumed++];
    // The level follows the squared sample with a time constant of 1/18.4 s, about 54 ms. The
    // factor 1e7 is undone before the logarithm, so a steady input of 1 settles near 0 dB, and the
    // tiny addend keeps silence from reaching log10(0).
    level = level + 1e-10f + coefficient * (1e7f * x * x - level);
    peak = std::max(peak, level);
    if (++phase >= samplesPerValue) {
      output[produced++] = 10.0f * std::log10(peak * 1e-7f);
      // The next period starts from the current level, not from 0, so a decaying tail still
      // counts.
      peak = level;
      phase -= samplesPerValue;
    }
  }
}

void CMetroModuleRMS::Skip(std::int64_t n) {
  if (samplesPerValue <= 0 || n <= 0) return;
  // Only whole periods are skipped, which leaves phase valid: 1000 samples at 441 per value skip
  // 882, and the other 118 stay in the input.
  const std::int64_t periods = n / samplesPerValue;
  input_->Advance(readerIndex_, periods * samplesPerValue);
  // The skipped values are committed unread so that value k stays period k.
  for (std::int64_t left = periods; left > 0;) {
    const std::int64_t m = std::min(left, output_->WritableFrames());
    if (m <= 0) break;
    output_->Commit(m);
    // Moving the readers on can free room for the next piece when the output is smaller than the
    // skip.
    for (int r = 0; r < output_->Readers(); ++r) output_->Advance(r, m);
    left -= m;
  }
}
