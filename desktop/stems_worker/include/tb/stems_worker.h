#pragma once
// The stems worker tb_stems_worker: on request it separates a song into four stems,
// then answers with one "stems-ready" event holding the waveform peaks and durations
// of the four stems and of the song.
//
// Waveform peaks: for every track a fixed number of normalised absolute peak levels
// (bins) and the duration, read with libsndfile in blocks so that a long song is never
// held whole (a file libsndfile cannot open goes to sound_utils::read_audio). An
// optional cache file keeps the rows while every source file keeps its path, size and
// modification time; it is replaced whole through a temporary file and a rename.
//
// Single-threaded. Two processes writing one cache each replace it whole; the last
// rename wins.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tb/sound_utils.h"
#include "tb/stem_separation.h"
#include "tb/text.h"

namespace tb::stems_worker {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_BINS = 32000;
inline constexpr std::size_t BLOCK_FRAMES = 131072;  // frames read and folded at a time
inline constexpr int CACHE_VERSION = 1;

// ---------------------------------------------------------------------------
// Waveform peaks

struct PeakRow {
  std::vector<double> peaks;  // `bins` levels in 0..1, each a 32-bit float rounded to 5 decimals
  double duration = 0.0;      // seconds
};
// {"peaks": [...], "duration": seconds}
Json to_json(const PeakRow& row);

// The peak row of the audio file `file`: bin i holds the largest absolute sample
// (over all channels) of the frames i * n .. (i + 1) * n - 1, n = max(frames / bins,
// 1), the last bin also every frame after; samples that are not finite count as 0.
// The levels are divided by the largest when it is above 0. A file libsndfile cannot
// open is decoded whole by read_audio with `platform`'s fallbacks. Throws
// tb::ValueError for bins < 1, tb::files::FileError for a path that is not a
// regular file (a pipe is refused, never waited on), tb::RuntimeError for a read
// error after the open, and what read_audio throws.
PeakRow peaks(const fs::path& file, int bins = DEFAULT_BINS,
              const sound_utils::Platform& platform = sound_utils::current_platform());

struct Track {
  std::string id;
  fs::path file;
};

// One source identity per track, in track order: [id, the file's absolute path with
// links resolved, its size in bytes, its modification time in nanoseconds]. Throws
// tb::files::FileError when a file cannot be examined.
Json signature(const std::vector<Track>& tracks);

struct WaveformHost {
  sound_utils::Platform platform = sound_utils::current_platform();  // read_audio's fallbacks
  // Runs between writing the cache's temporary file and its rename (a test's stop).
  std::function<void(const fs::path& temporary)> before_rename;
};

struct WaveformTrack {
  std::string id;
  std::string file;  // the track's path as given
  std::vector<double> peaks;
  double duration = 0.0;
};
// [{"id", "file", "peaks", "duration"}, ...] in track order.
Json to_json(const std::vector<WaveformTrack>& tracks);

// The rows a cache file's text holds when it is a cache of this version for
// these sources (a signature), track count and bin count, each row valid (see
// waveform_tracks); nothing for text of any other content or shape. Never throws.
std::optional<std::vector<PeakRow>> read_cache(std::string_view text, const Json& sources, std::size_t tracks, int bins);

// The waveform track of every track, in order. With `cache`, a cache file of this version, bin count and signature with a valid
// row per track ("peaks" of `bins` finite numbers in 0..1, a finite "duration" not
// below 0) answers without decoding anything; any other cache (missing, unreadable,
// not a regular file, larger than 32 bytes a level, not JSON, of another shape)
// counts as absent: the rows are computed and, when the signature did not change
// meanwhile, written as the new cache through "<cache name>.<random>.tmp" in its
// folder and a rename. A cache path that exists and is not a regular file (a
// device, a pipe, a folder) is never replaced. Failures of the file system while
// writing the cache are ignored; the temporary file never stays. Levels read
// from a cache written elsewhere as integers or true/false come back as numbers.
// Throws what `signature` and `peaks` throw.
std::vector<WaveformTrack> waveform_tracks(const std::vector<Track>& files, const std::optional<fs::path>& cache = std::nullopt,
                     int bins = DEFAULT_BINS, const WaveformHost& host = {});

// ---------------------------------------------------------------------------
// The program

inline constexpr const char* STEM_NAMES[] = {"vocals", "drums", "bass", "other"};
inline constexpr const char* SEPARATING = "Separating voice, drums, bass and other instruments";
inline constexpr double SEPARATING_PROGRESS = 0.08;
inline constexpr const char* STEMS_MISSING = "The engine did not produce all four stems";

using Separator = std::function<void(const std::string& audio, const fs::path& out, const fs::path& model_repo)>;

struct StemsHost {
  // The stem separation; the in-process separator by default.
  Separator separate_stems = [](const std::string& audio, const fs::path& out, const fs::path& model_repo) {
    sound_utils::separate_stems(audio, out, model_repo);
  };
  WaveformHost waveform;
  std::ostream* out = nullptr;  // events; null: standard output
  std::ostream* err = nullptr;  // usage, failures; null: standard error
};

// Runs one task for `args` (without the program name): --root, --audio and --out
// required, --cache, --separate. With --separate: makes the --out folder, sends
// "stems-progress" and separates into --out with the model folder
// <root>/engine/models/demucs. The stems are the four files of the first of --out
// and --out/demucs/htdemucs that holds all four as regular files. Returns 0 after
// "stems-ready", 1 after an "error" event, 2 for a refused command line (no event).
int run(std::span<const std::string> args, StemsHost host = {});

}  // namespace tb::stems_worker
