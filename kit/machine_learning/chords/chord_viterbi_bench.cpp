// The chord decoder's search over a song of segments against a bare max-plus
// loop over the same data: 2,400 rows of 409 classes with the shipped
// transition scores. Rates are rows per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "kit/machine_learning/chords/post_processor.h"

namespace {

using CWMachineLearning::HarmonyAnalyzerConfiguration;
using CWMachineLearning::PostProcessor;
using CWMachineLearning::ShapedArray;

// The side of the shipped transition matrix, since the bare loop steps through the flattened
// scores by it. 409 is one class without a chord plus 34 families times 12 roots.
constexpr std::int64_t kRows = 2400, kClasses = 409;

ShapedArray Rows() {
  // The fixed seed gives both benchmarks the same scores on each run, so their rates can be
  // compared.
  std::mt19937 random(29);
  std::uniform_real_distribution<float> score(0.0f, 1.0f);
  ShapedArray rows;
  rows.shape = {kRows, kClasses};
  for (std::int64_t i = 0; i < kRows * kClasses; ++i) rows.scalars.push_back(score(random));
  return rows;
}

void BM_ChordViterbi(benchmark::State& state) {
  // Built before the timed loop, so filling the configuration's tables and matrix does not count
  // toward the rate.
  const PostProcessor post({}, {}, {}, HarmonyAnalyzerConfiguration());
  const ShapedArray rows = Rows();
  for (auto _ : state) benchmark::DoNotOptimize(post.decodeChordPath(rows));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ChordViterbi)->Unit(benchmark::kMillisecond);

// The floor: the same additions and maxima, argmax kept, no back-tracking.
void BM_BareMaxPlus(benchmark::State& state) {
  const HarmonyAnalyzerConfiguration config;
  std::vector<float> w;
  // Laid end to end by previous class, so the move from i to j sits at w[i * n + j].
  for (const auto& row : config.chordTransitions) w.insert(w.end(), row.begin(), row.end());
  const ShapedArray rows = Rows();
  const std::size_t n = kClasses;
  std::vector<float> delta(n), best(n);
  std::vector<std::int32_t> back(n);
  for (auto _ : state) {
    std::copy(rows.scalars.begin(), rows.scalars.begin() + kClasses, delta.begin());
    for (std::int64_t t = 1; t < kRows; ++t) {
      const float* e = rows.scalars.data() + t * kClasses;
      // Previous class 0 seeds the maxima, so the search below starts at class 1 and needs no
      // sentinel score.
      for (std::size_t j = 0; j < n; ++j) {
        best[j] = delta[0] + e[j] + w[j];
        back[j] = 0;
      }
      // With the previous class outermost, the inner loop reads one row of w in sequence. The
      // strict comparison lets the lowest class win a tie.
      for (std::size_t i = 1; i < n; ++i) {
        const float* wi = w.data() + i * n;
        for (std::size_t j = 0; j < n; ++j) {
          const float c = delta[i] + e[j] + wi[j];
          const bool better = c > best[j];
          best[j] = better ? c : best[j];
          back[j] = better ? static_cast<std::int32_t>(i) : back[j];
        }
      }
      // The new scores become the next row's input; the old ones left in best are overwritten by
      // the seeding loop.
      delta.swap(best);
      benchmark::DoNotOptimize(back.data());
    }
    benchmark::DoNotOptimize(delta.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_BareMaxPlus)->Unit(benchmark::kMillisecond);

}  // namespace
