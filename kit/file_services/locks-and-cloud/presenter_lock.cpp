#include "kit/file_services/locks-and-cloud/presenter_lock.h"

#include <cinttypes>
#include <cstdio>
#include <limits>

#include "kit/file_services/locks-and-cloud/detail/diagnostics.h"

namespace kit::locks_and_cloud {
namespace {

std::string url_text(const kit::UrlRef& url) { return url ? url->text() : std::string("(null)"); }

void run(const FinishedHandler& handler) {
  if (handler) handler();
}

}  // namespace

std::shared_ptr<CWFilePresenterLock> CWFilePresenterLock::initLockWithType(
    std::int64_t type, kit::UrlRef url, std::shared_ptr<FileCoordination> coordination) {
  return std::shared_ptr<CWFilePresenterLock>(new CWFilePresenterLock(type, std::move(url), std::move(coordination)));
}

CWFilePresenterLock::CWFilePresenterLock(std::int64_t type, kit::UrlRef url,
                                         std::shared_ptr<FileCoordination> coordination)
    : url_(std::move(url)),
      lockType_(type),
      coordination_(std::move(coordination)),
      fpQueue_(kit::dispatch::Queue::concurrent("CWFilePresenterLock")) {}

void CWFilePresenterLock::retainLockWithFinishedHandler(FinishedHandler handler) {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  const std::int64_t count = lockCount_.load();
  if (count == std::numeric_limits<std::int64_t>::max()) return;
  if (count != 0) {
    {
      std::lock_guard<std::mutex> creation(blockCreateLock_);
      ++lockCount_;
    }
    run(handler);
    return;
  }
  if (detail::using_debug_settings()) {
    detail::logger("FileLock").infof("[109027096] Now requesting asynchronous lock of project at '%s' from:\n%s",
                                     url_text(url_).c_str(), detail::call_stack_symbols().c_str());
  }
  performLocking(std::move(handler));
}

void CWFilePresenterLock::performLocking(FinishedHandler handler) {
  std::unique_lock<std::mutex> creation(blockCreateLock_);
  if (cancelCreatingLock_) {
    // Every retain of the acquisition in flight was released: this one takes
    // their place in it rather than starting a second acquisition.
    cancelCreatingLock_ = false;
    if (handler) multithreadedFinishedBlocks_.push_back(std::move(handler));
    return;
  }
  if (lockCount_.load() >= 1) {
    ++lockCount_;
    run(handler);
    return;
  }
  if (creatingLock_) {
    ++additionalLockCount_;
    if (handler) multithreadedFinishedBlocks_.push_back(std::move(handler));
    return;
  }
  creatingLock_ = true;
  creation.unlock();
  kit::dispatch::Queue::global().async(
      [self = shared_from_this(), first = std::move(handler)] { self->acquire(first); });
}

void CWFilePresenterLock::acquire(const FinishedHandler& first) {
  const std::shared_ptr<CWFilePresenterLock> self = shared_from_this();
  const auto error = coordination_->coordinateWritingItemAtURL(url_, kReadingWithoutChanges, this, [&](const kit::UrlRef&) {
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    coordination_->addFilePresenter(self);
    lockCount_ += 1 + additionalLockCount_;
    additionalLockCount_ = 0;
    creatingLock_ = false;
    run(first);
    for (const auto& handler : multithreadedFinishedBlocks_) run(handler);
    multithreadedFinishedBlocks_.clear();
    if (cancelCreatingLock_) {
      cancelCreatingLock_ = false;
      lockCount_ = 0;
      return;
    }
    // The coordination holds the item now, so this hold joins it at once.
    CoordinationError hold_error;
    hold_ = coordination_->holdItemAcrossProcesses(url_, &hold_error);
    if (!hold_) {
      detail::logger("FileLock").errorf("lock of '%s' holds in this process only: %s", url_text(url_).c_str(),
                                        hold_error.message.c_str());
    }
  });
  if (!error) return;
  // The platform would leave the lock acquiring for ever, and a synchronous
  // retain waiting with it: end the acquisition unlocked instead.
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  detail::logger("FileLock").errorf("coordinated write of '%s' failed, the lock stays unlocked: %s",
                                    url_text(url_).c_str(), error->message.c_str());
  creatingLock_ = false;
  cancelCreatingLock_ = false;
  additionalLockCount_ = 0;
  lockCount_ = 0;
  run(first);
  for (const auto& handler : multithreadedFinishedBlocks_) run(handler);
  multithreadedFinishedBlocks_.clear();
}

void CWFilePresenterLock::releaseLock() {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  std::vector<Relinquisher> readers, writers;
  std::optional<ItemHold> hold;
  {
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    if (creatingLock_) {
      if (additionalLockCount_ < 1) {
        cancelCreatingLock_ = true;
      } else {
        --additionalLockCount_;
      }
      return;
    }
    if (lockCount_.load() > 0) --lockCount_;
    if (lockCount_.load() != 0) return;
    readers.swap(relinquishToReaderBlocks_);
    writers.swap(relinquishToWriterBlocks_);
    hold.swap(hold_);
  }
  coordination_->removeFilePresenter(*this);
  for (auto& reader : readers) reader(nullptr);
  for (auto& writer : writers) writer(nullptr);
  hold.reset();
  if (detail::using_debug_settings()) {
    detail::logger("FileLock").infof("[109027096] Unlocking project at '%s' from:\n%s", url_text(url_).c_str(),
                                     detail::call_stack_symbols().c_str());
  }
}

void CWFilePresenterLock::resetLock() {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  if (!isLocking()) return;
  {
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    lockCount_ = 1;
  }
  releaseLock();
}

std::int64_t CWFilePresenterLock::lockCount() const { return lockCount_.load(); }

bool CWFilePresenterLock::isLocking() const { return lockCount_.load() > 0; }

bool CWFilePresenterLock::isReaderWaiting() const {
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  return !relinquishToReaderBlocks_.empty();
}

bool CWFilePresenterLock::isWriterWaiting() const {
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  return !relinquishToWriterBlocks_.empty();
}

std::string CWFilePresenterLock::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<CWFilePresenterLock: %p>", static_cast<const void*>(this));
  const std::int64_t count = lockCount();
  return std::string(text) + " - URL'" + url_text(url_) + "' isLocked: " + (count > 0 ? "YES" : "NO") +
         " lock count: " + std::to_string(count);
}

void CWFilePresenterLock::relinquish(Relinquisher callback, std::int64_t holding_type,
                                     std::vector<Relinquisher>& waiting) {
  {
    // Under the creation mutex, so that a release cannot slip between the
    // check and the append and leave the caller waiting for ever.
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    if (lockCount_.load() > 0 && (lockType_ == 0 || lockType_ == holding_type)) {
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
  static auto* registry = new PresenterLockRegistry(FileCoordination::system());
  return *registry;
}

std::shared_ptr<CWFilePresenterLock> PresenterLockRegistry::lockForURL(const kit::UrlRef& url) const {
  if (!url) return nullptr;
  const std::string key = registryKeyForURL(*url);
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = locks_.find(key);
  return it != locks_.end() ? it->second : nullptr;
}

std::shared_ptr<CWFilePresenterLock> PresenterLockRegistry::addLockWithType(std::int64_t type,
                                                                            const kit::UrlRef& url) {
  if (!url) return nullptr;
  const std::string key = registryKeyForURL(*url);
  std::lock_guard<std::mutex> hold(lock_);
  auto& slot = locks_[key];
  if (!slot) slot = CWFilePresenterLock::initLockWithType(type, url, coordination_);
  return slot;
}

void PresenterLockRegistry::retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                                             IgnoreSecurityScopedURLAccess ignore, FinishedHandler handler) {
  if (!url) {
    run(handler);
    return;
  }
  const auto lock = addLockWithType(0, url);
  if (lock->lockCount() == 0) {
    lock->setIgnoreSecurityScopedAccess(ignore.value);
    lock->setRequestSecurityScopedURLAccess(request.value);
  }
  lock->retainLockWithFinishedHandler(std::move(handler));
}

void PresenterLockRegistry::retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request,
                                             IgnoreSecurityScopedURLAccess ignore) {
  const kit::dispatch::Semaphore held;
  retainLockForURL(url, request, ignore, [held] { held.signal(); });
  held.wait();
}

void PresenterLockRegistry::releaseLockForURL(const kit::UrlRef& url) {
  if (const auto lock = lockForURL(url)) lock->releaseLock();
}

void PresenterLockRegistry::removeLockForURL(const kit::UrlRef& url) {
  if (!url) return;
  const std::string key = registryKeyForURL(*url);
  std::shared_ptr<CWFilePresenterLock> removed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = locks_.find(key);
    if (it == locks_.end() || it->second->isLocking()) return;
    removed = it->second;
    locks_.erase(it);
  }
  coordination_->removeFilePresenter(*removed);
}

void PresenterLockRegistry::removeUnusedLocks() {
  std::vector<std::shared_ptr<CWFilePresenterLock>> removed;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      if (it->second->isLocking()) {
        ++it;
        continue;
      }
      removed.push_back(it->second);
      it = locks_.erase(it);
    }
  }
  for (const auto& lock : removed) coordination_->removeFilePresenter(*lock);
}

std::string PresenterLockRegistry::logLocks() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text;
  for (const auto& [key, lock] : locks_) {
    char line[96];
    std::snprintf(line, sizeof line, "\nLocked: %s Count: %3" PRId64 " R: %s W: %s Path: '",
                  lock->isLocking() ? "YES" : "NO ", lock->lockCount(), lock->isReaderWaiting() ? "YES" : "NO ",
                  lock->isWriterWaiting() ? "YES" : "NO ");
    text += line;
    text += lock->url() ? lock->url()->file_system_path() : std::string();
    text += "'";
  }
  return text + "\n";
}

std::size_t PresenterLockRegistry::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return locks_.size();
}

}  // namespace kit::locks_and_cloud
