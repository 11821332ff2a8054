// Coordination locks and their registry, with a coordination that grants on
// the test's command (the counting rules run in presenter_lock_test.cpp).
#include "kit/file_services/locks-and-cloud/coordination_lock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "kit/file_services/testing/coordination.h"

namespace {

using namespace kit::locks_and_cloud;
using kit::locks_and_cloud::testing::FakeCoordination;
using kit::locks_and_cloud::testing::kPatience;

// A one-way signal from a handler, which may run on a lock's queue, to the test thread.
class Flag {
 public:
  // The handler captures this, so the Flag must outlive the acquisition it is given to.
  FinishedHandler setter() {
    return [this] {
      std::lock_guard<std::mutex> hold(lock_);
      set_ = true;
      // Notifying with the mutex held means wait() cannot return, and the test cannot destroy the
      // Flag, while notify_all() is still running.
      changed_.notify_all();
    };
  }
  bool wait() {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate makes a flag set before the call count as well; false means that kPatience ran
    // out.
    return changed_.wait_for(hold, kPatience, [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard<std::mutex> hold(lock_);
    return set_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool set_ = false;
};

class CoordinationLocks : public ::testing::Test {
 protected:
  // Declared before registry_, whose initialiser uses it.
  std::shared_ptr<FakeCoordination> fake_ = std::make_shared<FakeCoordination>();
  CoordinationLockRegistry registry_{fake_};
  kit::UrlRef url_ = kit::Url::from_path("/tmp/cw-coordination-lock.brim", false);
};

TEST_F(CoordinationLocks, TwoWriteRetainsShareOneCoordinationThatEndsAtTheLastRelease) {
  Flag first;
  registry_.retainWriteLockForURL(url_, first.setter());
  // The request is made on the lock's queue, so the test has to wait for it before it can grant.
  ASSERT_TRUE(fake_->wait_for_requests(1));
  fake_->grant();
  ASSERT_TRUE(first.wait());
  // Before the grant this call would block for ever, since only this thread can issue the grant.
  registry_.retainWriteLockForURL(url_);  // held: returns at once
  EXPECT_EQ(registry_.size(), 1u);
  const auto lock = registry_.lockForURL(url_);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->lockType(), 1);
  // One from the granted acquisition plus one from the retain of the held lock.
  EXPECT_EQ(lock->lockCount(), 2);
  EXPECT_EQ(fake_->requests(), 1);
  EXPECT_TRUE(fake_->request(0).writing);
  EXPECT_EQ(fake_->request(0).options, static_cast<std::uint32_t>(kWritingForReplacing));
  ASSERT_TRUE(lock->coordinationBlockURL());
  EXPECT_EQ(*lock->coordinationBlockURL(), *url_);

  registry_.releaseWriteLockForURL(url_);
  // The count went from 2 to 1, so the semaphore was not signalled.
  EXPECT_EQ(fake_->active(), 1);     // still inside the coordination
  registry_.removeLockForURL(url_);  // locking: stays
  EXPECT_EQ(registry_.lockForURL(url_), lock);
  registry_.releaseWriteLockForURL(url_);
  // The last release only wakes the parked accessor; the coordination ends a little later on the
  // queue thread.
  ASSERT_TRUE(fake_->wait_for_ended(1));
  EXPECT_EQ(fake_->active(), 0);
  EXPECT_EQ(lock->lockCount(), 0);
  // hold() clears the URL before it returns to the coordination, so an ended coordination implies
  // an empty URL.
  EXPECT_FALSE(lock->coordinationBlockURL());
  EXPECT_EQ(registry_.logLocks(), "\nLocked: NO  Count:   0 Path: '/tmp/cw-coordination-lock.brim'\n");
  registry_.removeLockForURL(url_);
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(CoordinationLocks, ReadingLocksCoordinateReadsAndOtherTypesNeverAcquire) {
  const auto reading = CWFileCoordinationLock::initLockForReadingAtURL(url_, fake_);
  Flag read;
  reading->retainLockWithFinishedHandler(read.setter());
  ASSERT_TRUE(fake_->wait_for_requests(1));
  EXPECT_FALSE(fake_->request(0).writing);
  EXPECT_EQ(fake_->request(0).options, static_cast<std::uint32_t>(kReadingWithoutChanges));
  fake_->grant();
  ASSERT_TRUE(read.wait());
  reading->releaseLock();
  ASSERT_TRUE(fake_->wait_for_ended(1));

  // Type 2 is neither a read nor a write, so the retain returns before anything is queued. The
  // flag can therefore be checked without waiting.
  const auto other = CWFileCoordinationLock::initLock(2, url_, fake_);
  Flag never;
  other->retainLockWithFinishedHandler(never.setter());  // returns: nothing is started
  EXPECT_FALSE(never.is_set());
  EXPECT_EQ(other->lockCount(), 0);
  EXPECT_EQ(fake_->requests(), 1);

  // A writing retain finds whatever the key holds.
  registry_.addLockForReadingAtURL(url_);
  // The key is already taken by the reading lock, so asking for a writing lock yields type 0.
  EXPECT_EQ(registry_.addLockForWritingAtURL(url_)->lockType(), 0);
}

TEST_F(CoordinationLocks, ReleasedBeforeTheAccessorItEndsAtOnceAndTheDescriptionSaysSo) {
  const auto lock = registry_.addLockForWritingAtURL(url_);
  Flag handler;
  lock->retainLockWithFinishedHandler(handler.setter());
  ASSERT_TRUE(fake_->wait_for_requests(1));
  // No other retain has joined, so this release marks the acquisition in flight as cancelled
  // instead of lowering a count.
  lock->releaseLock();
  fake_->grant();
  ASSERT_TRUE(handler.wait());
  // The handler runs while the count is briefly 1, just before the cancellation sets it to 0. The
  // count is only checked once the coordination has ended.
  ASSERT_TRUE(fake_->wait_for_ended(1));
  EXPECT_EQ(lock->lockCount(), 0);
  EXPECT_FALSE(lock->coordinationBlockURL());
  const std::string description = lock->description();
  // rfind with position 0 tests for a prefix, since the address that follows differs from run to
  // run.
  EXPECT_EQ(description.rfind("<CWFileCoordinationLock: 0x", 0), 0u);
  EXPECT_NE(description.find(" - URL'" + url_->text() + "' isLocked: NO lock count: 0"), std::string::npos);

  // No URL: the handler runs at once, nothing is registered.
  Flag none;
  registry_.retainWriteLockForURL(nullptr, none.setter());
  // Needs no wait, because the handler ran on this thread. The one registry entry is the lock
  // added at the top of the test.
  EXPECT_TRUE(none.is_set());
  EXPECT_EQ(registry_.size(), 1u);
}

}  // namespace
