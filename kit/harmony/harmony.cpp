/*
 * Names notes, tidies key spellings, reduces full chords to their compact form and writes chords
 * and scales as JSON text. KeyName and OctName both go through spell, so the octave reported
 * belongs to the letter printed. The JSON writers build their text by hand from append_note and
 * the TEnh stream operator, whose spelling words are the ones EnhFromString reads back.
 */
#include "kit/harmony/harmony.h"

#include <ostream>

#include "kit/harmony/detail/basic_intervals.h"
#include "kit/harmony/detail/floor_mod.h"

namespace {

using harmony_detail::FloorMod;

// Semitone offset of each spelling from the letter's natural pitch.
bool accidental_offset(TEnh enh, int& offset) {
  // The offset is written only when true is returned; an unknown spelling leaves it untouched.
  switch (enh) {
    case eEnhDoubleFlat: offset = -2; return true;
    case eEnhFlat: offset = -1; return true;
    case eEnhNatural: offset = 0; return true;
    case eEnhSharp: offset = 1; return true;
    case eEnhDoubleSharp: offset = 2; return true;
    default: return false;
  }
}

const char* accidental_text(int offset) {
  switch (offset) {
    case -2: return "bb";
    case -1: return "b";
    case 1: return "#";
    case 2: return "##";
    default: return "";
  }
}

// Letter index 0-6 (C..B) of a white-key pitch class, -1 for black keys.
int letter_of(long pitch_class) {
  // The index must be 0 to 11, so callers reduce the note number with FloorMod first.
  static constexpr int kLetters[12] = {0, -1, 1, -1, 2, 3, -1, 4, -1, 5, -1, 6};
  return kLetters[pitch_class];
}

struct Spelled {
  int letter;     // 0-6, C..B
  int offset;     // accidental in semitones
  long natural;   // note number of the letter without its accidental
};

// The spelling a note is named with: its own when that lands on a letter,
// else the plain one.
Spelled spell(long number, TEnh enh, const CChordNamePrefs& prefs) {
  // For 60 spelled sharp, the offset 1 leads to 59, pitch class 11, which is the letter B, so the
  // note is "B#" with natural 59. For 61 spelled natural, pitch class 1 has no letter and the
  // plain spelling below applies.
  int offset = 0;
  if (accidental_offset(enh, offset)) {
    const int letter = letter_of(FloorMod(number - offset, 12));
    if (letter >= 0) return {letter, offset, number - offset};
  }
  const long pc = FloorMod(number, 12);
  if (letter_of(pc) >= 0) return {letter_of(pc), 0, number};
  // A black key has a white key on both sides, so this step always finds a letter: 61 becomes C
  // plus a sharp (natural 60) or D plus a flat (natural 62).
  offset = prefs.flatsForUnspelledBlackKeys ? -1 : 1;
  return {letter_of(FloorMod(number - offset, 12)), offset, number - offset};
}

void append_note(std::ostream& os, long number, TEnh enh) {
  os << "{\"nr\":" << number << ",\"enh\":\"" << enh << "\"}";
}

}  // namespace

std::ostream& operator<<(std::ostream& os, TEnh enh) {
  switch (enh) {
    case eEnhDoubleFlat: return os << "doubleFlat";
    case eEnhFlat: return os << "flat";
    case eEnhNatural: return os << "natural";
    case eEnhSharp: return os << "sharp";
    case eEnhDoubleSharp: return os << "doubleSharp";
    default: return os << "undefined";
  }
}

const CChordNamePrefs& GetCurrentChordNamePrefs() {
  static const CChordNamePrefs prefs;
  return prefs;
}

void CKeyEnh::MakeSensefulEnh() {
  // The reduction comes first because letter_of indexes a table of twelve: -2 becomes 10 and 13
  // becomes 1.
  pitchClass = static_cast<int>(FloorMod(pitchClass, 12));
  if (letter_of(pitchClass) >= 0) {
    enh = eEnhNatural;
  } else if (enh != eEnhFlat) {
    enh = eEnhSharp;
  }
}

std::string CNote::KeyName(const CChordNamePrefs& prefs) const {
  if (IsUndef()) return "";
  static constexpr char kLetters[] = "CDEFGAB";
  const Spelled s = spell(number_, enh_, prefs);
  return std::string(1, kLetters[s.letter]) + accidental_text(s.offset);
}

std::string CNote::OctName(const CChordNamePrefs& prefs) const {
  if (IsUndef()) return "";
  const Spelled s = spell(number_, enh_, prefs);
  // Number 0 is C-1: octaves change at each C of the letter, not of the pitch.
  const long octave = (s.natural - FloorMod(s.natural, 12)) / 12 - 1;
  return std::to_string(octave);
}

CChordHeavy::CChordHeavy(CNote root, TBasicChord basic, int wrapIntvl)
    : root_(root), basic_(basic), wrap_intvl_(wrapIntvl) {}

void CChordHeavy::AddNote(const CNote& note) {
  // Equality covers the spelling too, so 66 as a sharp and 66 as a flat are both kept, in the
  // order added.
  for (const CNote& n : notes_) {
    if (n == note) return;
  }
  notes_.push_back(note);
}

void CChordLite::SetFromChordHeavy(const CChordHeavy& chord) {
  *this = CChordLite();
  if (chord.Root().IsUndef()) return;
  root = static_cast<int>(FloorMod(chord.Root().Number(), 12));
  rootEnh = chord.Root().Enh();
  intervals = harmony_detail::BasicIntervals(chord.Basic());
  for (const CNote& note : chord.Notes()) {
    if (note.IsUndef()) continue;
    long interval = note.Number() - chord.Root().Number();
    // Wrapping folds notes below the root upwards: root 57, note 45 and wrap 24 give -12, then 12.
    // Without a positive wrap interval such a note stays negative and is dropped by the range
    // test.
    if (chord.WrapIntvl() > 0) interval = FloorMod(interval, chord.WrapIntvl());
    if (interval >= 0 && interval < 32) intervals.Add(static_cast<int>(interval));
  }
}

void CHarmAnlsChordForMetro::AppendJSONString(std::ostream& os) const {
  os << "{\"root\":";
  // Every negative root is written as -1, the one number the JSON form has for no chord.
  append_note(os, root < 0 ? -1 : root, rootEnh);
  os << ",\"bass\":";
  append_note(os, bass, bassEnh);
  os << ",\"intervals\":[";
  bool first = true;
  for (int i = 0; i < 32; ++i) {
    if (!intervals.Has(i)) continue;
    if (!first) os << ',';
    os << i;
    first = false;
  }
  os << "]}";
}

void CScaleHeavy::AppendJSONString(std::ostream& os) const {
  os << "{\"root\":";
  append_note(os, root_.Number(), root_.Enh());
  os << ",\"type\":\"" << (type_ == eScaleMajor ? "major" : "minor") << "\"}";
}
