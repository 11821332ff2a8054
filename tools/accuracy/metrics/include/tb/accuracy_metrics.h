#pragma once
// Accuracy metrics of music analysis against labelled truth, written from their
// published definitions:
//
//   beats, downbeats  F-measure with a +-70 ms window, one-to-one matching, events
//                     before 5 s left out on both sides (the beat-tracking
//                     evaluation convention of the field: MIREX, mir_eval)
//   tempo             "Accuracy 1" (within 4 % of the truth) and "Accuracy 2"
//                     (also within 4 % of twice or half the truth; the classic
//                     definition also counts three times and a third, which is
//                     not counted here)
//   metre             beats per bar and beat unit both equal
//   key               tonic pitch class and mode equal ("No Key" equals only itself)
//   chords            duration-weighted symbol recall at four levels (root,
//                     major/minor, major/minor with bass, the full 409-class
//                     vocabulary), with the reference exclusions of mir_eval;
//                     and the agreement of two timelines, weighted the same way
//   stems             global signal-to-distortion ratio of a source, as in the
//                     music demixing challenges: 10 log10(sum s^2 / sum (s - s')^2)
//
// Every function is pure and thread-safe. Bad arguments throw tb::ValueError.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tb/error.h"

namespace tb::accuracy {

// ---------------------------------------------------------------- beats

struct BeatParams {
  double window_s = 0.07;  // largest |estimate - reference| of a match, > 0
  double skip_s = 5.0;     // events before this time are not scored, >= 0
  void validate() const;   // throws ValueError naming the field
};

struct BeatScore {
  double f_measure = 0.0;  // 2 P R / (P + R); 0 when either side is empty after the skip
  double precision = 0.0;  // matched / estimated
  double recall = 0.0;     // matched / reference
  std::size_t matched = 0, reference = 0, estimated = 0;  // counts after the skip
};

// F-measure of estimated event times against reference times (seconds, any order).
// Each reference matches at most one estimate and the other way round; pairs are
// taken greedily, closest first, which is the maximum matching whenever the events
// of either side lie more than two windows apart (every beat below 428 BPM).
BeatScore beat_f_measure(std::span<const double> reference, std::span<const double> estimated,
                         const BeatParams& params = {});

// ---------------------------------------------------------------- tempo

struct TempoScore {
  bool accuracy1 = false;  // |est - ref| <= 4 % of ref
  bool accuracy2 = false;  // accuracy1, or est within 4 % of 2 ref or of ref / 2
};
// Throws ValueError unless reference_bpm > 0 and tolerance in (0, 1). A non-finite
// or non-positive estimate scores false on both.
TempoScore tempo_accuracy(double reference_bpm, double estimated_bpm, double tolerance = 0.04);

// ---------------------------------------------------------------- metre

struct Metre {
  int beats_per_bar = 0;
  int beat_unit = 0;
  friend bool operator==(const Metre&, const Metre&) = default;
};
// "6/8" -> {6, 8}; nothing unless both parts are whole numbers from 1 to 64.
std::optional<Metre> parse_metre(std::string_view text);

// ---------------------------------------------------------------- key

struct Key {
  int tonic = -1;  // pitch class 0..11; -1 for "No Key"
  bool minor = false;
  friend bool operator==(const Key&, const Key&) = default;
};
// Key names as the analysis roads and the peers write them: "No Key", "Eb", "F#m",
// "Bbm", "A minor", "C# major" (enharmonic names give the same key). Nothing for
// any other text.
std::optional<Key> parse_key(std::string_view name);

// ---------------------------------------------------------------- chords

inline constexpr int CHORD_CLASSES = 409;  // 0 is "No Chord", then 34 families of 12 roots
inline constexpr int KEY_CLASSES = 35;     // 0 is "No Key"

inline constexpr int NO_ROOT = -1;
inline constexpr int UNREADABLE = -2;

// A chord as the metrics see it: a class of the 409-class vocabulary, or a label
// read as far as it goes. The default value is "No Chord".
struct Chord {
  int class_id = 0;    // 0..408; -1 when the label is outside the vocabulary
  int root = NO_ROOT;  // pitch class 0..11, NO_ROOT for "No Chord", UNREADABLE otherwise
  int bass = NO_ROOT;  // pitch class of the bass, as root
  int family = -1;     // 0..33; -1 for "No Chord" and outside the vocabulary
  // Triad type of mir_eval's "majmin" reduction (the chord's notes up to the fifth).
  enum class Triad { None, Major, Minor, Other } triad = Triad::None;
  // The bass is a note of the chord, or there is no chord (what "majmin_inv" keeps).
  bool bass_in_chord = true;
  friend bool operator==(const Chord&, const Chord&) = default;
};

// The chord of a vocabulary class. Throws ValueError outside 0..408.
Chord chord_of_class(int class_id);
// The chord of a label as the roads spell it: root, quality, "(" extension ")" and
// "/" bass ("C", "F#m(7)", "Bbm7b5", "D(b5)(7)", "G/B", "Am(7)/G"), the sharp-minor
// names of the peers ("C#m"), and "No Chord", "N.C.", "NC" or "N" for class 0.
// A label with a readable root but a quality outside the vocabulary keeps its root
// and bass, class -1 and the triad of its quality (Other when unknown); one without a
// readable root has root and bass UNREADABLE (right at no level).
Chord chord_of_label(std::string_view label);

// Key name of a key class ("No Key", "C", ..., "Bbm"). Throws ValueError outside 0..34.
std::string key_name_of_class(int class_id);

enum class ChordLevel { Root, MajMin, MajMinBass, Full };
inline constexpr std::array<ChordLevel, 4> CHORD_LEVELS = {ChordLevel::Root, ChordLevel::MajMin,
                                                          ChordLevel::MajMinBass, ChordLevel::Full};
// Whether `estimated` is right for `reference` at `level`; nothing when the reference
// does not count at that level (mir_eval's exclusions):
//   Root        roots equal ("No Chord" matches only "No Chord"); every reference counts
//   MajMin      roots and majmin triads equal; references that are neither major, minor
//               nor "No Chord" are left out
//   MajMinBass  as MajMin and the basses equal; also left out: references whose bass
//               is not a note of the chord (C/D, Cm7/F, Cm/Bb)
//   Full        classes equal; every reference counts
std::optional<bool> chord_correct(ChordLevel level, const Chord& reference, const Chord& estimated);

// A chord held from start_s to end_s.
struct ChordSpan {
  double start_s = 0.0;
  double end_s = 0.0;
  Chord chord;
};
// Spans of a chord timeline: each row (time, chord) holds until the next row's time,
// the last until end_s; "No Chord" from 0 to the first row. Rows must be in time
// order (equal times: the later row wins); rows at or after end_s are dropped.
struct TimedChord {
  double t = 0.0;
  Chord chord;
};
std::vector<ChordSpan> timeline_spans(std::span<const TimedChord> rows, double end_s);

// Seconds scored and seconds right at each level, in CHORD_LEVELS order.
struct ChordScore {
  std::array<double, 4> correct_s{};
  std::array<double, 4> counted_s{};
  ChordScore& operator+=(const ChordScore& other);
};
// The estimate against the reference over the reference's extent (from its first
// start to its last end), the estimate read as "No Chord" wherever it has no span.
// Both lists must be in time order and not overlap. Throws ValueError otherwise.
ChordScore chord_overlap(std::span<const ChordSpan> reference, std::span<const ChordSpan> estimated);

// Seconds over which two timelines name the same chord (class, root, bass and triad
// all equal, so C and C/E differ), out of the reference's extent, the estimate read as
// "No Chord" where it has no span: duration-weighted over the pieces between the change
// points of both. Same conditions on the spans as chord_overlap.
struct ChordAgreement {
  double same_s = 0.0;
  double counted_s = 0.0;
  ChordAgreement& operator+=(const ChordAgreement& other);
};
ChordAgreement chord_agreement(std::span<const ChordSpan> reference, std::span<const ChordSpan> estimated);

// ---------------------------------------------------------------- stems

// 10 log10((sum s^2 + 1e-7) / (sum (s - s')^2 + 1e-7)) over all samples of both
// (equal-length, same channel layout). Throws ValueError for different lengths.
double global_sdr(std::span<const float> reference, std::span<const float> estimate);

// ---------------------------------------------------------------- summaries

// Mean and median of the values; nothing for none.
std::optional<double> mean(std::span<const double> values);
std::optional<double> median(std::vector<double> values);

}  // namespace tb::accuracy
