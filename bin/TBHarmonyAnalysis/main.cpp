// TBHarmonyAnalysis: the chord tool.
//   TBHarmonyAnalysis KIT AUDIO
// Loads its kit frameworks from KIT, obtains the beat grid of AUDIO (the result
// stored in the file, or a synchronous analysis of type 2) and reports it on
// standard error. Exit status 2 for a usage error, 1 when a framework fails to
// load.
#include <cstdio>
#include <string>

#include "kit_loader.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: kadro_chords_exact KadroChordKit audio-file\n", stderr);
    return 2;
  }
  const std::string kit = argv[1];
  const std::string audio = kit_loader::file_url_path(argv[2]);

  if (!kit_loader::load_frameworks(kit, kit_loader::CHORD_TOOL_FRAMEWORKS)) return 1;

  const cwrt::Object result = kit_loader::metroResultForURL(audio);
  const kit_loader::BeatGrid grid = kit_loader::read_beat_grid(result);
  // The source is decided after the grid has been read, by asking again.
  const char* source = kit_loader::stored_result(audio) ? "chunk" : "analysis";
  std::fprintf(stderr, "metro beats=%lu downbeats=%lu tempo=%.3f source=%s\n",
               static_cast<unsigned long>(grid.beat_positions.size()),
               static_cast<unsigned long>(grid.downbeat_positions.size()), grid.first_tempo, source);

  // Chord recognition is not built yet: say so rather than exit 0 without a timeline.
  std::fputs("TBHarmonyAnalysis: chord recognition is not built yet\n", stderr);
  return 1;
}
