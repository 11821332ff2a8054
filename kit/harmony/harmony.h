#pragma once
// Chord, key, scale and note values of CWHarmony: what the result model stores
// in its nodes, compares and writes. Our own stand-in for the outside harmony
// framework; names follow that framework, forms and rules are ours.
//
// JSON forms (one value each, no blanks; readers of the result document must
// accept exactly these):
//   note        {"nr":<number>,"enh":"<spelling>"}
//   chord       {"root":<note>,"bass":<note>,"intervals":[<semitones>...]}
//               root "nr" is a pitch class 0-11 (-1: no chord), bass "nr" a
//               pitch class 0-11 (15: no bass of its own), intervals ascending
//   scale, key  {"root":<note>,"type":"major"|"minor"}
//               root "nr" is a pitch class 0-11 (-1: undefined key)
// Spellings are written as operator<< of TEnh writes them.
//
// All types are plain values, safe to copy and to read from several threads.
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/export.h"

// Spelling of a pitch: the accidental that, with a letter, names it.
enum TEnh : std::uint8_t {
  eEnhDoubleFlat = 0,
  eEnhFlat = 1,
  eEnhNatural = 2,
  eEnhSharp = 3,
  eEnhDoubleSharp = 4,
  eEnhUndef = 7,  // no spelling chosen: names follow the naming preferences
};

// "doubleFlat", "flat", "natural", "sharp", "doubleSharp"; every other value
// (eEnhUndef included) "undefined".
CW_EXPORT std::ostream& operator<<(std::ostream& os, TEnh enh);

// How pitches are named where their spelling does not decide it.
struct CChordNamePrefs {
  // An unspelled black key is named with a flat ("Eb") rather than a sharp ("D#").
  bool flatsForUnspelledBlackKeys = false;
};

// The naming preferences in force: the defaults (sharps). Thread-safe.
CW_EXPORT const CChordNamePrefs& GetCurrentChordNamePrefs();

// A pitch class 0-11 with its spelling.
struct CW_EXPORT CKeyEnh {
  int pitchClass = 0;
  TEnh enh = eEnhNatural;

  // Makes the spelling a plain one: white keys natural, black keys keep a flat
  // and are otherwise sharp. The pitch class is taken modulo 12.
  void MakeSensefulEnh();
  friend bool operator==(const CKeyEnh&, const CKeyEnh&) = default;
};

// A note: its number (MIDI numbering, 60 = middle C = "C4"; or a pitch class
// where a type says so) and its spelling. A negative number is the undefined note.
class CW_EXPORT CNote {
 public:
  constexpr CNote() = default;  // the undefined note (-1, unspelled)
  constexpr CNote(long number, TEnh enh) : number_(number), enh_(enh) {}

  constexpr long Number() const { return number_; }
  constexpr TEnh Enh() const { return enh_; }
  void SetEnh(TEnh enh) { enh_ = enh; }
  constexpr bool IsUndef() const { return number_ < 0; }

  // Letter and accidental ("C#", "Eb", "B#"); "" for the undefined note. A
  // spelling that cannot name this pitch with its letter, or none, falls back
  // to natural for white keys and to the preferences for black ones.
  std::string KeyName(const CChordNamePrefs& prefs = GetCurrentChordNamePrefs()) const;
  // Octave of that letter ("4" for 60 as C, "3" for 60 as B#); "" when undefined.
  std::string OctName(const CChordNamePrefs& prefs = GetCurrentChordNamePrefs()) const;

  // Number and spelling both.
  friend bool operator==(const CNote&, const CNote&) = default;

 private:
  long number_ = -1;
  TEnh enh_ = eEnhUndef;
};

// A note with a length in seconds (melody notes).
struct CNoteWithLength {
  CNote note;
  double length = 0;
};

// A set of intervals above a root: bit i set = a note i semitones above it
// (0 to 31). Ordered by its bit mask, which agrees with equality.
class CSemitones {
 public:
  constexpr CSemitones() = default;
  constexpr explicit CSemitones(std::uint32_t mask) : mask_(mask) {}
  constexpr CSemitones(std::initializer_list<int> intervals) {
    for (int i : intervals) Add(i);
  }
  // Intervals outside 0..31 are not held.
  constexpr void Add(int semitones) {
    if (semitones >= 0 && semitones < 32) mask_ |= std::uint32_t{1} << semitones;
  }
  constexpr bool Has(int semitones) const {
    return semitones >= 0 && semitones < 32 && (mask_ >> semitones & 1u) != 0;
  }
  constexpr std::uint32_t Mask() const { return mask_; }
  constexpr bool IsEmpty() const { return mask_ == 0; }
  friend constexpr auto operator<=>(const CSemitones&, const CSemitones&) = default;

 private:
  std::uint32_t mask_ = 0;
};

class CChordHeavy;

// The compact form of a chord: root, bass and the interval set.
class CW_EXPORT CChordLite {
 public:
  static constexpr int kNoBass = 15;

  int root = -1;                // pitch class 0-11; negative: no chord
  TEnh rootEnh = eEnhUndef;
  int bass = kNoBass;           // pitch class 0-11; kNoBass: the root is the bass
  TEnh bassEnh = eEnhUndef;
  CSemitones intervals;

  constexpr bool IsUndef() const { return root < 0; }
  // Root pitch class and spelling of the full chord's root, the intervals of
  // its basic type and of its notes above the root (within its wrap
  // interval), no bass of its own. An undefined root gives the undefined chord.
  void SetFromChordHeavy(const CChordHeavy& chord);
  friend bool operator==(const CChordLite&, const CChordLite&) = default;

  // The full chord: root, basic type from the intervals, further notes above
  // the root and the bass below it (harmony_names.cpp).
  CChordHeavy ToChordHeavy(int wrapIntvl) const;
};

// Basic chord types of a full chord (the triad or dyad it is built on).
enum TBasicChord : std::int8_t {
  eBasicChordNone = -1,
  eBasicChordMajor = 0,
  eBasicChordMinor = 1,
  eBasicChordDiminished = 2,
  eBasicChordAugmented = 3,
  eBasicChordSus2 = 4,
  eBasicChordSus4 = 5,
  eBasicChordFifth = 6,
};

// A full chord: root note, basic type and any further notes. Notes above the
// root count within the wrap interval (in semitones).
class CW_EXPORT CChordHeavy {
 public:
  static constexpr int DefaultWrapIntvl = 24;

  CChordHeavy(CNote root, TBasicChord basic, int wrapIntvl);
  // Adds a note unless the chord already holds an equal one.
  void AddNote(const CNote& note);

  const CNote& Root() const { return root_; }
  TBasicChord Basic() const { return basic_; }
  int WrapIntvl() const { return wrap_intvl_; }
  const std::vector<CNote>& Notes() const { return notes_; }
  // Symbol: root, type ("m", "dim", "aug", "sus2", "sus4", "5"), sevenths and
  // added notes, "/bass"; "N.C." without a root.
  std::string Name(const CChordNamePrefs& prefs = GetCurrentChordNamePrefs()) const;

  friend bool operator==(const CChordHeavy&, const CChordHeavy&) = default;

 private:
  CNote root_;
  TBasicChord basic_;
  int wrap_intvl_;
  std::vector<CNote> notes_;
};

namespace CHarmAnls {

// A chord of the harmony analysis: the chord proper plus two bookkeeping
// indices of the analysis that made it (-1: none). Equality is the chord's.
class CW_EXPORT Chord : public CChordLite {
 public:
  std::int32_t segmentIndex = -1;      // analysis segment the chord came from
  std::int32_t alternativeIndex = -1;  // its rank among that segment's alternatives

  friend bool operator==(const Chord& a, const Chord& b) {
    return static_cast<const CChordLite&>(a) == static_cast<const CChordLite&>(b);
  }
  // A chord in its JSON form; none when it is no object or a note in it lacks
  // its spelling text. A missing bass is no bass of its own.
  static std::optional<Chord> FromDictionary(const nlohmann::json& dictionary);
};

}  // namespace CHarmAnls

using CHarmAnlsChord = CHarmAnls::Chord;

// The undefined chord: no root, no bass, no intervals, indices -1.
inline constexpr CHarmAnlsChord CHarmAnlsChord_Undef{};

// The chord of a result's chord node: the analysis chord plus a trailing tag
// that belongs to whoever made the value; a result's chord insert sets it to 0.
class CW_EXPORT CHarmAnlsChordForMetro : public CHarmAnlsChord {
 public:
  constexpr CHarmAnlsChordForMetro() = default;
  constexpr explicit CHarmAnlsChordForMetro(const CHarmAnlsChord& chord) : CHarmAnlsChord(chord) {}

  std::int32_t tag = 0;

  // The chord's JSON form (see the top of this header).
  void AppendJSONString(std::ostream& os) const;
  // Keeps the root and reduces the intervals to a minor triad when they hold a
  // minor third without a major one, else to a major triad; with removeBass
  // the bass goes too. The undefined chord stays as it is.
  void SimplifyToMajorOrMinor(bool removeBass);
};

enum TScaleType : std::uint8_t {
  eScaleMajor = 0,
  eScaleMinor = 1,
};

// A scale: root (pitch class with spelling) and type. Default: C major.
class CW_EXPORT CScaleHeavy {
 public:
  constexpr CScaleHeavy() = default;
  constexpr CScaleHeavy(const CNote& root, TScaleType type) : root_(root), type_(type) {}

  constexpr const CNote& Root() const { return root_; }
  constexpr TScaleType Type() const { return type_; }

  // Root and type, both exact.
  friend bool operator==(const CScaleHeavy&, const CScaleHeavy&) = default;
  // The scale's JSON form (see the top of this header).
  void AppendJSONString(std::ostream& os) const;
  // "C major", "F# minor"; "undefined" without a root.
  std::string FullName() const;

 private:
  CNote root_{0, eEnhNatural};
  TScaleType type_ = eScaleMajor;
};

// A key signature, made from the scale of its key. Compared as scales.
class CW_EXPORT CSignKeyHeavy : public CScaleHeavy {
 public:
  constexpr CSignKeyHeavy() : CScaleHeavy(CNote(), eScaleMajor) {}  // the undefined key
  constexpr explicit CSignKeyHeavy(const CScaleHeavy& scale) : CScaleHeavy(scale) {}

  constexpr bool IsUndef() const { return Root().IsUndef(); }
  // 0 for a major key, 1 for a minor one.
  constexpr int SignKeyType() const { return Type() == eScaleMajor ? 0 : 1; }
  // A key in its JSON form; none when a text (spelling, type) is missing.
  static std::optional<CSignKeyHeavy> FromJSONDict(const nlohmann::json& dictionary);
  constexpr const CNote& RootNote() const { return Root(); }
};

inline constexpr CSignKeyHeavy CSignKeyHeavy_Undef{};

// Parsers of the JSON forms. Numbers convert as kit/platform/json_convert.h says.
// The spelling texts operator<< writes; any other text is eEnhUndef.
CW_EXPORT TEnh EnhFromString(std::string_view text);
// "minor" is the minor scale, any other text the major one.
CW_EXPORT TScaleType ScaleTypeFromJSONString(std::string_view text);
// A note {"nr","enh"}; none when it is no object or lacks its spelling text.
CW_EXPORT std::optional<CNote> NoteFromJSONDict(const nlohmann::json& dictionary);
// A scale {"root","type"}; none when a text is missing.
CW_EXPORT std::optional<CScaleHeavy> ScaleFromJSONDict(const nlohmann::json& dictionary);
