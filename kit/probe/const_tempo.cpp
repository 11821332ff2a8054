// const-tempo: the constant-tempo analyser over an audio file: its tempo, the
// constancy and loop answers, the first downbeat and the beat grid.
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>

#include "kit/analysis/framework/data_sources.h"
#include "kit/beat_tracking/classic/const_tempo_analyzer.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

// Declared ahead because the table below stores its address, while its body reads the table for
// the usage message.
int const_tempo(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"const-tempo", "AUDIO",
     "one tempo for AUDIO by the constant-tempo analyser: tempo, whether it is constant and a loop, the first "
     "downbeat and the beat times",
     const_tempo},
};

int const_tempo(std::span<const char* const> args) {
  if (args.size() != 1) return usage_error(kCommands[0]);
  MetroAnalysisFileDataSourceCoreAudio source(args[0]);
  // Without both conditions the analyser would run on an unopened or empty source. The throw ends
  // the command before anything is printed on standard output.
  if (source.Open() != 0 || source.NumFrames() <= 0) {
    throw std::runtime_error("cannot read audio from " + std::string(args[0]));
  }
  CMetroConstTempoAnalyzer analyzer;
  // The analyser is handed a pointer, so the source must outlive it. Declaring the source first
  // ensures that, since locals are destroyed in reverse order.
  analyzer.relevantSource.SetOriginalDataSource(&source);
  analyzer.Prepare();
  analyzer.Analyze();
  // The carriage return redraws one progress line on standard error, so standard output holds only
  // results.
  analyzer.CreateFinalResult([](float progress) { std::fprintf(stderr, "\rtransients %3.0f%%", 100 * progress); });
  std::fprintf(stderr, "\n");
  const CMetroResult& result = analyzer.result;
  std::printf("tempo %.2f BPM\n", analyzer.TempoAtZero().tempo);
  std::printf("IsConstTempo %s\n", analyzer.IsConstTempo() ? "true" : "false");
  std::printf("IsLoop %s\n", analyzer.IsLoop() ? "true" : "false");
  std::printf("downbeat %.3f\n", result.downbeatPosition);
  std::printf("beats %zu\n", result.beatList.size());
  // Each line pairs a time with its weight, and the count printed just before tells a reader how
  // many pairs follow.
  for (const MetroBeat& beat : result.beatList) std::printf("%.3f %.3f\n", beat.time, beat.onsetWeight);
  return 0;
}

}  // namespace

std::span<const Command> const_tempo_commands() { return kCommands; }

}  // namespace kit_probe
