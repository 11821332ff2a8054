/*
 * Runs the model store on real files in a temporary folder made anew for a test, and compares what
 * comes back with the bytes that were written. It covers which paths count as files, text and
 * bytes kept unchanged, contents large enough for a mapping, sources without a size, and the exact
 * wording of failures. Cases sit in tables, and a mismatch prints the name or path of its row.
 */
#include "tb/model_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tb/files.h"

namespace fs = std::filesystem;
namespace store = tb::model_store;

namespace {

class ModelStore : public ::testing::Test {
 protected:
  tb::files::TemporaryFolder dir_{fs::temp_directory_path(), "model-store-"};
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  fs::path write(const std::string& name, const std::string& bytes) const {
    std::ofstream(at(name), std::ios::binary) << bytes;
    return at(name);
  }
};

}  // namespace

TEST_F(ModelStore, ExistsOnlyForWhatResolvesToARegularFile) {
  write("file", "x");
  write("empty", "");
  fs::create_directory(at("folder"));
  fs::create_symlink(at("file"), at("link"));
  fs::create_symlink(at("gone"), at("dangling"));
  // Creating a link does not look at its target, so two links can name each other; stat then ends
  // in ELOOP, which exists turns into false.
  fs::create_symlink(at("loop-b"), at("loop-a"));
  fs::create_symlink(at("loop-a"), at("loop-b"));
  fs::create_directory_symlink(at("folder"), at("folder-link"));
  const struct {
    fs::path path;
    bool expected;
  } cases[] = {
      {at("file"), true},           {at("empty"), true},          {at("link"), true},
      {at("folder"), false},        {at("folder-link"), false},   {at("dangling"), false},
      {at("loop-a"), false},        {at("file") / "x", false},    {at("missing"), false},
      {"/dev/null", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(store::exists(c.path), c.expected) << c.path;

  // A relative path is taken from the current folder.
  const fs::path here = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the test ends.
  fs::current_path(dir_.path());
  EXPECT_TRUE(store::exists("file"));
  EXPECT_EQ(store::read_text("link"), "x");
  fs::current_path(here);
}

TEST_F(ModelStore, ExistsPassesOnAFolderItMayNotSearch) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may search any folder";
  fs::create_directory(at("locked"));
  write("locked/file", "x");
  ::chmod(at("locked").c_str(), 0);
  // With no search permission on the folder, stat fails with EACCES, which exists does not count
  // as "not there". The mode is restored afterwards so that the folder can be emptied and removed.
  EXPECT_THROW(store::exists(at("locked") / "file"), tb::files::FileError);
  ::chmod(at("locked").c_str(), 0700);
}

TEST_F(ModelStore, ReadsBytesAndTextExactlyAsStored) {
  const struct {
    std::string name, bytes;
  } cases[] = {
      {"empty", ""},
      {"bom", "\xEF\xBB\xBF{\"version\": 1}"},
      {"crlf", "a\r\nb\r\n"},
      {"nul", std::string("a\0b", 3)},
      {"two-byte", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const fs::path file = write(c.name, c.bytes);
    EXPECT_EQ(store::read_bytes(file).view(), c.bytes) << c.name;
    EXPECT_EQ(store::read_text(file), c.bytes) << c.name;
  }
}

TEST_F(ModelStore, ReadsLargeFilesAndFilesWithoutASize) {
  // Large enough to be held on a mapping of its own.
  std::string big(5u << 20, '\0');
  // i * 7 alone repeats every 256 bytes and would make all 4 KiB pages alike. The i / 4096 term
  // shifts the pattern by one per page, so a page put in a neighbour's place shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  EXPECT_EQ(store::read_bytes(write("big", big)).view(), big);
  // Files whose status gives no size are read as they come.
  EXPECT_EQ(store::read_text("/proc/self/status").substr(0, 5), "Name:");
  // A device has no size to go by, and its first read already reports the end.
  EXPECT_TRUE(store::read_bytes("/dev/null").empty());
}

TEST_F(ModelStore, FailuresCarryTheSystemsOrTheDecodersWords) {
  const fs::path bad = write("bad", "ok\n\xFF");
  EXPECT_EQ(store::read_bytes(bad).view(), "ok\n\xFF");  // bytes are never judged
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {bad, "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
      {write("cut", "\xE2\x82"), "'utf-8' codec can't decode byte 0xe2 in position 0: unexpected end of data"},
      {at("missing"), "[Errno 2] No such file or directory: '" + at("missing").string() + "'"},
      {dir_.path(), "[Errno 21] Is a directory: '" + dir_.path().string() + "'"},
  };
  for (const auto& c : cases) {
    try {
      store::read_text(c.path);
      ADD_FAILURE() << c.path << " was read";
    } catch (const tb::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}
