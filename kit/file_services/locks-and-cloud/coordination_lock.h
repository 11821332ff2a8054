#pragma once
// Coordination locks: a coordinated read (type 0) or write (type 1) of a file
// held open for as long as the lock is retained. The coordination runs on the
// lock's own one-at-a-time queue; inside its accessor it parks until the last
// retain is released, so every other party that coordinates on the item (in
// this process through its presenters, in other processes through the item's
// lock file) waits meanwhile. Writes use "writing for replacing" (8), reads no
// options (0); a lock of any other type never acquires and never runs a
// retain's handler.
//
// Life of a lock: idle -> acquiring -> held (accessor parked, count above 0) ->
// idle when the last release wakes the accessor and the coordination ends.
// Every retain released while acquiring: the accessor runs the handlers and
// ends at once, unless a retain arrived in between, which then takes the
// released one's place. A coordination that fails ends the acquisition with
// the handlers called, the count 0 and the error in the log.
//
// CoordinationLockRegistry keeps one lock per registry key (path_key.h),
// apart from the presenter registry; the class operations use the process-wide
// one. The class operations inherited from CWFileLock other than lockForURL
// reach the presenter registry.
//
// Threads: thread-safe. Handlers of an acquisition run on the lock's queue
// with its creation mutex held, and a retain of a held lock runs its handler on
// the calling thread: a handler must not call back into the same lock. Each
// hold occupies one thread for its length.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/url.h"
#include "kit/file_services/locks-and-cloud/detail/counted_lock.h"
#include "kit/file_services/locks-and-cloud/file_coordination.h"
#include "kit/file_services/locks-and-cloud/path_key.h"
#include "kit/file_services/locks-and-cloud/presenter_lock.h"
#include "kit/platform/dispatch.h"

namespace kit::locks_and_cloud {

class CW_EXPORT CWFileCoordinationLock final : public detail::CountedLock,
                                               public std::enable_shared_from_this<CWFileCoordinationLock> {
 public:
  // A lock of `type` on a copy of `url` (not resolved), count 0.
  static std::shared_ptr<CWFileCoordinationLock> initLock(
      std::int64_t type, kit::UrlRef url, std::shared_ptr<FileCoordination> coordination = FileCoordination::system());
  static std::shared_ptr<CWFileCoordinationLock> initLockForReadingAtURL(
      kit::UrlRef url, std::shared_ptr<FileCoordination> coordination = FileCoordination::system());
  static std::shared_ptr<CWFileCoordinationLock> initLockForWritingAtURL(
      kit::UrlRef url, std::shared_ptr<FileCoordination> coordination = FileCoordination::system());

  const kit::UrlRef& url() const { return url_; }
  std::int64_t lockType() const { return lockType_; }
  // The URL the coordination handed to its accessor, while a hold lasts; none
  // otherwise.
  kit::UrlRef coordinationBlockURL() const;

  void retainLockWithFinishedHandler(FinishedHandler handler);
  // One release; the last one ends the hold. resetLock() drops every retain.
  void releaseLock() override;
  // "<CWFileCoordinationLock: 0x…> - URL'<url>' isLocked: NO lock count: 0"
  std::string description() const;

  // Class operations on the process-wide coordination registry.
  static std::shared_ptr<CWFileCoordinationLock> lockForURL(const kit::UrlRef& url);
  // New locks of type 0 / 1, not registered.
  static std::shared_ptr<CWFileCoordinationLock> fileCoordinationLockForReadingAtURL(const kit::UrlRef& url);
  static std::shared_ptr<CWFileCoordinationLock> fileCoordinationLockForWritingAtURL(const kit::UrlRef& url);
  static std::shared_ptr<CWFileCoordinationLock> addLockForReadingAtURL(const kit::UrlRef& url);
  static std::shared_ptr<CWFileCoordinationLock> addLockForWritingAtURL(const kit::UrlRef& url);
  static void retainWriteLockForURL(const kit::UrlRef& url, FinishedHandler handler);
  static void retainWriteLockForURL(const kit::UrlRef& url);
  static void releaseWriteLockForURL(const kit::UrlRef& url);
  static void removeLockForURL(const kit::UrlRef& url);
  static std::string logLocks();

 private:
  CWFileCoordinationLock(std::int64_t type, kit::UrlRef url, std::shared_ptr<FileCoordination> coordination);
  void coordinate(std::uint32_t options, const FinishedHandler& first);
  void hold(const kit::UrlRef& url, const FinishedHandler& first);

  const kit::UrlRef url_;
  const std::int64_t lockType_;
  const std::shared_ptr<FileCoordination> coordination_;
  const kit::dispatch::Queue opQueue_;
  mutable std::mutex urlLock_;
  kit::UrlRef newURL_;
  std::optional<kit::dispatch::Semaphore> sem_;  // guarded by the creation mutex
};

// One coordination lock per registry key; the map takes a mutex of its own.
class CW_EXPORT CoordinationLockRegistry {
 public:
  explicit CoordinationLockRegistry(std::shared_ptr<FileCoordination> coordination);
  static CoordinationLockRegistry& shared();

  std::shared_ptr<CWFileCoordinationLock> lockForURL(const kit::UrlRef& url) const;
  // The entry under the key (whatever its type), else a new lock of type 0 / 1.
  std::shared_ptr<CWFileCoordinationLock> addLockForReadingAtURL(const kit::UrlRef& url);
  std::shared_ptr<CWFileCoordinationLock> addLockForWritingAtURL(const kit::UrlRef& url);
  // One retain of the entry (a writing lock added when missing). Without URL
  // nothing is registered and the handler runs at once.
  void retainWriteLockForURL(const kit::UrlRef& url, FinishedHandler handler);
  // Synchronous: returns once the handler has run.
  void retainWriteLockForURL(const kit::UrlRef& url);
  void releaseWriteLockForURL(const kit::UrlRef& url);
  // Removes the entry found for the URL when it is not locking.
  void removeLockForURL(const kit::UrlRef& url);
  // "\nLocked: YES Count:   1 Path: '/a/b'" per lock, then "\n".
  std::string logLocks() const;
  std::size_t size() const;

 private:
  std::shared_ptr<CWFileCoordinationLock> add(std::int64_t type, const kit::UrlRef& url);

  const std::shared_ptr<FileCoordination> coordination_;
  detail::LockMap<CWFileCoordinationLock> locks_;
};

}  // namespace kit::locks_and_cloud
