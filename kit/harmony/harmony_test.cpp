/*
 * Checks note naming, key spelling, equality, JSON output and note storage of the harmony values,
 * without reading JSON back into them. The naming, spelling and JSON tests run over tables of
 * inputs and expected results, while the others build single values and compare them. The tests
 * share no state, so they can run in any order.
 */
#include "kit/harmony/harmony.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace {

// The rows cover spellings that fit a letter, spellings that do not, unspelled black keys under
// both preferences, the lowest octave and the undefined note.
TEST(Harmony, NoteNamesFollowTheSpellingWhenItFitsTheLetter) {
  const struct {
    long number;
    TEnh enh;
    bool flats;
    const char* key;
    const char* octave;
  } cases[] = {
      {60, eEnhNatural, false, "C", "4"},
      {60, eEnhSharp, false, "B#", "3"},       // the octave is the letter's
      {59, eEnhFlat, false, "Cb", "4"},
      {61, eEnhSharp, false, "C#", "4"},
      {61, eEnhFlat, false, "Db", "4"},
      {61, eEnhNatural, false, "C#", "4"},     // a natural cannot name a black key
      {61, eEnhUndef, false, "C#", "4"},
      {61, eEnhUndef, true, "Db", "4"},
      {62, eEnhDoubleSharp, false, "C##", "4"},
      {62, eEnhFlat, false, "D", "4"},         // a flat would need a black letter: plain name
      {0, eEnhNatural, false, "C", "-1"},
      {11, eEnhUndef, false, "B", "-1"},
      {-1, eEnhNatural, false, "", ""},
  };
  for (const auto& c : cases) {
    const CNote note(c.number, c.enh);
    CChordNamePrefs prefs;
    // The preference is set for each row, so the results do not depend on the defaults in force.
    prefs.flatsForUnspelledBlackKeys = c.flats;
    EXPECT_EQ(note.KeyName(prefs), c.key) << c.number << " " << c.enh;
    EXPECT_EQ(note.OctName(prefs), c.octave) << c.number << " " << c.enh;
  }
}

// Only a single flat on a black key survives: the double flat on 3 turns into a sharp, and the
// sharp on 0 into a natural. The rows with 13 and -2 check the reduction to 1 and 10.
TEST(Harmony, SensefulSpellingKeepsFlatsOfBlackKeysOnly) {
  const struct {
    int pc;
    TEnh enh;
    int want_pc;
    TEnh want;
  } cases[] = {
      {0, eEnhSharp, 0, eEnhNatural},  {1, eEnhFlat, 1, eEnhFlat},   {1, eEnhNatural, 1, eEnhSharp},
      {3, eEnhDoubleFlat, 3, eEnhSharp}, {13, eEnhUndef, 1, eEnhSharp}, {-2, eEnhFlat, 10, eEnhFlat},
  };
  for (const auto& c : cases) {
    CKeyEnh key{c.pc, c.enh};
    key.MakeSensefulEnh();
    EXPECT_EQ(key, (CKeyEnh{c.want_pc, c.want})) << c.pc << " " << c.enh;
  }
}

TEST(Harmony, UndefinedValuesAndEquality) {
  EXPECT_TRUE(CNote().IsUndef());
  EXPECT_TRUE(CHarmAnlsChord_Undef.IsUndef());
  EXPECT_EQ(CHarmAnlsChord_Undef.bass, CChordLite::kNoBass);
  EXPECT_EQ(CHarmAnlsChord_Undef.segmentIndex, -1);
  EXPECT_TRUE(CSignKeyHeavy_Undef.IsUndef());
  // A default CScaleHeavy is C major, so a key made from it is defined, unlike a default
  // CSignKeyHeavy, whose root is the undefined note.
  EXPECT_FALSE(CSignKeyHeavy(CScaleHeavy()).IsUndef());
  EXPECT_EQ(CSignKeyHeavy(CScaleHeavy(CNote(9, eEnhNatural), eScaleMinor)).SignKeyType(), 1);
  EXPECT_EQ(CSignKeyHeavy(CScaleHeavy()).SignKeyType(), 0);

  EXPECT_NE(CNote(61, eEnhSharp), CNote(61, eEnhFlat));
  EXPECT_NE(CScaleHeavy(), CScaleHeavy(CNote(0, eEnhNatural), eScaleMinor));
  // Analysis indices and the trailing tag are not part of a chord's identity.
  CHarmAnlsChordForMetro a;
  a.root = 0;
  a.intervals = {0, 4, 7};
  CHarmAnlsChordForMetro b = a;
  b.segmentIndex = 3;
  b.tag = 9;
  // CHarmAnlsChordForMetro declares no comparison of its own, so this uses the one of
  // CHarmAnls::Chord, which looks at the CChordLite part alone.
  EXPECT_EQ(a, b);
  b.intervals.Add(10);
  EXPECT_NE(a, b);
  // The order is that of the masks: {0, 4, 7} is 1 + 16 + 128 = 145, and adding interval 10 sets
  // bit 1024, giving 1169.
  EXPECT_LT(CSemitones({0, 4, 7}), CSemitones({0, 4, 7, 10}));
}

TEST(Harmony, JsonForms) {
  CHarmAnlsChordForMetro chord;
  chord.root = 2;
  chord.rootEnh = eEnhNatural;
  chord.bass = 6;
  chord.bassEnh = eEnhSharp;
  chord.intervals = {0, 3, 7, 10};
  // Each text comes from a lambda called on the spot, which gives every row a fresh stream. The
  // rows include the undefined chord and key, whose -1 and 15 must appear as written.
  const struct {
    std::string text;
    const char* expected;
  } cases[] = {
      {[&] { std::ostringstream o; chord.AppendJSONString(o); return o.str(); }(),
       R"({"root":{"nr":2,"enh":"natural"},"bass":{"nr":6,"enh":"sharp"},"intervals":[0,3,7,10]})"},
      {[] { std::ostringstream o; CHarmAnlsChordForMetro(CHarmAnlsChord_Undef).AppendJSONString(o); return o.str(); }(),
       R"({"root":{"nr":-1,"enh":"undefined"},"bass":{"nr":15,"enh":"undefined"},"intervals":[]})"},
      {[] { std::ostringstream o; CScaleHeavy().AppendJSONString(o); return o.str(); }(),
       R"({"root":{"nr":0,"enh":"natural"},"type":"major"})"},
      {[] { std::ostringstream o; CSignKeyHeavy(CScaleHeavy(CNote(3, eEnhFlat), eScaleMinor)).AppendJSONString(o); return o.str(); }(),
       R"({"root":{"nr":3,"enh":"flat"},"type":"minor"})"},
      {[] { std::ostringstream o; CSignKeyHeavy_Undef.AppendJSONString(o); return o.str(); }(),
       R"({"root":{"nr":-1,"enh":"undefined"},"type":"major"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    // Parsing is checked apart from the comparison, so an expected string that is itself malformed
    // JSON would still fail the test.
    EXPECT_TRUE(nlohmann::json::accept(c.text)) << c.text;
  }
  std::ostringstream odd;
  // The value 5 lies between eEnhDoubleSharp (4) and eEnhUndef (7) and has no enumerator, so it
  // reaches the default branch. The cast is well defined because the enum has a fixed underlying
  // type.
  odd << static_cast<TEnh>(5);
  EXPECT_EQ(odd.str(), "undefined");
}

TEST(Harmony, HeavyChordKeepsEachNoteOnce) {
  CChordHeavy chord(CNote(57, eEnhNatural), eBasicChordMinor, CChordHeavy::DefaultWrapIntvl);
  chord.AddNote(CNote(67, eEnhNatural));
  chord.AddNote(CNote(67, eEnhNatural));
  chord.AddNote(CNote(66, eEnhSharp));
  // The repeated 67 is stored once and 66 is added beside it, giving two. The root 57 is not
  // counted, since the chord holds it apart from its notes.
  ASSERT_EQ(chord.Notes().size(), 2u);
  EXPECT_EQ(chord.Root(), CNote(57, eEnhNatural));
  EXPECT_EQ(chord.Basic(), eBasicChordMinor);
}

}  // namespace
