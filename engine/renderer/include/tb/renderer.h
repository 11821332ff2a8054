#pragma once
// The chart renderer program: its command line, the beat-grid and lyrics
// readers, sung-melody input and clean-up, the score document and the
// built-in self-check. The grid, notation and measure writers it drives live
// in tb/renderer_core.h.
//
// Positions are beat coordinates: beats (quarter notes) counted from the first
// downbeat. Everything here is pure and thread-safe except the functions that
// read or write the files named in their arguments.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tb/error.h"
#include "tb/renderer_core.h"

namespace tb::renderer {

// ---------------------------------------------------------------- melody input

// Clean-up of a sung line (polish_melody). Gaps and lengths are in beats.
struct PolishParams {
  bool normalize = true;    // shift each phrase by octaves into the treble staff
  double merge_gap = 0.25;  // same-pitch notes at most this far apart become one note
  double extend_gap = 0.5;  // a note is held up to the next onset across a shorter gap
  double merge_cap = std::numeric_limits<double>::infinity();  // a note this long absorbs no neighbour
};

// Merges same-pitch stubs, closes short gaps (legato) and, with `normalize`,
// moves each phrase (notes less than 2 beats apart) by whole octaves until its
// median pitch lies in 60..78, keeping the previous phrase's shift when that
// already fits. Processes `events` in the given order. Throws ValueError for a
// pitch outside the MIDI range 0..127, before any note is changed.
std::vector<MelodyNote> polish_melody(const std::vector<MelodyNote>& events, const PolishParams& params = {});

// Snapping of a melody document (quantized_melody).
struct MelodyGridParams {
  int step = 4;             // grid positions per beat, at least 1
  double merge_gap = 0.25;  // passed to polish_melody
  double extend_gap = 0.5;  // passed to polish_melody
  bool normalize = true;    // passed to polish_melody
};

// Melody JSON {"notes": [{"s": seconds, "e": seconds, "m": MIDI pitch}]} as
// polished melody notes: times become beat coordinates over `beats`/`anchor`,
// snapped to 1/step; a later note cuts back an earlier one that overlaps it.
// Throws ValueError for bad JSON, a note without "s"/"e"/"m", values that are
// not numbers, a pitch outside 0..127 or times that give no finite beat.
std::vector<MelodyNote> quantized_melody_text(std::string_view json_text, const MelodyGridParams& params,
                                              const std::vector<double>& beats, double anchor);
// The same read from a file; RuntimeError when it cannot be read.
std::vector<MelodyNote> quantized_melody(const std::string& path, int step, double merge_gap, double extend_gap,
                                         bool normalize, const std::vector<double>& beats, double anchor);

// ---------------------------------------------------------------- score document

// Measure index -> its items in row order; only measures that received items.
using MeasureMap = std::map<std::int64_t, std::vector<MeasureItem>>;

// Groups rows (paired with row_lyrics; the shorter list ends the walk) into
// measures by floor(start / beats_per_bar), skipping measures at or after
// max_measures, and spells sung pitches for the key. Throws ValueError for a
// bad bar length.
MeasureMap rows_to_measures(const std::vector<MergedRow>& rows,
                            const std::vector<std::optional<std::string>>& row_lyrics, int beats_per_bar,
                            std::optional<int> key_fifths, std::optional<long long> max_measures);

// Options of render beyond the title, segments and text_chords.
struct RenderParams {
  bool hide_title = false;                        // spacer frame instead of the title frame
  int beats_per_bar = 4;                          // 1..MAX_BEATS_PER_BAR; also the time-signature numerator
  int denominator = 4;                            // time-signature denominator, only written
  std::optional<long long> max_measures;          // keep measures with index below it
  std::optional<std::vector<LyricEvent>> lyrics;  // nothing or empty: no lyrics
  std::optional<std::vector<MelodyNote>> melody;  // nothing or empty: slashes only
  std::optional<int> key_fifths;                  // key signature; nothing when unknown
  std::string clef = "treble";                    // "bass" writes the bass clef and part names
};

// The whole score document (MuseScore 4.50, one part, one staff): slash rows of
// the segments, sung measures replacing their slashes (chord labels kept), row
// lyrics, one Measure per index from 0 to the last filled one (empty ones as
// one-beat "No Chord" rests), a line break after every fourth measure, inside
// the fixed frame with the escaped title. `text_chords` writes labels as staff
// text. Pure; throws ValueError for a bad bar length or non-finite values.
std::string render(std::string_view title, const std::vector<Segment>& segments, bool text_chords,
                   const RenderParams& params = {});

// ---------------------------------------------------------------- self-check

// A failed built-in check; the message names the check and what it saw.
class SelfCheckFailure : public Error {
 public:
  using Error::Error;
};

// One built-in check: returns nothing when it holds, otherwise what it saw.
struct SelfCheck {
  int number;
  std::function<std::optional<std::string>()> run;
};

// The renderer's checks (grid, notation, spelling, melody and whole scores) in
// their fixed order. Checks share fixtures that are computed when the first
// check using them runs.
std::vector<SelfCheck> self_checks();

// Runs `checks` in order and stops at the first that fails, throwing
// SelfCheckFailure "check N failed[: detail]". An error thrown by a checked
// operation ends the run the same way, naming the check.
void run_self_checks(const std::vector<SelfCheck>& checks);

// run_self_checks(self_checks()).
void self_check();

// ---------------------------------------------------------------- command line

// A command line the option parser rejects; the program ends with status 2.
class UsageError : public ValueError {
 public:
  using ValueError::ValueError;
};

// One field per option of tb_grid_renderer.
struct Options {
  std::string title;                       // --title (required)
  std::string chords;                      // --chords: chord timeline path (required)
  std::string metro;                       // --metro: beat grid path (required)
  std::string out;                         // --out: score path (required)
  double grid = 0.25;                      // --grid: chord grid step in beats, finite and > 0
  std::optional<std::string> lyrics;       // --lyrics: word-timed lyrics JSON path
  std::optional<std::string> melody;       // --melody: melody JSON path
  std::optional<std::string> key;          // --key: key name such as "F" or "C#m"
  std::string clef = "treble";             // --clef: "treble" or "bass"
  bool nashville = false;                  // --nashville: chords as Nashville numbers
  bool modern_text_chords = false;         // --modern-text-chords: chords as plain text
  bool hide_title = false;                 // --hide-title: spacer instead of the title frame
  std::optional<long long> max_measures;   // --max-measures: keep measures below this index
  bool help = false;                       // -h / --help was given
};

// Options from the arguments after the program name. Values follow their
// option as the next argument or after "="; the order is free and a repeated
// option keeps its last value. Throws UsageError for an unknown option, a
// missing value or required option, a --grid that is not a positive finite
// number, a --max-measures that is not an integer or a --clef other than
// "treble" or "bass". Parsing stops at -h / --help.
Options parse_options(const std::vector<std::string>& args);

// Usage line, and with `full` the option list with the help texts.
std::string usage_text(bool full);

// Time signature of the beat grid: "N/D" with whole numbers and nothing
// around them gives max(1, N) over max(1, D) (saturated at INT_MAX); any other
// text gives 4/4.
struct Metre {
  int beats_per_bar = 4;
  int denominator = 4;
  friend bool operator==(const Metre&, const Metre&) = default;
};
Metre parse_signature(std::string_view signature);

// The fields of a beat grid document (metro.json) the renderer uses.
struct BeatGrid {
  std::vector<double> beats;   // beat times in seconds, in document order, at least two
  Metre metre;                 // from the first "time_signatures" entry, default 4/4
  double downbeat_time = 0.0;  // "db_time" in seconds
};
inline constexpr std::string_view FEWER_THAN_TWO_BEATS = "metro has fewer than 2 beats; cannot build a grid";
// Reads the grid (the "initial" member when present, else the document).
// Throws RuntimeError with FEWER_THAN_TWO_BEATS for fewer than two beats and
// ValueError for a document of another shape.
BeatGrid read_beat_grid(std::string_view json_text);

// Word-timed lyrics {"words": [{"s": seconds, "w": word}]} as lyric events in
// document order (beat coordinates over `beats`/`anchor`). Missing "words"
// gives none. Throws ValueError for another shape or a time that gives no
// finite beat.
std::vector<LyricEvent> read_lyrics(std::string_view json_text, const std::vector<double>& beats, double anchor);

// Length of the chart in beats: the larger of the beat grid's end, one beat
// past the last grid event and one bar, rounded up to whole bars. Throws
// ValueError beyond MAX_CHART_BEATS.
long long chart_end_beat(double detected_end, std::optional<double> last_event_beat, int beats_per_bar);

// The score text of one run: reads the beat grid, chord timeline and the
// optional lyrics and melody named in `options`. Writes nothing. Throws
// tb::Error (or a subclass) for every failure.
std::string render_score(const Options& options);

// Writes `text` to `path` through a temporary file in the same folder and a
// rename, so readers see the old file or the whole new one. Missing parent
// folders are not created. Throws RuntimeError naming the path.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

// The whole program: `args` are the arguments after the program name. Returns
// the exit status: 0 after a written score or a passed self-check, 2 for a
// rejected command line, 1 for every other failure (message on `err`).
int run_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                     const std::function<void()>& check = self_check);

}  // namespace tb::renderer
