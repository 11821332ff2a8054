#include "kit/file_services/locks-and-cloud/coordination_lock.h"

#include <cinttypes>
#include <cstdio>

#include "kit/file_services/locks-and-cloud/detail/diagnostics.h"

namespace kit::locks_and_cloud {
namespace {

std::string url_text(const kit::UrlRef& url) { return url ? url->text() : std::string("(null)"); }

void run(const FinishedHandler& handler) {
  if (handler) handler();
}

}  // namespace

std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::initLock(
    std::int64_t type, kit::UrlRef url, std::shared_ptr<FileCoordination> coordination) {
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

CWFileCoordinationLock::CWFileCoordinationLock(std::int64_t type, kit::UrlRef url,
                                               std::shared_ptr<FileCoordination> coordination)
    : url_(std::move(url)),
      lockType_(type),
      coordination_(std::move(coordination)),
      opQueue_(kit::dispatch::Queue::serial("CWFileCoordinationLock")) {}

kit::UrlRef CWFileCoordinationLock::coordinationBlockURL() const {
  std::lock_guard<std::mutex> hold(urlLock_);
  return newURL_;
}

void CWFileCoordinationLock::retainLockWithFinishedHandler(FinishedHandler handler) {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  if (lockCount_.load() != 0) {
    {
      std::lock_guard<std::mutex> creation(blockCreateLock_);
      ++lockCount_;
    }
    run(handler);
    return;
  }
  if (lockType_ == 1) {
    addLockWithOptions(kWritingForReplacing, std::move(handler));
  } else if (lockType_ == 0) {
    addLockWithOptions(kReadingWithoutChanges, std::move(handler));
  }
}

void CWFileCoordinationLock::addLockWithOptions(std::uint32_t options, FinishedHandler handler) {
  std::unique_lock<std::mutex> creation(blockCreateLock_);
  if (cancelCreatingLock_) {
    // Joins the acquisition in flight in place of the released retains.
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
  opQueue_.async([self = shared_from_this(), options, first = std::move(handler)] { self->coordinate(options, first); });
}

void CWFileCoordinationLock::coordinate(std::uint32_t options, const FinishedHandler& first) {
  const auto accessor = [&](const kit::UrlRef& url) { hold(url, first); };
  const auto error = lockType_ == 1 ? coordination_->coordinateWritingItemAtURL(url_, options, nullptr, accessor)
                                    : coordination_->coordinateReadingItemAtURL(url_, options, nullptr, accessor);
  if (!error) return;
  // Left as it is, the lock would stay acquiring for ever: end it unlocked.
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  detail::logger("FileLock").errorf("coordinated %s of '%s' failed, the lock stays unlocked: %s",
                                    lockType_ == 1 ? "write" : "read", url_text(url_).c_str(), error->message.c_str());
  creatingLock_ = false;
  cancelCreatingLock_ = false;
  additionalLockCount_ = 0;
  lockCount_ = 0;
  run(first);
  for (const auto& handler : multithreadedFinishedBlocks_) run(handler);
  multithreadedFinishedBlocks_.clear();
}

void CWFileCoordinationLock::hold(const kit::UrlRef& url, const FinishedHandler& first) {
  const kit::dispatch::Semaphore ended;
  bool cancelled = false;
  {
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    lockCount_ += 1 + additionalLockCount_;
    additionalLockCount_ = 0;
    creatingLock_ = false;
    {
      std::lock_guard<std::mutex> guard(urlLock_);
      newURL_ = url;
    }
    sem_ = ended;
    run(first);
    for (const auto& handler : multithreadedFinishedBlocks_) run(handler);
    multithreadedFinishedBlocks_.clear();
    cancelled = cancelCreatingLock_;
    if (cancelled) {
      cancelCreatingLock_ = false;
      lockCount_ = 0;
    }
  }
  if (!cancelled) ended.wait();  // the coordinated access stays open until the last release
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  sem_.reset();
  std::lock_guard<std::mutex> guard(urlLock_);
  newURL_ = nullptr;
}

void CWFileCoordinationLock::releaseLock() {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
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
  if (lockCount_.load() == 0 && sem_) sem_->signal();
}

void CWFileCoordinationLock::resetLock() {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  if (!isLocking()) return;
  {
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    lockCount_ = 1;
  }
  releaseLock();
}

std::int64_t CWFileCoordinationLock::lockCount() const { return lockCount_.load(); }

bool CWFileCoordinationLock::isLocking() const { return lockCount_.load() > 0; }

std::string CWFileCoordinationLock::description() const {
  char text[64];
  std::snprintf(text, sizeof text, "<CWFileCoordinationLock: %p>", static_cast<const void*>(this));
  const std::int64_t count = lockCount();
  return std::string(text) + " - URL'" + url_text(url_) + "' isLocked: " + (count > 0 ? "YES" : "NO") +
         " lock count: " + std::to_string(count);
}

// Class operations.

std::shared_ptr<CWFileCoordinationLock> CWFileCoordinationLock::lockForURL(const kit::UrlRef& url) {
  return CoordinationLockRegistry::shared().lockForURL(url);
}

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

CoordinationLockRegistry& CoordinationLockRegistry::shared() {
  static auto* registry = new CoordinationLockRegistry(FileCoordination::system());
  return *registry;
}

std::shared_ptr<CWFileCoordinationLock> CoordinationLockRegistry::lockForURL(const kit::UrlRef& url) const {
  if (!url) return nullptr;
  const std::string key = registryKeyForURL(*url);
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = locks_.find(key);
  return it != locks_.end() ? it->second : nullptr;
}

std::shared_ptr<CWFileCoordinationLock> CoordinationLockRegistry::add(std::int64_t type, const kit::UrlRef& url) {
  if (!url) return nullptr;
  const std::string key = registryKeyForURL(*url);
  std::lock_guard<std::mutex> hold(lock_);
  auto& slot = locks_[key];
  if (!slot) slot = CWFileCoordinationLock::initLock(type, url, coordination_);
  return slot;
}

std::shared_ptr<CWFileCoordinationLock> CoordinationLockRegistry::addLockForReadingAtURL(const kit::UrlRef& url) {
  return add(0, url);
}

std::shared_ptr<CWFileCoordinationLock> CoordinationLockRegistry::addLockForWritingAtURL(const kit::UrlRef& url) {
  return add(1, url);
}

void CoordinationLockRegistry::retainWriteLockForURL(const kit::UrlRef& url, FinishedHandler handler) {
  if (!url) {
    run(handler);
    return;
  }
  add(1, url)->retainLockWithFinishedHandler(std::move(handler));
}

void CoordinationLockRegistry::retainWriteLockForURL(const kit::UrlRef& url) {
  const kit::dispatch::Semaphore held;
  retainWriteLockForURL(url, [held] { held.signal(); });
  held.wait();
}

void CoordinationLockRegistry::releaseWriteLockForURL(const kit::UrlRef& url) {
  if (const auto lock = lockForURL(url)) lock->releaseLock();
}

void CoordinationLockRegistry::removeLockForURL(const kit::UrlRef& url) {
  if (!url) return;
  const std::string key = registryKeyForURL(*url);
  std::lock_guard<std::mutex> hold(lock_);
  const auto it = locks_.find(key);
  if (it != locks_.end() && !it->second->isLocking()) locks_.erase(it);
}

std::string CoordinationLockRegistry::logLocks() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::string text;
  for (const auto& [key, lock] : locks_) {
    char line[64];
    std::snprintf(line, sizeof line, "\nLocked: %s Count: %3" PRId64 " Path: '", lock->isLocking() ? "YES" : "NO ",
                  lock->lockCount());
    text += line;
    text += lock->url() ? lock->url()->file_system_path() : std::string();
    text += "'";
  }
  return text + "\n";
}

std::size_t CoordinationLockRegistry::size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return locks_.size();
}

}  // namespace kit::locks_and_cloud
