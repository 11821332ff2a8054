/*
 * A retain that finds the lock free runs a coordinated write on the global queue. The grant
 * registers the lock as presenter, settles the count and takes a hold against other processes.
 * While the lock is held, callbacks from readers and writers are parked, and the last release
 * swaps them out and runs them. The monitor wraps a whole retain or release, while the creation
 * mutex guards the settling of the count, the parked callbacks and the hold; where both are
 * needed, the monitor comes first. The static functions forward to one process-wide registry,
 * which finds or makes the lock for a URL.
 */
#include "kit/file_services/locks-and-cloud/presenter_lock.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "kit/file_services/locks-and-cloud/detail/diagnostics.h"

namespace kit::locks_and_cloud {
namespace {

std::string url_text(const kit::UrlRef& url) { return url ? url->text() : std::string("(null)"); }

}  // namespace

std::shared_ptr<CWFilePresenterLock> CWFilePresenterLock::initLockWithType(
    std::int64_t type, kit::UrlRef url, std::shared_ptr<FileCoordination> coordination) {
  // The constructor is private, so std::make_shared could not reach it. A shared_ptr must own the
  // lock from the start, because retaining calls shared_from_this.
  return std::shared_ptr<CWFilePresenterLock>(new CWFilePresenterLock(type, std::move(url), std::move(coordination)));
}

CWFilePresenterLock::CWFilePresenterLock(std::int64_t type, kit::UrlRef url,
                                         std::shared_ptr<FileCoordination> coordination)
    : url_(std::move(url)),
      lockType_(type),
      coordination_(std::move(coordination)),
      fpQueue_(kit::dispatch::Queue::concurrent("CWFilePresenterLock")) {}

void CWFilePresenterLock::retainLockWithFinishedHandler(FinishedHandler handler) {
  // Held over the check and the start below, so that no other retain or release comes between
  // them.
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  // One more retain would overflow the signed count, which is undefined behaviour.
  if (lockCount() == std::numeric_limits<std::int64_t>::max()) return;
  // The handler is passed without a move, because a false result leaves it to startOrJoin below.
  if (retainHeld(handler)) return;
  // A retain that joins a running acquisition passes here too and writes its own line. The call
  // stack is gathered under the debug preference alone.
  if (detail::using_debug_settings()) {
    detail::logger("FileLock")
        .infof("[109027096] Now requesting asynchronous lock of project at '%s' from:\n%s", url_text(url_).c_str(),
               detail::call_stack_symbols().c_str());
  }
  startOrJoin(std::move(handler), [this](FinishedHandler first) {
    // The write may wait long for other parties, so it leaves the caller's thread. The captured
    // shared_ptr keeps the lock alive until the write ends.
    kit::dispatch::Queue::global().async(
        [self = shared_from_this(), first = std::move(first)] { self->acquire(first); });
  });
}

// Takes the creation mutex but not the monitor, so retains and releases can still arrive while the
// coordination waits for its grant. The accessor captures locals by reference, so it has to run
// before the coordinating call returns.
void CWFilePresenterLock::acquire(const FinishedHandler& first) {
  const std::shared_ptr<CWFilePresenterLock> self = shared_from_this();
  const auto error =
      coordination_->coordinateWritingItemAtURL(url_, kReadingWithoutChanges, this, [&](const kit::UrlRef&) {
        // Kept until the hold is stored. A release needs this mutex before it counts down, so it
        // cannot find the count above 0 and hold_ not yet set.
        std::lock_guard<std::mutex> creation(blockCreateLock_);
        // Registered before the count settles. A party that asks the new presenter to give way
        // blocks on the creation mutex and then sees the settled state.
        coordination_->addFilePresenter(self);
        if (settleGranted(first)) return;  // cancelled: the presenter stays registered, idle
        // The coordination holds the item now, so this hold joins it at once.
        CoordinationError hold_error;
        hold_ = coordination_->holdItemAcrossProcesses(url_, &hold_error);
        // A missing hold does not undo the retain: the count stays, and the last release resets an
        // empty optional, which does nothing.
        if (!hold_) {
          detail::logger("FileLock")
              .errorf("lock of '%s' holds in this process only: %s", url_text(url_).c_str(),
                      hold_error.message.c_str());
        }
      });
  if (error) settleRefused(first, "coordinated write of '" + url_text(url_) + "'", *error);
}

// With a count of 2, the first release returns at releaseCounted and the second runs to the end.
void CWFilePresenterLock::releaseLock() {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  std::vector<Relinquisher> readers, writers;
  std::optional<ItemHold> hold;
  {
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    if (!releaseCounted()) return;
    // Moved into locals so that the callbacks run without the creation mutex. That mutex is not
    // recursive, and a callback asking isReaderWaiting would lock it a second time.
    readers.swap(relinquishToReaderBlocks_);
    writers.swap(relinquishToWriterBlocks_);
    hold.swap(hold_);
  }
  // The lock stops being a presenter before the waiting parties are let go.
  coordination_->removeFilePresenter(*this);
  // The null argument is an empty reacquirer: the lock asks for no call when the other party is
  // done.
  for (auto& reader : readers) reader(nullptr);
  for (auto& writer : writers) writer(nullptr);
  // The hold goes last, after the parties in this process have had their answers.
  hold.reset();
  if (detail::using_debug_settings()) {
    detail::logger("FileLock")
        .infof("[109027096] Unlocking project at '%s' from:\n%s", url_text(url_).c_str(),
               detail::call_stack_symbols().c_str());
  }
}

bool CWFilePresenterLock::isReaderWaiting() const {
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  return !relinquishToReaderBlocks_.empty();
}

bool CWFilePresenterLock::isWriterWaiting() const {
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  return !relinquishToWriterBlocks_.empty();
}

std::string CWFilePresenterLock::description() const { return describe("CWFilePresenterLock", url_); }

// holding_type is the lock type that keeps out this kind of party alone: 1 for readers, 2 for
// writers. The vector must be the matching member, since it is touched under the creation mutex.
void CWFilePresenterLock::relinquish(Relinquisher callback, std::int64_t holding_type,
                                     std::vector<Relinquisher>& waiting) {
  {
    // Under the creation mutex, so that a release cannot slip between the
    // check and the append and leave the caller waiting for ever.
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    // A held lock of type 1 asked by a writer compares 1 with 0 and with 2, matches neither, and
    // the writer is answered at once. The same lock asked by a reader matches 1 and parks the
    // callback.
    if (isLocking() && (lockType_ == 0 || lockType_ == holding_type)) {
      waiting.push_back(std::move(callback));
      return;
    }
  }
  if (callback) callback(nullptr);
}

void CWFilePresenterLock::relinquishPresentedItemToReader(Relinquisher reader) {
  relinquish(std::move(reader), 1, relinquishToReaderBlocks_);
}

void CWFilePresenterLock::relinquishPresentedItemToWriter(Relinquisher writer) {
  relinquish(std::move(writer), 2, relinquishToWriterBlocks_);
}

// Class operations.

std::shared_ptr<CWFilePresenterLock> CWFilePresenterLock::lockForURL(const kit::UrlRef& url) {
  return PresenterLockRegistry::shared().lockForURL(url);
}

std::shared_ptr<CWFilePresenterLock> CWFilePresenterLock::addLockWithType(std::int64_t type, const kit::UrlRef& url) {
  return PresenterLockRegistry::shared().addLockWithType(type, url);
}

void CWFilePresenterLock::retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                                           IgnoreSecurityScopedURLAccess ignore, FinishedHandler handler) {
  PresenterLockRegistry::shared().retainLockForURL(url, request, ignore, std::move(handler));
}

void CWFilePresenterLock::retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                                           IgnoreSecurityScopedURLAccess ignore) {
  PresenterLockRegistry::shared().retainLockForURL(url, request, ignore);
}

void CWFilePresenterLock::removeLockForURL(const kit::UrlRef& url) {
  PresenterLockRegistry::shared().removeLockForURL(url);
}

std::string CWFilePresenterLock::logLocks() { return PresenterLockRegistry::shared().logLocks(); }

void CWFileLock::removeUnusedLocks() { PresenterLockRegistry::shared().removeUnusedLocks(); }

// These overloads block until the retain's handler has run. A flag that is not given takes the
// default of its type.
void CWFileLock::retainLockForURL(const kit::UrlRef& url) {
  PresenterLockRegistry::shared().retainLockForURL(url, {}, {});
}

void CWFileLock::retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request) {
  PresenterLockRegistry::shared().retainLockForURL(url, request, {});
}

void CWFileLock::retainLockForURL(const kit::UrlRef& url, IgnoreSecurityScopedURLAccess ignore) {
  PresenterLockRegistry::shared().retainLockForURL(url, {}, ignore);
}

void CWFileLock::releaseLockForURL(const kit::UrlRef& url) { PresenterLockRegistry::shared().releaseLockForURL(url); }

std::shared_ptr<CWFilePresenterLock> CWFileLock::lockForURL(const kit::UrlRef& url) {
  return PresenterLockRegistry::shared().lockForURL(url);
}

// The registry.

PresenterLockRegistry::PresenterLockRegistry(std::shared_ptr<FileCoordination> coordination)
    : coordination_(std::move(coordination)) {}

PresenterLockRegistry& PresenterLockRegistry::shared() {
  // Allocated once and never deleted, so the registry can still be used while other static objects
  // are destroyed at exit.
  static auto* registry = new PresenterLockRegistry(FileCoordination::system());
  return *registry;
}

std::shared_ptr<CWFilePresenterLock> PresenterLockRegistry::lockForURL(const kit::UrlRef& url) const {
  return locks_.find(url);
}

std::shared_ptr<CWFilePresenterLock> PresenterLockRegistry::addLockWithType(std::int64_t type, const kit::UrlRef& url) {
  return locks_.add(url, [&] { return CWFilePresenterLock::initLockWithType(type, url, coordination_); });
}

void PresenterLockRegistry::retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                                             IgnoreSecurityScopedURLAccess ignore, FinishedHandler handler) {
  if (!url) {
    if (handler) handler();
    return;
  }
  const auto lock = addLockWithType(0, url);
  // The count is also 0 during an acquisition, so a retain that joins before the grant still
  // replaces the flags.
  if (lock->lockCount() == 0) {
    lock->setIgnoreSecurityScopedAccess(ignore.value);
    lock->setRequestSecurityScopedURLAccess(request.value);
  }
  lock->retainLockWithFinishedHandler(std::move(handler));
}

void PresenterLockRegistry::retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                                             IgnoreSecurityScopedURLAccess ignore) {
  const kit::dispatch::Semaphore held;
  // The semaphore is captured by copy, so the handler never refers to this stack frame. Without a
  // URL the signal comes before the wait, which then returns at once. A failed coordination runs
  // the handler too, so a return alone does not prove that the lock is held.
  retainLockForURL(url, request, ignore, [held] { held.signal(); });
  held.wait();
}

void PresenterLockRegistry::releaseLockForURL(const kit::UrlRef& url) {
  // The local shared_ptr keeps the lock alive through the release, even if its entry is removed
  // meanwhile.
  if (const auto lock = lockForURL(url)) lock->releaseLock();
}

void PresenterLockRegistry::removeLockForURL(const kit::UrlRef& url) {
  // A cancelled acquisition leaves an idle lock registered as presenter, so taking out the entry
  // has to unregister it as well.
  if (const auto removed = locks_.removeIdle(url)) coordination_->removeFilePresenter(*removed);
}

void PresenterLockRegistry::removeUnusedLocks() {
  for (const auto& lock : locks_.removeAllIdle()) coordination_->removeFilePresenter(*lock);
}

std::string PresenterLockRegistry::logLocks() const {
  return locks_.log([](const CWFilePresenterLock& lock) {
    // The longest line has 61 characters with a count of 19 digits, so it fits with its
    // terminator. The path is added by the map's log and is not bound by this buffer.
    char line[96];
    std::snprintf(line, sizeof line, "\nLocked: %s Count: %3" PRId64 " R: %s W: %s Path: '",
                  lock.isLocking() ? "YES" : "NO ", lock.lockCount(), lock.isReaderWaiting() ? "YES" : "NO ",
                  lock.isWriterWaiting() ? "YES" : "NO ");
    return std::string(line);
  });
}

std::size_t PresenterLockRegistry::size() const { return locks_.size(); }

}  // namespace kit::locks_and_cloud
