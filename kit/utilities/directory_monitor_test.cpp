/*
 * Runs real monitors on a temporary folder, changes the folder and checks what arrives. Deliveries
 * come on the monitor's queue, so an Inbox collects them under a mutex and the test thread waits
 * there for a flag, with a time limit. Descriptors are closed on that queue as well, after a stop
 * or destruction has returned; the fixture therefore counts the process's open descriptors before
 * each test and waits afterwards for the count to return. Checks that something does not happen
 * sleep for a fixed 100 ms instead.
 */
#include "kit/utilities/directory_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kit/utilities/assert.h"
#include "tb/files.h"

namespace fs = std::filesystem;

namespace {

using namespace kit::utilities;
using namespace std::chrono_literals;

// An upper limit, used up only when something fails: both kinds of wait return as soon as their
// condition holds.
constexpr auto kWait = 5s;

// Events as they arrive on the monitor's queue.
class Inbox {
 public:
  // Called on the monitor's queue while the test thread may be waiting in wait_for().
  void put(DirectoryEvent e, std::string queue) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(e);
    queues_.push_back(std::move(queue));
    changed_.notify_all();
  }
  // True once an event with `flag` has arrived.
  bool wait_for(DirectoryEvent flag) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The condition is tested before sleeping too, so an event that came before the call counts.
    // Flags may arrive merged, so each event is searched for the flag rather than compared with
    // it.
    return changed_.wait_for(hold, kWait, [&] {
      for (DirectoryEvent e : events_) {
        if (includes(e, flag)) return true;
      }
      return false;
    });
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_.size();
  }
  // Leaves queues_ alone, so the queue names of all deliveries remain for a check at the end of a
  // test.
  void clear() {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.clear();
  }
  std::vector<std::string> queues() {
    std::lock_guard<std::mutex> hold(mutex_);
    return queues_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<DirectoryEvent> events_;
  std::vector<std::string> queues_;
};

std::size_t open_descriptors() {
  // Listing the folder opens a descriptor that is counted as well. It is there in every count, so
  // comparisons with the baseline come out right.
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Waits until `done` holds, for a bounded time.
bool eventually(const std::function<bool()>& done) {
  // The steady clock is not affected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Creating and then writing gives two kernel events, which may arrive as one delivery or two.
// Tests that use this wait for a flag and do not count deliveries.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

class DirectoryMonitorTest : public ::testing::Test {
 protected:
  // Descriptors close on the monitors' queue after the test body: every test
  // waits for its own to go, so the next one starts from a settled count.
  void SetUp() override { baseline_ = open_descriptors(); }
  void TearDown() override {
    // The directory's descriptor closes after the last delivery has finished, so waiting for the
    // count also keeps inbox_ alive for as long as a handler may use it.
    EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline_; }))
        << open_descriptors() << " descriptors open, " << baseline_ << " before the test";
  }
  std::size_t baseline_ = 0;
  tb::files::TemporaryFolder folder_{fs::temp_directory_path(), "tb-dirmon-"};
  Inbox inbox_;
  DirectoryMonitor::EventHandler handler() {
    return [this](DirectoryEvent e) { inbox_.put(e, CWDebug_NameOfCurrentQueue()); };
  }
};

TEST_F(DirectoryMonitorTest, EntriesAddedRemovedOrRenamedReportWrite) {
  // Both files exist before the watch starts, so making them is not reported and the later delete
  // and rename are the first changes to them.
  touch(folder_.path() / "old");
  touch(folder_.path() / "doomed");
  const auto monitor = DirectoryMonitor::create(folder_.path(), "test");
  ASSERT_TRUE(monitor->startMonitoring(handler()));
  EXPECT_NE(monitor->monitoredDirectoryFileDescriptor(), -1);
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"create", [&] { touch(folder_.path() / "new"); }},
      {"delete", [&] { fs::remove(folder_.path() / "doomed"); }},
      {"rename", [&] { fs::rename(folder_.path() / "old", folder_.path() / "renamed"); }},
      {"make a folder", [&] { fs::create_directory(folder_.path() / "sub"); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Without this, the write flag of an earlier change would satisfy the wait for the next.
    inbox_.clear();
    change();
    EXPECT_TRUE(inbox_.wait_for(DirectoryEvent::write));
  }
  // The folder was the last change and the inbox has not been cleared since, so its event is still
  // there, with link beside write.
  EXPECT_TRUE(inbox_.wait_for(DirectoryEvent::link)) << "a new folder changes the link count";
  for (const std::string& q : inbox_.queues()) EXPECT_EQ(q, "com.vorel.kadro.directorymonitor.test");
  EXPECT_EQ(monitor->directoryMonitorQueueLabel(), "com.vorel.kadro.directorymonitor.test");
}

TEST_F(DirectoryMonitorTest, StartingTwiceMakesOneWatch) {
  const auto monitor = DirectoryMonitor::create(folder_.path(), "twice");
  ASSERT_TRUE(monitor->startMonitoring(handler()));
  const auto source = monitor->directoryMonitorSource();
  const int descriptor = monitor->monitoredDirectoryFileDescriptor();
  // The handler passed here is dropped, because the first watch is still running.
  EXPECT_TRUE(monitor->startMonitoring(handler()));
  EXPECT_EQ(monitor->directoryMonitorSource(), source);
  EXPECT_EQ(monitor->monitoredDirectoryFileDescriptor(), descriptor);
  // A new folder is one change (a file would be created and then written).
  fs::create_directory(folder_.path() / "a");
  ASSERT_TRUE(inbox_.wait_for(DirectoryEvent::write));
  // Gives a second delivery time to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbox_.count(), 1u) << "one watch, one delivery";
}

TEST_F(DirectoryMonitorTest, AMissingPathGivesFalse) {
  const auto monitor = DirectoryMonitor::create(folder_.path() / "missing", "missing");
  EXPECT_FALSE(monitor->startMonitoring(handler()));
  EXPECT_EQ(monitor->monitoredDirectoryFileDescriptor(), -1);
  // The failed open returns before a source is made, and without a source event() reports none.
  EXPECT_EQ(monitor->directoryMonitorSource(), nullptr);
  EXPECT_EQ(monitor->event(), DirectoryEvent::none);
}

TEST_F(DirectoryMonitorTest, StopThenStartOpensAgain) {
  const auto monitor = DirectoryMonitor::create(folder_.path(), "restart");
  ASSERT_TRUE(monitor->startMonitoring(handler()));
  monitor->stopMonitoring();
  EXPECT_EQ(monitor->directoryMonitorSource(), nullptr) << "the source goes at once";
  // Needed before starting again: while the old descriptor is open, startMonitoring returns true
  // without making a watch, and the file touched below would go unreported.
  ASSERT_TRUE(eventually([&] { return monitor->monitoredDirectoryFileDescriptor() == -1; }));
  // Covers the inotify instance and the wake descriptor too, which the monitor's own accessor does
  // not show.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline_; }));

  ASSERT_TRUE(monitor->startMonitoring(handler()));
  EXPECT_NE(monitor->monitoredDirectoryFileDescriptor(), -1);
  touch(folder_.path() / "after-restart");
  EXPECT_TRUE(inbox_.wait_for(DirectoryEvent::write));
}

class Delegate : public DirectoryMonitorDelegate {
 public:
  explicit Delegate(Inbox& inbox) : inbox_(inbox) {}
  void directoryMonitorDidObserveChange(DirectoryMonitor& monitor) override {
    // Asks the monitor for the flags during the callback, when event() holds those of the current
    // delivery.
    inbox_.put(monitor.event(), CWDebug_NameOfCurrentQueue());
  }

 private:
  Inbox& inbox_;
};

TEST_F(DirectoryMonitorTest, WithoutAnEventHandlerTheDelegateIsTold) {
  const auto monitor = DirectoryMonitor::create(folder_.path(), "delegate");
  // The monitor keeps a weak reference, so this variable is what keeps the delegate alive during
  // the test.
  const auto delegate = std::make_shared<Delegate>(inbox_);
  monitor->setDelegate(delegate);
  ASSERT_TRUE(monitor->startMonitoring());
  touch(folder_.path() / "a");
  EXPECT_TRUE(inbox_.wait_for(DirectoryEvent::write));

  // Neither handler nor delegate: events arrive and nothing happens.
  const auto quiet = DirectoryMonitor::create(folder_.path(), "quiet");
  // Succeeds with nobody to tell; a delivery then finds neither a handler nor a delegate and
  // returns.
  ASSERT_TRUE(quiet->startMonitoring());
  touch(folder_.path() / "b");
  EXPECT_EQ(quiet->delegate(), nullptr);
}

TEST_F(DirectoryMonitorTest, HandlersRunOnChangesAndLeaveNoDescriptorOpen) {
  {
    const auto handler = DirectoryMonitorHandler::create(folder_.path(), "handler",
                                                         [this] { inbox_.put(DirectoryEvent::write, CWDebug_NameOfCurrentQueue()); });
    EXPECT_EQ(handler->url(), folder_.path());
    // A running watch has three descriptors open: the directory, the inotify instance and the
    // eventfd that wakes the reader.
    EXPECT_GT(open_descriptors(), baseline_);
    touch(folder_.path() / "a");
    EXPECT_TRUE(inbox_.wait_for(DirectoryEvent::write));
  }
  // The handler's destructor has returned by now, but the closing happens on the queue, hence the
  // wait.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline_; }))
      << open_descriptors() << " vs " << baseline_;

  // A monitor destroyed while watching closes its descriptor too.
  {
    const auto monitor = DirectoryMonitor::create(folder_.path(), "dropped");
    // No stop follows. The monitor's destructor cancels the watch, and the cancellation handler,
    // finding the monitor gone, closes the descriptor from its own copy.
    ASSERT_TRUE(monitor->startMonitoring(handler()));
  }
  EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline_; }))
      << open_descriptors() << " vs " << baseline_;
}

TEST_F(DirectoryMonitorTest, AHandlerForAMissingFolderStaysSilent) {
  int calls = 0;
  const auto handler = DirectoryMonitorHandler::create(folder_.path() / "missing", "silent", [&] { ++calls; });
  // Made after the failed start. Nothing retries the open, so neither the folder nor the file in
  // it is noticed.
  fs::create_directory(folder_.path() / "missing");
  touch(folder_.path() / "missing" / "a");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(handler->directoryMonitor()->monitoredDirectoryFileDescriptor(), -1);
}

}  // namespace
