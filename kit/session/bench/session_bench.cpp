// Ten minutes of stereo 48 kHz audio through an analysis session (reads in
// blocks, mix to mono, conversion to 44.1 kHz, a strategy that counts the
// frames), against one-shot libsoxr conversions of the same audio at the same
// quality: of the stereo signal, and of its mono mix (the work the session's
// converter does). Counter audio_min/s: minutes of audio per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "kit/analysis/framework/testing/counting_strategy.h"
#include "kit/platform/resampler.h"
#include "kit/session/analysis_session.h"

namespace {

constexpr double kRate = 48000;
constexpr std::int64_t kFrames = 10 * 60 * 48000;
constexpr double kMinutes = 10;

// Two detuned tones with a little noise: no silence for the filter to skip.
const std::vector<float>& Stereo() {
  static const std::vector<float> audio = [] {
    std::vector<float> s(static_cast<std::size_t>(2 * kFrames));
    std::uint32_t noise = 1;
    for (std::int64_t i = 0; i < kFrames; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double n = static_cast<double>(noise >> 8) / 16777216.0 - 0.5;
      s[static_cast<std::size_t>(2 * i)] = static_cast<float>(0.4 * std::sin(0.0573 * static_cast<double>(i)) + 0.01 * n);
      s[static_cast<std::size_t>(2 * i + 1)] = static_cast<float>(0.4 * std::sin(0.0581 * static_cast<double>(i)) - 0.01 * n);
    }
    return s;
  }();
  return audio;
}

void Rate(benchmark::State& state) {
  state.counters["audio_min/s"] =
      benchmark::Counter(kMinutes * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Session(benchmark::State& state) {
  const std::vector<float>& audio = Stereo();
  kit::Dict params;
  params.set(CWMetroInternalSampleRate, 44100.0);
  std::int64_t frames = 0;
  for (auto _ : state) {
    auto* strategy = new kit::counting::CountingStrategy;
    auto session = CWMetroAnalysis::initWithDataSource(
        CWMetroAnalysisDataSource::initWithRealDataSourceNoCopy(
            new MetroAnalysisBufferDataSource(audio.data(), kFrames, kRate, 2, false), true),
        strategy, params, nullptr, nullptr);
    session->analyzeSynchronous();
    frames = strategy->frames.load();
  }
  state.counters["frames_out"] = static_cast<double>(frames);
  Rate(state);
}

void BM_OneShotStereo(benchmark::State& state) {
  const std::vector<float>& audio = Stereo();
  for (auto _ : state) {
    const std::vector<float> out =
        kit::resample::resample(audio.data(), kFrames, 2, kRate, 44100, kit::resample::kQualityMedium);
    benchmark::DoNotOptimize(out.data());
  }
  Rate(state);
}

void BM_OneShotMonoMix(benchmark::State& state) {
  const std::vector<float>& audio = Stereo();
  std::vector<float> mono(static_cast<std::size_t>(kFrames));
  for (std::int64_t i = 0; i < kFrames; ++i) {
    mono[static_cast<std::size_t>(i)] = (audio[static_cast<std::size_t>(2 * i)] + audio[static_cast<std::size_t>(2 * i + 1)]) * 0.5f;
  }
  for (auto _ : state) {
    const std::vector<float> out =
        kit::resample::resample(mono.data(), kFrames, 1, kRate, 44100, kit::resample::kQualityMedium);
    benchmark::DoNotOptimize(out.data());
  }
  Rate(state);
}

BENCHMARK(BM_Session)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneShotStereo)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneShotMonoMix)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
