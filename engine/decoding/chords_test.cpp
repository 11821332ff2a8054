/*
 * Runs the chord search and the chord spelling on small hand-made configurations. Most cases start
 * from one shared configuration and change a single member, so a failure points at that member.
 * The search cases compare whole paths, the spelling cases whole labels, and the refusal cases
 * expect a ValueError.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tb/decoding.h"

namespace tb::decoding {
namespace {

using Path = std::vector<std::int32_t>;

// Only the move 0 -> 1 is free; staying in either class or going back costs 10. That asymmetry
// shows whether rows and columns are read the right way round. The lookup table mixes well-formed
// entries with ones that must be refused, and only "Sharp" can spell an empty bass.
const Json kConfig = Json::parse(R"({
  "chordTransitions": [[-10, 0], [-10, -10]],
  "transitionWeight": 1.0,
  "chordLookupTable": {"1": "0::0:", "2": "7:m:7:7", "3": "0::2:", "4": "0:m:10:7", "5": "0::",
                       "6": "0::0::x", "7": "0:::", "8": "3::9:", "9": "0:7:0:"},
  "scaleLookupTable": {"Flat": {"0": "C", "2": "D", "3": "Eb", "7": "G", "10": "Bb"},
                       "Sharp": {"0": "C", "2": "D", "3": "D#", "7": "G", "10": "A#", "": "?"}},
  "keyToScaleLookupTable": {"C": "Flat", "E": "Sharp"}
})");

// The width comes from the first row, so all rows must be equally long; no rows give a 0 x 0
// tensor.
Tensor rows_of(const std::vector<std::vector<float>>& rows) {
  std::vector<float> flat;
  for (const auto& r : rows) flat.insert(flat.end(), r.begin(), r.end());
  const std::int64_t width = rows.empty() ? 0 : static_cast<std::int64_t>(rows[0].size());
  return Tensor::from<float>({static_cast<std::int64_t>(rows.size()), width}, flat);
}

// Works on a copy, so the shared configuration stays the same for every test.
Json with(const Json& base, const std::string& member, const Json& value) {
  Json out = base;
  out[member] = value;
  return out;
}

TEST(ChordPath, Searches) {
  // Staying is free and each change of class costs 1.
  const Json three = with(kConfig, "chordTransitions", Json::parse("[[0, -1, -1], [-1, 0, -1], [-1, -1, 0]]"));
  struct Case {
    const char* name;
    Tensor rows;
    Json config;
    Path expected;
  };
  // In the free-move case 0 -> 1 scores 1 + 0 + 0.5 = 1.5; a transposed table would make 1 -> 0
  // free and give {1, 0}. In the staying case {0, 0, 0} scores 2 + 0 + 2 = 4, while a detour
  // through class 1 scores 2 - 1 + 0.5 - 1 + 2 = 2.5. In the last case 1.0000000001 becomes 1.0f,
  // so the classes tie and the lower one wins.
  const Case cases[] = {
      {"no segments, no configuration needed", Tensor(DType::f32, {0, 3}), Json::object(), {}},
      {"one segment: its best class, the lowest on ties", rows_of({{1, 3, 3}}), three, {1}},
      {"rows are the earlier class: 0 -> 1 is the free move", rows_of({{1, 0}, {0, 0.5f}}), kConfig, {0, 1}},
      {"weight 0: every segment its own best",
       rows_of({{0, 2, 2}, {5, 1, 5}, {0, 4, 0}}),
       with(three, "transitionWeight", 0), {1, 0, 1}},
      {"staying wins over a small gain", rows_of({{2, 0, 0}, {0, 0.5f, 0}, {2, 0, 0}}), three, {0, 0, 0}},
      {"scores are searched in single precision",
       Tensor::from<double>({1, 2}, std::vector<double>{1.0, 1.0000000001}), kConfig, {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(chord_path(c.rows, c.config), c.expected) << c.name;
}

TEST(ChordPath, RefusesBadConfigurationOrScores) {
  // Valid scores for two classes, so each refusal in the loop comes from the configuration.
  const Tensor two = rows_of({{1, 0}, {0, 1}});
  Json missing = kConfig;
  missing.erase("transitionWeight");
  const Json cases[] = {
      missing,
      with(kConfig, "chordTransitions", Json::parse("[[0, 0, 0], [0, 0, 0], [0, 0, 0]]")),  // 3 x 3 for 2 classes
      with(kConfig, "chordTransitions", Json::parse("[[0, 0], [0]]")),                      // ragged
      with(kConfig, "chordTransitions", Json::parse(R"([[0, "x"], [0, 0]])")),              // not a number
      with(kConfig, "transitionWeight", "1"),
  };
  for (const Json& config : cases) EXPECT_THROW(chord_path(two, config), ValueError) << config.dump();
  // Here the configuration is valid and the scores have one dimension instead of two.
  EXPECT_THROW(chord_path(Tensor::from<float>({2}, std::vector<float>{1, 2}), kConfig), ValueError);
}

TEST(ChordName, Spells) {
  struct Case {
    std::int64_t id;
    const char* key;
    const char* expected;
  };
  const Case cases[] = {
      {1, "C", "C"},             // bass equals root, no extension
      {9, "C", "C7"},            // quality copied as it stands
      {2, "C", "Gm(7)"},         // extension in parentheses
      {3, "C", "C/D"},           // bass differs from root
      {4, "C", "Cm(7)/Bb"},      // extension before the bass
      {4, "E", "Cm(7)/A#"},      // the key's own scale
      {4, "F#", "Cm(7)/Bb"},     // a key without a scale spells with "Flat"
      {7, "E", "C/?"},           // an empty bass differs from the root and is spelled too
  };
  for (const Case& c : cases) EXPECT_EQ(chord_name(c.id, kConfig, c.key), c.expected) << c.id << " in " << c.key;
  EXPECT_EQ(chord_name(4, kConfig), "Cm(7)/Bb");  // no key: "C"
  EXPECT_EQ(chord_name(0, Json::object()), "No Chord");
}

TEST(ChordName, RefusesMissingEntries) {
  const std::int64_t ids[] = {
      5,   // three fields
      6,   // five fields
      7,   // empty bass field missing from "Flat"
      8,   // bass 9 missing from the scale
      99,  // no lookup entry
  };
  // Key "C" spells with "Flat", which has no entry for an empty bass; the same class 7 is spelled
  // in key "E".
  for (std::int64_t id : ids) EXPECT_THROW(chord_name(id, kConfig, "C"), ValueError) << id;
  // Class 1 itself is well formed; the key leads to a scale that the scale table does not hold.
  EXPECT_THROW(chord_name(1, with(kConfig, "keyToScaleLookupTable", Json::parse(R"({"C": "Dorian"})")), "C"),
               ValueError);
  Json no_tables = kConfig;
  // The class entry and the key's scale name are still found, so it is the search for the scale
  // table that throws.
  no_tables.erase("scaleLookupTable");
  EXPECT_THROW(chord_name(1, no_tables, "C"), ValueError);
}

}  // namespace
}  // namespace tb::decoding
