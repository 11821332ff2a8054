// The joint beat and metre Viterbi on 240 s of planted activations at 100
// frames per second (a 4/4 pulse at 120 BPM with noise), bars of 3, 4 and 6
// beats, 40 to 250 BPM (intervals 24 to 150 frames, from 12 for 6/8): without
// hints, and with one tempo hint and one time-signature hint.
//
// Against the memory-bandwidth floor: the bytes one frame must touch (the two
// score arrays, the pruned multi-predecessor transitions, the back-pointers of
// the multi-predecessor states and their 16-bit history) over the copy rate of
// this machine, measured in the same run with a 128 MiB memcpy (after the
// peak memory is read, which it would otherwise dominate). Counters:
// frames per second, states, transitions per frame, bytes per frame, the floor
// in seconds, time / floor, and the process's peak resident memory (run one
// benchmark per process for its own peak).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "kit/beat_tracking/network/testing/planted_activations.h"
#include "kit/beat_tracking/network/variable_beat_detector.h"
#include "kit/metre/joint_decoder.h"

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

// Bytes per second of a large memcpy (the best of five), read and write counted.
double CopyRate() {
  static const double rate = [] {
    const std::size_t bytes = std::size_t{128} << 20;
    std::vector<char> from(bytes, 1), to(bytes, 0);
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      std::memcpy(to.data(), from.data(), bytes);
      benchmark::DoNotOptimize(to.data());
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return 2.0 * static_cast<double>(bytes) / best;
  }();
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
    benchmark::DoNotOptimize(decoder.OptimizedViterbi(obs, hints));
  }
  state.counters["peak_MiB"] = PeakResidentMiB();
  const auto frames = static_cast<double>(obs.size());
  // Unhinted frames of the whole space: both score arrays, 8 bytes per pruned
  // transition (source and log probability), and per multi-predecessor state its
  // back-pointer written and read, its pool index read and its history written.
  const double bytesPerFrame = 8.0 * static_cast<double>(states) + 8.0 * static_cast<double>(pruned) + 12.0 * static_cast<double>(multi);
  const double floor = bytesPerFrame * frames / CopyRate();
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["states"] = static_cast<double>(states);
  state.counters["transitions_per_frame"] = static_cast<double>(perFrame);
  state.counters["bytes_per_frame"] = bytesPerFrame;
  state.counters["copy_GBps"] = CopyRate() / 1e9;
  state.counters["floor_s"] = floor;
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
