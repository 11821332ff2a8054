/*
 * Keeps the retain count through three states: idle, acquiring and held. Retains and releases that
 * arrive during an acquisition only adjust its pending numbers, and settleGranted() or
 * settleRefused() turns those into the final count and runs the collected handlers. The derived
 * lock supplies the acquisition itself and calls one of the two when it ends.
 */
#include "kit/file_services/locks-and-cloud/detail/counted_lock.h"

#include <cstdio>

#include "kit/file_services/locks-and-cloud/detail/diagnostics.h"

namespace kit::locks_and_cloud::detail {

void CountedLock::resetLock() {
  std::lock_guard<std::recursive_mutex> monitor(monitor_);
  // An acquisition in flight still has count 0, so a reset leaves it alone.
  if (!isLocking()) return;
  {
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    // Dropping to 1 lets releaseLock() act as the ordinary last release and end the hold: a count
    // of 5 goes to 1, then 0. The creation mutex is freed first because releaseLock() takes it and
    // it is not recursive.
    lockCount_ = 1;
  }
  releaseLock();
}

bool CountedLock::retainHeld(const FinishedHandler& handler) {
  // Zero covers both idle and acquiring; startOrJoin() tells them apart.
  if (lockCount_.load() == 0) return false;
  {
    std::lock_guard<std::mutex> creation(blockCreateLock_);
    ++lockCount_;
  }
  if (handler) handler();
  return true;
}

void CountedLock::startOrJoin(FinishedHandler handler, const std::function<void(FinishedHandler first)>& start) {
  std::unique_lock<std::mutex> creation(blockCreateLock_);
  if (cancelCreatingLock_) {
    // Every retain of the acquisition in flight was released: this one takes
    // their place in it rather than starting a second acquisition.
    cancelCreatingLock_ = false;
    if (handler) multithreadedFinishedBlocks_.push_back(std::move(handler));
    return;
  }
  // The acquisition may have been granted after retainHeld() read 0, so the count is tested again
  // under the mutex.
  if (lockCount_.load() >= 1) {
    ++lockCount_;
    if (handler) handler();
    return;
  }
  if (creatingLock_) {
    ++additionalLockCount_;
    if (handler) multithreadedFinishedBlocks_.push_back(std::move(handler));
    return;
  }
  creatingLock_ = true;
  // Lets an acquisition that settles right away take the mutex.
  creation.unlock();
  start(std::move(handler));
}

void CountedLock::runHandlers(const FinishedHandler& first) {
  if (first) first();
  for (const auto& handler : multithreadedFinishedBlocks_) {
    if (handler) handler();
  }
  multithreadedFinishedBlocks_.clear();
}

bool CountedLock::settleGranted(const FinishedHandler& first) {
  // A first retain with two joined ones gives 1 + 2 = 3, so three releases are needed. The count
  // rises before the handlers run, so they see a held lock.
  lockCount_ += 1 + additionalLockCount_;
  additionalLockCount_ = 0;
  creatingLock_ = false;
  runHandlers(first);
  if (!cancelCreatingLock_) return false;
  cancelCreatingLock_ = false;
  lockCount_ = 0;
  return true;
}

void CountedLock::settleRefused(const FinishedHandler& first, const std::string& what, const CoordinationError& error) {
  // Left as it is, the lock would stay acquiring for ever, and a synchronous
  // retain waiting with it: end the acquisition unlocked instead.
  std::lock_guard<std::mutex> creation(blockCreateLock_);
  logger("FileLock").errorf("%s failed, the lock stays unlocked: %s", what.c_str(), error.message.c_str());
  creatingLock_ = false;
  cancelCreatingLock_ = false;
  additionalLockCount_ = 0;
  lockCount_ = 0;
  runHandlers(first);
}

bool CountedLock::releaseCounted() {
  if (creatingLock_) {
    // Joined retains are given up before the first one. With one joined, the first release takes 1
    // to 0 and the second cancels.
    if (additionalLockCount_ < 1) {
      cancelCreatingLock_ = true;
    } else {
      --additionalLockCount_;
    }
    return false;
  }
  if (lockCount_.load() > 0) --lockCount_;
  return lockCount_.load() == 0;
}

std::string CountedLock::describe(const char* class_name, const kit::UrlRef& url) const {
  char text[96];
  std::snprintf(text, sizeof text, "<%s: %p>", class_name, static_cast<const void*>(this));
  // Read once, so that YES or NO agrees with the number printed.
  const std::int64_t count = lockCount();
  return std::string(text) + " - URL'" + (url ? url->text() : std::string("(null)")) +
         "' isLocked: " + (count > 0 ? "YES" : "NO") + " lock count: " + std::to_string(count);
}

}  // namespace kit::locks_and_cloud::detail
