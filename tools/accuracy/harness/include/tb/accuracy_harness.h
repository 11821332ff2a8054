#pragma once
// The accuracy harness: runs the system's analysis roads and the peers on the songs of
// a labelled corpus split as a user would run them, keeps each road's answer per song
// in a cache, scores every answer against the song's labels (tb/accuracy_metrics.h)
// and sums the scores up into one table.
//
//   corpus    index.json and labels.json of a split read into songs and their truth
//   roads     the rows of the table: how each is run, what it answers, what its
//             answer depends on (its fingerprint)
//   runs      one road on one song, reused from the cache while the road's
//             fingerprint and the song's audio are unchanged
//   scores    per song, then per road: the table and its JSON form
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tb/accuracy_metrics.h"

namespace tb::accuracy {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// ---------------------------------------------------------------- corpus

// One song of a split's index.json.
struct SongEntry {
  std::string id;
  double duration_s = 0.0;
};
// The songs of an index.json ({"split": name, "songs": [{"id", "duration_s"}, ...]}),
// sorted by id. Throws ValueError naming what is wrong.
std::vector<SongEntry> read_index(std::string_view json_text);

inline constexpr std::array<const char*, 4> SOURCES = {"vocals", "drums", "bass", "other"};

// The truth of one song (labels.json).
struct Truth {
  std::string id;
  double duration_s = 0.0;
  std::vector<double> beats, downbeats;
  double tempo_bpm = 0.0;
  Metre metre;
  Key key;
  std::vector<ChordSpan> chords;  // from 0 to duration_s, "No Chord" between the labelled spans
};
// Throws ValueError for a document without the members above or with values out of
// range (a chord class outside the vocabulary, spans out of order, ...).
Truth read_labels(std::string_view json_text);

// ---------------------------------------------------------------- answers

// What a road can answer; a column of a road without it shows "—".
enum Output : unsigned {
  BEATS = 1u << 0,
  TEMPO = 1u << 1,
  DOWNBEATS = 1u << 2,
  METRE = 1u << 3,
  CHORDS = 1u << 4,
  KEY = 1u << 5,
  STEMS = 1u << 6,
  // The chords made with the separated bass stem against those made with the song's
  // true bass stem, on the same beat grid and main chords.
  BASS_AGREEMENT = 1u << 7,
};

// A road's answer for one song, read from the files it left. A member is empty when
// the road gave no such answer for this song (it failed, or wrote nothing usable).
struct Estimate {
  std::optional<std::vector<double>> beats, downbeats;
  std::optional<double> tempo_bpm;
  std::optional<std::string> metre;  // as written ("4/4")
  std::optional<std::vector<TimedChord>> chords;
  // The same chords with their basses from the true bass stem (BASS_AGREEMENT).
  std::optional<std::vector<TimedChord>> true_bass_chords;
  std::optional<std::string> key;     // as written ("F#m", "A minor")
  std::map<std::string, double> sdr_db;  // per source with a sounding reference
};

// Readers of the roads' native files. Each throws ValueError (or what the project's
// readers throw) for a file that does not read.
// A beat grid (metro.json): "beats", "downbeats", the tempo and metre the native
// route writes into its summary (60 / median beat gap; the first time signature).
void read_beat_grid(const Json& metro, Estimate& estimate);
// A chord timeline text ("MM:SS.ss  label" rows, the key row first).
void read_chord_timeline(std::string_view text, Estimate& estimate);
// A portable analysis summary (analysis.json): its "bpm" and "meter".
void read_summary(const Json& summary, Estimate& estimate);

// ---------------------------------------------------------------- roads

// Where the roads' programs and files are.
struct Setup {
  fs::path bin;    // the build's programs
  fs::path kit;    // a kit folder for TBRhythmAnalysis and TBHarmonyAnalysis
  fs::path app;    // a portable application folder (translated-models, engine/models/demucs)
  fs::path peers;  // tools/accuracy/peers with its node_modules
  std::string node = "node";
  std::string aubio = "aubio";
  // The separator road's model folder; empty: the application folder's engine/models/demucs.
  fs::path separator;
};

// One song as the roads get it.
struct SongFiles {
  std::string id;
  fs::path mix;    // mix.flac
  fs::path stems;  // folder of the reference stems <source>.flac
};

struct Road {
  std::string name;   // "portable", "kit", "separator", "aubio", "essentia"
  std::string title;  // the table's row
  unsigned outputs = 0;
  // Text that changes whenever the road's answer may change: digests of its programs
  // and model files, its command line. Throws when a program is missing.
  std::function<std::string(const Setup&)> fingerprint;
  // Runs the road on the song into the empty folder `out`; returns the seconds its
  // programs took. Throws RunFailed (or what starting a program throws) on failure.
  std::function<double(const Setup&, const SongFiles&, const fs::path& out)> run;
  // Reads the answer from `out`, the folder a run (possibly a failed one) left.
  std::function<Estimate(const fs::path& out)> read;
};

// A road's programs failed on a song: the message names the program and its status
// and ends with the last lines it wrote on standard error.
class RunFailed : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// Every road, in table order: the system's (portable route, kit tools, separator),
// then the peers (aubio, essentia.js).
const std::vector<Road>& roads();
// The roads named in a comma-separated list ("kit,aubio"), in table order. Throws
// ValueError naming an unknown road.
std::vector<const Road*> select_roads(std::string_view names);

// SHA-256 of the regular files under each path (links followed, names sorted), with
// their paths relative to it. Throws tb::files::FileError for a missing path.
std::string digest_of_files(const std::vector<fs::path>& paths);

// ---------------------------------------------------------------- runs and scores

// A road's answer for one song, made now or taken from the cache.
struct RunOutcome {
  Estimate estimate;
  double run_s = 0.0;                // the road's programs, as measured when they ran
  std::optional<std::string> error;  // why the run (or reading its answer) failed
  bool reused = false;               // taken from the cache
};
// The answer of `road` for `song` in the cache folder `folder`: reused when the folder
// holds a finished run made under `key` (and `rerun` is false), else the road is run
// into a fresh folder beside it that then replaces `folder` whole, so an interrupted
// run leaves nothing half written. A failed run is kept as such, with its error.
RunOutcome run_cached(const Road& road, const Setup& setup, const SongFiles& song, const fs::path& folder,
                      const std::string& key, bool rerun);

// The scores of one road on one song.
struct SongScore {
  std::string song;
  bool failed = false;
  std::string error;
  double run_s = 0.0, audio_s = 0.0;
  std::optional<double> beat_f, downbeat_f;
  std::optional<TempoScore> tempo;
  std::optional<bool> metre, key;
  std::optional<ChordScore> chords;
  std::optional<ChordAgreement> bass_agreement;  // over the song's length
  std::map<std::string, double> sdr_db;
};
// Scores `estimate` against `truth` in the columns of `outputs`; a missing answer in
// such a column scores as wrong (F 0, tempo, metre and key wrong, "No Chord" throughout;
// without either chord timeline the two agree nowhere).
SongScore score_song(const Truth& truth, const Estimate& estimate, unsigned outputs);

// Signal-to-distortion ratio of each estimated stem against the reference stem
// <source>.flac of `reference`; sources whose reference is silent are left out. The
// estimate is read at the reference's rate and channel count and cut or padded with
// silence to its length. A missing estimate throws.
std::map<std::string, double> stem_sdr(const fs::path& reference, const std::map<std::string, fs::path>& estimate);

// One row of the table.
struct RowSummary {
  std::string road, title;
  unsigned outputs = 0;
  std::size_t songs = 0, failed = 0;
  std::optional<double> beat_f, tempo1, tempo2, downbeat_f, metre, key;  // means over songs
  std::array<std::optional<double>, 4> chords;  // seconds right / seconds counted, per level
  std::optional<double> bass_agreement;         // seconds agreeing / seconds counted
  std::array<std::optional<double>, 4> sdr_db;  // medians over songs, SOURCES order
  std::optional<double> seconds_per_minute;    // run time per minute of audio
};
RowSummary summarise(const Road& road, const std::vector<SongScore>& scores);

// The table as text: one row per road, "—" where a road has no such answer;
// fractions as percentages, SDR in dB, run time in seconds per audio minute.
std::string table_text(const std::vector<RowSummary>& rows);
// The table with the per-song scores, for later comparison.
Json table_json(const std::vector<RowSummary>& rows, const std::map<std::string, std::vector<SongScore>>& songs);

}  // namespace tb::accuracy
