// TBRhythmAnalysis: the beat-grid tool.
//   TBRhythmAnalysis KIT AUDIO OUTPUT [ANALYSIS-TYPE]
// Loads the kit frameworks from KIT and obtains the beat grid of AUDIO: the
// result stored in the file, or a synchronous analysis of ANALYSIS-TYPE
// (default 2). Exit status 2 for a usage error, 1 when a framework fails to load.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit_loader.h"

namespace {

// The leading decimal digits of `text` as atoi reads them (0 when there are
// none), held to the range of a 32-bit integer instead of overflowing.
std::int32_t analysis_type_argument(const char* text) {
  const long long v = std::strtoll(text, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: dump_metro_json kit-root audio-file output-json [analysis-type]\n", stderr);
    return 2;
  }
  const std::string kit = argv[1];
  const std::string audio = kit_loader::file_url_path(argv[2]);
  const std::string output = kit_loader::file_url_path(argv[3]);
  const std::int32_t analysis_type = argc > 4 ? analysis_type_argument(argv[4]) : 2;

  if (!kit_loader::load_frameworks(kit, kit_loader::BEAT_GRID_TOOL_FRAMEWORKS)) return 1;

  cwrt::Object result = kit_loader::stored_result(audio);
  const char* source = result ? "chunk" : "analysis";
  if (!result) result = kit_loader::analysed_result(audio, analysis_type);
  const kit_loader::BeatGrid grid = kit_loader::read_beat_grid(result);

  // Writing the grid to OUTPUT is not built yet: say so rather than exit 0
  // without a file.
  std::fprintf(stderr, "TBRhythmAnalysis: writing %s is not built yet (source=%s beats=%lu)\n", output.c_str(),
               source, static_cast<unsigned long>(grid.beat_positions.size()));
  return 1;
}
