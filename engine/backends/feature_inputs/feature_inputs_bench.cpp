// rhythm_features on four minutes of audio against the bare FFT of the same frames:
// the front end should cost little beyond its transforms.
#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "tb/feature_inputs.h"
#include "tb/fft.h"

namespace {

constexpr std::size_t SAMPLES = 240 * 44100;

const std::vector<float>& song() {
  static const std::vector<float> samples = [] {
    std::vector<float> s(SAMPLES);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (auto& x : s) x = noise(rng);
    return s;
  }();
  return samples;
}

void BM_RhythmFeatures(benchmark::State& state) {
  const auto& samples = song();
  for (auto _ : state) {
    tb::Tensor features = tb::feature_inputs::rhythm_features(samples);
    benchmark::DoNotOptimize(features.raw());
  }
  state.counters["frames"] = static_cast<double>(SAMPLES / 441 + 1);
}

// The same 24,001 transforms of 2048 samples, read straight from a padded copy.
void BM_BareFft(benchmark::State& state) {
  std::vector<float> padded(1024 + SAMPLES + 2048, 0.0f);
  std::copy(song().begin(), song().end(), padded.begin() + 1024);
  tb::fft::RealFft<float> fft(2048);
  std::vector<std::complex<float>> spectrum(1025);
  const std::size_t frames = SAMPLES / 441 + 1;
  for (auto _ : state) {
    for (std::size_t i = 0; i < frames; ++i) fft.forward(padded.data() + 441 * i, spectrum.data());
    benchmark::DoNotOptimize(spectrum.data());
  }
  state.counters["frames"] = static_cast<double>(frames);
}

BENCHMARK(BM_RhythmFeatures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareFft)->Unit(benchmark::kMillisecond);

}  // namespace
