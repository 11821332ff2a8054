/*
 * Exercises tb::files against the real file system: scratch folders, replacements that appear
 * whole or not at all, and bounded reads of regular files. The fixture gives each test an empty
 * folder of its own; tests then compare contents, modes and the sorted names left in it, so a
 * stray temporary file shows up as an extra name. Failures are checked through the errno, path and
 * text of FileError. Steps that could hang, or that must die in mid-write, run in a forked child
 * that the parent judges by its wait status.
 */
#include "tb/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using tb::files::FileError;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a mutable string rather
    // than a literal.
    std::string pattern = (fs::temp_directory_path() / "tb-files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Sorted because directory_iterator promises no order. Hidden entries are listed too, but
  // nothing below the top level.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Follows links, and masks off the file type bits so that the result compares directly with an
  // octal mode such as 0640.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(Files, TemporaryFolderIsPrivateFreshAndGoesWithItsContents) {
  // Declared outside the block so the paths outlive the two folder objects and can be looked up
  // after their destructors have run.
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
    // 17 is the length of "tabulette-rhythm-", so the search covers just the 8 random characters
    // of the 25-character name.
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_", 17), std::string::npos) << name;
    EXPECT_NE(first, second);
    EXPECT_TRUE(fs::is_directory(first));
    EXPECT_EQ(mode_of(first), 0700u);
    // Nested content makes the removal recursive: an rmdir of the top folder alone would fail
    // here.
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
    EXPECT_EQ(e.path().parent_path(), dir_ / "missing");
    // The attempted name has a random part, so the expected text is built from the path the error
    // carries; the check above ties that path to the missing base.
    EXPECT_EQ(std::string(e.what()), "[Errno 2] No such file or directory: '" + e.path().string() + "'");
    EXPECT_EQ(e.reason(), "No such file or directory");
  }
}

TEST_F(Files, WriteFileAtomicallyCreatesAndReplaces) {
  const fs::path out = dir_ / "chart.mscx";
  // With this mask a new file gets 0666 & ~027 = 0640. The umask belongs to the whole process, so
  // the old one is put back before any check can end the test.
  const mode_t old_mask = ::umask(027);
  tb::files::write_file_atomically(out, "first version, longer than the second\n");
  ::umask(old_mask);
  EXPECT_EQ(read(out), "first version, longer than the second\n");
  EXPECT_EQ(mode_of(out), 0640u) << "a new file gets 0666 less the umask";

  ::chmod(out.c_str(), 0604);
  // 0604 differs from the 0640 the file was created with, so the check below shows that the mode
  // is taken from the file as it stands when replaced. The shorter text would expose any tail left
  // over from the first version.
  tb::files::write_file_atomically(out, "second\n");
  EXPECT_EQ(read(out), "second\n");
  EXPECT_EQ(mode_of(out), 0604u) << "a replaced file keeps its mode";

  // Empty content is still a write: the file must end up empty, not keep "second".
  tb::files::write_file_atomically(out, "");
  EXPECT_EQ(read(out), "");
  EXPECT_EQ(names(), std::vector<std::string>{"chart.mscx"});
}

TEST_F(Files, WriteFileAtomicallyFailuresLeaveNothingBehind) {
  // The folder is given content so that the test can also show that a refused replacement leaves
  // what is inside it untouched.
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
      // The error must name the path the caller passed, not a temporary file beside it.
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
    EXPECT_NE(::fcntl(file.fd(), F_GETFD) & FD_CLOEXEC, 0) << "children must not inherit it";
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    EXPECT_EQ(read(target), "previous");
    EXPECT_EQ(names(), std::vector<std::string>{"out.wav"}) << "the file being written has no name";
  }
  EXPECT_EQ(read(target), "previous") << "no commit, no change";
  EXPECT_EQ(names(), std::vector<std::string>{"out.wav"});

  // One pass replaces an existing file, the other creates a new one; both must go through the same
  // commit.
  for (const fs::path& path : {target, dir_ / "new.wav"}) {
    tb::files::ReplacingFile file(path);
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    file.commit();
    EXPECT_EQ(read(path), "new");
    EXPECT_THROW(file.commit(), FileError) << "a second commit has nothing to put in place";
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"new.wav", "out.wav"}));
}

TEST_F(Files, AWriterKilledMidWriteLeavesNothingBehind) {
  const fs::path target = dir_ / "chart.mscx";
  std::ofstream(target) << "old score";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGKILL runs no destructors, so ReplacingFile gets no chance to tidy up: only the kernel
    // closing the descriptor can make the 16 * 64 KiB = 1 MiB of unfinished data vanish.
    tb::files::ReplacingFile file(target);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16; ++i) (void)!::write(file.fd(), chunk.data(), chunk.size());
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that the child reached its own kill; an earlier exit or another signal would make the
  // checks below prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_EQ(read(target), "old score");
  EXPECT_EQ(names(), std::vector<std::string>{"chart.mscx"});
}

TEST_F(Files, OnlyRegularFilesAreReplaced) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "to-pipe");
  std::ofstream(dir_ / "real.txt") << "real";
  fs::create_symlink(dir_ / "real.txt", dir_ / "to-real");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  for (const fs::path& path : {fifo, dir_ / "to-pipe"}) {
    try {
      tb::files::write_file_atomically(path, "x");
      ADD_FAILURE() << "replaced " << path;
    } catch (const FileError& e) {
      // For the link, the message carries the link's own path as passed in, not that of the pipe
      // it leads to.
      EXPECT_EQ(std::string(e.what()), "[Errno 17] exists and is not a regular file: '" + path.string() + "'");
    }
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(dir_ / "to-pipe"));
  // A link to a regular file, or to nothing, names a file that may be replaced.
  tb::files::write_file_atomically(dir_ / "to-real", "new");
  tb::files::write_file_atomically(dir_ / "dangling", "new");
  EXPECT_EQ(read(dir_ / "to-real"), "new");
  EXPECT_EQ(read(dir_ / "dangling"), "new");

  // Checked again when the file is put in place.
  const fs::path target = dir_ / "out.txt";
  std::ofstream(target) << "old";
  {
    // The constructor accepts the target while it is still a regular file. Swapping in a pipe
    // afterwards means only the check inside commit() can refuse it.
    tb::files::ReplacingFile file(target);
    ASSERT_EQ(::write(file.fd(), "new", 3), 3);
    fs::remove(target);
    ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
    EXPECT_THROW(file.commit(), FileError);
  }
  EXPECT_TRUE(fs::is_fifo(target));
  // "gone" is absent, so writing to the dangling link put the file in the link's own place instead
  // of creating what it pointed to.
  EXPECT_EQ(names(), (std::vector<std::string>{"dangling", "out.txt", "pipe", "real.txt", "to-pipe", "to-real"}));
}

TEST_F(Files, ReadFileStopsAtItsBound) {
  std::ofstream(dir_ / "ten.txt") << "0123456789";
  // The bound is inclusive: 10 bytes pass with a bound of 10, while the loop below shows the same
  // file refused with 9.
  EXPECT_EQ(tb::files::read_file(dir_ / "ten.txt", 10), "0123456789");
  // A sparse file far beyond the bound is refused by its size, before a byte is held.
  ASSERT_EQ(::truncate((std::ofstream(dir_ / "huge.bin"), dir_ / "huge.bin").c_str(), off_t{1} << 40), 0);
  for (const fs::path& path : {dir_ / "ten.txt", dir_ / "huge.bin"}) {
    try {
      tb::files::read_file(path, 9);
      ADD_FAILURE() << "read past the bound: " << path;
    } catch (const FileError& e) {
      EXPECT_EQ(e.errno_value(), EFBIG);
      EXPECT_EQ(std::string(e.what()), "[Errno 27] larger than the 9 bytes allowed: '" + path.string() + "'");
    }
  }
}

// Runs `read` in a child that has `seconds` to finish; its exit status, or -1
// when it had to be stopped.
int exit_status_within(unsigned seconds, const std::function<int()>& read) {
  const pid_t child = ::fork();
  // SIGALRM's default action kills the child at the deadline, which the parent sees as a signal,
  // not an exit. _exit skips the exit handlers and buffered output that the child copied from the
  // parent.
  if (child == 0) {
    ::alarm(seconds);
    ::_exit(read());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Files, OnlyRegularFilesAreReadAndAPipeIsNeverWaitedFor) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "to-pipe");
  const fs::path socket_path = dir_ / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most size - 1 bytes into the zeroed struct keeps a terminating null.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // Binding is enough to create the socket's entry in the folder; nobody has to listen or connect.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // These would go wrong in different ways if opened and read: a pipe waits for a writer,
  // /dev/null looks like an empty file and /dev/zero never ends.
  for (const fs::path& path : {fifo, dir_ / "to-pipe", socket_path, fs::path("/dev/null"), fs::path("/dev/zero")}) {
    // 0: refused as not a regular file; anything else: read, or stopped while waiting.
    const auto refused = [&path](auto operation) {
      try {
        operation(path);
      } catch (const FileError& e) {
        // 2 marks a FileError with the wrong errno or text, as distinct from 1 for a call that
        // returned normally.
        return e.errno_value() == EINVAL && std::string(e.what()) == "[Errno 22] not a regular file: '" + path.string() + "'" ? 0 : 2;
      }
      return 1;
    };
    // Run in a child because a blocking open of the pipe would otherwise hang the whole test
    // program; after 5 seconds it would count as -1 and fail.
    EXPECT_EQ(exit_status_within(5, [&] { return refused([](const fs::path& p) { tb::files::read_file(p, 1 << 20); }); }), 0) << path;
    EXPECT_EQ(exit_status_within(5, [&] { return refused([](const fs::path& p) { ::close(tb::files::open_regular_file(p)); }); }), 0) << path;
    // Called without a deadline, since this check is meant to look at the path without opening it.
    EXPECT_EQ(refused([](const fs::path& p) { tb::files::require_regular_file(p); }), 0) << path;
  }
  ::close(listener);
  std::ofstream(dir_ / "real.txt") << "real";
  EXPECT_NO_THROW(tb::files::require_regular_file(dir_ / "real.txt"));
  const int fd = tb::files::open_regular_file(dir_ / "real.txt");
  char text[8] = {};
  EXPECT_EQ(::read(fd, text, sizeof text), 4) << "a blocking descriptor that reads";
  // A non-blocking open is one way to avoid waiting on a pipe, but the flag must not stay on the
  // descriptor handed to the caller.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  EXPECT_THROW(tb::files::require_regular_file(dir_ / "missing"), FileError);
  EXPECT_THROW(tb::files::require_regular_file(dir_), FileError);
}

TEST_F(Files, ReadFileTakesTheWholeFileAndRefusesFolders) {
  std::string big(200 * 1024, '\0');
  // Multiplying by 7 steps through all 256 byte values, nulls and newlines included: i = 37 gives
  // 259, stored as 3. Text handling or stopping at a null would change the result.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::ofstream(dir_ / "big.bin", std::ios::binary) << big;
  std::ofstream(dir_ / "empty.txt");
  EXPECT_EQ(tb::files::read_file(dir_ / "big.bin"), big);
  EXPECT_EQ(tb::files::read_file(dir_ / "empty.txt"), "");

  fs::create_directories(dir_ / "folder");
  // The last case uses a regular file as if it were a folder, which must be told apart from a name
  // that is merely missing.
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
