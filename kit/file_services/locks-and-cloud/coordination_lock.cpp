/*
 * Grants a lock by opening a file coordination on the lock's own serial queue and parking inside
 * its accessor on a semaphore. A retain goes through the counting base, which either counts it,
 * joins it to a running acquisition or starts coordinate(); that leads to hold(), which publishes
 * the URL and the semaphore, settles the waiting handlers and sleeps. releaseLock() wakes it when
 * the count reaches 0. The registry half maps URLs to shared locks, and the static class
 * operations forward to its process-wide instance.
 */
#include "kit/file_services/locks-and-cloud/coordination_lock.h"

#include <cinttypes>
#include <cstdio>

#include "kit/file_services/locks-and-cloud/detail/diagnostics.h"

namespace kit::locks_and_cloud {
namespace {

std::string url_text(const kit::UrlRef& url) { return url ? url->text() : std::string("(null)"); }

}  // namespace

std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::initLock(
    std::int64_t type, kit::UrlRef url, std::shared_ptr<FileCoordination> coordination) {
  // The constructor is private, so make_shared could not reach it. Shared ownership from the start
  // is required because a retain calls shared_from_this().
  return std::shared_ptr<CWFileCoordinationLock>(
      new CWFileCoordinationLock(type, std::move(url), std::move(coordination)));
}

std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::initLockForReadingAtURL(
    kit::UrlRef url, std::shared_ptr<FileCoordination> coordination) {
  return initLock(0, std::move(url), std::move(coordination));
}

std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::initLockForWritingAtURL(
    kit::UrlRef url, std::shared_ptr<FileCoordination> coordination) {
  return initLock(1, std::move(url), std::move(coordination));
}

// The queue is serial, so an acquisition started while the previous hold is still winding down
// waits its turn instead of overlapping it.
CWFileCoordinationLock::CWFileCoordinationLock(std::int64_t type, kit::UrlRef url,
                                               std::shared_ptr<FileCoordination> coordination)
    : url_(std::move(url)),
      lockType_(type),
      coordination_(std::move(coordination)),
      opQueue_(kit::dispatch::Queue::serial("CWFileCoordinationLock")) {}

// Returns a copy taken under urlLock_, because the queue thread replaces the field when a hold
// begins and ends.
kit::UrlRef CWFileCoordinationLock::coordinationBlockURL() const {
  std::lock_guard<std::mutex> hold(urlLock_);
  return newURL_;
}

void CWFileCoordinationLock::retainLockWithFinishedHandler(FinishedHandler handler) {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  // A held lock is settled here and never reaches the queue. For a type other than 0 or 1 the
  // count stays 0, so such a lock always falls through to the type check, where its handler is
  // dropped.
  if (retainHeld(handler)) return;
  if (lockType_ != 0 && lockType_ != 1) return;
  const std::uint32_t options = lockType_ == 1 ? kWritingForReplacing : kReadingWithoutChanges;
  startOrJoin(std::move(handler), [this, options](FinishedHandler first) {
    // The accessor blocks for the whole hold, so it cannot run on the calling thread: that thread
    // owns the monitor, which releaseLock() needs. Capturing self keeps the lock alive until the
    // hold is over, even when the caller drops its last reference.
    opQueue_.async(
        [self = shared_from_this(), options, first = std::move(first)] { self->coordinate(options, first); });
  });
}

// Occupies the queue until the coordination call returns, which after a grant means until hold()
// has woken again. The handler reference stays valid that long because the queued closure owns it.
void CWFileCoordinationLock::coordinate(std::uint32_t options, const FinishedHandler& first) {
  const auto accessor = [&](const kit::UrlRef& url) { hold(url, first); };
  const auto error = lockType_ == 1 ? coordination_->coordinateWritingItemAtURL(url_, options, nullptr, accessor)
                                    : coordination_->coordinateReadingItemAtURL(url_, options, nullptr, accessor);
  // Unlike settleGranted(), settleRefused() takes the creation mutex itself, so it must be called
  // without it.
  if (error) {
    settleRefused(first,
                  std::string("coordinated ") + (lockType_ == 1 ? "write" : "read") + " of '" + url_text(url_) + "'",
                  *error);
  }
}

// Runs inside the coordination's accessor; returning from it is what ends the coordinated access.
void CWFileCoordinationLock::hold(const kit::UrlRef& url, const FinishedHandler& first) {
  // The local handle shares its signal with sem_, so the wait below needs neither the creation
  // mutex nor a read of the guarded field.
  const kit::dispatch::Semaphore ended;
  bool cancelled = false;
  {
    // One critical section covers storing the semaphore and raising the count. A release therefore
    // cannot bring the count down to 0 before there is a semaphore to signal.
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    {
      // urlLock_ is dropped again before the handlers run, so coordinationBlockURL() does not have
      // to wait for them.
      std::lock_guard<std::mutex> guard(urlLock_);
      newURL_ = url;
    }
    sem_ = ended;
    cancelled = settleGranted(first);
  }
  // After a cancelled acquisition the count is already 0 and no release is left to signal, so
  // waiting would never end.
  if (!cancelled) ended.wait();  // the coordinated access stays open until the last release
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  // A new acquisition may already be queued at this point, but it cannot set sem_ before this
  // accessor has returned, so the reset never wipes a later hold's semaphore.
  sem_.reset();
  std::lock_guard<std::mutex> guard(urlLock_);
  newURL_ = nullptr;
}

// Takes the monitor before the creation mutex, like the retain path. resetLock() calls this with
// the monitor already held, which works because that mutex is recursive.
void CWFileCoordinationLock::releaseLock() {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  // Releasing an idle lock also reports a count of 0, but with sem_ empty; the second test covers
  // that case.
  if (releaseCounted() && sem_) sem_->signal();
}

std::string CWFileCoordinationLock::description() const { return describe("CWFileCoordinationLock", url_); }

// Class operations.

std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::lockForURL(const kit::UrlRef& url) {
  return CoordinationLockRegistry::shared().lockForURL(url);
}

// The lock uses the system coordination by default. The URL-based release cannot find it, so it
// has to be released through the returned pointer.
std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::fileCoordinationLockForReadingAtURL(
    const kit::UrlRef& url) {
  return initLockForReadingAtURL(url);
}

std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::fileCoordinationLockForWritingAtURL(
    const kit::UrlRef& url) {
  return initLockForWritingAtURL(url);
}

std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::addLockForReadingAtURL(const kit::UrlRef& url) {
  return CoordinationLockRegistry::shared().addLockForReadingAtURL(url);
}

std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::addLockForWritingAtURL(const kit::UrlRef& url) {
  return CoordinationLockRegistry::shared().addLockForWritingAtURL(url);
}

void CWFileCoordinationLock::retainWriteLockForURL(const kit::UrlRef& url, FinishedHandler handler) {
  CoordinationLockRegistry::shared().retainWriteLockForURL(url, std::move(handler));
}

void CWFileCoordinationLock::retainWriteLockForURL(const kit::UrlRef& url) {
  CoordinationLockRegistry::shared().retainWriteLockForURL(url);
}

void CWFileCoordinationLock::releaseWriteLockForURL(const kit::UrlRef& url) {
  CoordinationLockRegistry::shared().releaseWriteLockForURL(url);
}

void CWFileCoordinationLock::removeLockForURL(const kit::UrlRef& url) {
  CoordinationLockRegistry::shared().removeLockForURL(url);
}

std::string CWFileCoordinationLock::logLocks() { return CoordinationLockRegistry::shared().logLocks(); }

// The registry.

CoordinationLockRegistry::CoordinationLockRegistry(std::shared_ptr<FileCoordination> coordination)
    : coordination_(std::move(coordination)) {}

// The instance is created on first use and never deleted, so locks can still be reached while
// other static objects are destroyed at exit.
CoordinationLockRegistry& CoordinationLockRegistry::shared() {
  static auto* registry = new CoordinationLockRegistry(FileCoordination::system());
  return *registry;
}

std::shared_ptr<CWFileCoordinationLock> CoordinationLockRegistry::lockForURL(const kit::UrlRef& url) const {
  return locks_.find(url);
}

// The factory runs only when the key has no lock yet, and it runs under the map's mutex, so it
// must not call back into the map. An existing lock keeps its type: add(1, url) on a key holding a
// reading lock returns that lock with type 0.
std::shared_ptr<CWFileCoordinationLock> CoordinationLockRegistry::add(std::int64_t type, const kit::UrlRef& url) {
  return locks_.add(url, [&] { return CWFileCoordinationLock::initLock(type, url, coordination_); });
}

std::shared_ptr<CWFileCoordinationLock> CoordinationLockRegistry::addLockForReadingAtURL(const kit::UrlRef& url) {
  return add(0, url);
}

std::shared_ptr<CWFileCoordinationLock> CoordinationLockRegistry::addLockForWritingAtURL(const kit::UrlRef& url) {
  return add(1, url);
}

void CoordinationLockRegistry::retainWriteLockForURL(const kit::UrlRef& url, FinishedHandler handler) {
  // add() returns null for a null URL, so this has to be handled before the call through its
  // result.
  if (!url) {
    if (handler) handler();
    return;
  }
  add(1, url)->retainLockWithFinishedHandler(std::move(handler));
}

// Must not be called from a handler of the same lock. A refused acquisition also runs its
// handlers, so returning does not prove the lock is held; lockCount() tells.
void CoordinationLockRegistry::retainWriteLockForURL(const kit::UrlRef& url) {
  const kit::dispatch::Semaphore held;
  retainWriteLockForURL(url, [held] { held.signal(); });
  held.wait();
}

// Does nothing for a null or unknown URL, and releases whatever lock the key holds, a reading one
// included.
void CoordinationLockRegistry::releaseWriteLockForURL(const kit::UrlRef& url) {
  if (const auto lock = lockForURL(url)) lock->releaseLock();
}

void CoordinationLockRegistry::removeLockForURL(const kit::UrlRef& url) { locks_.removeIdle(url); }

std::string CoordinationLockRegistry::logLocks() const {
  return locks_.log([](const CWFileCoordinationLock& lock) {
    // The longest line is 48 characters with a 20-character count, so 64 bytes are enough. The
    // map's log() appends the path and the closing quote.
    char line[64];
    std::snprintf(line, sizeof line, "\nLocked: %s Count: %3" PRId64 " Path: '", lock.isLocking() ? "YES" : "NO ",
                  lock.lockCount());
    return std::string(line);
  });
}

std::size_t CoordinationLockRegistry::size() const { return locks_.size(); }

}  // namespace kit::locks_and_cloud
