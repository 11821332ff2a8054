/*
 * Checks that a song folder lock keeps out a second holder of the same folder and lets holders of
 * other folders through. One test holds a lock on its own thread while a helper thread asks for
 * another; the next lets eight threads contend for one folder and records how many were ever
 * inside at once. The folders need not exist, since the lock only turns their paths into keys.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tb/song_folder_lock.h"

namespace tb::engine {
namespace {
using namespace std::chrono_literals;

// Takes the lock of `folder` on another thread and reports when it has it.
struct Waiter {
  std::atomic<bool> holds{false};
  std::promise<void> release;
  // Declared last, so that `holds` and `release` are built before the thread that uses them
  // starts.
  std::thread thread;
  explicit Waiter(std::filesystem::path folder)
      : thread([this, folder, done = release.get_future()]() mutable {
          SongFolderLock lock(folder);
          holds = true;
          done.wait();
        }) {}
  ~Waiter() {
    // The thread keeps its lock until this is set; a join without it would never return.
    release.set_value();
    thread.join();
  }
  bool holds_within(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holds && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return holds;
  }
};

TEST(SongFolderLockTest, OneSongWaitsForItsHolderWhileOtherSongsGoOn) {
  // The same folder however it is spelled; a sibling is another song.
  const struct {
    const char* spelled;
    bool waits;
  } cases[] = {{"/w/outputs/song", true}, {"/w/outputs/./song/", true}, {"/w/x/../outputs/song", true},
               {"/w/outputs/song_portable", false}, {"/w/outputs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelled);
    std::optional<SongFolderLock> held(std::in_place, "/w/outputs/song");
    Waiter waiter(c.spelled);
    if (!c.waits) {
      EXPECT_TRUE(waiter.holds_within(5s));
      continue;
    }
    EXPECT_FALSE(waiter.holds_within(100ms));
    // Must happen before `waiter` is destroyed: its join would otherwise wait for a thread that is
    // itself waiting for `held`.
    held.reset();
    EXPECT_TRUE(waiter.holds_within(5s));
  }
}

TEST(SongFolderLockTest, ManyJobsOnOneSongRunOneAtATime) {
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        SongFolderLock lock("/w/outputs/busy");
        const int now = ++inside;
        int seen = most;
        // A failed exchange reloads `seen`, so the loop ends once this thread has stored `now` or
        // another has stored at least as much.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Sleeping inside the lock gives a second holder time to overlap, which would raise `most`
        // to 2.
        std::this_thread::sleep_for(100us);
        --inside;
      }
    });
  }
  for (auto& job : jobs) job.join();
  EXPECT_EQ(most, 1);
}

}  // namespace
}  // namespace tb::engine
