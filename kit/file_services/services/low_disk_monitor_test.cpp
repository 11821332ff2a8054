#include "kit/file_services/services/low_disk_monitor.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/file_services/services/disk_space.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/notification_center.h"

namespace {

using namespace std::chrono_literals;
constexpr std::int64_t MiB = 1024 * 1024;

// Notifications of the monitor, with whether each arrived on the main queue.
class Listener {
 public:
  Listener() {
    token_ = kit::notify::Center::default_center().add_observer(
        kLowDiskSpaceMonitorNotification, nullptr, kit::dispatch::Queue(), [this](const kit::notify::Notification& n) {
          {
            std::lock_guard<std::mutex> hold(lock_);
            seen_.push_back(n.user_info);
            on_main_.push_back(kit::dispatch::Queue::main().is_current());
          }
          arrived_.signal();
        });
  }
  ~Listener() { kit::notify::Center::default_center().remove_observer(token_); }
  bool wait(std::chrono::milliseconds timeout) const { return arrived_.wait_for(timeout); }
  std::vector<kit::Dict> seen() const {
    std::lock_guard<std::mutex> hold(lock_);
    return seen_;
  }
  std::vector<bool> on_main() const {
    std::lock_guard<std::mutex> hold(lock_);
    return on_main_;
  }

 private:
  std::uint64_t token_ = 0;
  kit::dispatch::Semaphore arrived_{0};
  mutable std::mutex lock_;
  std::vector<kit::Dict> seen_;
  std::vector<bool> on_main_;
};

// Work already posted to the main queue has run once this returns.
void drain_main_queue() { kit::dispatch::Queue::main().sync([] {}); }

std::int64_t g_free_bytes = 0;
int fake_statvfs(const char*, struct statvfs* out) {
  std::memset(out, 0, sizeof *out);
  out->f_frsize = 4096;
  out->f_bavail = static_cast<fsblkcnt_t>(g_free_bytes / 4096);
  out->f_blocks = 10000000;
  return 0;
}

TEST(LowDiskMonitor, TheSharedMonitorReportsOnceOnTheMainQueue) {
  LowDiskSpaceMonitor_Stop();  // before any start: nothing happens

  g_free_bytes = 200 * MiB;
  CWDiskSpace::SetStatvfsForTesting(fake_statvfs);
  Listener listener;
  LowDiskSpaceMonitor_Start(0);
  ASSERT_TRUE(listener.wait(5s));
  // Long enough for a timer tick that was not cancelled.
  EXPECT_FALSE(listener.wait(1500ms));
  LowDiskSpaceMonitor_Stop();
  drain_main_queue();
  CWDiskSpace::SetStatvfsForTesting(nullptr);

  ASSERT_EQ(listener.seen().size(), 1u);
  const kit::Dict info = listener.seen()[0];
  EXPECT_EQ(info.size(), 2u);
  ASSERT_TRUE(info.find("freeSpace") && info.find("threshold"));
  EXPECT_EQ(info.find("freeSpace")->as_int(), 200 * MiB);
  EXPECT_EQ(info.find("threshold")->as_int(), LowDiskSpaceMonitor::kDefaultThreshold);
  EXPECT_EQ(LowDiskSpaceMonitor::kDefaultThreshold, 230686720);
  EXPECT_EQ(listener.on_main(), std::vector<bool>{true});
}

TEST(LowDiskMonitor, StartTwiceStopAndThresholds) {
  std::atomic<int> checks{0};
  std::atomic<std::int64_t> free_bytes{1000 * MiB};
  Listener listener;
  {
    LowDiskSpaceMonitor monitor([&] {
      ++checks;
      return free_bytes.load();
    });
    EXPECT_FALSE(monitor.isWatching());
    monitor.start();
    EXPECT_EQ(monitor.threshold(), LowDiskSpaceMonitor::kDefaultThreshold);
    EXPECT_TRUE(monitor.isWatching());

    // A second start changes nothing, not even a threshold cleared meanwhile.
    monitor.setThreshold(0);
    monitor.start();
    EXPECT_EQ(monitor.threshold(), 0);

    // Plenty of room: checks run, nothing is said.
    monitor.setThreshold(10 * MiB);
    while (checks.load() < 1) std::this_thread::sleep_for(1ms);
    monitor.stop();
    EXPECT_FALSE(monitor.isWatching());
    const int after_stop = checks.load();

    // Started again with little room and a threshold of our own: one report.
    free_bytes = 5 * MiB;
    monitor.start();
    EXPECT_EQ(monitor.threshold(), 10 * MiB);
    ASSERT_TRUE(listener.wait(5s));
    EXPECT_FALSE(monitor.isWatching()) << "a report stops the monitor";
    EXPECT_GT(checks.load(), after_stop);
  }  // the monitor goes; no check of it is left running
  drain_main_queue();
  ASSERT_EQ(listener.seen().size(), 1u);
  EXPECT_EQ(listener.seen()[0].find("freeSpace")->as_int(), 5 * MiB);
  EXPECT_EQ(listener.seen()[0].find("threshold")->as_int(), 10 * MiB);
}

}  // namespace
