/*
 * Covers digests, phrase screening, block list files and word search. Screening tests build their
 * block lists by hashing readable phrases with md5Hex, whose output is itself checked against
 * well-known MD5 values. File tests write JSON into temporary folders, and the search tests
 * compare whole result lists, so both order and repetition count.
 */
#include "kit/machine_learning/periphery/text_screening.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/machine_learning/testing/models.h"
#include "tb/files.h"

namespace fs = std::filesystem;
using CWMachineLearning::md5Hex;
using CWMachineLearning::OVSHandling;
using CWMachineLearning::StringSearchHelpers;
using CWMachineLearning::TextScreeningError;

namespace {

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(TextScreening, DigestsAreLowerCaseHexOfTheUnchangedBytes) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_NE(md5Hex("abc"), md5Hex("Abc"));
  EXPECT_NE(md5Hex("abc"), md5Hex("abc "));
}

TEST(TextScreening, SingleAndPhraseChecks) {
  const OVSHandling screen({md5Hex("bad word"), md5Hex("bad word")});
  EXPECT_EQ(screen.offensive.size(), 1u);  // duplicates collapse
  // `single` is the answer for the text as it stands, `phrase` the answer after splitting and
  // rejoining. They differ where only the white space departs from the listed phrase.
  struct Case {
    const char* text;
    bool single, phrase;
  } cases[] = {
      {"bad word", true, true},
      {"Bad word", false, false},
      {"bad  word", false, true},  // the phrase check rejoins with one space
      {"a bad\nword here", false, true},
      {"a bad\u3000word", false, true},  // ideographic space separates words
      {"badword", false, false},
      {"", false, false},
      {" \t\n", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screen.isOffensive(c.text), c.single) << c.text;
    EXPECT_EQ(screen.containsOffensive(c.text), c.phrase) << c.text;
  }
}

TEST(TextScreening, PhrasesLongerThanSixWordsAreNeverTried) {
  const OVSHandling six({md5Hex("one two three four five six")});
  // The blocked run starts at the second of eight words, so this passes only if every starting
  // position is tried.
  EXPECT_TRUE(six.containsOffensive("zero one two three four five six seven"));
  // The digest of the full text is listed, yet it goes unseen because runs stop at six words.
  const OVSHandling seven({md5Hex("one two three four five six seven")});
  EXPECT_FALSE(seven.containsOffensive("one two three four five six seven"));
}

// A subclass's single check takes part, in the order the phrases are asked.
TEST(TextScreening, PhraseCheckAsksShortPhrasesFirstThroughTheVirtualCheck) {
  // Answers false each time so that the scan never stops early and the complete sequence is
  // recorded. `asked` is mutable because the overridden check is const.
  struct Recorder : OVSHandling {
    Recorder() : OVSHandling({}) {}
    bool isOffensive(std::string_view text) const override {
      asked.emplace_back(text);
      return false;
    }
    mutable std::vector<std::string> asked;
  } recorder;
  EXPECT_FALSE(recorder.containsOffensive("a b c"));
  EXPECT_EQ(recorder.asked, (std::vector<std::string>{"a", "b", "c", "a b", "b c", "a b c"}));
}

TEST(TextScreening, BlockListFiles) {
  const tb::files::TemporaryFolder temp(fs::temp_directory_path(), "cw-screen-");
  const fs::path dir = temp.path();
  // The empty array under "other" is valid and simply adds nothing.
  write_file(dir / "good.json", R"({"en": [")" + md5Hex("bad word") + R"("], "other": []})");
  const OVSHandling loaded = OVSHandling::loadBlockList(dir / "good.json");
  EXPECT_TRUE(loaded.isOffensive("bad word"));
  // In turn: a value that is not an array, an element that is not a string, an array at the top
  // level, and text that is not JSON.
  for (const char* text : {R"({"en": "abc"})", R"({"en": [1]})", R"(["abc"])", "{not json"}) {
    write_file(dir / "bad.json", text);
    EXPECT_THROW(OVSHandling::loadBlockList(dir / "bad.json"), TextScreeningError) << text;
  }
  EXPECT_THROW(OVSHandling::loadBlockList(dir / "missing.json"), TextScreeningError);
}

TEST(TextScreening, DefaultBlockListComesFromTheFrameworkResourcesOrFails) {
  const tb::files::TemporaryFolder temp(fs::temp_directory_path(), "cw-screen-");
  const fs::path dir = temp.path();
  fs::create_directories(dir / "Resources");
  const kit::ml::testing::FrameworkBundleScope bundle(dir);
  // The folder exists but holds no list yet. The load after the write succeeds within the same
  // bundle scope, so an earlier miss must not be remembered.
  EXPECT_THROW(OVSHandling::loadDefaultBlockList(), TextScreeningError);
  write_file(dir / "Resources" / "md5_ovs_blocklist.json", R"({"x": [")" + md5Hex("word") + R"("]})");
  EXPECT_TRUE(OVSHandling::loadDefaultBlockList().isOffensive("word"));
}

TEST(TextScreening, FindOccurrencesLongestFirstAndWholeWords) {
  struct Case {
    std::vector<std::string> words;
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {{"ice", "ice cream"}, "ice cream and ice", {"ice cream", "ice"}},
      {{"ice"}, "ice-cold ice", {"ice"}},
      {{"cat"}, "cat concatenate", {"cat"}},
      // "cat" is removed everywhere, so "con" then stands alone.
      {{"con", "cat"}, "cat catcon", {"cat", "con"}},
      {{"b", "a"}, "a b a", {"a", "a", "b"}},  // equal lengths in ascending order
      {{"c.t"}, "cat cot", {"cat", "cot"}},    // words keep their expression meaning
      {{"é"}, "café é", {"é"}},                // letters beyond ASCII are word characters
      {{}, "anything", {}},
  };
  // In the first case "ice cream" is listed second but searched first; its removal leaves " and
  // ice", so "ice" is reported once, not twice.
  for (const Case& c : cases) {
    EXPECT_EQ(StringSearchHelpers::findOccurrences(c.words, c.text), c.expected) << c.text;
  }
}

TEST(TextScreening, BrokenOrRunawayExpressionsGiveNothingAndLog) {
  const kit::ml::testing::LogCapture log;
  // "longer word" is tried first and matches, but the unclosed group in "(a" then empties the
  // whole result.
  EXPECT_TRUE(StringSearchHelpers::findOccurrences({"(a", "longer word"}, "longer word (a").empty());
  EXPECT_TRUE(log.holds("Could not create regex for '(a' from '(?<![-\\w])(a(?![-\\w])'."));
  // The run of 30 letters can be divided among the nested repeats in exponentially many ways, and
  // no "b" follows it directly, so trying them all runs into the match limits.
  EXPECT_TRUE(StringSearchHelpers::findOccurrences({"(a+)+b"}, std::string(30, 'a') + "!b").empty());
  EXPECT_TRUE(log.holds("Search for '(a+)+b' stopped"));
}

}  // namespace
