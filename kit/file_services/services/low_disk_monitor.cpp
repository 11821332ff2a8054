/*
 * Watches free space with a one-second timer whose ticks, like the immediate first one, run
 * State::check on the global queue. A check reads the free space without the lock, then decides
 * under it whether to report, which ends the watch in the same step. The generation turns late
 * ticks away, and the running count lets stop() wait for a check already under way.
 */
#include "kit/file_services/services/low_disk_monitor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "kit/file_services/host-utilities/locations.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/notification_center.h"

const char* const kLowDiskSpaceMonitorNotification = "LowDiskSpaceMonitor";

namespace {

constexpr auto kInterval = std::chrono::seconds(1);

std::int64_t home_free_space() { return CFileUtilFreeDiskSpaceAtPath(CFileUtilUsersHomeFolder()); }

}  // namespace

struct LowDiskSpaceMonitor::State : std::enable_shared_from_this<State> {
  FreeSpaceFunction freeSpace;
  std::atomic<std::int64_t> threshold{0};
  std::mutex lock;
  std::condition_variable idle;
  std::optional<kit::dispatch::Timer> timer;
  std::uint64_t generation = 0;  // tells a check whether its timer is still the current one
  int running = 0;

  // Waits even when no timer is left, since a check that has just ended the watch itself may still
  // be running. Calling this from inside freeSpace would hang, as that check counts as running.
  void stop() {
    std::unique_lock<std::mutex> hold(lock);
    if (timer) {
      timer->cancel();
      timer.reset();
      ++generation;
    }
    idle.wait(hold, [this] { return running == 0; });
  }

  void check(std::uint64_t of_generation) {
    {
      std::lock_guard<std::mutex> hold(lock);
      // A tick already queued can arrive after its timer is gone: if start, stop and start make
      // generations 1, 2 and 3, a tick carrying 1 returns here. Raising `running` under the same
      // lock means stop() either sees this check or prevents it.
      if (!timer || generation != of_generation) return;
      ++running;
    }
    const std::int64_t free_bytes = freeSpace();
    std::optional<std::int64_t> report;
    {
      std::lock_guard<std::mutex> hold(lock);
      // Stopped meanwhile (or stopped and started again): nothing to say. The
      // decision and the stop are one step, so two checks cannot both report.
      if (timer && generation == of_generation && free_bytes < threshold.load()) {
        report = threshold.load();
        timer->cancel();
        timer.reset();
        ++generation;
      }
    }
    if (report) {
      // The block copies both numbers and needs no state, so it may outlive the monitor; it can
      // still be waiting on the main queue when stop() returns.
      kit::dispatch::Queue::main().async([free_bytes, limit = *report] {
        kit::Dict info;
        info.set("freeSpace", free_bytes);
        info.set("threshold", limit);
        kit::notify::Center::default_center().post(kLowDiskSpaceMonitorNotification, nullptr, info);
      });
    }
    std::lock_guard<std::mutex> hold(lock);
    --running;
    idle.notify_all();
  }
};

LowDiskSpaceMonitor::LowDiskSpaceMonitor(FreeSpaceFunction freeSpace) : state_(std::make_shared<State>()) {
  state_->freeSpace = freeSpace ? std::move(freeSpace) : FreeSpaceFunction(home_free_space);
}

LowDiskSpaceMonitor::~LowDiskSpaceMonitor() { state_->stop(); }

void LowDiskSpaceMonitor::start() {
  std::lock_guard<std::mutex> hold(state_->lock);
  if (state_->timer) return;
  std::int64_t unset = 0;
  state_->threshold.compare_exchange_strong(unset, kDefaultThreshold);
  const std::uint64_t generation = ++state_->generation;
  // The checks hold the state, never the monitor object.
  const std::weak_ptr<State> weak = state_;
  auto tick = [weak, generation] {
    if (const auto state = weak.lock()) state->check(generation);
  };
  const kit::dispatch::Queue queue = kit::dispatch::Queue::global();
  state_->timer.emplace(queue, kInterval, tick);
  // The lock is still held, so a tick that runs at once waits in check() until start() is done,
  // and then finds the timer in place.
  queue.async(tick);  // the first check at once, the timer's one second later
}

void LowDiskSpaceMonitor::stop() { state_->stop(); }

std::int64_t LowDiskSpaceMonitor::threshold() const { return state_->threshold.load(); }

void LowDiskSpaceMonitor::setThreshold(std::int64_t bytes) { state_->threshold.store(bytes); }

bool LowDiskSpaceMonitor::isWatching() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->timer.has_value();
}

namespace {

std::atomic<LowDiskSpaceMonitor*> g_shared{nullptr};
std::once_flag g_shared_once;

}  // namespace

extern "C" {

void LowDiskSpaceMonitor_Start(std::int64_t threshold) {
  // Kept for the life of the process (never destroyed, so no check outlives it).
  std::call_once(g_shared_once, [] { g_shared.store(new LowDiskSpaceMonitor()); });
  LowDiskSpaceMonitor* monitor = g_shared.load();
  // Applies even while already watching; a 0 then stays 0, because start() returns before it would
  // pick the default.
  monitor->setThreshold(threshold);
  monitor->start();
}

void LowDiskSpaceMonitor_Stop() {
  if (LowDiskSpaceMonitor* monitor = g_shared.load()) monitor->stop();
}

}  // extern "C"
