/*
 * Exercises the settings reader and writer inside a scratch folder, and the name records against
 * files with known bytes. The settings tests share a fixture that points the user's music folder
 * at the scratch folder; a name's own folder must be made there before a write can land. The
 * record tests use two helpers: one writes a name and returns the raw bytes, the other reads raw
 * bytes into a name that already has text. Between them they pin the stored forms in both
 * directions, along with refusals and truncated input.
 */
#include "kit/file_services/services/plugin_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/core/core_services.h"
#include "kit/file_services/testing/host.h"
#include "tb/process.h"

namespace {

namespace fs = std::filesystem;
using kit::host_testing::Scratch;
using kit::host_testing::ScopedHostFolders;

// The user's content folder inside a scratch folder, through the fallback
// (no folder path factory).
class PlugInSettings : public ::testing::Test {
 protected:
  PlugInSettings()
      : folders_([this](CFileUtilHostFolders& f) { f.user.music = (scratch_ / "music").string(); }) {
    SetCWFolderPathFactory(nullptr);
  }
  fs::path settings(const std::string& sub) const { return scratch_ / "music/Audio Cadowares/Plug-In Settings" / sub; }

  // Must stay above folders_: members are built in this order, and the initialiser of folders_
  // refers to scratch_.
  Scratch scratch_;
  ScopedHostFolders folders_;
};

// Mixes a fraction, an array and non-ASCII text (C3 A9 is "é" in UTF-8), so the round trip checks
// number types and encoding as well as structure.
kit::Value sample_settings() {
  kit::Dict d;
  d.set("Gain", 0.5);
  d.set("Name", "Warm \xC3\xA9");
  d.set("Bands", kit::Value::Array{1, 2, 3});
  return d;
}

TEST_F(PlugInSettings, WrittenAsXmlWhereTheNameSaysAndReadBack) {
  fs::create_directories(settings("A:B"));
  const CFileRef ref = PlugInPListHandler::libraryFileRefForName("A/B");
  ASSERT_TRUE(ref.IsValid());
  EXPECT_EQ(fs::path(ref.GetPath()), settings("A:B/A:B.plist"));

  PlugInPListHandler::writeLibraryPlist(sample_settings(), "A/B");
  const std::string text = kit::file_testing::read_bytes(settings("A:B/A:B.plist"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // tells the XML form from a binary one, which the reader would accept just as well.
  EXPECT_EQ(text.rfind("<?xml", 0), 0u) << text;
  EXPECT_EQ(PlugInPListHandler::readLibraryPlistForName("A/B"), sample_settings());

  // A second, independent parser reads the file, so a mistake shared by the kit's own writer and
  // reader would still show.
  tb::process::Params p;
  p.argv = {"/usr/bin/python3", "-c",
            "import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
            "print(d['Gain'], d['Name'], d['Bands'])",
            settings("A:B/A:B.plist").string()};
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  const auto result = tb::process::run(p);
  ASSERT_EQ(result.exit_status, 0) << result.stderr_text;
  EXPECT_EQ(result.stdout_text, "0.5 Warm \xC3\xA9 [1, 2, 3]\n");

  // A rewrite replaces the file through a rename (a failure could not leave it empty).
  const auto before = tb::files::file_stamp(settings("A:B/A:B.plist"));
  PlugInPListHandler::writeLibraryPlist(kit::Value(kit::Dict{}), "A/B");
  // A rename puts a different inode at the path, whereas writing into the old file would keep the
  // same one.
  EXPECT_NE(tb::files::file_stamp(settings("A:B/A:B.plist"))->inode, before->inode);
  EXPECT_EQ(PlugInPListHandler::readLibraryPlistForName("A/B"), kit::Value(kit::Dict{}));
}

TEST_F(PlugInSettings, MissingFoldersRefusedNamesAndUnreadableFiles) {
  // No folder: nothing read, nothing written, no folder made.
  EXPECT_FALSE(PlugInPListHandler::libraryFileRefForName("Missing").IsValid());
  EXPECT_FALSE(PlugInPListHandler::readLibraryPlistForName("Missing"));
  PlugInPListHandler::writeLibraryPlist(sample_settings(), "Missing");
  EXPECT_FALSE(fs::exists(settings("Missing")));

  // "", "." and ".." would name the settings folder itself or the one above.
  fs::create_directories(settings(""));
  // The name filter refuses these before any folder lookup, so the settings folder made above does
  // not help them.
  for (const char* name : {"", ".", ".."}) {
    EXPECT_FALSE(PlugInPListHandler::libraryFileRefForName(name).IsValid()) << name;
    PlugInPListHandler::writeLibraryPlist(sample_settings(), name);
    EXPECT_FALSE(PlugInPListHandler::readLibraryPlistForName(name)) << name;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(settings("")), fs::directory_iterator()), 0);
  // If ".." were let through, ".plist" would be appended to it in the parent folder, hence the
  // three dots.
  EXPECT_FALSE(fs::exists(scratch_ / "music/Audio Cadowares/...plist"));

  // Malformed content and a folder in the file's place read as nothing.
  fs::create_directories(settings("Bad"));
  // This file exists and so passes the existence test; it is the unclosed elements that make the
  // read fail.
  kit::host_testing::put(scratch_, "music/Audio Cadowares/Plug-In Settings/Bad/Bad.plist", "<plist><dict>");
  EXPECT_FALSE(PlugInPListHandler::readLibraryPlistForName("Bad"));
  fs::create_directories(settings("Dir/Dir.plist"));
  EXPECT_FALSE(PlugInPListHandler::readLibraryPlistForName("Dir"));
}

TEST_F(PlugInSettings, BundleResources) {
  // The resource is stored as "X:Y" and asked for as "X/Y", which shows that bundle lookups
  // replace the slash too.
  kit::host_testing::put(scratch_, "Plug.bundle/Contents/Resources/X:Y.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><integer>7</integer>"
                         "</dict></plist>");
  const auto bundle = kit::Bundle::at(scratch_ / "Plug.bundle");
  ASSERT_TRUE(bundle);
  kit::Dict expected;
  expected.set("k", 7);
  EXPECT_EQ(PlugInPListHandler::readPlistForName("X/Y", *bundle), kit::Value(expected));
  EXPECT_FALSE(PlugInPListHandler::bundleFileRefForName("Other", *bundle).IsValid());
  EXPECT_FALSE(PlugInPListHandler::readPlistForName("Other", *bundle));
}

// ---- Name records -------------------------------------------------------------------------------

std::string record_of(const PMName& name, std::uint8_t shortForm, std::int16_t* status = nullptr) {
  Scratch s;
  const CFileRef ref((s / "r").c_str(), false);
  {
    // The inner block destroys the CFileIO before the bytes are read back through a separate call.
    CFileIO file(ref, kCFileIOReadWrite);
    const std::int16_t st = name.ToFile(file, shortForm);
    if (status) *status = st;
  }
  return kit::file_testing::read_bytes(s / "r");
}

// The name starts with text so that a test can tell a read that left it alone from one that
// replaced it. When FromFile throws, status keeps the caller's value.
PMName read_record(const std::string& bytes, std::uint8_t shortForm, std::int16_t& status, const char* before = "old") {
  Scratch s;
  s.write("r", bytes);
  CFileIO file(CFileRef((s / "r").c_str(), false), 0);
  PMName name(before);
  status = name.FromFile(file, shortForm);
  return name;
}

TEST(PMName, RecordsInBothForms) {
  // The literal is split because a hex escape swallows every hex digit after it, and "abc"
  // consists of such digits. The explicit length keeps the zero bytes, at which a plain C string
  // would end.
  EXPECT_EQ(record_of(PMName("abc"), 1), std::string("\x03\x00" "abc", 5));
  EXPECT_EQ(record_of(PMName("abc"), 0), std::string("\x03\0\0\0\0\0\0\0abc", 11));
  EXPECT_EQ(record_of(PMName(), 1), std::string("\0\0", 2));

  // Starts at 1 so that the 0 expected below can only have come from ToFile.
  std::int16_t status = 1;
  // 32767 is the largest signed 16-bit length, and two length bytes make 32769. One byte more is
  // refused before the length is written, so that file stays empty; the long form takes it as 8 +
  // 32768 = 32776.
  EXPECT_EQ(record_of(PMName(std::string(32767, 'x').c_str()), 1, &status).size(), 32769u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(record_of(PMName(std::string(32768, 'x').c_str()), 1, &status), "");
  EXPECT_EQ(status, -50);
  EXPECT_EQ(record_of(PMName(std::string(32768, 'x').c_str()), 0, &status).size(), 32776u);
  EXPECT_EQ(status, 0);

  // The -39 cases fail at two points. The five-byte claim and the largest 64-bit length are read
  // whole and then exceed the three bytes left; the single byte is too short even for the length
  // itself.
  const struct {
    std::string bytes;
    std::uint8_t shortForm;
    std::int16_t status;
    const char* text;  // null: none
  } cases[] = {
      {std::string("\x03\x00" "abc", 5), 1, 0, "abc"},
      {std::string("\x03\0\0\0\0\0\0\0abc", 11), 0, 0, "abc"},
      {std::string("\0\0", 2), 1, 0, "old"},                         // 0 keeps the text
      {std::string("\x05\x00" "abc", 5), 1, -39, "old"},             // shorter than it says
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F" "abc", 11), 0, -39, "old"},  // found before allocating
      {std::string("\x03", 1), 1, -39, "old"},
  };
  for (const auto& c : cases) {
    std::int16_t st = 0;
    const PMName name = read_record(c.bytes, c.shortForm, st);
    EXPECT_EQ(st, c.status) << c.bytes.size();
    if (c.text) {
      ASSERT_NE(name.GetText(), nullptr);
      EXPECT_STREQ(name.GetText(), c.text);
    } else {
      EXPECT_EQ(name.GetText(), nullptr);
    }
  }
  std::int16_t st = 0;
  // Little-endian 00 80 is -32768, and the eight-byte record is the smallest 64-bit value. The
  // sign is tested before the length is compared with the file size, so these throw instead of
  // giving -39.
  EXPECT_THROW(read_record(std::string("\x00\x80" "abc", 5), 1, st), PMNameException);
  EXPECT_THROW(read_record(std::string("\0\0\0\0\0\0\0\x80", 8), 0, st), PMNameException);
}

TEST(PMName, CatAndElements) {
  PMName name;
  // Neither call may turn a name without text into one with an empty text.
  name.Cat(nullptr);
  name.Cat("");
  EXPECT_EQ(name.GetText(), nullptr);
  std::vector<PMName> list;
  name.GetElements(':', list);
  EXPECT_TRUE(list.empty());

  name.Cat(":a:");
  name.Cat(":b:");
  EXPECT_STREQ(name.GetText(), ":a::b:");
  // An entry already in the list shows that GetElements appends and does not clear.
  list.emplace_back("first");
  name.GetElements(':', list);
  std::vector<std::string> texts;
  for (const PMName& n : list) texts.emplace_back(n.GetText());
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "a", "", "b"}));
  EXPECT_STREQ(name.GetText(), ":a::b:");

  list.clear();
  // The only separator counts as the leading one, so the scan starts at the end of the text and
  // finds nothing.
  PMName(":").GetElements(':', list);
  EXPECT_TRUE(list.empty());
}

}  // namespace
