/*
 * Stores uploads given as bytes in memory and looks at what is left on disk. The first test tells
 * a kept file from a replaced one by its inode and time stamp; the second checks which path and
 * error a failure reports.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "tb/engine.h"
#include "tb/files.h"
#include "temp_files.h"

namespace tb::engine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A file replaced by a rename gets another inode even if its bytes and name are the same.
struct Identity {
  ino_t inode;
  fs::file_time_type modified;
  bool operator==(const Identity&) const = default;
};
Identity identity(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return {info.st_ino, fs::last_write_time(path)};
}

TEST(UploadsTest, StoresNewBytesWholeAndLeavesAnIdenticalUploadUntouched) {
  TempDir dir;
  const fs::path upload = store_upload(dir.path(), {"Song.wav", "first"});
  EXPECT_EQ(upload, dir.path() / "inputs" / "Song.wav");
  EXPECT_EQ(files::read_file(upload), "first");
  // Moved back 100 s, so that a rewrite within the same clock tick would still show as a newer
  // time.
  fs::last_write_time(upload, fs::last_write_time(upload) - 100s);
  const Identity before = identity(upload);

  EXPECT_EQ(store_upload(dir.path(), {"Song.wav", "first"}), upload);
  EXPECT_EQ(identity(upload), before) << "same bytes: same file, same time stamp";

  // The first two are as long as "first", so only comparing the content can tell them apart; the
  // empty one differs in size.
  for (const char* other : {"other", "firsT", ""}) {
    SCOPED_TRACE(other);
    store_upload(dir.path(), {"Song.wav", other});
    EXPECT_EQ(files::read_file(upload), other);
    EXPECT_NE(identity(upload), before);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "inputs"), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

TEST(UploadsTest, FailuresNameThePath) {
  TempDir dir;
  try {
    store_upload(dir.path() / "missing", {"Song.wav", "x"});
    ADD_FAILURE() << "the work folder is not made";
  } catch (const files::FileError& e) {
    EXPECT_EQ(e.errno_value(), ENOENT);
    EXPECT_EQ(e.path(), dir.path() / "missing" / "inputs");
  }
  // A folder now stands where the file should go; the store must fail and leave it in place.
  fs::create_directories(dir.path() / "inputs" / "Song.wav");
  EXPECT_THROW(store_upload(dir.path(), {"Song.wav", "x"}), files::FileError);
  EXPECT_TRUE(fs::is_directory(dir.path() / "inputs" / "Song.wav"));
}

}  // namespace
}  // namespace tb::engine
