// The joint beat and metre Viterbi on 240 s of planted activations at 100
// frames per second (a 4/4 pulse at 120 BPM with noise), bars of 3, 4 and 6
// beats, 40 to 250 BPM (intervals 24 to 150 frames, from 12 for 6/8): without
// hints, and with one tempo hint and one time-signature hint.
//
// Against the memory-bandwidth floor: the bytes one frame must touch (the two
// score arrays, the pruned multi-predecessor transitions, the back-pointers of
// the multi-predecessor states and their 16-bit history) over the copy rate of
// this machine, measured in the same run (after the peak memory is read, which
// the copy buffers would otherwise dominate). One frame's bytes fit in a large
// last-level cache, so there are two floors: a 128 MiB memcpy (main memory)
// and a memcpy of one frame's bytes repeated (cache). Counters: frames per
// second, states, transitions per frame, bytes per frame, both floors in
// seconds, time / floor for each, and the process's peak resident memory (run
// one benchmark per process, without repetitions, for its own peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "kit/beat_tracking/network/testing/planted_activations.h"
#include "kit/beat_tracking/network/variable_beat_detector.h"
#include "kit/rhythm/joint_decoder.h"

namespace {

constexpr double kSeconds = 240;

const kit_testing::PlantedActivations& Planted() {
  static const kit_testing::PlantedActivations planted = kit_testing::PlantActivations(kSeconds, 120);
  return planted;
}

const JointObservations& Observations() {
  static const JointObservations rows = [] {
    const auto& p = Planted();
    return CMetroJointTimeSigBeatHMM::LogObservationDensities(p.beat, p.beatNoDownbeat, p.downbeat, 16.0, 0,
                                                              static_cast<unsigned>(p.beat.size()));
  }();
  return rows;
}

// Bytes per second of copying `bytes` `rounds` times (the best of five), read and write counted.
double CopyRate(std::size_t bytes, int rounds) {
  std::vector<char> from(bytes, 1), to(bytes, 0);
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::DoNotOptimize(to.data());
      benchmark::ClobberMemory();
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return 2.0 * static_cast<double>(bytes) * rounds / best;
}

double MemoryCopyRate() {
  static const double rate = CopyRate(std::size_t{128} << 20, 1);
  return rate;
}

double PeakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BeatTrackerHints Hints(bool hinted) {
  BeatTrackerHints hints(100);
  if (hinted) {
    hints.AddTempoHint(60.0, 120, 1.5, 1);     // 80 to 180 BPM from 1 minute on
    hints.AddTimeSigHint(120.25, 4, 4, 1);     // 4/4 from the bar at 2 minutes on
  }
  return hints;
}

void JointViterbi(benchmark::State& state) {
  const bool hinted = state.range(0) != 0;
  const JointObservations& obs = Observations();
  const BeatTrackerHints hints = Hints(hinted);
  std::size_t states = 0, perFrame = 0, pruned = 0, multi = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CMetroJointTimeSigBeatHMM decoder;
    decoder.Init(24, 150, {{3, 4}, {4, 4}, {6, 8}}, true, false);
    const auto& c = decoder.configuration;
    states = static_cast<std::size_t>(c.numStates);
    pruned = c.prunedMultiPredecessorTransitions.size();
    perFrame = c.singlePredecessorTransitions.size() + pruned;
    multi = static_cast<std::size_t>(std::count(c.hasSinglePredecessor.begin(), c.hasSinglePredecessor.end(), false));
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(decoder.OptimizedViterbi(obs, hints));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  seconds /= static_cast<double>(state.iterations());
  state.counters["peak_MiB"] = PeakResidentMiB();
  const auto frames = static_cast<double>(obs.size());
  // Unhinted frames of the whole space: both score arrays, 8 bytes per pruned
  // transition (source and log probability), and per multi-predecessor state its
  // back-pointer written and read, its pool index read and its history written.
  const double bytesPerFrame = 8.0 * static_cast<double>(states) + 8.0 * static_cast<double>(pruned) + 12.0 * static_cast<double>(multi);
  const double memoryRate = MemoryCopyRate();
  const double cacheRate = CopyRate(static_cast<std::size_t>(bytesPerFrame) / 2, 200);  // copies touch twice
  const double floor = bytesPerFrame * frames / memoryRate;
  const double cacheFloor = bytesPerFrame * frames / cacheRate;
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["states"] = static_cast<double>(states);
  state.counters["transitions_per_frame"] = static_cast<double>(perFrame);
  state.counters["bytes_per_frame"] = bytesPerFrame;
  state.counters["copy_GBps"] = memoryRate / 1e9;
  state.counters["floor_s"] = floor;
  state.counters["x_floor"] = seconds / floor;
  state.counters["cache_copy_GBps"] = cacheRate / 1e9;
  state.counters["cache_floor_s"] = cacheFloor;
  state.counters["x_cache_floor"] = seconds / cacheFloor;
}
BENCHMARK(JointViterbi)->ArgName("hints")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole variable-tempo decoding as the tracker calls it: space, observations, Viterbi, beats.
void ComputeBeatsAndDownbeats(benchmark::State& state) {
  const auto& p = Planted();
  const BeatTrackerHints hints = Hints(state.range(0) != 0);
  const CMetroVariableBeatDetector detector;
  std::size_t beats = 0;
  for (auto _ : state) {
    beats = detector.ComputeBeatsAndDownbeats(p.beat, p.beatNoDownbeat, p.downbeat, {40, 250}, {3, 4, 6}, true, hints)
                .size();
  }
  state.counters["beats"] = static_cast<double>(beats);
  state.counters["peak_MiB"] = PeakResidentMiB();
}
BENCHMARK(ComputeBeatsAndDownbeats)->ArgName("hints")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
