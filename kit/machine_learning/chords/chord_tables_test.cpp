// The recogniser's constant tables and its result object.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "kit/machine_learning/chords/configuration.h"
#include "kit/machine_learning/chords/exports.h"

namespace CWMachineLearning {
namespace {

TEST(ChordConfiguration, Lookups) {
  const HarmonyAnalyzerConfiguration c;
  EXPECT_EQ(c.chordLookupTable.size(), 409u);
  EXPECT_EQ(c.keyLookupTable.size(), 35u);
  EXPECT_EQ(c.keyToScaleLookupTable.size(), 35u);
  // Classes run from 0 to 408, so 409 is the count and not a class.
  EXPECT_FALSE(c.chordLookupTable.contains(409));
  // The first field of an entry is the root and equals (class - 1) % 12: class 118 gives 117 % 12
  // = 9, and class 408 gives 407 % 12 = 11. Each block of twelve classes is therefore one chord
  // shape on all twelve roots.
  const std::pair<std::int64_t, const char*> chords[] = {
      {0, "No Chord"}, {1, "0::0:"},   {8, "7::7:"},        {49, "0::2:"},      {59, "10::0:"},
      {118, "9:m:9:"}, {169, "0:m:5:7"}, {217, "0:m:10:7"}, {408, "11:(b5):11:7"}};
  for (const auto& [cls, entry] : chords) EXPECT_EQ(c.chordLookupTable.at(cls), entry) << cls;
  EXPECT_EQ(c.keyLookupTable.at(0), "No Key");
  EXPECT_EQ(c.keyLookupTable.at(21), "Dm");
  EXPECT_EQ(c.keyLookupTable.at(34), "Bm");
  EXPECT_EQ(c.keyToScaleLookupTable.at("C"), "Flat");
  EXPECT_EQ(c.keyToScaleLookupTable.at("No Key"), "Sharp");
  EXPECT_EQ(c.keyToScaleLookupTable.at("Am"), "Flat");
  EXPECT_EQ(c.keyToScaleLookupTable.at("E"), "Sharp");
  EXPECT_EQ(c.scaleLookupTable.at("Sharp").at(10), "A#");
  EXPECT_EQ(c.scaleLookupTable.at("Flat").at(10), "Bb");
  // Every key name has a spelling table, and every table spells all 12 pitch classes.
  for (const auto& [cls, name] : c.keyLookupTable)
    EXPECT_TRUE(c.scaleLookupTable.contains(c.keyToScaleLookupTable.at(name))) << name;
  // With all 12 pitch classes present, a lookup by pitch class can't miss, whichever spelling the
  // key selects.
  for (const auto& [name, table] : c.scaleLookupTable) EXPECT_EQ(table.size(), 12u) << name;
  // The value equals 512 / 22050. The tolerance is finer than the spacing of doubles of this size,
  // so in effect the stored value must match exactly.
  EXPECT_NEAR(c.audioHopLengthInSeconds, 0.023219954648526078, 1e-18);
}

TEST(ChordConfiguration, TransitionMatrixKeepsItsFixedProperties) {
  const HarmonyAnalyzerConfiguration c;
  const auto& w = c.chordTransitions;
  ASSERT_EQ(w.size(), 409u);
  EXPECT_EQ(w[0][0], 1.5f);
  EXPECT_EQ(w[5][5], 2.0f);
  EXPECT_EQ(w[5][0], 0.0f);
  EXPECT_EQ(w[0][5], 0.25f);
  std::size_t zeros = 0;
  // Both flags start true and one counterexample clears them. The shift check skips classes with
  // root 11, whose next class belongs to another chord shape; this also keeps a + 1 and b + 1
  // within the table, since 408 has root 11.
  bool symmetric = true, shift_invariant = true;
  for (std::size_t a = 0; a < 409; ++a) {
    ASSERT_EQ(w[a].size(), 409u);
    std::size_t nonzero = 0;
    float largest_off_diagonal = 0.0f;
    for (std::size_t b = 0; b < 409; ++b) {
      const float v = w[a][b];
      if (v == 0.0f) ++zeros; else ++nonzero;
      if (w[a][b] != w[b][a]) symmetric = false;
      // the same move one semitone up, within the same family
      if (a >= 1 && b >= 1 && (a - 1) % 12 != 11 && (b - 1) % 12 != 11 && w[a][b] != w[a + 1][b + 1])
        shift_invariant = false;
      // The diagonal holds the score for staying, which has its own value and would break the
      // limits tested below.
      if (a == b) continue;
      if (a >= 1) {
        EXPECT_TRUE(v >= 0.0f && v <= 1.0f) << a << "," << b;
        // Scores are whole hundredths such as 0.93. The small tolerance allows for the rounding of
        // floats.
        EXPECT_NEAR(v * 100.0f, std::round(v * 100.0f), 1e-3) << a << "," << b;
        largest_off_diagonal = std::max(largest_off_diagonal, v);
      }
      if (a == 0) { EXPECT_EQ(v, 0.25f); }
    }
    // The count includes the diagonal, so each row offers at least 17 moves to other classes.
    EXPECT_GE(nonzero, 18u) << a;
    if (a >= 1) {
      EXPECT_EQ(w[a][a], 2.0f) << a;
      EXPECT_EQ(w[a][0], 0.0f) << a;
      // Each chord's strongest move scores exactly 1, half of what staying on the chord scores.
      EXPECT_EQ(largest_off_diagonal, 1.0f) << a;
    }
  }
  // This is out of 409 * 409 = 167281 entries, so 28257 scores are not zero. An entry lost or
  // added anywhere changes the count.
  EXPECT_EQ(zeros, 139024u);
  // Direction matters: no chord to class 5 scores 0.25, while the way back scores 0. A transposed
  // table would thus give other results.
  EXPECT_FALSE(symmetric);
  // Class 1 to 2 scores 0.37, but the same step one semitone higher, 2 to 3, scores 0.4. The table
  // can't be rebuilt from one row per chord shape.
  EXPECT_FALSE(shift_invariant);
}

TEST(ChordConfiguration, TellingRowAndFirstEntries) {
  const HarmonyAnalyzerConfiguration c;
  const auto& w = c.chordTransitions;
  const std::pair<int, float> row1[] = {{8, 1.0f},    {6, 0.93f},  {3, 0.84f},  {111, 0.78f}, {11, 0.78f},
                                        {118, 0.76f}, {113, 0.71f}, {116, 0.55f}, {44, 0.5f},  {114, 0.49f},
                                        {4, 0.46f},   {37, 0.45f}};
  for (const auto& [to, v] : row1) EXPECT_FLOAT_EQ(w[1][static_cast<std::size_t>(to)], v) << to;
  std::size_t nonzero = 0;
  // Each comparison adds 1 or 0, so this counts the entries that are not zero, including the 2.0
  // for staying.
  for (const float v : w[1]) nonzero += v != 0.0f;
  EXPECT_EQ(nonzero, 51u);
  // The 2.0 is at index 1 here and at index 2 in the next list, because each is the score for
  // staying on the row's own class.
  const std::vector<float> first1 = {0.0f, 2.0f, 0.37f, 0.84f, 0.46f, 0.39f, 0.93f, 0.04f};
  const std::vector<float> first2 = {0.0f, 0.43f, 2.0f, 0.4f, 0.83f, 0.48f, 0.39f, 0.98f};
  for (std::size_t j = 0; j < first1.size(); ++j) {
    EXPECT_FLOAT_EQ(w[1][j], first1[j]) << j;
    EXPECT_FLOAT_EQ(w[2][j], first2[j]) << j;
    EXPECT_FLOAT_EQ(w[0][j], j == 0 ? 1.5f : 0.25f) << j;
  }
  // The row's other entries stay below the listed ones.
  for (std::size_t j = 9; j < 409; ++j)
    if (j != 11 && j != 37 && j != 44 && (j < 111 || j > 118)) { EXPECT_LT(w[1][j], 0.45f) << j; }
}

// The portable route's decoder file, written by the same generator, carries the same
// vocabulary, keys, spellings, window grid and transition scores as the kit's tables.
TEST(ChordConfiguration, PortableDecoderFileAgreesWithTheKitTables) {
  const HarmonyAnalyzerConfiguration c;
  std::ifstream in(CW_DECODER_JSON);
  // The path is printed on failure, because a file that doesn't open would otherwise show up only
  // as a parse error.
  ASSERT_TRUE(in) << CW_DECODER_JSON;
  const nlohmann::json j = nlohmann::json::parse(in);
  const auto& chords = j.at("chordLookupTable");
  EXPECT_EQ(chords.size(), 408u);  // class 0 is never looked up
  for (const auto& [cls, entry] : c.chordLookupTable)
    if (cls > 0) { EXPECT_EQ(chords.at(std::to_string(cls)).get<std::string>(), entry) << cls; }
  // The loop goes from the kit's table to the file and would not notice extra entries in the file;
  // comparing the sizes first covers that.
  ASSERT_EQ(j.at("keyLookupTable").size(), c.keyLookupTable.size());
  for (const auto& [cls, name] : c.keyLookupTable) {
    EXPECT_EQ(j.at("keyLookupTable").at(std::to_string(cls)).get<std::string>(), name);
    EXPECT_EQ(j.at("keyToScaleLookupTable").at(name).get<std::string>(), c.keyToScaleLookupTable.at(name));
  }
  for (const auto& [scale, notes] : c.scaleLookupTable)
    for (const auto& [pc, note] : notes)
      EXPECT_EQ(j.at("scaleLookupTable").at(scale).at(std::to_string(pc)).get<std::string>(), note);
  EXPECT_EQ(j.at("transitionWeight").get<double>(), c.transitionWeight);
  EXPECT_EQ(j.at("modelHopLengthInSamples").get<std::int64_t>(), c.modelHopLengthInSamples);
  EXPECT_EQ(j.at("outputOverlapInFrames").get<std::int64_t>(), c.outputOverlapInFrames);
  const auto& table = j.at("chordTransitions");
  ASSERT_EQ(table.size(), 409u);
  for (std::size_t a = 0; a < 409; ++a) {
    ASSERT_EQ(table[a].size(), 409u);
    // The numbers are read back as float, the type of the kit's table, so equal scores compare
    // exactly. ASSERT stops at the first difference instead of reporting up to 167281 of them.
    for (std::size_t b = 0; b < 409; ++b) ASSERT_EQ(table[a][b].get<float>(), c.chordTransitions[a][b]) << a << "," << b;
  }
}

TEST(HarmonicResult, RawTypesAndPropertiesByName) {
  // Only 0 and 1 are valid raw values; a number on either side of them gives an empty result and
  // not a default type.
  EXPECT_EQ(HarmonicResultTypeFromRaw(0), HarmonicResultType::chord);
  EXPECT_EQ(HarmonicResultTypeFromRaw(1), HarmonicResultType::key);
  EXPECT_FALSE(HarmonicResultTypeFromRaw(2));
  EXPECT_FALSE(HarmonicResultTypeFromRaw(-1));

  const cwrt::Object object = ExportHarmonicResult(HarmonicResult(HarmonicResultType::key, "Am", 0.0));
  EXPECT_STREQ(cwrt::Class::named("CWMachineLearning.HarmonicResult").get()->name, "CWMachineLearning.HarmonicResult");
  // Callers by name receive the raw number, 1 for a key, so the enumerator values are part of the
  // interface and can't be reordered freely.
  EXPECT_EQ(object.send("type", "q").as_int(), 1);
  EXPECT_EQ(object.send("resultString", "s").as_string(), "Am");
  EXPECT_EQ(object.send("positionInSeconds", "d").as_double(), 0.0);
  // No parameterless initialiser by name.
  EXPECT_TRUE(cwrt::Class::named("CWMachineLearning.HarmonicResult").send("init", "@").is_none());
}

}  // namespace
}  // namespace CWMachineLearning
