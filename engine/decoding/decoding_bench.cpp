// The joint Viterbi and the whole rhythm decoding on 4 minutes of synthetic
// activations (24,000 frames at 100 fps): a 5-frame pulse every 50 frames from frame
// 25, every fourth a downbeat, floor 0.02, seeded noise up to 0.05.
// Run one benchmark per process (--benchmark_filter) for a clean peak_rss_MiB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <vector>

#include "tb/decoding.h"
#include "tb/rhythm_synthetic.h"

namespace dc = tb::decoding;

namespace {

const tb::TensorMap& activations() {
  static const tb::TensorMap acts = dc::synthetic::rhythm_activations({});
  return acts;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The own decoder over `patterns` at beat intervals min..max frames.
void joint_viterbi_on(benchmark::State& state, int min, int max, std::vector<dc::Pattern> patterns) {
  const tb::Tensor obs = dc::rhythm_observations(activations());
  const tb::joint::FlatJointSpace space = dc::joint_graph(min, max, patterns);
  std::size_t beat_starts = 0;
  for (const auto& g : space.groups) beat_starts += g.targets.size();
  for (auto _ : state) benchmark::DoNotOptimize(dc::joint_viterbi(obs, space.states, space.groups));
  const double frames = static_cast<double>(obs.dim(0));
  state.counters["states"] = static_cast<double>(space.states.size());
  state.counters["beat_starts"] = static_cast<double>(beat_starts);
  state.counters["back_pointers_MiB"] = frames * static_cast<double>(beat_starts) * 4.0 / (1024.0 * 1024.0);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// Beats per bar 3 and 4 over intervals 28..90 frames: 26,019 states.
void BM_JointViterbiThreeAndFourBeats(benchmark::State& state) { joint_viterbi_on(state, 28, 90, {{3, 4}, {4, 4}}); }
BENCHMARK(BM_JointViterbiThreeAndFourBeats)->Unit(benchmark::kMillisecond);

// One beat per bar (beats only) over intervals 28..109 frames: 5,617 states.
void BM_JointViterbiBeatsOnly(benchmark::State& state) { joint_viterbi_on(state, 28, 109, {{1, 4}}); }
BENCHMARK(BM_JointViterbiBeatsOnly)->Unit(benchmark::kMillisecond);

// The space decode_rhythm builds for these activations (tempo class 120: 33..75 frames,
// patterns 3/4 and 4/4), decoded on its own.
void BM_JointViterbiDecodeRhythmSpace(benchmark::State& state) { joint_viterbi_on(state, 33, 75, {{3, 4}, {4, 4}}); }
BENCHMARK(BM_JointViterbiDecodeRhythmSpace)->Unit(benchmark::kMillisecond);

void BM_DecodeRhythm(benchmark::State& state) {
  const tb::TensorMap& acts = activations();
  for (auto _ : state) benchmark::DoNotOptimize(dc::decode_rhythm(acts, 240.0));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_DecodeRhythm)->Unit(benchmark::kMillisecond);



// The constant-tempo grid search and labelling, given the variable grid.
void BM_ConstantBeats(benchmark::State& state) {
  const tb::TensorMap& acts = activations();
  const tb::Tensor obs = dc::rhythm_observations(acts);
  const std::vector<dc::Pattern> patterns = {{3, 4}, {4, 4}};
  const tb::joint::FlatJointSpace space = dc::joint_graph(33, 75, patterns);
  const dc::BeatGrid variable = dc::placed_beats(obs, space.states, dc::joint_viterbi(obs, space.states, space.groups));
  for (auto _ : state) benchmark::DoNotOptimize(dc::constant_beats(acts, variable, patterns, 240.0));
  state.counters["candidates"] = static_cast<double>(dc::constant_tempi(acts, variable).size());
}
BENCHMARK(BM_ConstantBeats)->Unit(benchmark::kMillisecond);
}  // namespace
