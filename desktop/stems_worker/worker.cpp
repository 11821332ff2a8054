/*
 * Runs the stems worker: optionally separates a song into stems, then reports the peaks of the
 * stems and of the song itself. Parsed options lead to a folder holding a full set of stems, its
 * files become tracks, and waveform_tracks turns them into the rows of the "stems-ready" line.
 * Failures travel as exceptions out of the function handed to run_program.
 */
#include <cerrno>

#include "tb/error.h"
#include "tb/files.h"
#include "tb/stems_worker.h"
#include "tb/worker_frame.h"

namespace tb::stems_worker {
namespace {

// The run function dereferences --root, --audio and --out without a test but checks --cache, so
// the two must change together.
desktop::OptionParser command_line() {
  desktop::OptionParser parser("tb_stems_worker");
  parser.option("--root", true).option("--audio", true).option("--out", true).option("--cache").flag("--separate");
  return parser;
}

bool holds_all_stems(const fs::path& folder) {
  for (const char* name : STEM_NAMES) {
    // With an error code, a path that cannot be examined counts as a missing stem instead of
    // throwing.
    std::error_code ec;
    if (!fs::is_regular_file(folder / (std::string(name) + ".wav"), ec)) return false;
  }
  return true;
}

void make_folder(const fs::path& folder) {
  std::error_code ec;
  // Names a plain file in the way as EEXIST; a folder that already exists is accepted.
  if (fs::exists(folder, ec) && !fs::is_directory(folder, ec)) throw files::FileError(EEXIST, folder);
  fs::create_directories(folder, ec);
  if (ec) throw files::FileError(ec.value(), folder);
}

}  // namespace

int run(std::span<const std::string> args, StemsHost host) {
  return desktop::run_program(
      command_line(), args, host.out, host.err, true, [&](const desktop::ParsedArgs& parsed, std::ostream& out) {
        const fs::path root = *parsed.value("--root"), folder = *parsed.value("--out");
        const std::string audio = *parsed.value("--audio");
        if (parsed.flag("--separate")) {
          make_folder(folder);
          desktop::emit(out, "stems-progress", Json{{"message", SEPARATING}, {"progress", SEPARATING_PROGRESS}});
          host.separate_stems(audio, folder, root / "engine/models/demucs");
        }
        // Stems lying in --out itself win over the separator's own folder.
        std::optional<fs::path> stems;
        // A folder lacking even one stem is passed over whole, so stems of two folders are never
        // mixed.
        for (const fs::path& candidate : {folder, folder / "demucs/htdemucs"}) {
          if (holds_all_stems(candidate)) {
            stems = candidate;
            break;
          }
        }
        if (!stems) throw RuntimeError(STEMS_MISSING);
        std::vector<Track> tracks;
        for (const char* name : STEM_NAMES) tracks.push_back({name, *stems / (std::string(name) + ".wav")});
        tracks.push_back({"song", audio});
        std::optional<fs::path> cache;
        if (const auto path = parsed.value("--cache")) cache = *path;
        // The rows are computed before emit is entered, so a failure there sends no "stems-ready"
        // line.
        desktop::emit(out, "stems-ready",
                      Json{{"tracks", to_json(waveform_tracks(tracks, cache, DEFAULT_BINS, host.waveform))}});
      });
}

}  // namespace tb::stems_worker
