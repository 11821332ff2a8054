#pragma once
// Presenter locks: advisory, counted locks on a file or bundle. While a lock is
// held it is a registered file presenter of its item and holds out against
// other parties' coordinated access (file_coordination.h): type 0 makes readers
// and writers wait, type 1 readers only, type 2 writers only (across processes
// any held lock makes both wait). The waiting parties are let go, readers
// first, when the last retain is released.
//
// Life of a lock: idle -> acquiring (a coordinated write of the item on the
// global queue; retains arriving meanwhile are pending) -> held (count above 0)
// -> idle when the last retain is released. When every retain is released
// while acquiring, the acquisition still ends (its handlers run) and the lock
// goes back to idle; a retain arriving in between takes the released one's
// place. A coordination that fails also ends with the handlers called, the
// count 0 and the error in the log.
//
// PresenterLockRegistry keeps one lock per registry key (path_key.h); the
// class operations of CWFilePresenterLock and CWFileLock use the process-wide
// registry. With the preference "CbPrefs_IsUsingDebugSettings" true, each
// acquisition and unlock writes an info line with the calling stack (log
// category "FileLock"); identities and accounts are never logged.
//
// Threads: everything is thread-safe. Handlers of an acquisition run on the
// global queue with the lock's creation mutex held, and a retain of a held lock
// runs its handler on the calling thread: a handler must not call back into
// the same lock. The synchronous retains block until the lock is held.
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
#include "kit/platform/dispatch.h"

namespace kit::locks_and_cloud {

class CW_EXPORT CWFilePresenterLock final : public detail::CountedLock,
                                            public FilePresenter,
                                            public std::enable_shared_from_this<CWFilePresenterLock> {
 public:
  // A lock of `type` (0, 1 or 2) on `url` as given (not resolved), count 0,
  // coordinating through `coordination`.
  static std::shared_ptr<CWFilePresenterLock> initLockWithType(
      std::int64_t type, kit::UrlRef url, std::shared_ptr<FileCoordination> coordination = FileCoordination::system());

  const kit::UrlRef& url() const { return url_; }
  std::int64_t lockType() const { return lockType_; }
  // Stored for the client; nothing here reads them.
  bool ignoreSecurityScopedAccess() const { return ignoreSecurityScopedAccess_; }
  void setIgnoreSecurityScopedAccess(bool value) { ignoreSecurityScopedAccess_ = value; }
  bool requestSecurityScopedURLAccess() const { return requestSecurityScopedURLAccess_; }
  void setRequestSecurityScopedURLAccess(bool value) { requestSecurityScopedURLAccess_ = value; }

  // One retain: at once when held (the handler runs now), else starts or joins
  // the acquisition (the handler runs when it ends). A count at INT64_MAX takes
  // no retain and never runs the handler.
  void retainLockWithFinishedHandler(FinishedHandler handler);
  // One release; the last one unregisters the presenter and lets the waiting
  // readers, then writers, go. Releasing an idle lock runs those steps too.
  // resetLock() drops every retain at once.
  void releaseLock() override;
  bool isReaderWaiting() const;
  bool isWriterWaiting() const;
  // "<CWFilePresenterLock: 0x…> - URL'<url>' isLocked: YES lock count: 2"
  std::string description() const;

  // File presenter.
  kit::UrlRef presentedItemURL() const override { return url_; }
  kit::dispatch::Queue presentedItemOperationQueue() const override { return fpQueue_; }
  void relinquishPresentedItemToReader(Relinquisher reader) override;
  void relinquishPresentedItemToWriter(Relinquisher writer) override;

  // Class operations on the process-wide registry (PresenterLockRegistry).
  using CWFileLock::retainLockForURL;
  static std::shared_ptr<CWFilePresenterLock> lockForURL(const kit::UrlRef& url);
  static std::shared_ptr<CWFilePresenterLock> addLockWithType(std::int64_t type, const kit::UrlRef& url);
  static void retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                               IgnoreSecurityScopedURLAccess ignore, FinishedHandler handler);
  static void retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                               IgnoreSecurityScopedURLAccess ignore);
  static void removeLockForURL(const kit::UrlRef& url);
  static std::string logLocks();

 private:
  CWFilePresenterLock(std::int64_t type, kit::UrlRef url, std::shared_ptr<FileCoordination> coordination);
  void acquire(const FinishedHandler& first);
  void relinquish(Relinquisher callback, std::int64_t holding_type, std::vector<Relinquisher>& waiting);

  const kit::UrlRef url_;
  const std::int64_t lockType_;
  const std::shared_ptr<FileCoordination> coordination_;
  const kit::dispatch::Queue fpQueue_;
  std::atomic<bool> ignoreSecurityScopedAccess_{false};
  std::atomic<bool> requestSecurityScopedURLAccess_{false};
  // Guarded by the creation mutex.
  std::vector<Relinquisher> relinquishToWriterBlocks_;
  std::vector<Relinquisher> relinquishToReaderBlocks_;
  std::optional<ItemHold> hold_;  // keeps other processes out while held
};

// One presenter lock per registry key. The map takes a mutex of its own, so
// its operations may run on any thread.
class CW_EXPORT PresenterLockRegistry {
 public:
  explicit PresenterLockRegistry(std::shared_ptr<FileCoordination> coordination);
  // The registry of the class operations, on the process's file coordination.
  static PresenterLockRegistry& shared();

  // The lock under the URL's registry key, or none (also without URL).
  std::shared_ptr<CWFilePresenterLock> lockForURL(const kit::UrlRef& url) const;
  // The entry under the key, unchanged, else a new lock of `type` on `url`.
  std::shared_ptr<CWFilePresenterLock> addLockWithType(std::int64_t type, const kit::UrlRef& url);
  // Asynchronous retain: without URL the handler runs at once; else the entry
  // (added with type 0 when missing) takes the flags when idle and one retain.
  void retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                        IgnoreSecurityScopedURLAccess ignore, FinishedHandler handler);
  // Synchronous retain: returns once the handler has run.
  void retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                        IgnoreSecurityScopedURLAccess ignore);
  void releaseLockForURL(const kit::UrlRef& url);
  // Removes the entry found for the URL when it is not locking, and
  // unregisters it as presenter.
  void removeLockForURL(const kit::UrlRef& url);
  // Removes (and unregisters) every entry that is not locking.
  void removeUnusedLocks();
  // "\nLocked: YES Count:   2 R: NO  W: YES Path: '/a/b'" per lock, then "\n".
  std::string logLocks() const;
  std::size_t size() const;

 private:
  const std::shared_ptr<FileCoordination> coordination_;
  detail::LockMap<CWFilePresenterLock> locks_;
};

}  // namespace kit::locks_and_cloud
