// The real file coordination: presenters holding out in this process, the
// lock folder, and a hold in one process keeping another process's write
// waiting (ordered by events: the waiter is seen blocked in /proc/locks before
// the hold ends, and the file records who wrote first).
#include "kit/file_services/locks-and-cloud/file_coordination.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/file_access/testing/files.h"
#include "kit/file_services/locks-and-cloud/coordination_lock.h"
#include "kit/file_services/locks-and-cloud/path_key.h"
#include "kit/file_services/locks-and-cloud/presenter_lock.h"
#include "kit/file_services/testing/coordination.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kit::locks_and_cloud;
using kit::locks_and_cloud::testing::eventually;

// Lock files of this test process (and of the children it starts) go to a
// folder of their own, set before anything reads the environment.
struct LockRoot {
  fs::path path;
  LockRoot() {
    path = fs::temp_directory_path() / ("cw-locks-test-" + std::to_string(::getpid()));
    fs::create_directories(path);
    ::setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  ~LockRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};
const LockRoot lock_root;

kit::UrlRef file_url(const fs::path& path) { return kit::Url::from_path(path.string(), false); }

TEST(FileCoordination, AHeldPresenterLockKeepsACoordinatedWriteWaitingUntilItsRelease) {
  const kit::file_testing::Scratch scratch;
  const auto url = file_url(scratch.write("project.brim", "x"));
  CWFileLock::retainLockForURL(url);  // the process-wide registry, real coordination
  const auto lock = CWFilePresenterLock::lockForURL(url);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->isLocking());

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    const auto error = FileCoordination::system()->coordinateWritingItemAtURL(url, kWritingForReplacing, nullptr,
                                                                              [&](const kit::UrlRef& at) {
                                                                                EXPECT_EQ(*at, *url);
                                                                                wrote = true;
                                                                              });
    EXPECT_FALSE(error);
  });
  ASSERT_TRUE(eventually([&] { return lock->isWriterWaiting(); }));
  EXPECT_FALSE(wrote);  // the presenter has not let go
  // The base class's release reaches the presenter registry, also through
  // the coordination lock class.
  CWFileCoordinationLock::releaseLockForURL(url);
  writer.join();
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(lock->isLocking());
  CWFileLock::removeUnusedLocks();
  EXPECT_FALSE(CWFileLock::lockForURL(url));

  // The lock folder and its files are private to the user.
  const fs::path folder = crossProcessLockFolder();
  EXPECT_EQ(folder, lock_root.path / "cwfiles-locks");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path file = folder / (registryKeyForURL(*url) + ".lock");
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileCoordination, AReaderOnlyLockLetsWritersThroughAndHoldsReaders) {
  const kit::file_testing::Scratch scratch;
  const auto url = file_url(scratch.write("readers.brim", "x"));
  PresenterLockRegistry registry(FileCoordination::system());
  registry.addLockWithType(1, url);
  registry.retainLockForURL(url, {}, {});
  const auto lock = registry.lockForURL(url);

  bool wrote = false;
  EXPECT_FALSE(FileCoordination::system()->coordinateWritingItemAtURL(url, 0, nullptr,
                                                                      [&](const kit::UrlRef&) { wrote = true; }));
  EXPECT_TRUE(wrote);

  std::atomic<bool> read{false};
  std::thread reader([&] {
    EXPECT_FALSE(FileCoordination::system()->coordinateReadingItemAtURL(url, 0, nullptr,
                                                                        [&](const kit::UrlRef&) { read = true; }));
  });
  ASSERT_TRUE(eventually([&] { return lock->isReaderWaiting(); }));
  EXPECT_FALSE(read);
  registry.releaseLockForURL(url);
  reader.join();
  EXPECT_TRUE(read);
}

TEST(FileCoordination, AccessorsGetTheirUrlsAndUrlsThatNameNoFileAreRefused) {
  const kit::file_testing::Scratch scratch;
  const auto from = file_url(scratch.write("from.brim", "x"));
  const auto to = file_url(scratch / "to.brim");
  std::vector<std::string> seen;
  EXPECT_FALSE(FileCoordination::system()->coordinateWritingItemsAtURLs(
      from, kWritingForMoving, to, kWritingForReplacing, nullptr, [&](const kit::UrlRef& a, const kit::UrlRef& b) {
        seen = {a->file_system_path(), b->file_system_path()};
      }));
  EXPECT_EQ(seen, (std::vector<std::string>{from->file_system_path(), to->file_system_path()}));

  bool ran = false;
  const auto error = FileCoordination::system()->coordinateWritingItemAtURL(
      kit::Url::parse("https://example.invalid/a"), 0, nullptr, [&](const kit::UrlRef&) { ran = true; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, EINVAL);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(FileCoordination::system()->coordinateReadingItemAtURL(nullptr, 0, nullptr, [](const kit::UrlRef&) {}));
}

// A child with its standard output on a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  pid_t pid() const { return pid_; }
  // The next line of its output, without the line feed; empty at the end.
  std::string line() {
    char buffer[512];
    if (out_ == nullptr || std::fgets(buffer, sizeof buffer, out_) == nullptr) return {};
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  int wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* out_ = nullptr;
};

// Whether /proc/locks shows `pid` waiting for a flock.
bool waiting_for_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string row;
  while (std::getline(locks, row)) {
    std::istringstream fields(row);
    std::string number, arrow, kind, advisory, mode, owner;
    if (fields >> number >> arrow >> kind >> advisory >> mode >> owner && arrow == "->" && kind == "FLOCK" &&
        owner == std::to_string(pid)) {
      return true;
    }
  }
  return false;
}

TEST(FileCoordination, AWriteInAnotherProcessStartsOnlyAfterTheHoldEnds) {
  std::ifstream probe("/proc/locks");
  if (!probe) GTEST_SKIP() << "/proc/locks cannot be read here";
  const kit::file_testing::Scratch scratch;
  const fs::path file = scratch.write("shared.brim", "");

  Child holder({CW_KIT_PROBE, "lock", "hold", file.string(), "120"});
  ASSERT_GT(holder.pid(), 0);
  ASSERT_EQ(holder.line(), "held " + file.string());
  Child writer({CW_KIT_PROBE, "lock", "write", file.string()});
  ASSERT_GT(writer.pid(), 0);
  ASSERT_EQ(writer.line(), "waiting " + file.string());
  ASSERT_TRUE(eventually([&] { return waiting_for_flock(writer.pid()); }))
      << "the writer never waited for the holder's lock";

  const std::string holder_pid = std::to_string(holder.pid()), writer_pid = std::to_string(writer.pid());
  ::kill(holder.pid(), SIGTERM);  // the hold ends early on a termination request
  EXPECT_EQ(holder.line(), "releasing " + file.string());
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(writer.line(), "writing " + file.string());
  EXPECT_EQ(writer.wait(), 0);
  // Each appended its line inside its own coordinated access: the holder's
  // last act before letting go comes first.
  EXPECT_EQ(kit::file_testing::read_bytes(file), "hold " + holder_pid + "\nwrite " + writer_pid + "\n");
}

}  // namespace
