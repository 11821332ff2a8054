#pragma once
// chart_reader: reads a MuseScore 4 score back into chart measure records, the
// measures of the chart document. For each measure of the score's first staff of
// music: its number, the time signature in force, the chord symbols and text
// annotations with their positions in quarter notes from the bar start, whether a
// line break follows, and fresh identifiers.
//
// Any score with a staff of measures reads; the root element's name and the format
// version are not looked at. The functions keep no state and may be called from any
// thread; the identifier source must then be safe to call from that thread too.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "tb/text.h"

namespace tb::chart_reader {

// A source of new identifiers; `identity` unless a caller (a test) brings its own.
using IdSource = std::function<std::string()>;

// A new random identifier: a version 4 UUID in its 36-character lower-case form.
std::string identity();

struct ChordEntry {
  std::string id;
  double beat = 0.0;   // quarter notes from the start of the measure, not rounded
  std::string symbol;  // normalised, never empty
};

struct Annotation {
  std::string id;
  std::string kind;    // "smallText", "rehearsalMark" or "expression"
  double beat = 0.0;
  std::string text;    // never empty
};

struct Measure {
  std::string id;
  std::int64_t number = 0;        // the element's "number", else source_index + 1
  std::int64_t source_index = 0;  // position among the staff's measures, from 0
  std::int64_t numerator = 4;     // time signature in force
  std::int64_t denominator = 4;
  std::vector<ChordEntry> chords;
  std::vector<Annotation> annotations;
  bool break_after = false;       // a line break (not a page or section break) follows
  bool is_hidden = false;
};

// The record as the chart document holds it: {"id", "number", "sourceIndex",
// "numerator", "denominator", "chords": [{"id", "beat", "symbol"}], "annotations":
// [{"id", "kind", "beat", "text"}], "breakAfter", "isHidden"}, in this order.
Json to_json(const Measure& measure);

inline constexpr const char* NO_MEASURES = "The engine score has no measures";

// The measure records of the score at `file` (read_mscx_text on its bytes).
// Throws tb::files::FileError when it cannot be read (or is beyond
// files::MAX_DOCUMENT_BYTES), and what read_mscx_text throws.
std::vector<Measure> read_mscx(const std::filesystem::path& file, const IdSource& ids = identity);

// The measure records of a score, one per Measure element of the first Staff
// element (document order, the root included) that has Measure children, in
// document order. Throws tb::ValueError for text that is not well-formed XML
// ("<reason>: line L, column C"), tb::ValueError(NO_MEASURES) without such a staff,
// and int_literal's error for a number, time signature, chord root or bass,
// duration fraction or dot count that is not an integer. Nothing is returned then.
std::vector<Measure> read_mscx_text(std::string_view xml, const IdSource& ids = identity);

// The chord symbol of a Harmony element, normalised; may be empty. The symbol
// is the text of its first "name" (else "text") descendant, the root's note name
// in front unless that text starts with A..G or there is no "root", and
// "/" + the bass note when there is a "base". Throws int_literal's error for a
// root or bass that is not an integer.
std::string harmony(const pugi::xml_node& node);

// Length in quarter notes of a Chord or Rest element with `numerator` in force:
// 4 * z / n of its first "duration" descendant when both attributes are set and
// n > 0, else the value of its "durationType" (whole 4, half 2, eighth 0.5, 16th
// 0.25, 32nd 0.125, measure the numerator, anything else 1) times 2 - 0.5^dots.
double duration(const pugi::xml_node& node, std::int64_t numerator);

// `symbol` with the flat and sharp signs, the capital delta and the degree sign
// written as "b", "#", "maj" and "dim"; nothing else changes.
std::string normalized(std::string_view symbol);

// Note names of MuseScore's tonal pitch classes 6..26 (Fb .. B#).
inline constexpr std::array<const char*, 21> TPC = {"Fb", "Cb", "Gb", "Db", "Ab", "Eb", "Bb", "F", "C", "G", "D",
                                                    "A",  "E",  "B",  "F#", "C#", "G#", "D#", "A#", "E#", "B#"};
inline constexpr std::int64_t TPC_FIRST = 6;
// The name of a tonal pitch class; "C" outside 6..26.
const char* tpc_name(std::int64_t tpc);

// The chord-symbol pattern, matched against a whole text with letter case
// ignored and \d taking the decimal digits of every script.
inline constexpr const char* CHORD =
    "^(?:N\\.?C\\.?|[A-G](?:#|b|\u266F|\u266D)?(?:maj|min|m|dim|aug|sus|add|M|\u0394|\u00F8|\u00B0)?(?:\\d{0,2})?"
    "(?:[#b\u266F\u266D]\\d{1,2})*(?:\\([^)]*\\))?(?:/[A-G](?:#|b|\u266F|\u266D)?)?)$";
// Whether `text` (UTF-8) as a whole is a chord symbol by CHORD: "Cmaj7", "E/G#",
// "am", "n.c." are; "G7sus4", "C6/9", "Intro" are not.
bool is_chord_symbol(std::string_view text);

}  // namespace tb::chart_reader
