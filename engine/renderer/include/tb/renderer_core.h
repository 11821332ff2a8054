#pragma once
// Chart renderer core: from a chord timeline and a beat grid to the text of
// score measures.
//
//   time axis      seconds, parse_chords, raw_beat_coord, beat_coord
//   chord grid     quantized_events -> add_periodic_bar_events -> split_segments
//   slashes        duration_parts, expand_notes
//   theory         key_fifths, melody_tpc, slash_spelling, pitch_class, nashville_name
//   symbols        harmony_xml, staff_text_xml
//   note values    duration_xml, notation_duration, melody_parts, expand_melody
//   melody rows    melody_rows, assign_lyrics
//   measures       fraction_text, location_xml, tie_spanners, chord_xml,
//                  lyrics_xml, rest_xml, measure_xml
//
// Positions and lengths are beat coordinates: decimal beats counted from the
// first downbeat (beat 0), one beat written as a quarter note; bar k covers
// [k * beats_per_bar, (k + 1) * beats_per_bar). Arithmetic follows the
// runtime's rules exactly: "rounded to two decimals" is round_half_even(x, 2)
// on the exact binary value, modulo is floor modulo, tie offsets are exact
// fractions of a whole note.
//
// Every function is pure (parse_chords also reads its file) and safe to call
// from any thread. Bad input is refused with tb::ValueError carrying a message
// for the user; the limits below are far beyond any real song, so that a
// broken grid or timeline cannot make the renderer loop for hours.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/bass_aware_chords.h"
#include "tb/fraction.h"

namespace tb::renderer {

// ---------------------------------------------------------------- limits

// Longest chart, in beats: about 14 hours at 120 BPM. Beats, end beats and
// lengths beyond it are refused.
inline constexpr double MAX_CHART_BEATS = 100000.0;
// Largest bar, in beats (numerator of the time signature).
inline constexpr int MAX_BEATS_PER_BAR = 64;
// Throws ValueError unless 1 <= beats_per_bar <= MAX_BEATS_PER_BAR.
void check_beats_per_bar(int beats_per_bar);

// ---------------------------------------------------------------- shared records

// A row of the chord timeline: time in seconds and the label as written.
struct TimedChord {
  double time;
  std::string label;
  friend bool operator==(const TimedChord&, const TimedChord&) = default;
};

// A chord change on the chord grid: beat (never negative) and label.
struct GridEvent {
  double beat;
  std::string label;
  friend bool operator==(const GridEvent&, const GridEvent&) = default;
};

// A stretch of one chord inside one bar.
struct Segment {
  double start;                      // beat
  double duration;                   // beats, positive
  std::string chord;                 // the chord that sounds
  std::optional<std::string> label;  // printed at the start, or nothing
  friend bool operator==(const Segment&, const Segment&) = default;
};

// Where the other end of a tie lies, seen from the note that carries it:
// `measures` bars away (signed) and `fraction` whole notes (signed, one beat is
// 1/4) from the carrying note's position within its bar.
struct TieLocation {
  std::int64_t measures = 0;
  tb::Fraction fraction;
  TieLocation operator-() const { return {-measures, -fraction}; }
  friend bool operator==(const TieLocation&, const TieLocation&) = default;
};

// One slash of the slash line (expand_notes).
struct NoteItem {
  double start = 0.0;                 // beat
  double duration = 0.0;              // beats
  std::optional<std::string> chord;   // label printed here
  std::optional<TieLocation> tie_prev;
  std::optional<TieLocation> tie_next;
  std::optional<std::string> slur_id; // name of the tie that starts here
  bool is_hit = true;                 // always true for slashes
  friend bool operator==(const NoteItem&, const NoteItem&) = default;
};

// A sung note after quantisation: onset and length in beats, MIDI pitch.
struct MelodyNote {
  double onset;
  double duration;
  int midi;
  friend bool operator==(const MelodyNote&, const MelodyNote&) = default;
};

// One printable piece of a sung note (expand_melody). It has no chord of its own.
struct MelodyPart {
  double start = 0.0;
  double duration = 0.0;
  std::optional<TieLocation> tie_prev;
  std::optional<TieLocation> tie_next;
  std::optional<std::string> slur_id;  // "mel<index>_<start*100>" on a piece that ties on
  int pitch = 0;
  friend bool operator==(const MelodyPart&, const MelodyPart&) = default;
};

// The working row shared by slash rows and melody rows.
struct MergedRow {
  double start = 0.0;
  double duration = 0.0;
  std::optional<std::string> chord;
  std::optional<TieLocation> tie_prev;
  std::optional<TieLocation> tie_next;
  std::optional<std::string> slur_id;
  bool is_hit = true;        // false for a rest
  std::optional<int> pitch;  // sung MIDI pitch; nothing for a slash or a rest
  friend bool operator==(const MergedRow&, const MergedRow&) = default;
};

// One note or rest handed to measure_xml, in time order within its measure.
struct MeasureItem {
  double duration = 1.0;  // beats
  std::optional<std::string> chord;
  std::optional<TieLocation> tie_prev;
  std::optional<TieLocation> tie_next;
  std::optional<std::string> slur_id;
  bool is_hit = true;
  std::optional<std::string> lyric;
  std::optional<int> pitch;  // sung pitch; nothing for a slash
  std::optional<int> tpc;    // set whenever pitch is set
  friend bool operator==(const MeasureItem&, const MeasureItem&) = default;
};

// A lyric word placed on the time axis.
struct LyricEvent {
  double beat;
  std::string word;
  friend bool operator==(const LyricEvent&, const LyricEvent&) = default;
};

// A written note value: durationType name and number of dots.
struct NoteValue {
  std::string_view type;
  int dots = 0;
  friend bool operator==(const NoteValue&, const NoteValue&) = default;
};

// Pitch and tonal pitch class of the note under a slash head.
struct SlashNote {
  int pitch = 71;
  int tpc = 19;
  friend bool operator==(const SlashNote&, const SlashNote&) = default;
};

// ---------------------------------------------------------------- time axis

// Minutes (an integer: optional sign, any number of digits), ":", seconds (a
// decimal number, may exceed 59): "75:00.00" -> 4500.0, "0:90" -> 90.0.
// Throws ValueError for a stamp without ":" or with parts that are not numbers.
double seconds(std::string_view stamp);

// Timed chords of a chord timeline text, in file order. Lines break at LF, CR
// and CR LF; a leading byte-order mark is ignored. Empty lines, lines starting
// with "#" and lines without both a stamp and a label are skipped; a row equal
// in time and label to the row kept before it is dropped. Nothing is sorted.
// Throws ValueError for invalid UTF-8, a first field that is not a stamp, or a
// time that is not finite; the message names the line.
std::vector<TimedChord> parse_chords_text(std::string_view text);
// The same for a file; throws tb::RuntimeError when it cannot be read.
std::vector<TimedChord> parse_chords(const std::filesystem::path& path);

// Raw beat coordinate of time t (seconds) over ascending beat times: beat k is
// at beats[k]; linear between beats, extrapolated with the first or last
// interval outside them. One binary search, nothing copied.
// Throws ValueError for fewer than two beats or an interval of length zero.
double raw_beat_coord(double t, std::span<const double> beats);
// raw_beat_coord(t, beats) - anchor.
double beat_coord(double t, std::span<const double> beats, double anchor);

// ---------------------------------------------------------------- chord grid

// Snaps each chord to the nearest multiple of `grid` beats (ties to even; before
// the downbeat to 0.0), lets the later chord win a shared grid point, drops a
// chord of less than one beat between two equal chords, and drops repeats.
// Throws ValueError for a grid that is not a positive finite number, or a chord
// whose beat is not finite or lies beyond MAX_CHART_BEATS.
std::vector<GridEvent> quantized_events(const std::vector<TimedChord>& chords,
                                        std::span<const double> beats, double grid, double anchor);

// Adds restatements of held chords: every second bar from the event's bar, and
// at the start of the bar holding the next change. "No Chord" is never restated.
// Result sorted by beat, then label (code-point order), without duplicates.
// The end of event i is the beat of event i + 1, and end_beat for the last.
// Throws ValueError for a bad bar length, a beat/end beat that is not finite
// or beyond MAX_CHART_BEATS, or events out of time order whose spans add up to
// more than MAX_CHART_BEATS.
std::vector<GridEvent> add_periodic_bar_events(const std::vector<GridEvent>& events, double end_beat,
                                               int beats_per_bar = 4);

// Cuts the events at bar lines into segments; a segment shows its label when
// its start is exactly the beat of some event. Same checks as above.
std::vector<Segment> split_segments(const std::vector<GridEvent>& events, double end_beat,
                                    int beats_per_bar = 4);

// ---------------------------------------------------------------- slash notation

// Cuts `beats` starting at `offset` (from any whole beat) into per-beat pieces
// of 1.0, 0.75, 0.5 or 0.25 (or a shorter remainder); no piece crosses a beat.
// A length that rounds to zero or less gives {1.0}.
// Throws ValueError for a length or offset that is not finite, or a length
// beyond MAX_CHART_BEATS.
std::vector<double> duration_parts(double beats, double offset);

// Slash line of the segments: per-beat slashes, the label on the first slash of
// a segment, ties from a slash shorter than a beat into the next slash of the
// same chord (slur id "tb<index>_<start*100>"), and no label on a bar-start
// slash that is tied from an anticipation. Throws ValueError for a bad bar length.
std::vector<NoteItem> expand_notes(const std::vector<Segment>& segments, int beats_per_bar = 4);

// ---------------------------------------------------------------- theory tables

struct NamedTpc {
  std::string_view name;
  int tpc;
};
// Note name -> tonal pitch class (C 14, one fifth per unit); no Cb, Fb, E#, B#.
inline constexpr NamedTpc ROOT_TPC[17] = {
    {"C", 14}, {"C#", 21}, {"Db", 9},  {"D", 16},  {"D#", 23}, {"Eb", 11},
    {"E", 18}, {"F", 13},  {"F#", 20}, {"Gb", 8},  {"G", 15},  {"G#", 22},
    {"Ab", 10}, {"A", 17}, {"A#", 24}, {"Bb", 12}, {"B", 19}};
// Tonal pitch class of a ROOT_TPC name, or nothing.
std::optional<int> root_tpc(std::string_view name);

// Key letters along the line of fifths; "C" at index 8, "A" at 11.
inline constexpr std::string_view CIRCLE[21] = {"Fb", "Cb", "Gb", "Db", "Ab", "Eb", "Bb",
                                                "F",  "C",  "G",  "D",  "A",  "E",  "B",
                                                "F#", "C#", "G#", "D#", "A#", "E#", "B#"};
// Pitch class -> tonal pitch class, black keys as sharps / as flats.
inline constexpr int TPC_SHARP[12] = {14, 21, 16, 23, 18, 13, 20, 15, 22, 17, 24, 19};
inline constexpr int TPC_FLAT[12] = {14, 9, 16, 11, 18, 13, 8, 15, 10, 17, 12, 19};
// Semitones above the tonic -> Nashville degree.
inline constexpr std::string_view NASHVILLE_DEGREES[12] = {"1",  "b2", "2", "b3", "3",  "4",
                                                           "#4", "5",  "b6", "6", "b7", "7"};
// Natural note letter -> pitch class; -1 for any other character. The chord
// combiner's table: both read the same labels.
using bass_aware_chords::PITCH_CLASS;

// A chord label split by the chord-label pattern ^([A-G][b#]?)(.*?)(?:/([A-G][b#]?))?$:
// root, the shortest quality that lets the rest match, and a bass only when the
// label ends in "/" plus a note ("C6/9": quality "6/9"; "C/E/G": quality "/E",
// bass "G"). The flat and sharp signs U+266D / U+266F after a root or bass
// letter count as "b" / "#" and come back normalised.
struct ChordParts {
  std::string root;
  std::string quality;
  std::optional<std::string> bass;
  friend bool operator==(const ChordParts&, const ChordParts&) = default;
};
struct ChordPartsPattern {
  std::optional<ChordParts> match(std::string_view label) const;
};
inline constexpr ChordPartsPattern CHORD_PARTS{};

// ---------------------------------------------------------------- theory functions

// Signed count of key-signature sharps (+) or flats (-), -7..7, of a key name
// such as "Eb" or "C#m" (no blanks trimmed); nothing for an unknown name.
std::optional<int> key_fifths(std::string_view key);

// Tonal pitch class of a sung MIDI pitch: flats in flat keys, sharps otherwise.
int melody_tpc(int midi, std::optional<int> key_fifths);

// The middle-line note under a slash head, spelled as the key signature alters
// it: treble B4 (Bb4 from one flat, B#4 at seven sharps), bass D3 (Db3 from
// four flats, D#3 from four sharps). Any clef other than "bass" is treble.
SlashNote slash_spelling(std::optional<int> key_fifths, std::string_view clef = "treble");

// Pitch class 0..11 of a note name: the first letter (C..B, capital) plus one
// per "#" and minus one per "b" anywhere after it; nothing when the first
// character is not a note letter.
std::optional<int> pitch_class(std::string_view note);

// The label as a Nashville number relative to the key's tonic ("Am" in key C
// is "6m", "C/E" is "1/3"). Without a usable key or a parsable label the label
// comes back unchanged, except "No Chord", which becomes "N.C.".
std::string nashville_name(std::string_view chord, std::string_view key);

// ---------------------------------------------------------------- score text

// Escapes text for the score: & < > " ' become &amp; &lt; &gt; &quot; &#x27;.
// Characters XML 1.0 forbids (controls other than tab, LF and CR, U+FFFE,
// U+FFFF) are dropped and invalid UTF-8 becomes U+FFFD, so the score always parses.
std::string escape_text(std::string_view text);

// The chord symbol of a label, as whole lines at indent 10: a Harmony element
// (root, optional base, optional name), a StaffText element when the root or
// bass has no tonal pitch class, or empty text when the label does not start
// with a note letter. "No Chord" gives the Harmony named "N.C.".
std::string harmony_xml(std::string_view chord);
// The label as staff text ("No Chord" printed as "N.C.").
std::string staff_text_xml(std::string_view chord);

// ---------------------------------------------------------------- note values

// The note value of a length rounded to two decimals: 4 whole, 3 half., 2 half,
// 1.5 quarter., 1 quarter, 0.75 eighth., 0.5 eighth, 0.25 16th; any other
// length gives ("quarter", 0).
NoteValue duration_xml(double beats);
// The note value written for a Chord or Rest. No notation library is used, so
// lengths outside the table get the same answer as duration_xml.
NoteValue notation_duration(double beats);

// Piece lengths of one stretch of a sung note starting `offset_in_bar` beats
// into its bar: an off-beat start is padded to the next beat, then the longest
// note value that fits, never crossing a bar line. A length that rounds to zero
// or less gives {duration}. Throws ValueError for non-finite values, a length
// beyond MAX_CHART_BEATS or a bad bar length.
std::vector<double> melody_parts(double duration, double offset_in_bar, int beats_per_bar = 4);

// The sung notes cut at bar lines and at chord beats strictly inside them, the
// pieces of one note tied to each other (slur id "mel<index>_<start*100>").
// Throws ValueError for non-finite onsets or lengths, or a bad bar length.
std::vector<MelodyPart> expand_melody(const std::vector<MelodyNote>& melody, int beats_per_bar = 4,
                                      std::span<const double> chord_beats = {});

// ---------------------------------------------------------------- melody rows and lyrics

// Note rows of the melody parts plus rest rows that fill every sung measure from
// its first to its last beat, sorted by start (stable). Measures without parts
// get no rows. Throws ValueError for a bad bar length.
std::vector<MergedRow> melody_rows(const std::vector<MelodyPart>& mel_notes, int beats_per_bar);

// One lyric per row (rows in ascending start order): the words whose beat
// (negative counts as 0) falls on the last row starting at or before it, joined
// with blanks in (beat, word) order; nothing for a row without words. Words
// before the first row are dropped. Throws ValueError for a non-finite beat.
std::vector<std::optional<std::string>> assign_lyrics(const std::vector<MergedRow>& rows,
                                                      const std::vector<LyricEvent>& lyrics);

// ---------------------------------------------------------------- measure elements

// "n/d" of the reduced fraction, sign on the numerator: -3/4, 2/1.
std::string fraction_text(const tb::Fraction& fraction);
// The location element at indent 18 (measures and fractions lines only when not 0).
std::string location_xml(const TieLocation& location);
// End of an incoming tie, then start of an outgoing one (slur id default "tb0").
std::string tie_spanners(const std::optional<TieLocation>& prev_location,
                         const std::optional<TieLocation>& next_location,
                         std::optional<std::string_view> slur_id);
// The lyric element at indent 12, or empty text for nothing or empty text.
std::string lyrics_xml(std::optional<std::string_view> lyric);

// Chord symbol (when a non-empty label is shown) and one Chord element. Without
// a pitch the note is the slash note with a slash head; a sung pitch needs its
// tpc (ValueError otherwise).
std::string chord_xml(double duration_beats, std::optional<std::string_view> show_harmony, bool text_chords,
                      const std::optional<TieLocation>& tie_prev = std::nullopt,
                      const std::optional<TieLocation>& tie_next = std::nullopt,
                      std::optional<std::string_view> slur_id = std::nullopt,
                      std::optional<std::string_view> lyric = std::nullopt,
                      std::optional<int> pitch = std::nullopt, std::optional<int> tpc = std::nullopt,
                      SlashNote slash_note = {});
// Chord symbol (when shown) and one Rest element.
std::string rest_xml(double duration_beats, std::optional<std::string_view> show_harmony, bool text_chords,
                     std::optional<std::string_view> lyric = std::nullopt);

// One Measure element at indent 6: optional line break, key signature (first
// measure, fifths not 0) and time signature (first measure), then one Chord or
// Rest per item, each followed by an empty line.
std::string measure_xml(const std::vector<MeasureItem>& items, bool first, bool title_break, bool text_chords,
                        int numerator, int denominator, std::optional<int> key_fifths = std::nullopt,
                        std::string_view clef = "treble");

}  // namespace tb::renderer
