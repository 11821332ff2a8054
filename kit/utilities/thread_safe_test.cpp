/*
 * Checks that a ThreadSafe box hands back old values, shares state between its copies and frees
 * its lock however a body ends, and that UnfairLock stops the process on re-entry. Most checks
 * write through one call and then look with peek, which takes the same lock again, so a lock left
 * held would show up there too.
 */
#include "kit/utilities/thread_safe.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kit::utilities::ThreadSafe;
using kit::utilities::UnfairLock;

struct Settings {
  int level = 0;
  std::string name;
  friend bool operator==(const Settings&, const Settings&) = default;
};

TEST(ThreadSafe, ThrowingWriteKeepsItsPartialChangeAndReleasesTheLock) {
  ThreadSafe<std::vector<int>> box({1});
  try {
    box.syncWrite([](std::vector<int>& v) {
      v.push_back(2);
      throw std::runtime_error("half done");
    });
    // Reached only when syncWrite swallowed the exception.
    FAIL() << "the body's exception must pass through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "half done");
  }
  EXPECT_EQ(box.peek(), (std::vector<int>{1, 2}));
  // The lock was released: the next write runs (it would deadlock or abort otherwise).
  EXPECT_EQ(box.syncWrite([](std::vector<int>& v) { return v.size(); }), 2u);
}

TEST(ThreadSafe, ExchangesReturnWhatWasThereBeforeTheirWrite) {
  ThreadSafe<Settings> box(Settings{1, "a"});
  EXPECT_EQ(box.syncUpdate(Settings{2, "b"}), (Settings{1, "a"}));
  EXPECT_EQ(box.peek(), (Settings{2, "b"}));

  // Each exchange sees the result of the one before: level was 2 from the syncUpdate above, not
  // the first 1.
  EXPECT_EQ(box.syncSetValue(&Settings::level, 7), 2);
  EXPECT_EQ(box.syncSetValue(&Settings::name, "c"), "b");
  EXPECT_EQ(box.peek(), (Settings{7, "c"}));
}

TEST(ThreadSafe, ReadsWorkOnACopy) {
  ThreadSafe<Settings> box(Settings{1, "a"});
  const std::string seen = box.syncRead([](Settings copy) {
    copy.name = "changed";
    return copy.name;
  });
  EXPECT_EQ(seen, "changed");
  EXPECT_EQ(box.peek().name, "a");
}

TEST(ThreadSafe, CopiesShareOneValueWhileEqualBoxesDoNot) {
  ThreadSafe<int> box(1);
  ThreadSafe<int> same = box;
  ThreadSafe<int> other(1);
  same.syncWrite([](int& v) { v = 5; });
  EXPECT_EQ(box.peek(), 5);
  EXPECT_EQ(other.peek(), 1);
}

TEST(ThreadSafe, ContendingWritersLoseNoUpdate) {
  ThreadSafe<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The lambda captures a copy of the handle, so the four threads work on one shared value;
    // mutable is needed because syncWrite is not const. 4 threads times 20000 increments gives
    // 80000, and a lost update would leave less.
    threads.emplace_back([counter]() mutable {
      for (int i = 0; i < 20000; ++i) counter.syncWrite([](long& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.peek(), 80000);
}

TEST(UnfairLock, LockedReturnsTheResultAndReleasesOnThrow) {
  const UnfairLock lock;
  EXPECT_EQ(lock.locked([] { return 42; }), 42);
  EXPECT_THROW(lock.locked([]() -> int { throw std::logic_error("x"); }), std::logic_error);
  EXPECT_EQ(lock.locked([] { return 1; }), 1);
}

TEST(UnfairLockDeathTest, ReentryStopsTheProcessWithAMessage) {
  // The threadsafe style runs the death test in a freshly started process instead of a bare fork,
  // which matters once other tests have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ThreadSafe<int> box(0);
        box.syncRead([&](int) { return box.peek(); });
      },
      "UnfairLock: the calling thread already holds this lock");
  EXPECT_DEATH(
      {
        const UnfairLock lock;
        lock.locked([&] { lock.locked([] {}); });
      },
      "not recursive");
}

}  // namespace
