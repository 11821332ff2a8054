/*
 * Exercises the XML reader on fixture files and the base64 decoder on short inline strings. The
 * parser tests compare keys, values and the stored error, while the thread test runs parses side
 * by side and checks that each gives its own result.
 */
#include "kit/file_services/projects/ara_archive.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tb/files.h"

namespace kit::projects {
namespace {

std::string fixture(const std::string& name) {
  return tb::files::read_file(std::string(CW_ARA_TESTDATA) + "/" + name);
}

std::optional<Dict> parse(const std::string& text) { return ARA_ParseXML(text.data(), text.size()); }

// Returns keys in the dictionary's own iteration order, so the comparisons below check order as
// well as content.
std::vector<std::string> keys(const Dict& dict) {
  std::vector<std::string> out;
  for (const auto& [key, value] : dict) out.push_back(key);
  return out;
}

TEST(ARAArchive, TextChildrenAndTheDecodedArchive) {
  const std::optional<Dict> result = parse(fixture("audio-source.xml"));
  ASSERT_TRUE(result);
  // suggestedPlugIn is a container: its children join the same flat dictionary.
  EXPECT_EQ(keys(*result),
            (std::vector<std::string>{"name", "persistentID", "plugInName", "plugInVersion", "archiveData"}));
  EXPECT_EQ(*result->find("name")->as_string(), "Lead vocal");
  EXPECT_EQ(*result->find("plugInName")->as_string(), "Pitch editor");

  // The archive is wrapped over many lines: every line of it is decoded.
  const Data* archive = result->find("archiveData")->as_data();
  // An assertion, not an expectation, because the next lines dereference the pointer.
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(archive->bytes.size(), 2048u);
  // The expected bytes count from 0 to 255 eight times over, 2048 in all, so a lost or shifted
  // line shows at its first wrong index.
  for (std::size_t i = 0; i < archive->bytes.size(); ++i) ASSERT_EQ(archive->bytes[i], i % 256) << i;
}

TEST(ARAArchive, WhichAudioSourceIsTheResult) {
  // No audioSource: a successful parse with no result.
  EXPECT_FALSE(parse(fixture("no-source.xml")));

  const std::optional<Dict> two = parse(fixture("two-sources.xml"));
  ASSERT_TRUE(two);
  EXPECT_EQ(keys(*two), (std::vector<std::string>{"name"}));  // each starts empty
  EXPECT_EQ(*two->find("name")->as_string(), "Second");

  // Invalid base64 removes the key, also when an earlier element set it.
  const std::optional<Dict> invalid = parse(fixture("invalid-archive.xml"));
  ASSERT_TRUE(invalid);
  EXPECT_EQ(keys(*invalid), (std::vector<std::string>{"name"}));
}

TEST(ARAArchive, MalformedXmlGivesNoneAndKeepsTheError) {
  EXPECT_FALSE(parse(fixture("malformed.xml")));  // although one audioSource was complete
  ASSERT_TRUE(ARA_LastParseError());
  EXPECT_EQ(ARA_LastParseError()->message, "mismatched tag");
  // The null pointer wins over the length of 5: the parser is given empty text, and no dictionary
  // comes back.
  EXPECT_FALSE(ARA_ParseXML(nullptr, 5));
}

TEST(ARAArchive, ParsesOnSeveralThreadsKeepTheirOwnFields) {
  const std::string first = fixture("audio-source.xml");
  const std::string second = fixture("two-sources.xml");
  std::vector<std::thread> threads;
  // Each thread writes its own element, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Odd threads parse the five-key file and even ones the two-source file, so fields that
        // leaked between threads would change the size or the name.
        const std::optional<Dict> r = parse(t % 2 ? first : second);
        const bool ok = r && (t % 2 ? r->size() == 5 && r->find("archiveData")->as_data()->bytes.size() == 2048
                                    : r->size() == 1 && *r->find("name")->as_string() == "Second");
        if (!ok) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, (std::vector<int>{0, 0, 0, 0}));
}

TEST(ARAArchive, Base64SkipsUnknownCharacters) {
  // The second member tells failure from an empty success: "" decodes to no bytes, while "QUJ"
  // gives no value at all.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"QUJD", "ABC"}, {"QUI=", "AB"}, {"QQ==", "A"}, {" Q Q\n= =\t", "A"}, {"", ""},
      {"QU-JD", "ABC"}, {"QQ=", std::nullopt}, {"Q===", std::nullopt}, {"QQ==QQ==", std::nullopt},
      {"QUJ", std::nullopt}, {"QQ=A", std::nullopt}, {"=QQQ", std::nullopt}};
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const std::optional<Data> decoded = decode_base64_skipping_unknown(text);
    // Stops before the dereference of expected when only one side has a value.
    ASSERT_EQ(decoded.has_value(), expected.has_value());
    if (decoded) {
      EXPECT_EQ(std::string(decoded->bytes.begin(), decoded->bytes.end()), *expected);
    }
  }
}

}  // namespace
}  // namespace kit::projects
