#pragma once
// The counting both lock kinds share: retains of a held lock count up at once;
// the first retain of an idle lock starts an acquisition, and retains and
// releases that arrive before it ends settle when it does.
//
// Two mutexes, taken in this order: the monitor (recursive), held by retain,
// release and reset; the creation mutex, held while the acquisition state and
// the count change. The count is read without either.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/url.h"
#include "kit/file_services/locks-and-cloud/file_coordination.h"
#include "kit/file_services/locks-and-cloud/path_key.h"

namespace kit::locks_and_cloud {

using FinishedHandler = std::function<void()>;

namespace detail {

class CW_EXPORT CountedLock : public CWFileLock {
 public:
  std::int64_t lockCount() const override { return lockCount_.load(); }
  bool isLocking() const override { return lockCount_.load() > 0; }
  // Drops every retain at once.
  void resetLock() override;
  virtual void releaseLock() = 0;

 protected:
  // A retain of a held lock: counts it and runs the handler; false when the
  // lock is not held. Call with the monitor held.
  bool retainHeld(const FinishedHandler& handler);
  // Starts an acquisition (calling `start` with the handler of this retain,
  // outside the creation mutex) or joins the one in flight. A retain arriving
  // after every retain of the acquisition in flight was released takes their
  // place in it.
  void startOrJoin(FinishedHandler handler, const std::function<void(FinishedHandler first)>& start);
  // The end of a granted acquisition, with the creation mutex held: counts the
  // retains, runs the handlers (the first one first) and answers whether the
  // acquisition had been cancelled (the count is then 0).
  bool settleGranted(const FinishedHandler& first);
  // The end of a refused acquisition: unlocked, every handler run, `error`
  // logged as "<what> failed, the lock stays unlocked: <message>".
  void settleRefused(const FinishedHandler& first, const std::string& what, const CoordinationError& error);
  // One release, with the creation mutex held: false while an acquisition is
  // in flight (the release settles with it), else counts down and answers
  // whether the count is now 0.
  bool releaseCounted();
  // "<Name: 0x…> - URL'<url>' isLocked: YES lock count: 1"
  std::string describe(const char* class_name, const kit::UrlRef& url) const;

  mutable std::recursive_mutex monitor_;
  mutable std::mutex blockCreateLock_;

 private:
  void runHandlers(const FinishedHandler& first);

  std::atomic<std::int64_t> lockCount_{0};  // changed under blockCreateLock_ only
  bool creatingLock_ = false;
  bool cancelCreatingLock_ = false;
  std::int64_t additionalLockCount_ = 0;
  std::vector<FinishedHandler> multithreadedFinishedBlocks_;
};

// A registry's map: one lock per registry key, behind a mutex of its own.
template <class Lock>
class LockMap {
 public:
  std::shared_ptr<Lock> find(const kit::UrlRef& url) const {
    if (!url) return nullptr;
    const std::string key = registryKeyForURL(*url);
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = locks_.find(key);
    return it != locks_.end() ? it->second : nullptr;
  }
  // The entry under the URL's key, else the one `make` returns, stored.
  template <class Make>
  std::shared_ptr<Lock> add(const kit::UrlRef& url, Make make) {
    if (!url) return nullptr;
    const std::string key = registryKeyForURL(*url);
    std::lock_guard<std::mutex> hold(lock_);
    auto& slot = locks_[key];
    if (!slot) slot = make();
    return slot;
  }
  // Takes out the entry found for the URL when it is not locking.
  std::shared_ptr<Lock> removeIdle(const kit::UrlRef& url) {
    if (!url) return nullptr;
    const std::string key = registryKeyForURL(*url);
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = locks_.find(key);
    if (it == locks_.end() || it->second->isLocking()) return nullptr;
    auto removed = it->second;
    locks_.erase(it);
    return removed;
  }
  std::vector<std::shared_ptr<Lock>> removeAllIdle() {
    std::vector<std::shared_ptr<Lock>> removed;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = locks_.begin(); it != locks_.end();) {
      if (it->second->isLocking()) {
        ++it;
      } else {
        removed.push_back(it->second);
        it = locks_.erase(it);
      }
    }
    return removed;
  }
  // Each lock's line, then "\n".
  template <class Line>
  std::string log(Line line) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text;
    for (const auto& [key, lock] : locks_) {
      text += line(*lock);
      text += lock->url() ? lock->url()->file_system_path() : std::string();
      text += "'";
    }
    return text + "\n";
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> hold(lock_);
    return locks_.size();
  }

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Lock>> locks_;
};

}  // namespace detail
}  // namespace kit::locks_and_cloud
