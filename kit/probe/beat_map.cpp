// beatmap: beat markers of an audio file from its transients, through the
// onset-driven beat mapping.
#include <cstdio>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kit/analysis/framework/data_sources.h"
#include "kit/beat_tracking/classic/beat_mapping.h"
#include "kit/beat_tracking/classic/transient_analysis.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

int beat_map(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"beatmap", "AUDIO [--res MARKERS:BEATS]",
     "beat markers of AUDIO from its transients (the first transient taken as a downbeat hint): time, position "
     "in beats from a bar start, and 1 where a hint confirms the marker",
     beat_map},
};

// The option is accepted only after AUDIO, with exactly three arguments; any other count than one
// or three is a usage error.
int beat_map(std::span<const char* const> args) {
  int markers = 1, beats = 1;
  if (args.size() == 3 && std::string_view(args[1]) == "--res") {
    const std::string_view res = args[2];
    const auto colon = res.find(':');
    // The missing colon must be tested first, because the substr calls rely on a valid position.
    // "2:1" gives markers 2 and beats 1, while "0:1" parses but fails the lower bound.
    if (colon == std::string_view::npos || !parse(res.substr(0, colon), markers) ||
        !parse(res.substr(colon + 1), beats) || markers < 1 || beats < 1) {
      return usage_error(kCommands[0]);
    }
  } else if (args.size() != 1) {
    return usage_error(kCommands[0]);
  }
  MetroAnalysisFileDataSourceCoreAudio source(args[0]);
  // A file that opens but holds no frames is refused too, so the total length set below is above
  // zero.
  if (source.Open() != 0 || source.NumFrames() <= 0) {
    throw std::runtime_error("cannot read audio from " + std::string(args[0]));
  }
  const std::vector<MetroBeat> onsets = AnalyzeTransients(&source);
  CMetroBeatMapping mapping;
  // The cast makes this a floating-point division that keeps fractions of a second: 66150 frames
  // at 44100 per second are 1.5 s.
  mapping.SetTotalLength(static_cast<double>(source.NumFrames()) / source.FrameRate());
  mapping.AddOnsets(onsets);
  // front() needs at least one onset; with none, detection runs without a hint.
  if (!onsets.empty()) mapping.hints.AddBeatHint(onsets.front().time, 0, false);
  mapping.SetResolution(markers, beats);
  const auto& result = mapping.DetectBeats();
  std::fprintf(stderr, "%zu transients, %zu markers\n", onsets.size(), result.size());
  // The count comes first so that a reader knows how many marker lines follow.
  std::printf("markers %zu\n", result.size());
  for (const MetroBeatMarker& m : result)
    std::printf("%.3f %g %d\n", m.time, m.position, m.confirmedByHint ? 1 : 0);
  return 0;
}

}  // namespace

std::span<const Command> beat_map_commands() { return kCommands; }

}  // namespace kit_probe
