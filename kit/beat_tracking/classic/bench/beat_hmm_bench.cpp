// The streaming beat HMM with the classic preset (5 patterns x 100 tempi x 100
// phases, 50,000 states): a cold Initialize (the transition matrix built: each
// run asks for a key the cache has not seen), a warm one (the cached matrix
// copied), and the decoding of 180 s of onsets at six per second (a 120 BPM
// pattern with a little seeded jitter) through AppendOnsets, Finish and
// ComputeBeats.
//
// Decoding is set against the floor of a step's memory traffic, measured in the
// same run (StepFloor): one pass that reads the sparse transition entries once
// (a 16-bit source and a double each; the patterns share them), reads the
// previous scores and writes the new scores and the back-pointer row, in
// buffers of those sizes. Between steps these bytes stay in the caches, as they
// do in the pass, so the pass runs at cache speed rather than at the speed of a
// copy through main memory. Counters: time per step, per (state, source) pair,
// the floor per step and time / floor (x_floor). StepObservations times the
// step's other necessary part, the likelihood of the window for every state.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// Sizes of the bytes one step must move.
struct StepBytes {
  std::size_t entries = 0;  // transition entries of one pattern
  std::size_t states = 0;
};

StepBytes StepBytesOf(const CMetroBeatHMM_Stream& stream) {
  StepBytes b;
  for (const auto& row : stream.TransitionMatrix()->rows) b.entries += row.size();
  b.states = stream.Mapping().NumStates();
  return b;
}

// One floor pass: the entries' sources and probabilities read (as integers, so
// that the sum vectorises), the previous scores copied into the new ones, the
// back-pointer row written.
struct FloorPass {
  explicit FloorPass(StepBytes b)
      : sources(b.entries, 1), probabilities(b.entries, 1), previous(b.states, 1.0), next(b.states), back(b.states) {}
  std::uint64_t Run(std::uint16_t mark) {
    std::uint64_t sum = 0;
    for (const std::uint16_t s : sources) sum += s;
    for (const std::uint64_t p : probabilities) sum ^= p;
    std::memcpy(next.data(), previous.data(), previous.size() * sizeof(double));
    std::fill(back.begin(), back.end(), mark);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(next.data());
    benchmark::DoNotOptimize(back.data());
    benchmark::ClobberMemory();
    return sum;
  }
  std::vector<std::uint16_t> sources;
  std::vector<std::uint64_t> probabilities;
  std::vector<double> previous, next;
  std::vector<std::uint16_t> back;
};

// Mean seconds of one floor pass, over 2,000 passes after 200 to warm the caches.
double FloorSeconds(StepBytes b) {
  FloorPass pass(b);
  for (int i = 0; i < 200; ++i) pass.Run(std::uint16_t(i));
  constexpr int kPasses = 2000;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kPasses; ++i) pass.Run(std::uint16_t(i));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kPasses;
}

StepBytes ClassicStepBytes() {
  static const StepBytes bytes = [] {
    CMetroBeatHMM_Stream stream;
    stream.SetParams(sBeatHMMPresetClassic);
    stream.Initialize();
    return StepBytesOf(stream);
  }();
  return bytes;
}

void StepFloor(benchmark::State& state) {
  const StepBytes b = ClassicStepBytes();
  FloorPass pass(b);
  std::uint16_t mark = 0;
  for (auto _ : state) pass.Run(++mark);
  state.counters["bytes"] = double(b.entries * (2 + 8) + b.states * (8 + 8 + 2));
}
BENCHMARK(StepFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
  double elapsed = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    stream.Initialize();
    stream.AppendOnsets(onsets, kSeconds);
    stream.Finish();
    std::vector<MetroBeat> out;
    stream.ComputeBeats(out, kSeconds);
    steps = stream.LastStep() + 1;
    beats = out.size();
    elapsed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const StepBytes b = StepBytesOf(stream);
  const double patterns = stream.Mapping().numPatterns;
  const double pairs = double(b.entries) * patterns;  // (state, source) pairs per step
  const double floor = FloorSeconds(b);
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["beats"] = static_cast<double>(beats);
  state.counters["pairs_per_step"] = pairs;
  state.counters["step_s"] = benchmark::Counter(static_cast<double>(steps) * state.iterations(),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["pair_s"] = benchmark::Counter(pairs * static_cast<double>(steps) * state.iterations(),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["floor_step_s"] = floor;
  state.counters["x_floor"] = elapsed / (floor * static_cast<double>(steps) * double(state.iterations()));
}
BENCHMARK(Decode3Minutes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The likelihoods of one step's window for all 50,000 states, windows taken in
// turn from the same 180 s of onsets.
void StepObservations(benchmark::State& state) {
  const std::vector<MetroBeat> onsets = Onsets();
  CMetroBeatHMM_Stream stream;
  stream.SetParams(sBeatHMMPresetClassic);
  stream.Initialize();
  auto& model = stream.Observation();
  std::vector<double> out(stream.Mapping().NumStates());
  for (auto _ : state) {
    if (!model.CanStep()) {
      model.Initialize();
      model.AppendEvents(onsets.data(), onsets.data() + onsets.size(), kSeconds);
    }
    model.Observations(out.data());
    benchmark::DoNotOptimize(out.data());
    model.AdvanceWindow();
  }
}
BENCHMARK(StepObservations)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
