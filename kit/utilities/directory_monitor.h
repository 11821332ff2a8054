#pragma once
// Watches one directory and reports that something in it changed.
//
// DirectoryMonitor watches the directory's own node (through inotify on
// Linux): an entry added, removed or renamed, a file in it written or its
// attributes changed, the directory itself deleted or moved. Subdirectories
// are not watched. Events are delivered on the monitor's concurrent queue,
// labelled "com.vorel.kadro.directorymonitor." followed by the suffix given at
// construction, never on the caller's thread; deliveries of one watch never
// overlap, and events that arrive meanwhile are merged into the next one.
// They go to the event handler given to startMonitoring or, without one, to
// the delegate (held weakly). Handlers must not throw: an exception escaping
// one stops the process.
//
// States: idle (no source, descriptor -1) after construction; watching after a
// successful startMonitoring; after stopMonitoring the source is gone at once
// and the descriptor is closed on the queue, once deliveries have finished (a
// startMonitoring in between returns true and starts nothing). Destroying a
// monitor stops it; its descriptor is closed on the queue even though the
// monitor is gone by then.
//
// startMonitoring and stopMonitoring are meant for one controlling thread; the
// accessors may be read from any thread. Handlers hold the monitor weakly, so a
// running watch never keeps its monitor alive. A monitor is always owned by a
// std::shared_ptr (make it with create()).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/export.h"

namespace kit::utilities {

// Event flags of a watch, as delivered to an event handler.
enum class DirectoryEvent : std::uint32_t {
  none = 0,
  delete_ = 0x1,    // the directory itself was deleted
  write = 0x2,      // an entry was added, removed or renamed, or a file in it written
  extend = 0x4,
  attrib = 0x8,     // attributes changed
  link = 0x10,      // a subdirectory was added or removed (the link count changed)
  rename = 0x20,    // the directory itself was moved
  revoke = 0x40,    // the file system holding it went away
  unlock = 0x80,
};
inline DirectoryEvent operator|(DirectoryEvent a, DirectoryEvent b) {
  return static_cast<DirectoryEvent>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
inline bool includes(DirectoryEvent set, DirectoryEvent flag) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(flag)) != 0;
}

class DirectoryMonitor;

class DirectoryMonitorDelegate {
 public:
  virtual ~DirectoryMonitorDelegate() = default;
  virtual void directoryMonitorDidObserveChange(DirectoryMonitor& directoryMonitor) = 0;
};

// The running watch of a monitor (opaque).
class DirectorySource;

class CW_EXPORT DirectoryMonitor : public std::enable_shared_from_this<DirectoryMonitor> {
 public:
  using EventHandler = std::function<void(DirectoryEvent)>;

  // Idle: no delegate, descriptor -1, no source; the queue is made here.
  static std::shared_ptr<DirectoryMonitor> create(std::filesystem::path url, std::string queueLabelSuffix);
  virtual ~DirectoryMonitor();
  DirectoryMonitor(const DirectoryMonitor&) = delete;
  DirectoryMonitor& operator=(const DirectoryMonitor&) = delete;

  // True when watching, already or now; false when the directory cannot be
  // opened (missing, no permission), with the descriptor left at -1. With an
  // `eventHandler` the delegate is not told.
  virtual bool startMonitoring(EventHandler eventHandler = nullptr);
  // Cancels the watch and forgets it at once; the descriptor closes on the queue.
  virtual void stopMonitoring();
  // The flags of the delivery under way (or the last one) while a source
  // exists; none otherwise.
  DirectoryEvent event() const;

  std::shared_ptr<DirectoryMonitorDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<DirectoryMonitorDelegate>& delegate);
  int monitoredDirectoryFileDescriptor() const;
  std::shared_ptr<DirectorySource> directoryMonitorSource() const;
  const std::string& directoryMonitorQueueLabel() const;
  std::filesystem::path url() const;
  // Takes effect at the next start.
  void setUrl(std::filesystem::path url);

 protected:
  DirectoryMonitor(std::filesystem::path url, std::string queueLabelSuffix);

 private:
  struct Queue;
  mutable std::mutex fields_;  // the fields are written from the queue too
  std::weak_ptr<DirectoryMonitorDelegate> delegate_;
  int descriptor_ = -1;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<DirectorySource> source_;
  std::filesystem::path url_;
};

// A delegate that owns a monitor for one directory, starts it at once, runs
// `handler` on the monitor's queue on every change and stops the monitor when
// it is destroyed. A directory that cannot be opened leaves it silently
// inactive. Logs its creation and removal at debug level (subsystem
// "com.vorel.kadro", category "DirectoryMonitorHandler").
class CW_EXPORT DirectoryMonitorHandler : public DirectoryMonitorDelegate,
                                          public std::enable_shared_from_this<DirectoryMonitorHandler> {
 public:
  static std::shared_ptr<DirectoryMonitorHandler> create(std::filesystem::path url, std::string queueLabelSuffix,
                                                         std::function<void()> handler);
  ~DirectoryMonitorHandler() override;

  const std::filesystem::path& url() const { return url_; }
  const std::shared_ptr<DirectoryMonitor>& directoryMonitor() const { return directoryMonitor_; }
  void directoryMonitorDidObserveChange(DirectoryMonitor& directoryMonitor) override;

 private:
  DirectoryMonitorHandler(std::filesystem::path url, std::string queueLabelSuffix, std::function<void()> handler);
  std::filesystem::path url_;
  std::function<void()> handler_;
  std::shared_ptr<DirectoryMonitor> directoryMonitor_;
};

}  // namespace kit::utilities
