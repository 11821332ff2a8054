/*
 * Checks the file helpers on a real folder made afresh for each test and removed afterwards.
 * Contents, mode bits and the names left in the folder are compared after successes and failures,
 * so a forgotten temporary file shows up as an extra name. Failures are judged by the errno value,
 * path and message that FileError carries.
 */
#include "tb/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using tb::files::FileError;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and dir_ can be
    // set only afterwards.
    std::string pattern = (fs::temp_directory_path() / "tb-files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Goes through a plain stream, so the write tests do not depend on read_file.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Includes names that start with a dot, as the temporary files do. Sorted because
  // directory_iterator has no fixed order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(Files, TemporaryFolderIsPrivateFreshAndGoesWithItsContents) {
  // Declared outside the block so the paths can still be checked after both folder objects are
  // gone.
  fs::path first, second;
  {
    tb::files::TemporaryFolder a(dir_, "tabulette-rhythm-");
    tb::files::TemporaryFolder b(dir_, "tabulette-rhythm-");
    first = a.path();
    second = b.path();
    EXPECT_EQ(first.parent_path(), dir_);
    const std::string name = first.filename().string();
    ASSERT_EQ(name.size(), std::string("tabulette-rhythm-").size() + 8) << name;
    EXPECT_TRUE(name.starts_with("tabulette-rhythm-"));
    // The prefix has 17 characters, so the search starts at the first random one.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", 17), std::string::npos) << name;
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_EQ(mode_of(first), 0700u);
    // Nested content makes the removal recursive; a plain rmdir would fail on it.
    fs::create_directories(first / "deep" / "er");
    std::ofstream(first / "deep" / "er" / "audio.wav") << "x";
  }
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  EXPECT_TRUE(names().empty());
}

TEST_F(Files, TemporaryFolderFailureNamesTheAttemptedPath) {
  try {
    tb::files::TemporaryFolder t(dir_ / "missing", "tb-decode-");
    ADD_FAILURE() << "a missing base must fail";
  } catch (const FileError& e) {
    EXPECT_EQ(e.errno_value(), ENOENT);
    // Only the parent can be compared, because the last component ends in random characters.
    EXPECT_EQ(e.path().parent_path(), dir_ / "missing");
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + e.path().string() + "'");
    EXPECT_EQ(e.reason(), "No such file or directory");
  }
}

TEST_F(Files, WriteFileAtomicallyCreatesAndReplaces) {
  const fs::path out = dir_ / "chart.mscx";
  // 0666 without the bits of 027 leaves 0640. The umask belongs to the whole process, so the old
  // one is put back straight after the write.
  const mode_t old_mask = ::umask(027);
  tb::files::write_file_atomically(out, "first version, longer than the second\n");
  ::umask(old_mask);
  EXPECT_EQ(read(out), "first version, longer than the second\n");
  EXPECT_EQ(mode_of(out), 0640u) << "a new file gets 0666 less the umask";

  ::chmod(out.c_str(), 0604);
  // The second text is shorter, so any tail of the first left in the file would show in the
  // comparison.
  tb::files::write_file_atomically(out, "second\n");
  EXPECT_EQ(read(out), "second\n");
  EXPECT_EQ(mode_of(out), 0604u) << "a replaced file keeps its mode";

  tb::files::write_file_atomically(out, "");
  EXPECT_EQ(read(out), "");
  EXPECT_EQ(names(), std::vector<std::string>{"chart.mscx"});
}

TEST_F(Files, WriteFileAtomicallyFailuresLeaveNothingBehind) {
  // A folder in the target's place lets the temporary file be created and written, and only the
  // rename fails. That covers clean-up after a late failure, whereas the missing parent fails
  // before any file exists.
  fs::create_directories(dir_ / "taken.mscx" / "inside");
  const struct { fs::path path; int errno_value; } cases[] = {
      {dir_ / "missing" / "chart.mscx", ENOENT},
      {dir_ / "taken.mscx", EISDIR},
  };
  for (const auto& c : cases) {
    try {
      tb::files::write_file_atomically(c.path, "x");
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const FileError& e) {
      EXPECT_EQ(e.errno_value(), c.errno_value) << c.path;
      EXPECT_EQ(e.path(), c.path);
    }
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "taken.mscx" / "inside"));
  EXPECT_EQ(names(), std::vector<std::string>{"taken.mscx"});
}

TEST_F(Files, ReplacingFileShowsNothingUntilCommitted) {
  const fs::path target = dir_ / "out.wav";
  std::ofstream(target) << "previous";
  {
    tb::files::ReplacingFile file(target);
    EXPECT_EQ(file.temporary_path().parent_path(), dir_);
    EXPECT_TRUE(file.temporary_path().filename().string().starts_with(".out.wav.tmp-"));
    EXPECT_NE(::fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0) << "children must not inherit it";
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    // The three bytes are in the temporary file only, so a reader of the target still gets the old
    // content.
    EXPECT_EQ(read(target), "previous");
  }
  EXPECT_EQ(read(target), "previous") << "no commit, no change";
  EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});

  {
    tb::files::ReplacingFile file(target);
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    file.commit();
    EXPECT_EQ(read(target), "new");
    EXPECT_FALSE(fs::exists(file.temporary_path()));
    // The first commit left the descriptor at -1, so this one throws before it touches the target,
    // which keeps "new" as checked below.
    EXPECT_THROW(file.commit(), FileError) << "a second commit has nothing to put in place";
  }
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});
}

TEST_F(Files, ReadFileTakesTheWholeFileAndRefusesFolders) {
  // 200 KiB is more than three of read_file's 64 KiB buffers, so the read loop has to join several
  // pieces. The multiples of 7 run through all 256 byte values, including zero and line ends.
  std::string big(200 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(dir_ / "big.bin", std::ios::binary) << big;
  std::ofstream(dir_ / "empty.txt");
  EXPECT_EQ(tb::files::read_file(dir_ / "big.bin"), big);
  EXPECT_EQ(tb::files::read_file(dir_ / "empty.txt"), "");

  fs::create_directories(dir_ / "folder");
  // The folder opens normally and is refused by the later type check; the other two fail in
  // open(). The last path treats a regular file as a folder, hence ENOTDIR.
  const struct { fs::path path; int errno_value; } cases[] = {
      {dir_ / "folder", EISDIR},
      {dir_ / "missing.txt", ENOENT},
      {dir_ / "big.bin" / "inside", ENOTDIR},
  };
  for (const auto& c : cases) {
    try {
      tb::files::read_file(c.path);
      ADD_FAILURE() << "no error for " << c.path;
    } catch (const FileError& e) {
      EXPECT_EQ(e.errno_value(), c.errno_value) << c.path;
      EXPECT_EQ(std::string(e.what()),
                "[Errno " + std::to_string(c.errno_value) + "] " + e.reason() + ": '" + c.path.string() + "'");
    }
  }
}

}  // namespace
