// Chord, scale and key names for the result dump, and chord simplification.
#include <string>

#include "kit/harmony/harmony.h"
#include "kit/harmony/detail/basic_intervals.h"
#include "kit/harmony/detail/floor_mod.h"

namespace {

int PitchClass(long n) { return static_cast<int>(harmony_detail::FloorMod(n, 12)); }

// The first match wins, so the order decides mixed sets: {0, 3, 4, 7} is major, {0, 3, 6, 7} is
// minor and {0, 2, 5, 7} is sus2. The bare fifth comes last because most of the earlier tests also
// include 7.
TBasicChord BasicOf(const CSemitones& s) {
  if (s.Has(4) && s.Has(7)) return eBasicChordMajor;
  if (s.Has(3) && s.Has(7)) return eBasicChordMinor;
  if (s.Has(3) && s.Has(6)) return eBasicChordDiminished;
  if (s.Has(4) && s.Has(8)) return eBasicChordAugmented;
  if (s.Has(2) && s.Has(7)) return eBasicChordSus2;
  if (s.Has(5) && s.Has(7)) return eBasicChordSus4;
  if (s.Has(7)) return eBasicChordFifth;
  return eBasicChordNone;
}

}  // namespace

CChordHeavy CChordLite::ToChordHeavy(int wrapIntvl) const {
  if (IsUndef()) return CChordHeavy(CNote(), eBasicChordNone, wrapIntvl);
  const CNote rootNote(root, rootEnh);
  const TBasicChord basic = BasicOf(intervals);
  CChordHeavy chord(rootNote, basic, wrapIntvl);
  const CSemitones triad = harmony_detail::BasicIntervals(basic);
  // Only intervals outside the basic type become notes: root 2 with {0, 3, 7, 10} is minor plus
  // note 12. Intervals at or beyond wrapIntvl are left out.
  for (int i = 1; i < 32 && i < wrapIntvl; ++i)
    if (intervals.Has(i) && !triad.Has(i)) chord.AddNote(CNote(root + i, eEnhUndef));
  // The bass sits below the root.
  if (bass != kNoBass && bass != root % 12) chord.AddNote(CNote(root - 12 + PitchClass(bass - root), bassEnh));
  return chord;
}

std::string CChordHeavy::Name(const CChordNamePrefs& prefs) const {
  if (root_.IsUndef()) return "N.C.";
  static const char* const kBasic[] = {"", "m", "dim", "aug", "sus2", "sus4", "5"};
  std::string name = root_.KeyName(prefs);
  // eBasicChordNone is -1 and must not index the table, whose order follows TBasicChord.
  if (basic_ >= 0) name += kBasic[basic_];
  std::string bass;
  bool seventh = false, majorSeventh = false, sixth = false, ninth = false, eleventh = false;
  for (const CNote& n : notes_) {
    // A note below the root is the bass, as ToChordHeavy places it: root 2 with bass 6 gives 2 -
    // 12 + 4 = -6. It is reduced to 6 before naming because a negative number has no name. With
    // several such notes the last one wins.
    if (n.Number() < root_.Number()) {
      bass = "/" + CNote(PitchClass(n.Number()), n.Enh()).KeyName(prefs);
      continue;
    }
    // Octaves are ignored, so 2 and 14 semitones both give "add9". The flags fix the order of the
    // suffixes whatever the order of the notes.
    switch (PitchClass(n.Number() - root_.Number())) {
      case 10: seventh = true; break;
      case 11: majorSeventh = true; break;
      case 9: sixth = true; break;
      case 2: ninth = true; break;
      case 5: eleventh = true; break;
      default: break;
    }
  }
  if (sixth) name += "6";
  if (seventh) name += "7";
  if (majorSeventh) name += "maj7";
  if (ninth) name += "add9";
  if (eleventh) name += "add11";
  return name + bass;
}

void CHarmAnlsChordForMetro::SimplifyToMajorOrMinor(bool removeBass) {
  if (IsUndef()) return;
  // A set with both thirds, or with neither, becomes major.
  intervals = intervals.Has(3) && !intervals.Has(4) ? CSemitones{0, 3, 7} : CSemitones{0, 4, 7};
  if (removeBass) {
    bass = kNoBass;
    bassEnh = eEnhUndef;
  }
}

std::string CScaleHeavy::FullName() const {
  if (root_.IsUndef()) return "undefined";
  return CNote(PitchClass(root_.Number()), root_.Enh()).KeyName() + (type_ == eScaleMajor ? " major" : " minor");
}
