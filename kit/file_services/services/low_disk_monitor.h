#pragma once
// LowDiskSpaceMonitor: tells the host once when the free space of the home
// folder's volume falls below a threshold.
//
// start() checks at once and then every second on the global queue; the first
// check that reads less free space than the threshold stops the monitor and
// posts kLowDiskSpaceMonitorNotification ("LowDiskSpaceMonitor", no object,
// {"freeSpace": bytes read, "threshold": bytes}) on the default notification
// center from the main queue. A free-space reading that fails counts as 0
// bytes, so it is reported. To watch again after a report, start again.
//
// start() and stop() are thread-safe; a threshold set while watching counts
// from the next check. Once stop() returns no check of this monitor is
// running, so an owner may stop it and go.
//
// The C interface drives one shared monitor, made on the first
// LowDiskSpaceMonitor_Start and kept for the life of the process.
#include <cstdint>
#include <functional>
#include <memory>

#include "kit/export.h"

CW_EXPORT extern const char* const kLowDiskSpaceMonitorNotification;

class CW_EXPORT LowDiskSpaceMonitor {
 public:
  // Chosen by start() when the threshold is 0: 220 MiB.
  static constexpr std::int64_t kDefaultThreshold = 230686720;
  // Free bytes of the watched volume.
  using FreeSpaceFunction = std::function<std::int64_t()>;

  // Empty: the home folder's volume through CFileUtilFreeDiskSpaceAtPath.
  explicit LowDiskSpaceMonitor(FreeSpaceFunction freeSpace = {});
  // Stops, waiting for a running check.
  ~LowDiskSpaceMonitor();
  LowDiskSpaceMonitor(const LowDiskSpaceMonitor&) = delete;
  LowDiskSpaceMonitor& operator=(const LowDiskSpaceMonitor&) = delete;

  // Nothing when already watching; else a threshold of 0 becomes the default
  // and the checks begin.
  void start();
  void stop();
  // 0 means "not set".
  std::int64_t threshold() const;
  void setThreshold(std::int64_t bytes);
  // A timer exists: started and not stopped (by stop() or by a report).
  bool isWatching() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

extern "C" {
// Makes the shared monitor on first use, sets its threshold (0: the default
// at start), then starts it.
CW_EXPORT void LowDiskSpaceMonitor_Start(std::int64_t threshold);
// Stops the shared monitor; nothing before the first start.
CW_EXPORT void LowDiskSpaceMonitor_Stop();
}
