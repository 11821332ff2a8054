// The beat-list toolbox's linear passes over a 10-minute result (5,000 beats,
// 30,000 onsets; Arg 2 doubles both) against one std::merge of the same two
// lists, the floor for any walk that visits every beat and onset once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/result_tempo.h"
#include "kit/result_model/tempo_curve.h"
#include "kit/result_model/tempo_grid.h"

namespace {

struct Material {
  std::vector<MetroBeat> beats;
  std::vector<MetroBeat> onsets;
  double duration = 0;
};

// Beats 0.12 s apart with a few ms of jitter; onsets anywhere, weights 0..1.
Material Make(int scale) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> jitter(-0.004, 0.004);
  std::uniform_real_distribution<double> unit(0, 1);
  Material m;
  m.duration = 600.0 * scale;
  const int beats = 5000 * scale;
  const int onsets = 30000 * scale;
  for (int i = 0; i < beats; ++i) m.beats.emplace_back(0.05 + 0.12 * i + jitter(rng), -1, 1);
  for (int i = 0; i < onsets; ++i) m.onsets.emplace_back(unit(rng) * m.duration, -1, unit(rng));
  std::sort(m.onsets.begin(), m.onsets.end(), [](const MetroBeat& a, const MetroBeat& b) { return a.time < b.time; });
  return m;
}

const Material& Shared(int scale) {
  static const Material one = Make(1);
  static const Material two = Make(2);
  return scale == 1 ? one : two;
}

bool Earlier(const MetroBeat& a, const MetroBeat& b) {
  return a.time < b.time;
}

void BM_StdMerge(benchmark::State& state) {
  const Material& m = Shared(static_cast<int>(state.range(0)));
  std::vector<MetroBeat> merged(m.beats.size() + m.onsets.size());
  for (auto _ : state) {
    std::merge(m.beats.begin(), m.beats.end(), m.onsets.begin(), m.onsets.end(), merged.begin(), Earlier);
    benchmark::DoNotOptimize(merged.data());
  }
}

// Each pass starts from a fresh copy of the beats, as an edit of a result does.
void BM_SnapBeatsToOnsets(benchmark::State& state) {
  const Material& m = Shared(static_cast<int>(state.range(0)));
  std::vector<MetroBeat> beats;
  for (auto _ : state) {
    beats = m.beats;
    SnapBeatsToOnsets(m.onsets, beats, 0.02);
    benchmark::DoNotOptimize(beats.data());
  }
}

void BM_ComputeOnsetWeightsForBeats(benchmark::State& state) {
  const Material& m = Shared(static_cast<int>(state.range(0)));
  std::vector<MetroBeat> beats;
  for (auto _ : state) {
    beats = m.beats;
    ComputeOnsetWeightsForBeats(m.onsets, beats, 0.25);
    benchmark::DoNotOptimize(beats.data());
  }
}

// The tempo list of the commit rule (equal tempi merged, 0 to the duration).
void BM_TempoListRebuild(benchmark::State& state) {
  const Material& m = Shared(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<MetroTempoNode> tempo = RawTempoListFromBeats(m.beats, true, 0, m.duration);
    benchmark::DoNotOptimize(tempo.data());
  }
}

void BM_QPMTempoListFromBeats(benchmark::State& state) {
  const Material& m = Shared(static_cast<int>(state.range(0)));
  const std::vector<MetroSignTimeNode> signs = {{0, -1, eMetroSign4_4}, {m.duration / 2, -1, eMetroSign6_8}};
  for (auto _ : state) {
    std::vector<MetroTempoNode> tempo = QPMTempoListFromBeats(m.beats, signs, 0, m.duration, true, false);
    benchmark::DoNotOptimize(tempo.data());
  }
}

// Snap, tempo list, downbeat and signature placement on a whole result (the
// copy of the result each pass included).
void BM_SnapBeatsInResult(benchmark::State& state) {
  const Material& m = Shared(static_cast<int>(state.range(0)));
  CMetroResult source(m.duration, false);
  source.duration = m.duration;
  source.beatList = m.beats;
  source.onsetList = m.onsets;
  source.signTimeList = {{0, -1, eMetroSign4_4}};
  source.downbeatPosition = m.beats[1].time;
  for (auto _ : state) {
    CMetroResult result = source;
    SnapBeatsInResult(result, 0, m.duration, 0.02);
    benchmark::DoNotOptimize(result.beatList.data());
  }
}

BENCHMARK(BM_StdMerge)->Arg(1)->Arg(2);
BENCHMARK(BM_SnapBeatsToOnsets)->Arg(1)->Arg(2);
BENCHMARK(BM_ComputeOnsetWeightsForBeats)->Arg(1)->Arg(2);
BENCHMARK(BM_TempoListRebuild)->Arg(1)->Arg(2);
BENCHMARK(BM_QPMTempoListFromBeats)->Arg(1)->Arg(2);
BENCHMARK(BM_SnapBeatsInResult)->Arg(1)->Arg(2);

}  // namespace
