/*
 * Pushes a section of audio through stages joined by ring buffers to get one flux value per hop,
 * and offers autocorrelation and peak picking for such curves. Analyze sets the chain up again
 * through SetupModules, then alternates between writing a block and DrainChain, so data moves from
 * input_ through stft_ and flux_ into collector_. The finished samples are swapped into curve_,
 * which the next call overwrites. The two free functions keep no state.
 */
#include "kit/beat_tracking/classic/batch_flux.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "kit/analysis/modules/detail/stage_can_step.h"

using metro_modules::StageCanStep;

namespace {
constexpr std::int32_t kSpectrumLength = 2048;  // transform of 4096 points
constexpr float kZeroPadding = 0.5f;
constexpr std::int64_t kBlockSamples = 65536;
}  // namespace

CMetroBatchFluxAnalyzer::CMetroBatchFluxAnalyzer(int frameSize, int hopsPerSecond)
    : frameSize_(frameSize),
      hopsPerSecond_(hopsPerSecond),
      stft_(44100.0, kSpectrumLength, 2, false, false, false, false) {
  stft_.name = "StreamingFFT";
  stft_.SetSpectrumLength(kSpectrumLength);
  stft_.zeroPaddingFraction = kZeroPadding;
  stft_.scaleWindow = true;
  stft_.timeEnergy = false;
  stft_.freqPowerSpec = false;
  stft_.aWeighting = false;
  stft_.logMagnitude = false;
  flux_.name = "Spectral Flux";
  collector_.samples.reserve(44100);
}

void CMetroBatchFluxAnalyzer::SetupModules(std::int64_t frames, int channels, double sampleRate, double startTime) {
  inputRing_.Configure(65536, 1, 4095);
  input_.channels = std::max(channels, 1);
  input_.gain = 1.0f;
  input_.SetOutputBuffer(&inputRing_);
  input_.Initialize();
  inputRing_.Reset();

  // Truncated to whole samples, so the real spacing can differ from the request: 22050 Hz at 100
  // per second gives 220, not 220.5. The period below is therefore taken from the hop, not from
  // hopsPerSecond_.
  const auto hop = static_cast<std::int32_t>(sampleRate / std::max(hopsPerSecond_, 1));
  spectrumRing_.Configure(16384, 1, 0);
  stft_.sampleRate = sampleRate;
  stft_.SetHopLength(std::max(hop, 1));
  stft_.SetInputBuffer(&inputRing_);
  stft_.SetOutputBuffer(&spectrumRing_);
  stft_.Initialize();

  const double period = stft_.HopLength() / sampleRate;
  fluxRing_.Configure(1024, 1, 0);
  flux_.binsN = kSpectrumLength;
  flux_.SetInputBuffer(&spectrumRing_);
  flux_.SetOutputBuffer(&fluxRing_);
  flux_.outputFramePeriod = period;
  // The first spectrum is centred on the unpadded part of its frame.
  flux_.outputTimeOffset =
      period + startTime + std::trunc(4096 * 0.5 * (1.0 - static_cast<double>(kZeroPadding))) / sampleRate;
  flux_.Initialize();

  collector_.samples.reserve(static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / (period * sampleRate))));
  collector_.SetInputBuffer(&fluxRing_);
  collector_.sampleRate = 1.0 / period;
  collector_.samplePeriod = period;
  collector_.Initialize();
}

bool CMetroBatchFluxAnalyzer::ChainCanStep() const {
  return StageCanStep(stft_) || StageCanStep(flux_) || collector_.CanProcess();
}

// Stages run upstream first, so one pass can carry data right through. Passes repeat because a
// stage held up by a full ring can go on once the next one has emptied it.
void CMetroBatchFluxAnalyzer::DrainChain() {
  while (ChainCanStep()) {
    stft_.Process();
    flux_.Process();
    collector_.Process();
  }
}

const CMonoAudioBuffer& CMetroBatchFluxAnalyzer::Analyze(MetroAnalysisDataSource* source, std::int64_t first,
                                                         std::int64_t end, int repeats) {
  curve_.samples.clear();
  curve_.ClearMetaData();
  const std::int64_t frames = source != nullptr ? source->NumFrames() : 0;
  const int channels = source != nullptr ? source->NumChannels() : 0;
  const double rate = source != nullptr ? source->FrameRate() : 0;
  first = std::max<std::int64_t>(first, 0);
  end = std::min(frames, end);
  // A source without channels or rate has nothing to read (and would never advance).
  if (channels <= 0 || !(rate > 0)) return curve_;
  SetupModules(std::max<std::int64_t>(end - first, 0), channels, rate, static_cast<double>(first) / rate);
  // Set before the section is tested for emptiness, so an empty one still gets its times. At 44100
  // Hz with hop 441 and first = 0 this is (441 + 1024) / 44100, about 0.033 s.
  curve_.startTime = flux_.outputTimeOffset;
  curve_.period = flux_.outputFramePeriod;
  curve_.rate = 1.0 / curve_.period;

  if (repeats > 0 && first < end) {
    // The block limit counts samples over all channels: stereo reads 32768 frames at a time.
    const std::int64_t blockFrames = std::max<std::int64_t>(kBlockSamples / channels, 1);
    std::vector<float> block(static_cast<std::size_t>(blockFrames * channels));
    for (int r = 0; r < repeats; ++r) {
      std::int64_t position = first;
      while (position < end) {
        const std::int64_t count = std::min(blockFrames, end - position);
        const std::int64_t read = std::min(source->Read(block.data(), position, count), count);
        if (read <= 0) break;
        // Only the final block of the final repeat ends the input; earlier repeats run on into the
        // next as one signal.
        const bool last = r == repeats - 1 && position + read >= end;
        const std::int64_t taken = input_.Write(block.data(), read, last);
        DrainChain();
        if (taken <= 0 && inputRing_.WritableFrames() <= 0) break;  // the chain is stuck; keep what came out
        // Advances by what the ring took, not by what was read, so the remainder is read again.
        position += taken;
      }
    }
    // A read that came up short never marked the end: mark it now.
    if (!inputRing_.End()) {
      inputRing_.SetEnd();
      DrainChain();
    }
  }
  // Leaves the collector with the vector cleared at the start, so the next run begins empty.
  curve_.samples.swap(collector_.samples);
  return curve_;
}

CMonoAudioBuffer Autocorrelation(const CMonoAudioBuffer& buffer, bool normalise) {
  CMonoAudioBuffer out;
  const std::size_t window = buffer.samples.size() / 2;
  out.samples.assign(window, 0.0f);
  out.startTime = 0;
  out.rate = buffer.rate;
  out.period = 1.0 / buffer.rate;
  std::vector<float> x = buffer.samples;
  if (normalise && !x.empty()) {
    const double n = static_cast<double>(x.size());
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / n;
    double var = 0;
    for (float v : x) var += (v - mean) * (v - mean);
    const double sd = std::sqrt(var / n);
    for (float& v : x) v = static_cast<float>(sd > 0 ? (v - mean) / sd : v - mean);
  }
  for (std::size_t lag = 0; lag < window; ++lag) {
    float sum = 0;
    // k + lag is at most 2 x window - 2, inside the buffer, and every lag sums equally many
    // products. Without normalising, {1, 2, 3, 4} gives 1 + 4 = 5 and 2 + 6 = 8.
    for (std::size_t k = 0; k < window; ++k) sum += x[k] * x[k + lag];
    out.samples[lag] = sum;
  }
  return out;
}

std::vector<std::size_t> PeakIndices(const std::vector<float>& curve, float threshold, std::size_t lo,
                                     std::size_t hi) {
  std::vector<std::size_t> peaks;
  peaks.reserve(10);
  const std::size_t n = curve.size();
  if (n <= 60) return peaks;
  // Centres run from 30 to n - 31, so no index below leaves the curve; 61 values allow only centre
  // 30.
  for (std::size_t i = 0; i + 60 < n; ++i) {
    const std::size_t k = i + 30;
    if (k < lo) continue;
    if (k > hi) break;
    const float c = curve[k];
    if (c < threshold) continue;
    float sum = 0;
    for (std::size_t j = i; j < i + 60; ++j) sum += curve[j];
    if (!(c > 1.1f * (sum / 60.0f))) continue;
    bool below = false;
    // Equal values do not disqualify, so a flat top can yield several neighbouring peaks.
    for (std::size_t j = k - 10; j <= k + 9; ++j) below = below || c < curve[j];
    if (!below) peaks.push_back(k);
  }
  return peaks;
}
