/*
 * Holds file coordinations open until the test decides them, so a lock can be examined halfway
 * through. A coordinating call stores its request and blocks its own thread; the test waits for
 * the request, grants or fails it, then waits for the end. Decisions are matched to requests by
 * position. Requests, decisions and counters share one mutex, and each change to them that a test
 * can wait for notifies the same condition variable.
 */
#pragma once
// A file coordination for the lock tests: every coordination waits until the
// test grants or fails it, and everything the locks ask of it is counted.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/file_services/locks-and-cloud/file_coordination.h"

namespace kit::locks_and_cloud::testing {

// Generous: only a broken lock makes a test wait this long.
inline constexpr std::chrono::seconds kPatience{20};

// Polls a state that another thread or process reaches; false after kPatience.
template <class Predicate>
bool eventually(Predicate reached) {
  // Uses the steady clock, so setting the system time cannot shorten or stretch the wait. The
  // predicate runs without any lock and must do its own synchronizing.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class FakeCoordination final : public FileCoordination {
 private:
  template <class F>
  auto read(F f) {
    // Returns by value: a request read here stays valid while the vector grows.
    std::lock_guard<std::mutex> hold(lock_);
    return f();
  }

  template <class P>
  bool wait(P predicate) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, kPatience, predicate);
  }

 public:
  struct Request {
    kit::UrlRef url;
    std::uint32_t options = 0;
    bool writing = false;
  };

  void addFilePresenter(const std::shared_ptr<FilePresenter>&) override { bump(presenters_added_); }
  void removeFilePresenter(const FilePresenter&) override { bump(presenters_removed_); }

  std::optional<CoordinationError> coordinateReadingItemAtURL(const kit::UrlRef& url, std::uint32_t options,
                                                              const FilePresenter*, const Accessor& accessor) override {
    return coordinate(Request{url, options, false}, [&] { accessor(url); });
  }
  std::optional<CoordinationError> coordinateWritingItemAtURL(const kit::UrlRef& url, std::uint32_t options,
                                                              const FilePresenter*, const Accessor& accessor) override {
    return coordinate(Request{url, options, true}, [&] { accessor(url); });
  }
  std::optional<CoordinationError> coordinateWritingItemsAtURLs(const kit::UrlRef& first, std::uint32_t options,
                                                                const kit::UrlRef& second, std::uint32_t,
                                                                const FilePresenter*,
                                                                const Accessor2& accessor) override {
    // Only the first URL and its options are recorded, while the accessor receives both URLs.
    return coordinate(Request{first, options, true}, [&] { accessor(first, second); });
  }
  std::optional<ItemHold> holdItemAcrossProcesses(const kit::UrlRef&, CoordinationError*) override {
    bump(holds_taken_);
    // Granted at once, without a decision by the test. The release calls back into this object,
    // which must therefore outlive the hold.
    return ItemHold([this] { bump(holds_released_); });
  }

  // Test side. Each waits at most kPatience and answers whether it got there.
  bool wait_for_requests(int n) {
    return wait([&] { return static_cast<int>(requests_.size()) >= n; });
  }
  bool wait_for_ended(int n) {
    return wait([&] { return ended_ >= n; });
  }
  // Decides the oldest coordination not yet decided.
  void grant() { decide(true); }
  void fail() { decide(false); }

  int requests() {
    return read([&] { return static_cast<int>(requests_.size()); });
  }
  Request request(int i) {
    // Throws for an index not reached yet, so wait_for_requests(i + 1) comes first.
    return read([&] { return requests_.at(i); });
  }
  int active() {
    return read([&] { return active_; });
  }
  int ended() {
    return read([&] { return ended_; });
  }
  int presenters_added() {
    return read([&] { return presenters_added_; });
  }
  int presenters_removed() {
    return read([&] { return presenters_removed_; });
  }
  int holds_taken() {
    return read([&] { return holds_taken_; });
  }
  int holds_released() {
    return read([&] { return holds_released_; });
  }

 private:
  std::optional<CoordinationError> coordinate(const Request& request, const std::function<void()>& run) {
    std::unique_lock<std::mutex> hold(lock_);
    const std::size_t index = requests_.size();
    requests_.push_back(request);
    changed_.notify_all();
    // Request n waits for decision n. With requests 0 and 1 waiting, the first grant makes the
    // size 1, which is above 0 but not above 1, so only request 0 goes on. A decision made early
    // is kept for the request to come; without one the thread waits forever.
    changed_.wait(hold, [&] { return decisions_.size() > index; });
    if (!decisions_[index]) {
      // A refused coordination never runs its accessor but still counts as ended.
      ++ended_;
      changed_.notify_all();
      return CoordinationError{EIO, "refused by the test"};
    }
    ++active_;
    // The accessor runs unlocked, so the test can read the counters meanwhile and the accessor can
    // itself start another coordination.
    hold.unlock();
    run();
    hold.lock();
    --active_;
    // Raised after the accessor has returned, so wait_for_ended() also means that its work is
    // done.
    ++ended_;
    changed_.notify_all();
    return std::nullopt;
  }

  void decide(bool grant) {
    std::lock_guard<std::mutex> hold(lock_);
    decisions_.push_back(grant);
    changed_.notify_all();
  }

  void bump(int& counter) {
    std::lock_guard<std::mutex> hold(lock_);
    ++counter;
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  std::deque<bool> decisions_;
  int active_ = 0, ended_ = 0;
  int presenters_added_ = 0, presenters_removed_ = 0, holds_taken_ = 0, holds_released_ = 0;
};

}  // namespace kit::locks_and_cloud::testing
