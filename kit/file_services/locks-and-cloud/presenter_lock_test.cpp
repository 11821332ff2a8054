// Presenter locks and their registry, with a coordination that grants on the
// test's command; the counting rules shared with coordination locks run for
// both kinds.
#include "kit/file_services/locks-and-cloud/presenter_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/file_access/testing/files.h"
#include "kit/file_services/locks-and-cloud/coordination_lock.h"
#include "kit/file_services/testing/coordination.h"
#include "kit/platform/log.h"
#include "kit/platform/prefs.h"

namespace {

namespace fs = std::filesystem;
using namespace kit::locks_and_cloud;
using kit::locks_and_cloud::testing::FakeCoordination;
using kit::locks_and_cloud::testing::kPatience;

// Handlers record their number; waiting for them is waiting for events.
class Handlers {
 public:
  // The handler keeps a pointer to this object, so a test waits for its handlers before the object
  // leaves scope.
  FinishedHandler make(int id) {
    return [this, id] {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(id);
      // Notified under the mutex, so a waiter cannot return and destroy the condition variable
      // during the call.
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate counts calls made before the wait began and ignores spurious wake-ups. The
    // result is false if fewer than n calls came within kPatience.
    return changed_.wait_for(hold, kPatience, [&] { return calls_.size() >= n; });
  }
  std::vector<int> calls() {
    std::lock_guard<std::mutex> hold(lock_);
    // Returns a copy made under the mutex, so a test compares a list that no handler can change.
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<int> calls_;
};

// Log lines of the file services, for the duration of a test.
class CapturedLog {
 public:
  // The old threshold is saved before the body lowers or raises it to info, the level at which the
  // debug lines of the locks are written.
  CapturedLog() : saved_(kit::log::threshold()) {
    kit::log::set_threshold(kit::log::Level::info);
    kit::log::set_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() {
    // The sink points to this object, so it is taken out before the members it writes to are
    // destroyed.
    kit::log::set_sink({});
    kit::log::set_threshold(saved_);
  }
  std::string text() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 private:
  kit::log::Level saved_;
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

kit::UrlRef file_url(const fs::path& path) { return kit::Url::from_path(path.string(), false); }

// The counting rules of an acquisition, for both lock kinds.
template <class Lock>
std::shared_ptr<Lock> make_writing_lock(const std::shared_ptr<FakeCoordination>& fake, const kit::UrlRef& url);
// The primary template has no body, so a lock kind without a specialisation does not link. The two
// kinds need their own because their factories differ.
template <>
std::shared_ptr<CWFilePresenterLock> make_writing_lock(const std::shared_ptr<FakeCoordination>& fake,
                                                       const kit::UrlRef& url) {
  return CWFilePresenterLock::initLockWithType(0, url, fake);
}
template <>
std::shared_ptr<CWFileCoordinationLock> make_writing_lock(const std::shared_ptr<FakeCoordination>& fake,
                                                          const kit::UrlRef& url) {
  return CWFileCoordinationLock::initLockForWritingAtURL(url, fake);
}

template <class Lock>
class LockCounting : public ::testing::Test {};
using LockKinds = ::testing::Types<CWFilePresenterLock, CWFileCoordinationLock>;
// Runs the tests below once for each kind, with the kind as TypeParam.
TYPED_TEST_SUITE(LockCounting, LockKinds);

// Each row plays its letters before the grant and then checks the count. In "RRX" the first R
// starts the coordination, the second is pending and X takes it back, so the grant gives a count
// of 1, yet handlers 1 and 2 both run.
TYPED_TEST(LockCounting, RetainsAndReleasesWhileAcquiringSettleWhenTheCoordinationIsGranted) {
  struct Scenario {
    const char* before_grant;  // R retain (handlers numbered in order), X release
    std::int64_t count;        // after the acquisition
  } scenarios[] = {
      {"R", 1},    {"RRR", 3},  // the later two are pending and join
      {"RX", 0},                // released before the grant: cancelled, the handler still runs
      {"RRX", 1},               // the release takes back a pending retain
      {"RRXX", 0},              // ... and then cancels
      {"RXR", 1},               // a retain after the cancel takes the released one's place
      {"RXRR", 2},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.before_grant);
    // A new coordination for each row, so that its request count starts at 0.
    const auto fake = std::make_shared<FakeCoordination>();
    const auto lock = make_writing_lock<TypeParam>(fake, kit::Url::from_path("/tmp/cw-lock-counting", false));
    Handlers handlers;
    int retains = 0;
    for (const char* op = s.before_grant; *op != 0; ++op) {
      if (*op == 'R') {
        lock->retainLockWithFinishedHandler(handlers.make(++retains));
        // The request is made on another thread. Waiting for it makes the next letter arrive
        // during the acquisition and not before it; for later retains the single request is
        // already there.
        ASSERT_TRUE(fake->wait_for_requests(1));
      } else {
        lock->releaseLock();
      }
      EXPECT_EQ(lock->lockCount(), 0);  // nothing counts before the grant
    }
    fake->grant();
    // Waits for the handlers of all retains, including those that were released again: "RX" ends
    // with a count of 0 but still owes one call.
    ASSERT_TRUE(handlers.wait_for(retains));
    std::vector<int> order;
    for (int i = 1; i <= retains; ++i) order.push_back(i);
    EXPECT_EQ(handlers.calls(), order);  // the first retain's handler first
    // A cancelled acquisition drops its count after the handlers, as it ends.
    if (s.count == 0) { ASSERT_TRUE(fake->wait_for_ended(1)); }
    EXPECT_EQ(lock->lockCount(), s.count);
    EXPECT_EQ(lock->isLocking(), s.count > 0);
    EXPECT_EQ(fake->requests(), 1);  // one coordination for all of them

    if (s.count > 0) {
      // A held lock takes a retain at once, its handler on the calling thread.
      lock->retainLockWithFinishedHandler(handlers.make(99));
      EXPECT_EQ(handlers.calls().back(), 99);
      EXPECT_EQ(lock->lockCount(), s.count + 1);
      // The bound is inclusive to cover the extra retain: "RRR" gives 3, the retain above makes 4,
      // and i from 0 to 3 makes four releases.
      for (std::int64_t i = 0; i <= s.count; ++i) lock->releaseLock();
    }
    ASSERT_TRUE(fake->wait_for_ended(1));
    EXPECT_EQ(lock->lockCount(), 0);
    // Still one request, so the retain of the held lock started no second coordination.
    EXPECT_EQ(fake->requests(), 1);
  }
}

TYPED_TEST(LockCounting, AFailedCoordinationEndsUnlockedWithEveryHandlerCalled) {
  // Declared first and so destroyed last, which keeps the sink in place for as long as the lock
  // exists.
  const CapturedLog log;
  const auto fake = std::make_shared<FakeCoordination>();
  const auto lock = make_writing_lock<TypeParam>(fake, kit::Url::from_path("/tmp/cw-lock-failing", false));
  Handlers handlers;
  lock->retainLockWithFinishedHandler(handlers.make(1));
  ASSERT_TRUE(fake->wait_for_requests(1));
  // Made after the request was seen and before it fails, so it joins the running acquisition, and
  // the one failure must answer both handlers.
  lock->retainLockWithFinishedHandler(handlers.make(2));
  fake->fail();
  ASSERT_TRUE(handlers.wait_for(2));
  EXPECT_EQ(handlers.calls(), (std::vector<int>{1, 2}));
  EXPECT_EQ(lock->lockCount(), 0);
  EXPECT_FALSE(lock->isLocking());
  EXPECT_NE(log.text().find("failed, the lock stays unlocked: refused by the test"), std::string::npos) << log.text();

  // Idle again: the next retain starts a new acquisition, and a waiting
  // (synchronous) caller gets its answer when it fails too.
  std::thread waiter([&] {
    // The semaphore is captured by copy, and this thread stays blocked until the main thread fails
    // the second request.
    const kit::dispatch::Semaphore done;
    lock->retainLockWithFinishedHandler([done] { done.signal(); });
    done.wait();
  });
  // The fake counts requests over its whole life, so the new acquisition is number 2.
  ASSERT_TRUE(fake->wait_for_requests(2));
  fake->fail();
  waiter.join();
  EXPECT_EQ(lock->lockCount(), 0);
}

class PresenterLocks : public ::testing::Test {
 protected:
  // Declared before the registry, which is initialised from it; members are initialised in the
  // order of declaration.
  std::shared_ptr<FakeCoordination> fake_ = std::make_shared<FakeCoordination>();
  PresenterLockRegistry registry_{fake_};
  kit::file_testing::Scratch scratch_;

  // Retains `url` through the registry and grants the acquisition.
  void hold(const kit::UrlRef& url, int request_index) {
    // Local to this call, so the wait at the end is needed before returning: the handler writes
    // into this object.
    Handlers handlers;
    registry_.retainLockForURL(url, {}, {}, handlers.make(1));
    // request_index is the number of requests the fake has already had. An index of 0 waits for
    // the first request and an index of 1 for the second.
    ASSERT_TRUE(fake_->wait_for_requests(request_index + 1));
    fake_->grant();
    ASSERT_TRUE(handlers.wait_for(1));
  }
};

TEST_F(PresenterLocks, RetainingAUrlTwiceKeepsOneEntryAndOnePresenter) {
  const auto url = file_url(scratch_.write("song.brim", "x"));
  hold(url, 0);
  Handlers second;
  registry_.retainLockForURL(url, {}, {}, second.make(2));
  EXPECT_EQ(second.calls(), std::vector<int>{2});  // at once
  EXPECT_EQ(registry_.size(), 1u);
  const auto lock = registry_.lockForURL(url);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->lockCount(), 2);
  EXPECT_EQ(lock->lockType(), 0);
  EXPECT_EQ(fake_->request(0).options, 0u);
  EXPECT_TRUE(fake_->request(0).writing);
  // Counted after two retains: the second one raised the count without registering the presenter
  // again or taking another hold.
  EXPECT_EQ(fake_->presenters_added(), 1);
  EXPECT_EQ(fake_->holds_taken(), 1);

  // The count goes from 2 to 1, so the presenter has to stay; the next release takes it to 0 and
  // ends both the registration and the hold.
  registry_.releaseLockForURL(url);
  EXPECT_TRUE(lock->isLocking());
  EXPECT_EQ(fake_->presenters_removed(), 0);
  registry_.releaseLockForURL(url);
  EXPECT_FALSE(lock->isLocking());
  EXPECT_EQ(fake_->presenters_removed(), 1);
  EXPECT_EQ(fake_->holds_released(), 1);
  // Releasing the idle lock unregisters it again; the entry stays, idle.
  registry_.releaseLockForURL(url);
  EXPECT_EQ(fake_->presenters_removed(), 2);
  EXPECT_EQ(lock->lockCount(), 0);
  EXPECT_EQ(registry_.lockForURL(url), lock);

  // No URL: the handler runs at once and nothing is registered.
  Handlers none;
  registry_.retainLockForURL(nullptr, {}, {}, none.make(7));
  EXPECT_EQ(none.calls(), std::vector<int>{7});
  EXPECT_EQ(registry_.size(), 1u);
  // No expectation follows. Without a URL no lock is found, and the call has to return without
  // doing anything.
  registry_.releaseLockForURL(nullptr);
}

TEST_F(PresenterLocks, TheFirstRetainsFlagsStayWhileTheLockIsHeld) {
  const auto url = file_url(scratch_.write("flags.brim", "x"));
  Handlers handlers;
  registry_.retainLockForURL(url, RequestSecurityScopedURLAccess{true}, IgnoreSecurityScopedURLAccess{false},
                             handlers.make(1));
  ASSERT_TRUE(fake_->wait_for_requests(1));
  fake_->grant();
  ASSERT_TRUE(handlers.wait_for(1));
  // Both flags are the opposite of the first ones, so an overwrite would show. The count is
  // already 1, so the registry leaves them alone, and the handler runs at once without another
  // grant.
  registry_.retainLockForURL(url, RequestSecurityScopedURLAccess{false}, IgnoreSecurityScopedURLAccess{true},
                             handlers.make(2));
  const auto lock = registry_.lockForURL(url);
  EXPECT_TRUE(lock->requestSecurityScopedURLAccess());
  EXPECT_FALSE(lock->ignoreSecurityScopedAccess());
}

TEST_F(PresenterLocks, ReadersAndWritersWaitOnlyForTheTypesThatHoldThem) {
  // Each row gives the lock type and who has to wait while a lock of that type is held.
  struct Case {
    std::int64_t type;
    bool reader_waits, writer_waits;
  } cases[] = {{0, true, true}, {1, true, false}, {2, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto fake = std::make_shared<FakeCoordination>();
    // Made without the registry, so that each row gets a new lock of its own type on the same
    // path.
    const auto lock = CWFilePresenterLock::initLockWithType(c.type, file_url(scratch_ / "item"), fake);
    // Needs no mutex: the callbacks run inside the relinquish and release calls, which are made on
    // this thread.
    std::vector<std::string> answered;
    const auto reader = [&](FilePresenter::Reacquirer reacquire) {
      // An empty reacquirer is expected both for the immediate answer and for the one given by the
      // last release.
      EXPECT_FALSE(reacquire);
      answered.push_back("reader");
    };
    const auto writer = [&](FilePresenter::Reacquirer) { answered.push_back("writer"); };

    // Idle: answered at once, whatever the type.
    lock->relinquishPresentedItemToReader(reader);
    lock->relinquishPresentedItemToWriter(writer);
    EXPECT_EQ(answered, (std::vector<std::string>{"reader", "writer"}));
    answered.clear();

    Handlers handlers;
    lock->retainLockWithFinishedHandler(handlers.make(1));
    ASSERT_TRUE(fake->wait_for_requests(1));
    fake->grant();
    ASSERT_TRUE(handlers.wait_for(1));
    // A held lock accepts a retain without a handler. The count is now 2, so the first release
    // below must not let anyone go.
    lock->retainLockWithFinishedHandler(nullptr);
    // The writer asks before the reader, so that readers leaving first shows the order of the
    // release and not the order of arrival.
    lock->relinquishPresentedItemToWriter(writer);
    lock->relinquishPresentedItemToReader(reader);
    EXPECT_EQ(lock->isReaderWaiting(), c.reader_waits);
    EXPECT_EQ(lock->isWriterWaiting(), c.writer_waits);
    // Follows the order of the two calls above. Type 0 answers nobody yet, type 1 the writer and
    // type 2 the reader.
    std::vector<std::string> at_once;
    if (!c.writer_waits) at_once.push_back("writer");
    if (!c.reader_waits) at_once.push_back("reader");
    EXPECT_EQ(answered, at_once);

    lock->releaseLock();  // count 1: still held
    EXPECT_EQ(answered, at_once);
    lock->releaseLock();  // the waiting ones go, readers first
    // For type 0 the full list is reader, writer, although the writer asked first. For type 1 it
    // is writer, reader, because the writer had its answer before the release.
    std::vector<std::string> all = at_once;
    if (c.reader_waits) all.push_back("reader");
    if (c.writer_waits) all.push_back("writer");
    EXPECT_EQ(answered, all);
    EXPECT_FALSE(lock->isReaderWaiting());
    EXPECT_FALSE(lock->isWriterWaiting());
  }
}

TEST_F(PresenterLocks, RemovalsKeepLockingEntriesAndTakeOutTheEntryFound) {
  // Made canonical because the scratch folder may itself lie behind a link, and this path is to be
  // the resolved one.
  const fs::path real = fs::canonical(scratch_.path()) / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, scratch_ / "link");
  const auto held = file_url(scratch_.write("held.brim", "x"));
  const auto idle = file_url(scratch_.write("idle.brim", "x"));
  // A missing file in a linked folder: its entry sits under the real folder's key.
  const auto missing = file_url(scratch_ / "link" / "missing.brim");
  hold(held, 0);
  // Adding an entry does not retain it, so these two stay idle and can be removed, unlike the held
  // one.
  registry_.addLockWithType(1, idle);
  registry_.addLockWithType(2, missing);
  EXPECT_EQ(registry_.addLockWithType(0, idle)->lockType(), 1);  // an entry keeps its type
  EXPECT_EQ(registry_.size(), 3u);

  registry_.removeLockForURL(held);  // locking: stays
  EXPECT_TRUE(registry_.lockForURL(held));
  registry_.removeLockForURL(missing);
  // The entry was added and removed through the link but is looked up through the real folder,
  // which shows that both spellings lead to one key.
  EXPECT_FALSE(registry_.lockForURL(file_url(real / "missing.brim")));
  EXPECT_EQ(registry_.size(), 2u);

  // Removing the missing file's entry has already unregistered one presenter. Starting from this
  // number, the increase of 1 belongs to the idle entry alone.
  const int removed_before = fake_->presenters_removed();
  registry_.removeUnusedLocks();
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_TRUE(registry_.lockForURL(held));
  EXPECT_FALSE(registry_.lockForURL(idle));
  EXPECT_EQ(fake_->presenters_removed(), removed_before + 1);
}

TEST_F(PresenterLocks, TwoLinksToOneFileShareOneLock) {
  const auto target = scratch_.write("take.brim", "x");
  fs::create_symlink(target, scratch_ / "a.brim");
  fs::create_symlink(target, scratch_ / "b.brim");
  hold(file_url(scratch_ / "a.brim"), 0);
  Handlers second;
  // The lock retained through the first link is already held, so this retain through the second
  // needs no grant and its handler has run when the call returns.
  registry_.retainLockForURL(file_url(scratch_ / "b.brim"), {}, {}, second.make(2));
  EXPECT_EQ(second.calls(), std::vector<int>{2});
  EXPECT_EQ(registry_.size(), 1u);
  const auto lock = registry_.lockForURL(file_url(target));
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->lockCount(), 2);
  EXPECT_EQ(lock->url()->file_system_path(), (scratch_ / "a.brim").string());  // as first given
}

TEST_F(PresenterLocks, LogAndDescriptionTexts) {
  const auto url = file_url(scratch_.write("log.brim", "x"));
  hold(url, 0);
  const auto lock = registry_.lockForURL(url);
  // The lock was added with type 0, so the writer is parked and shows as waiting in the log.
  lock->relinquishPresentedItemToWriter([](FilePresenter::Reacquirer) {});
  // The count is padded to three places, so 1 is printed with two spaces of its own after the one
  // that follows the colon.
  EXPECT_EQ(registry_.logLocks(), "\nLocked: YES Count:   1 R: NO  W: YES Path: '" + url->file_system_path() + "'\n");
  const std::string description = lock->description();
  // The address differs from run to run, so the text before it and the text after it are checked
  // apart.
  EXPECT_EQ(description.rfind("<CWFilePresenterLock: 0x", 0), 0u) << description;
  EXPECT_NE(description.find("> - URL'" + url->text() + "' isLocked: YES lock count: 1"), std::string::npos)
      << description;
  // Drops the retain and lets the parked writer go, so both the count and the W column change in
  // the next log.
  lock->resetLock();
  EXPECT_EQ(registry_.logLocks(), "\nLocked: NO  Count:   0 R: NO  W: NO  Path: '" + url->file_system_path() + "'\n");
  // A registry without entries still writes the closing line break.
  EXPECT_EQ(PresenterLockRegistry(fake_).logLocks(), "\n");
}

TEST_F(PresenterLocks, DebugLinesOnlyWithTheDebugPreference) {
  const auto url = file_url(scratch_.write("debug.brim", "x"));
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    const CapturedLog log;
    // Set before the retain and cleared after the release, because both of them ask for the
    // preference.
    kit::prefs::set_override(std::string(kit::prefs::kCbPrefsIsUsingDebugSettings), debug);
    // The fixture's coordination serves both rounds, so the second round waits for request number
    // 2. The entry is idle again by then and starts a new acquisition.
    hold(url, debug ? 1 : 0);
    registry_.releaseLockForURL(url);
    kit::prefs::clear_override(kit::prefs::kCbPrefsIsUsingDebugSettings);
    const std::string text = log.text();
    // Comparing the search result with debug checks both rounds: the line has to be there with the
    // preference on and absent with it off.
    EXPECT_EQ(text.find("[109027096] Now requesting asynchronous lock of project at '" + url->text() + "' from:\n") !=
                  std::string::npos,
              debug)
        << text;
    EXPECT_EQ(text.find("[109027096] Unlocking project at '" + url->text() + "' from:\n") != std::string::npos, debug)
        << text;
  }
}

}  // namespace
