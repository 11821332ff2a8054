/*
 * Finds onsets with a neural network, either after the whole signal has been collected or through
 * a streaming chain, and provides helpers for feature vectors. In the first way audio runs through
 * three parallel lines of padding, spectrum and collector while it streams; afterwards the spectra
 * are compressed, reordered by band, rated by the network in blocks and searched for peaks. In the
 * second way a single module does the work, and its transients are turned into onsets at the end.
 * Both need Setup before the iterations and PostProcess after the last one.
 */
#include "kit/analysis/modules/onset_strategies.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>

#include "kit/analysis/framework/data_sources.h"
#include "kit/platform/log.h"
#include "kit/platform/resampler.h"

namespace {

constexpr double kRate = 44100.0;
constexpr std::int32_t kHop = 441;
// Half the transform lengths, since Setup also uses them as the number of zeros on each side of
// the signal.
constexpr std::int32_t kSpectrumLengths[3] = {512, 1024, 2048};

// The network's frame rate and the picking window around a peak.
constexpr float kFramesPerSecond = 100.0f;
// At 100 frames per second this is 2 frames on each side of a peak.
constexpr float kPeakWindowSeconds = 0.02f;
constexpr float kPeakThreshold = 0.5f;

// The network's frames are 441 samples at 44.1 kHz: the analyser's input
// converter brings any other rate there.
template <class Strategy>
void ConvertInputTo44k(Strategy& strategy) {
  // Keep Setup last: the rate and both converter settings have to be in place when it runs.
  strategy.SetInternalProcessingRate(kRate);
  strategy.InputModule().converter.complexity = kit::resample::kComplexityMastering;
  strategy.InputModule().converter.quality = kit::resample::kQualityLow;
  strategy.InputModule().Setup();
}

}  // namespace

// ---- offline strategy ---------------------------------------------------------------

CMetroStrategyOnsetDetectionCNN::CMetroStrategyOnsetDetectionCNN() : CMetroBase("OnsetDetectionCNN") {
  result.duration = 0;
}

// Waits while the members still exist. They are destroyed before the base destructors run, so a
// job still using them must have ended by then.
CMetroStrategyOnsetDetectionCNN::~CMetroStrategyOnsetDetectionCNN() { WaitForJobs(); }

int CMetroStrategyOnsetDetectionCNN::SetValueForKey(const char* /*key*/, const void* /*value*/) { return 0; }

void CMetroStrategyOnsetDetectionCNN::Setup(Ring& ring) {
  ConvertInputTo44k(*this);

  // Rings 0 to 2 carry the padded audio and rings 3 to 5 the spectrum frames, so line k uses rings
  // k and 3 + k.
  for (CMultiDimRingBuffer<float>& r : rings_) r.Configure(std::int64_t{1} << 20, 1, 4095);
  for (std::size_t k = 0; k < 3; ++k) {
    // Half a transform of zeros on each side: frame j is centred on sample 441 j.
    centring[k].padCount = kSpectrumLengths[k];
    // All three lines read the same input ring; each one has its own padding.
    centring[k].SetInputBuffer(&ring);
    centring[k].SetOutputBuffer(&rings_[k]);
    centring[k].Initialize();
    ConfigureOnsetSpectrum(spectra[k], kSpectrumLengths[k], kHop, spectrumBands[k]);
    spectra[k].Setup(rings_[k], rings_[3 + k], kRate);
    collectors[k].SetInputBuffer(&rings_[3 + k]);
    collectors[k].Initialize();
    // An hour of 80 bands at 100 frames per second, so nothing grows while streaming.
    collectors[k].Reserve(28'800'000);
  }
  // predictOnsets appends to these lists, so they have to be empty when a new signal starts.
  activations.clear();
  onsetTimes.clear();
  result.onsetList.clear();
  working_ = true;
}

// Runs each stage once in stream order, so that a later stage can use what an earlier one has just
// written. The pass reports work if any of the three lines moved or could still move. With |= each
// module runs even when the flag is already true; a short-circuiting || would skip some.
bool CMetroStrategyOnsetDetectionCNN::ProcessOneIteration() {
  bool working = false;
  for (std::size_t k = 0; k < 3; ++k) {
    working |= centring[k].Process();
    spectra[k].Process();
    working |= spectra[k].CanProcess();
    working |= collectors[k].Process();
  }
  working_ = working;
  return canProcess();
}

bool CMetroStrategyOnsetDetectionCNN::canProcess() const { return working_; }

void CMetroStrategyOnsetDetectionCNN::PostProcess() {
  for (std::vector<float>& s : spectrograms) s.clear();
  for (std::size_t k = 0; k < 3; ++k) {
    std::cerr << (k ? " " : "") << static_cast<float>(collectors[k].samples.size()) / spectrumBands[k];
  }
  std::cerr << '\n';
  for (CMetroRBToMonoBufferModule& c : collectors) {
    // The factor is 1 / ln 10, so this is log10(1 + x): 0 stays 0 and 9 becomes 1. It changes the
    // collected samples in place, so it must run only once per signal.
    for (float& x : c.samples) x = std::log1p(x) * 0.4342945f;
  }
  // The first spectrum sets the band and frame counts for all three. If another one holds fewer
  // values, at() throws instead of reading past its end.
  const std::size_t bands = spectrumBands[0];
  const std::size_t frames = bands ? collectors[0].samples.size() / bands : 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::vector<float>& from = collectors[k].samples;
    spectrograms[k].reserve(bands * frames);
    // Turns frame order into band order: with 80 bands, band 2 of frame 5 moves from index 402 to
    // 2 x frames + 5, where predictOnsets looks for it.
    for (std::size_t u = 0; u < bands; ++u) {
      for (std::size_t i = 0; i < frames; ++i) spectrograms[k].push_back(from.at(u + bands * i));
    }
  }
  predictOnsets();
}

void CMetroStrategyOnsetDetectionCNN::predictOnsets() {
  const std::size_t bands = networkBands;
  const std::size_t frames = bands ? spectrograms[0].size() / bands : 0;
  // Whole-number division: 15 context frames give 7 on each side of the rated frame.
  const std::ptrdiff_t half = contextFrames / 2;
  activations.reserve(360'000);

  // The strip network rates 256 neighbouring frames per prediction, as the
  // window network rates each from its 15 frames (to float rounding).
  kit::ml::ModelError error;
  std::shared_ptr<OnsetDetectionCNNStrip> network = OnsetDetectionCNNStrip::initWithConfiguration(
      kit::ml::ModelConfiguration{kit::ml::ComputeUnits::cpuOnly}, &error);
  // Without a network the run goes on and rates each frame 0, so there is still one activation per
  // frame and no peak passes 0.5.
  if (!network) {
    kit::log::write(kit::log::Level::error, "CWMusicAnalysis", name,
                    std::string("the onset network cannot be loaded: ") + error.what());
  }
  constexpr std::ptrdiff_t kWidth = OnsetDetectionCNNStrip::kFrames;
  constexpr std::size_t kWindows = OnsetDetectionCNNStrip::kWindows;
  for (std::size_t first = 0; first < frames; first += kWindows) {
    // The last block may be shorter: 600 frames are rated as 256, 256 and 88. Its strip keeps the
    // full width, and only the first m results are used.
    const std::size_t m = std::min(kWindows, frames - first);
    if (!network) {
      activations.insert(activations.end(), m, 0.0f);
      continue;
    }
    // [spectrum][band][frame] of frames first - 7 ... first + 262; frames
    // before 0 or from the last on count as 0.
    std::shared_ptr<kit::ml::MultiArray> strip = kit::ml::MultiArray::make({1, 3, std::int64_t(bands), kWidth});
    float* w = strip->data();
    for (const std::vector<float>& s : spectrograms) {
      for (std::size_t u = 0; u < bands; ++u) {
        for (std::ptrdiff_t d = 0; d < kWidth; ++d) {
          // Shifts the strip by the context: for the block starting at frame 256 it begins at
          // frame 249, for the first block at -7, which is filled with 0.
          const std::ptrdiff_t i = std::ptrdiff_t(first) - half + d;
          *w++ = i < 0 || i >= std::ptrdiff_t(frames) ? 0.0f : s[u * frames + std::size_t(i)];
        }
      }
    }
    const OnsetDetectionCNNInput input(std::move(strip));
    kit::ml::ModelError predictionError;
    std::shared_ptr<OnsetDetectionCNNOutput> output = network->predictionFromFeatures(input, &predictionError);
    // A failed prediction rates its frames 0 rather than reading nothing.
    if (output && output->output1 && output->output1->count() >= m) {
      activations.insert(activations.end(), output->output1->data(), output->output1->data() + m);
    } else {
      activations.insert(activations.end(), m, 0.0f);
    }
  }

  const std::vector<std::int32_t> peaks =
      peakPicking(activations.data(), activations.size(), kFramesPerSecond, kPeakWindowSeconds, kPeakThreshold);
  strengths.assign(frames, 0.0f);
  for (const std::int32_t p : peaks) {
    // The product is formed in float and only then widened, so the times have float precision.
    const double t = static_cast<float>(p) * 0.01f;
    onsetTimes.push_back(t);
    const float a = activations.at(std::size_t(p));
    // The activation serves both as the confidence and as the onset weight.
    result.onsetList.emplace_back(t, a, a);
    strengths.at(std::size_t(p)) = a;
  }
}

// ---- online strategy ----------------------------------------------------------------

CMetroStrategyOnsetDetectionCNNOnline::CMetroStrategyOnsetDetectionCNNOnline()
    : CMetroBase("OnsetDetectionCNNOnline") {
  result.duration = 0;
}

// Waits for running jobs before the members they may use are destroyed.
CMetroStrategyOnsetDetectionCNNOnline::~CMetroStrategyOnsetDetectionCNNOnline() { WaitForJobs(); }

int CMetroStrategyOnsetDetectionCNNOnline::SetValueForKey(const char* /*key*/, const void* /*value*/) { return 0; }

void CMetroStrategyOnsetDetectionCNNOnline::Setup(Ring& ring) {
  ConvertInputTo44k(*this);
  // The ring holds the converted audio, so the chain must not rescale its
  // transient list by the input's rate as well.
  module.Setup(ring, AnalysisRate());
  activations.reserve(30'000);
  result.onsetList.clear();
}

bool CMetroStrategyOnsetDetectionCNNOnline::ProcessOneIteration() {
  module.Process();
  return module.CanProcess();
}

void CMetroStrategyOnsetDetectionCNNOnline::PostProcess() {
  // The positions count samples at the analysis rate, the same one Setup gave to the module, so a
  // start of 22050 at 44100 becomes about 0.5 s.
  const double rate = AnalysisRate();
  const float period = static_cast<float>(1.0 / rate);
  for (const CTransient& record : module.Result()) {
    result.onsetList.emplace_back(double(static_cast<float>(record.start) * period), 1.0, record.weight);
  }
}

CTransients CMetroStrategyOnsetDetectionCNNOnline::Transients() const { return module.Result(); }

// ---- feature-vector functions ----------------------------------------------------------

std::vector<std::int32_t> peakPicking(const float* values, std::uint64_t count, float rate, float window,
                                      float threshold) {
  // Rounds the window to whole frames: 0.02 s at 100 per second gives 2, so frame 10 is compared
  // with frames 8 to 12. Near the ends the range is cut to the existing values, and a count of 0
  // gives an empty list.
  const auto d = static_cast<std::int64_t>(std::round(window * rate));
  const auto n = static_cast<std::int64_t>(count);
  std::vector<std::int32_t> peaks;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t from = std::max<std::int64_t>(i - d, 0);
    const std::int64_t to = std::min(n - 1, i + d);
    // Positions outside the window count as 0, so a window of negative
    // values has its maximum outside it (at 0 or its first zero).
    float best = values[from];
    std::int64_t at = from;
    for (std::int64_t j = from + 1; j <= to; ++j) {
      // The strict comparison keeps the first of equal maxima, so a plateau yields one peak at its
      // earliest frame.
      if (values[j] > best) best = values[j], at = j;
    }
    // Either position lies outside the window around i, so frame i is not picked. Only a threshold
    // below 0 makes this matter.
    if (best < 0.0f && (from > 0 || to < n - 1)) at = from > 0 ? 0 : to + 1;
    if (at == i && values[i] > threshold) peaks.push_back(static_cast<std::int32_t>(i));
  }
  return peaks;
}

float* smoothFeatureVector(std::int32_t windowLength, CMonoAudioBuffer* buffer, std::int32_t dimensions) {
  std::vector<float>& samples = buffer->samples;
  // Shorter windows sum to 0 and would divide by it.
  if (windowLength < 3 || dimensions < 1) return samples.data();
  const std::size_t L = std::size_t(windowLength);
  const std::size_t D = std::size_t(dimensions);
  std::vector<float> w(L);
  float sum = 0.0f;
  for (std::size_t k = 0; k < L; ++k) {
    // Both ends of the window have weight 0. A length of 5 gives 0, 0.5, 1, 0.5, 0, which becomes
    // 0, 0.25, 0.5, 0.25, 0 after dividing by the sum of 2.
    w[k] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(k) / double(L - 1)));
    sum += w[k];
  }
  for (float& x : w) x /= sum;

  // Half a window of zero frames on each side, so the first and last frames also have a full
  // window: length 5 with 12 dimensions adds 24 values at each end.
  const std::size_t c = D * (L / 2);
  std::vector<float> padded(c, 0.0f);
  padded.insert(padded.end(), samples.begin(), samples.end());
  padded.resize(padded.size() + c, 0.0f);
  // The sums read from padded and write to a copy, so values already smoothed never enter a later
  // sum.
  std::vector<float> out = padded;
  const std::size_t span = (L - 1) * D;
  const std::size_t g = padded.size() > span ? padded.size() - span : 0;
  for (std::size_t i = 0; i < g; ++i) {
    float acc = 0.0f;
    // Steps by D, so each sum stays within one dimension of the interleaved frames.
    for (std::size_t k = 0; k < L; ++k) acc += padded[i + k * D] * w[k];
    out[c + i] = acc;
  }
  // Copies back only the part between the paddings, so the buffer keeps its length.
  std::copy(out.begin() + std::ptrdiff_t(c), out.begin() + std::ptrdiff_t(c + samples.size()), samples.begin());
  return samples.data();
}

void l2Normalization(float* values, std::int32_t count, std::int32_t dimensions) {
  // The count is in values, not frames: 24 covers the frames at 0 and 12. From each such start the
  // array must hold all the dimensions. A frame of 3, 4 and zeros has length 5 and becomes 0.6,
  // 0.8 and zeros.
  for (std::int32_t i = 0; i < count; i += 12) {
    float sum = 0.0f;
    for (std::int32_t d = 0; d < dimensions; ++d) sum += values[i + d] * values[i + d];
    const float scale = 1.0f / std::sqrt(sum);
    for (std::int32_t d = 0; d < dimensions; ++d) values[i + d] *= scale;
  }
}

// Removes nothing itself; it only reports frame numbers through first and last, and the caller's
// values remain when no frame is silent.
void removeFeatureSilence(CMonoAudioBuffer& buffer, std::int32_t dimensions, float& first, float& last) {
  if (dimensions < 1) return;
  const std::size_t frames = buffer.samples.size() / std::size_t(dimensions);
  std::vector<std::size_t> silent;
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (std::int32_t d = 0; d < dimensions && i * 12 + std::size_t(d) < buffer.samples.size(); ++d) {
      sum += buffer.samples[i * 12 + std::size_t(d)];
    }
    // Tests the sum and not the single values, so a frame whose values cancel out exactly also
    // counts as silent.
    if (sum == 0.0f) silent.push_back(i);
  }
  if (silent.empty()) return;
  if (silent.front() == 0) {
    // Follows consecutive frame numbers from the start of the list: silent frames 0, 1, 2 and 7
    // give 2, the last silent frame and not the first one with sound.
    std::size_t run = 0;
    while (run + 1 < silent.size() && silent[run + 1] == silent[run] + 1) ++run;
    first = static_cast<float>(silent[run]);
  }
  if (silent.back() == frames - 1) {
    for (std::size_t j = silent.size() - 1; j > 0; --j) {
      if (silent[j - 1] + 1 != silent[j]) {
        last = static_cast<float>(silent[j]);
        break;
      }
    }
  }
}
