// The result as JSON text and files, and the classes as the binding by name
// reaches them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "kit/session/exported_classes.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Beats run from 0 to 3.5 in 4/4 with the downbeat at 0, which makes two bars of 2 s. The last
// beat falls short of the 4 s length.
CMetroResult EightBeats() {
  CMetroResult r(4.0, false);
  for (int i = 0; i < 8; ++i) r.beatList.emplace_back(0.5 * i, -1, 1);
  InsertSignTimeNode(r.signTimeList, eMetroSign4_4, 0, -1);
  r.downbeatPosition = 0;
  return r;
}

std::vector<std::string> FolderEntries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  // A directory iterator gives its entries in no set order, so they are sorted before a test
  // compares the list.
  std::sort(names.begin(), names.end());
  return names;
}

class ResultFiles : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each one works in a folder of its own and
  // can check the complete list of entries.
  tb::files::TemporaryFolder dir_{fs::temp_directory_path(), "cw-result-"};
};

TEST_F(ResultFiles, SerializeWritesTheWholeDocumentToFourteenDigits) {
  CMetroResult r = EightBeats();
  // One third has no finite decimal form, so the text shows where the digits are cut. It still
  // lies between the neighbours at 0 and 1.0, so the beats stay in order.
  r.beatList[1].time = 1.0 / 3;
  r.savedTime = 1700000000;
  r.flags = CMetroResult::kIsDirty;
  CWMetroResult result(r);
  auto meta = std::make_shared<kit::Dict>();
  meta->set("title", std::string("x"));
  result.setMetaData(meta);

  const std::string text = result.serialize();
  // The comma in the searched text matters: it proves that no digit follows the fourteenth.
  EXPECT_NE(text.find("\"t\":0.33333333333333,"), std::string::npos) << text;
  const json doc = json::parse(text);
  EXPECT_EQ(doc["savedTime"], 1700000000);
  EXPECT_EQ(doc["IsDirty"], 1);
  EXPECT_EQ(doc["duration"], 4);
  EXPECT_EQ(doc["beats"].size(), 8u);
  // The metadata as the Base64 text of its keyed archive; none for an empty dictionary.
  ASSERT_TRUE(doc.contains("MetaData"));
  EXPECT_TRUE(doc["MetaData"].is_string());
  result.setMetaData(std::make_shared<kit::Dict>());
  EXPECT_FALSE(json::parse(result.serialize()).contains("MetaData"));
}

TEST_F(ResultFiles, JsonFileIsReplacedWhole) {
  const fs::path target = dir_.path() / "metro.json";
  tb::files::write_file_atomically(target, "stale");
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  const CWMetroResult result(EightBeats());
  result.writeJSONFile(target);
  EXPECT_EQ(tb::files::read_file(target), result.serialize());
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  // Writing into the existing file would keep its inode number. A changed number shows that a
  // separate file was moved into place, and the folder listing then shows that no temporary file
  // stayed behind.
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the old one's place";
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"metro.json"});
}

TEST_F(ResultFiles, FailedJsonWritesLeaveNothingBehind) {
  const CWMetroResult result(EightBeats());
  fs::create_directory(dir_.path() / "folder");
  // Neither throws nor reports; the place keeps what it had.
  result.writeJSONFile(dir_.path() / "folder");
  result.writeJSONFile(dir_.path() / "missing" / "metro.json");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "folder"));
  EXPECT_TRUE(fs::is_empty(dir_.path() / "folder"));
  EXPECT_EQ(FolderEntries(dir_.path()), std::vector<std::string>{"folder"});
}

TEST_F(ResultFiles, BeatsOnlyFilesFlagTheDownbeats) {
  const CWMetroResult result(EightBeats());
  const fs::path beats = dir_.path() / "beats.json";
  const std::string meta = R"({"song":"a"})";
  result.writeBeatsOnlyJSONFile(beats, &meta);
  json doc = json::parse(tb::files::read_file(beats));
  ASSERT_EQ(doc["beats"].size(), 8u);
  std::vector<bool> flags;
  for (const json& b : doc["beats"]) flags.push_back(b["is_downbeat"]);
  // In 4/4 with the downbeat on beat 0, each fourth beat starts a bar, which flags indices 0 and
  // 4.
  EXPECT_EQ(flags, (std::vector<bool>{true, false, false, false, true, false, false, false}));
  // The metadata text goes in as JSON and not as a quoted string, so its members can be reached; a
  // null pointer leaves an empty string instead.
  EXPECT_EQ(doc["metadata"]["song"], "a");
  EXPECT_FALSE(doc.contains("Onsets"));

  CWMetroResult with_onsets(EightBeats());
  with_onsets.internalResult()->onsetList.emplace_back(0.25, -1, 0.5);
  with_onsets.writeBeatsAndOnsetsJSONFile(beats, nullptr);  // truncates the longer file before
  doc = json::parse(tb::files::read_file(beats));
  EXPECT_EQ(doc["metadata"], "");
  ASSERT_EQ(doc["Onsets"].size(), 1u);
  // The field named onset carries the weight 0.5, not the time 0.25.
  EXPECT_EQ(doc["Onsets"][0]["onset"], 0.5);

  with_onsets.writeBeatsOnlyJSONFile(dir_.path() / "missing" / "beats.json", nullptr);
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

TEST(ExportedClasses, ResultClassAnswersTheToolsSelectorsByName) {
  const cwrt::Class cls = cwrt::Class::named("CWMetroResult");
  ASSERT_TRUE(cls);
  // A file that does not exist holds no stored result.
  EXPECT_TRUE(cls.send("resultFromChunkInAudioFileAtURL:", "@u", cwrt::Value::url("/no/such.wav")).is_none());

  auto held = CWMetroResult::resultWithCMetroResult(EightBeats());
  const cwrt::Object object = ExportMetroResult(held);
  EXPECT_EQ(object.send("beatPositions", "a").as_numbers(), held->beatPositions());
  // Downbeats follow the 2 s bars up to the length, so 4 is listed although the last beat is at
  // 3.5.
  EXPECT_EQ(object.send("downbeatPositions", "a").as_numbers(), (std::vector<double>{0, 2, 4}));
  // The beats are 0.5 s apart, so 60 / 0.5 = 120. The call through the binding also stores that
  // tempo in the held result.
  EXPECT_EQ(object.send("firstTempo", "d").as_double(), 120);
  EXPECT_EQ(held->internalResult()->tempoList.size(), 1u) << "one object: the C++ side sees the filled list";

  tb::files::TemporaryFolder dir(fs::temp_directory_path(), "cw-binding-");
  object.send("writeJSONFile:", "vu", cwrt::Value::url((dir.path() / "m.json").string()));
  EXPECT_EQ(tb::files::read_file(dir.path() / "m.json"), held->serialize());
  // Equal shared pointers mean the handle gives back the very object it was made from, not a copy.
  EXPECT_EQ(MetroResultOfObject(object), held);
}

TEST(ExportedClasses, HintObjectsTravelAsHandles) {
  auto hints = std::make_shared<CWMetroHints>(std::vector<double>{1.0, 2.0});
  const kit::Value option(ExportMetroHints(hints));
  ASSERT_NE(option.as_object(), nullptr);
  EXPECT_EQ(MetroHintsOfObject(*option.as_object()), hints);
  // A handle of another class is answered with null, so these functions can also be used to ask
  // what an object is.
  EXPECT_EQ(MetroResultOfObject(*option.as_object()), nullptr) << "not a result";
  EXPECT_EQ(MetroHintsOfObject(ExportMetroResult(std::make_shared<CWMetroResult>())), nullptr);
  EXPECT_FALSE(ExportMetroHints(nullptr));
  EXPECT_TRUE(cwrt::Class::named("CWMetroHints"));
}

}  // namespace
