// The beat tracker's front end (centring, 2048-point power STFT every 441
// samples, 128-band mel bank, ln(1 + x), collector) over ten minutes of audio.
//
// BM_SessionFrontEnd: stereo 48 kHz audio through an analysis session (reads
// in blocks, mix to mono, conversion to 44.1 kHz) into the front end.
// Counter audio_min/s: minutes of audio per second.
//
// BM_FrontEndAgainstFft: the front end alone on the same audio already at
// 44.1 kHz mono, and in the same iteration a bare loop of as many 2048-point
// FFTW single-precision transforms (same planner flags as the kit's FFT):
// counters front_end_ms, fft_only_ms and their ratio.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "kit/analysis/modules/front_end_strategy.h"
#include "kit/session/analysis_session.h"

namespace {

using kit::front_end::MelFrontEndStrategy;

constexpr double kMinutes = 10;
constexpr std::int64_t kStereoFrames = 10 * 60 * 48000;
constexpr std::int64_t kMonoFrames = 10 * 60 * 44100;
constexpr std::int64_t kBlock = 65536;

// Two detuned tones with a little noise, as the session benchmark uses.
std::vector<float> Tones(std::int64_t frames, int channels) {
  std::vector<float> s(static_cast<std::size_t>(frames * channels));
  std::uint32_t noise = 1;
  for (std::int64_t i = 0; i < frames; ++i) {
    noise = noise * 1664525u + 1013904223u;
    const double n = static_cast<double>(noise >> 8) / 16777216.0 - 0.5;
    for (int c = 0; c < channels; ++c) {
      const double tone = 0.4 * std::sin((c == 0 ? 0.0573 : 0.0581) * static_cast<double>(i));
      s[static_cast<std::size_t>(i * channels + c)] = static_cast<float>(tone + (c == 0 ? 0.01 : -0.01) * n);
    }
  }
  return s;
}

const std::vector<float>& Stereo() {
  static const std::vector<float> audio = Tones(kStereoFrames, 2);
  return audio;
}

const std::vector<float>& Mono() {
  static const std::vector<float> audio = Tones(kMonoFrames, 1);
  return audio;
}

void BM_SessionFrontEnd(benchmark::State& state) {
  const std::vector<float>& audio = Stereo();
  kit::Dict params;
  params.set(CWMetroInternalSampleRate, MelFrontEndStrategy::kRate);
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto* strategy = new MelFrontEndStrategy;
    strategy->ReserveFrames(60100);
    auto session = CWMetroAnalysis::initWithDataSource(
        CWMetroAnalysisDataSource::initWithRealDataSourceNoCopy(
            new MetroAnalysisBufferDataSource(audio.data(), kStereoFrames, 48000, 2, false), true),
        strategy, params, nullptr, nullptr);
    session->analyzeSynchronous();
    frames = strategy->FrameCount();
  }
  state.counters["frames_out"] = static_cast<double>(frames);
  state.counters["audio_min/s"] =
      benchmark::Counter(kMinutes * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The front end on the caller's thread, no conversion; returns the frames made.
std::int64_t FrontEndAlone(const std::vector<float>& mono) {
  MelFrontEndStrategy strategy;
  strategy.SetInputChannels(1);
  strategy.SetInputSampleRate(MelFrontEndStrategy::kRate);
  strategy.SetInternalProcessingRate(MelFrontEndStrategy::kRate);
  strategy.ReserveFrames(60100);
  strategy.Init();
  const auto total = static_cast<std::int64_t>(mono.size());
  for (std::int64_t at = 0; at < total;) {
    at += strategy.WriteInput(mono.data() + at, std::min(kBlock, total - at));
    strategy.RunJob(false);
  }
  strategy.EndInput(true);
  strategy.RunJob(true);
  return strategy.FrameCount();
}

// The same number of 2048-point transforms, each on a frame copied out of the audio.
void FftOnly(const std::vector<float>& mono, std::int64_t transforms, fftwf_plan plan, float* in,
             fftwf_complex* out) {
  const auto total = static_cast<std::int64_t>(mono.size());
  for (std::int64_t t = 0; t < transforms; ++t) {
    const std::int64_t start = std::min(t * 441, total - 2048);
    std::memcpy(in, mono.data() + start, 2048 * sizeof(float));
    fftwf_execute_dft_r2c(plan, in, out);
  }
  benchmark::DoNotOptimize(out[7][0]);
}

void BM_FrontEndAgainstFft(benchmark::State& state) {
  const std::vector<float>& mono = Mono();
  float* in = fftwf_alloc_real(2048);
  fftwf_complex* out = fftwf_alloc_complex(1025);
  const fftwf_plan plan = fftwf_plan_dft_r2c_1d(2048, in, out, FFTW_ESTIMATE);
  using Clock = std::chrono::steady_clock;
  double frontEnd = 0, fftOnly = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    frames = FrontEndAlone(mono);
    const auto b = Clock::now();
    FftOnly(mono, frames, plan, in, out);
    const auto c = Clock::now();
    frontEnd += std::chrono::duration<double, std::milli>(b - a).count();
    fftOnly += std::chrono::duration<double, std::milli>(c - b).count();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  const double n = static_cast<double>(state.iterations());
  state.counters["frames_out"] = static_cast<double>(frames);
  state.counters["front_end_ms"] = frontEnd / n;
  state.counters["fft_only_ms"] = fftOnly / n;
  state.counters["ratio"] = frontEnd / fftOnly;
  state.counters["front_end_audio_min/s"] = kMinutes / (frontEnd / n / 1000.0);
}

BENCHMARK(BM_SessionFrontEnd)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FrontEndAgainstFft)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
