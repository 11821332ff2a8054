// The network-guided transient chain (centring, three mel spectra, the onset
// network module, onset picking, the transient service with hints) over three
// minutes of 44.1 kHz mono audio, with an in-process onset network that costs
// nothing (it answers 0 at once), against a bare loop of the chain's three
// FFTW single-precision transforms every 441 samples on the same audio: 1024,
// 2048 and 4096 points, twice the spectrum lengths 512, 1024 and 2048. Counters: chain_ms, fft_only_ms, their ratio,
// activations made.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "kit/analysis/modules/streaming_transients.h"
#include "kit/analysis/modules/testing/onset_network.h"

namespace {

constexpr std::int64_t kFrames = 3 * 60 * 44100;
constexpr std::int64_t kBlock = 65536;
constexpr int kSizes[3] = {1024, 2048, 4096};

// Clicks every half second over two detuned tones and a little noise.
const std::vector<float>& Audio() {
  static const std::vector<float> audio = [] {
    std::vector<float> s(static_cast<std::size_t>(kFrames));
    std::uint32_t noise = 1;
    for (std::int64_t i = 0; i < kFrames; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double n = static_cast<double>(noise >> 8) / 16777216.0 - 0.5;
      const std::int64_t sinceClick = i % 22050;
      const double click = sinceClick < 441 ? 0.6 * std::exp(-double(sinceClick) / 100.0) * std::sin(0.14 * double(i)) : 0.0;
      s[static_cast<std::size_t>(i)] =
          static_cast<float>(0.2 * std::sin(0.0573 * double(i)) + 0.2 * std::sin(0.0581 * double(i)) + 0.01 * n + click);
    }
    return s;
  }();
  return audio;
}

std::int64_t Chain(const std::vector<float>& audio) {
  std::vector<double> onsetTimes;
  std::vector<float> activations;
  activations.reserve(20000);
  CMetroModuleStreamingTransientsCNN chain(onsetTimes, activations);
  CMultiDimRingBuffer<float> ring;
  ring.Configure(std::int64_t{1} << 20, 1, 0);
  chain.Setup(ring, 44100);
  for (std::int64_t at = 0; at < kFrames;) {
    const std::int64_t n = std::min({ring.WritableFrames(), kBlock, kFrames - at});
    std::copy_n(audio.data() + at, n, ring.At(0, ring.WritePosition()));
    ring.Commit(n);
    at += n;
    while (chain.CanProcess()) chain.Process();
  }
  ring.SetEnd();
  while (chain.CanProcess()) chain.Process();
  benchmark::DoNotOptimize(chain.Result().size());
  return static_cast<std::int64_t>(activations.size());
}

void BM_TransientsCnnAgainstFft(benchmark::State& state) {
  onset_testing::OnsetNetworkScope free_network([](const kit::ml::MultiArray&) { return 0.0f; });
  const std::vector<float>& audio = Audio();
  float* in = fftwf_alloc_real(4096);
  fftwf_complex* out = fftwf_alloc_complex(2049);
  fftwf_plan plans[3];
  for (int k = 0; k < 3; ++k) plans[k] = fftwf_plan_dft_r2c_1d(kSizes[k], in, out, FFTW_ESTIMATE);
  using Clock = std::chrono::steady_clock;
  double chainMs = 0, fftMs = 0;
  std::int64_t frames = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    frames = Chain(audio);
    const auto b = Clock::now();
    for (std::int64_t t = 0; t < frames; ++t) {
      for (int k = 0; k < 3; ++k) {
        const std::int64_t start = std::min<std::int64_t>(t * 441, kFrames - kSizes[k]);
        std::memcpy(in, audio.data() + start, sizeof(float) * std::size_t(kSizes[k]));
        fftwf_execute_dft_r2c(plans[k], in, out);
      }
    }
    benchmark::DoNotOptimize(out[7][0]);
    const auto c = Clock::now();
    chainMs += std::chrono::duration<double, std::milli>(b - a).count();
    fftMs += std::chrono::duration<double, std::milli>(c - b).count();
  }
  for (fftwf_plan p : plans) fftwf_destroy_plan(p);
  fftwf_free(in);
  fftwf_free(out);
  const double n = static_cast<double>(state.iterations());
  state.counters["activations"] = static_cast<double>(frames);
  state.counters["chain_ms"] = chainMs / n;
  state.counters["fft_only_ms"] = fftMs / n;
  state.counters["ratio"] = chainMs / fftMs;
}

BENCHMARK(BM_TransientsCnnAgainstFft)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
