#pragma once
// A lock without fairness or recursion, and a box that guards one value with it.
//
// UnfairLock: a handle of one heap-allocated lock word; copies share the word.
// Re-entry from the thread that holds the lock is a programming error: the
// process stops with a message on standard error (the lock would otherwise
// wait for itself forever).
//
// ThreadSafe<T>: one value and one UnfairLock behind a shared handle; copies
// share them, two boxes built from equal values do not. Every operation takes
// the lock for its whole stretch and releases it on return, also when a body
// throws (the exception passes through unchanged). A body runs while the lock
// is held and must not call any operation of the same box; doing so stops the
// process as above. No operation allocates; each is one lock and one unlock
// plus the copies of T it names.
//
// All operations may be called from any thread.
#include <atomic>
#include <concepts>
#include <memory>
#include <mutex>
#include <source_location>
#include <thread>
#include <type_traits>
#include <utility>

#include "kit/export.h"

namespace kit::utilities {

namespace detail {
// Stops the process: a thread tried to take an UnfairLock it already holds.
[[noreturn]] CW_EXPORT void unfairLockReentered();

struct LockWord {
  std::mutex mutex;
  // The holder, so that re-entry is caught before it deadlocks.
  std::atomic<std::thread::id> owner{};
};
}  // namespace detail

class UnfairLock {
 public:
  UnfairLock() : word_(std::make_shared<detail::LockWord>()) {}

  void lock() const {
    const std::thread::id self = std::this_thread::get_id();
    // Only this thread ever stores its own id here, and it clears it before
    // unlocking, so seeing it means this thread holds the lock.
    if (word_->owner.load(std::memory_order_relaxed) == self) detail::unfairLockReentered();
    word_->mutex.lock();
    word_->owner.store(self, std::memory_order_relaxed);
  }
  void unlock() const {
    word_->owner.store(std::thread::id{}, std::memory_order_relaxed);
    word_->mutex.unlock();
  }

  // Runs `body` under the lock and returns its result; an exception from
  // `body` releases the lock and passes through.
  template <class Body>
  decltype(auto) locked(Body&& body) const {
    std::lock_guard<const UnfairLock> hold(*this);
    return std::forward<Body>(body)();
  }

 private:
  std::shared_ptr<detail::LockWord> word_;
};

template <class T>
class ThreadSafe {
 public:
  explicit ThreadSafe(T value) : box_(std::make_shared<Box>(std::move(value))) {}

  // Runs `body` on a copy of the value, taken and destroyed under the lock.
  // The call site arguments are the caller's and change nothing.
  template <class Body>
  decltype(auto) syncRead(Body&& body, [[maybe_unused]] std::source_location site = std::source_location::current()) const {
    std::lock_guard<const UnfairLock> hold(box_->lock);
    T copy = box_->value;
    return std::forward<Body>(body)(std::move(copy));
  }

  // Runs `body` on the stored value itself; its changes stay, including those
  // made before `body` threw.
  template <class Body>
  decltype(auto) syncWrite(Body&& body, [[maybe_unused]] std::source_location site = std::source_location::current()) {
    std::lock_guard<const UnfairLock> hold(box_->lock);
    return std::forward<Body>(body)(box_->value);
  }

  // Exchange: stores `to` and returns what was there, in one locked stretch.
  T syncUpdate(const T& to, [[maybe_unused]] std::source_location site = std::source_location::current()) {
    std::lock_guard<const UnfairLock> hold(box_->lock);
    T previous = std::move(box_->value);
    box_->value = to;
    return previous;
  }

  // A copy of the value.
  T peek([[maybe_unused]] std::source_location site = std::source_location::current()) const {
    std::lock_guard<const UnfairLock> hold(box_->lock);
    return box_->value;
  }

  // Exchange of one member: stores `to` at `at` and returns the member's
  // previous value, in one locked stretch; other members are left alone.
  template <class V, class Owner>
    requires std::same_as<Owner, T>
  V syncSetValue(V Owner::*at, const std::type_identity_t<V>& to) {
    std::lock_guard<const UnfairLock> hold(box_->lock);
    V previous = box_->value.*at;
    box_->value.*at = to;
    return previous;
  }

 private:
  struct Box {
    explicit Box(T v) : value(std::move(v)) {}
    UnfairLock lock;
    T value;
  };
  std::shared_ptr<Box> box_;
};

}  // namespace kit::utilities
