// The combiner on a 10,000-row main timeline against a 10,000-row bass timeline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "tb/bass_aware_chords.h"

namespace {

std::string timeline(int rows, double step, const char* const* labels, int label_count) {
  std::string text;
  char line[64];
  for (int i = 0; i < rows; ++i) {
    const double t = i * step;
    std::snprintf(line, sizeof line, "%02d:%05.2f  %s\n", static_cast<int>(t / 60), t - 60 * static_cast<int>(t / 60),
                  labels[i % label_count]);
    text += line;
  }
  return text;
}

void BM_Combine10kBy10k(benchmark::State& state) {
  static const char* const main_labels[] = {"C", "Am", "F", "G7", "Dm7", "E7"};
  static const char* const bass_labels[] = {"E", "C", "A", "B", "No Chord", "F#"};
  // 10,000 rows each (minutes stay below 100 so every row reads back).
  const std::string main_text = timeline(10000, 0.5, main_labels, 6);
  const std::string bass_text = timeline(10000, 0.47, bass_labels, 6);
  for (auto _ : state) benchmark::DoNotOptimize(tb::bass_aware_chords::combine_chord_timelines(main_text, bass_text));
}
BENCHMARK(BM_Combine10kBy10k)->Unit(benchmark::kMillisecond);

}  // namespace
