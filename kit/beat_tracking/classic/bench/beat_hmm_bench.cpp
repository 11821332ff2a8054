// The streaming beat HMM with the classic preset (5 patterns x 100 tempi x 100
// phases, 50,000 states): a cold Initialize (the transition matrix built: each
// run asks for a key the cache has not seen), a warm one (the cached matrix
// copied), and the decoding of 180 s of onsets at six per second (a 120 BPM
// pattern with a little seeded jitter) through AppendOnsets, Finish and
// ComputeBeats.
//
// Decoding is set against the memory-bandwidth floor of its inner loop: one
// pass per step over the sparse transition entries (once per pattern, the
// pattern transitions being the identity) and the two score arrays, plus the
// back-pointer row, over the copy rate of a 128 MiB memcpy measured in the same
// run. Counters: time per step, per (state, source) pair, the floor per step
// and time / floor.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/beat_tracking/classic/beat_hmm_stream.h"

namespace {

constexpr double kSeconds = 180;

std::vector<MetroBeat> Onsets() {
  std::mt19937 random(35);
  std::uniform_real_distribution<double> jitter(-0.003, 0.003);
  std::vector<MetroBeat> onsets;
  for (double beat = 0; beat < kSeconds; beat += 0.5) {
    for (double offset : {0.0, 0.25, 0.375}) onsets.emplace_back(beat + offset + jitter(random), -1.0, 1.0);
  }
  return onsets;
}

double MemoryCopyRate() {
  static const double rate = [] {
    const std::size_t bytes = std::size_t{128} << 20;
    std::vector<char> from(bytes, 1), to(bytes, 0);
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return 2.0 * static_cast<double>(bytes) / best;
  }();
  return rate;
}

void ColdInitialize(benchmark::State& state) {
  double sigma = 2.0;
  for (auto _ : state) {
    CMetroBeatHMM_Stream stream;
    stream.SetParams(sBeatHMMPresetClassic);
    sigma += 1e-5;  // a new key every run
    stream.SetValueForKey(sBeatHMMParamTransitionTempoStDev, &sigma);
    stream.Initialize();
    benchmark::DoNotOptimize(stream.TransitionMatrix());
  }
}
BENCHMARK(ColdInitialize)->Unit(benchmark::kMillisecond)->UseRealTime();

void WarmInitialize(benchmark::State& state) {
  CMetroBeatHMM_Stream stream;
  stream.SetParams(sBeatHMMPresetClassic);
  stream.Initialize();
  for (auto _ : state) {
    stream.Initialize();
    benchmark::DoNotOptimize(stream.TransitionMatrix());
  }
}
BENCHMARK(WarmInitialize)->Unit(benchmark::kMillisecond)->UseRealTime();

void Decode3Minutes(benchmark::State& state) {
  const std::vector<MetroBeat> onsets = Onsets();
  CMetroBeatHMM_Stream stream;
  stream.SetParams(sBeatHMMPresetClassic);
  stream.SetLookback(1200);
  stream.Initialize();
  std::int64_t steps = 0;
  std::size_t beats = 0;
  for (auto _ : state) {
    stream.Initialize();
    stream.AppendOnsets(onsets, kSeconds);
    stream.Finish();
    std::vector<MetroBeat> out;
    stream.ComputeBeats(out, kSeconds);
    steps = stream.LastStep() + 1;
    beats = out.size();
  }
  std::size_t entries = 0;
  for (const auto& row : stream.TransitionMatrix()->rows) entries += row.size();
  const double patterns = stream.Mapping().numPatterns;
  const double states = stream.Mapping().NumStates();
  const double pairs = entries * patterns;  // (state, source) pairs per step
  const double bytes = pairs * sizeof(SparseTransitionEntry) + 2 * states * sizeof(double) + states * 2;
  const double floor = bytes / MemoryCopyRate();
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["beats"] = static_cast<double>(beats);
  state.counters["pairs_per_step"] = pairs;
  state.counters["step_s"] = benchmark::Counter(static_cast<double>(steps) * state.iterations(),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["pair_s"] = benchmark::Counter(pairs * static_cast<double>(steps) * state.iterations(),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["floor_step_s"] = floor;
}
BENCHMARK(Decode3Minutes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
