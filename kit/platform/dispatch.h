#pragma once
// Queues, semaphores, groups and timers for the kit.
//
// - A serial queue runs its work on one thread of its own, one item at a time,
//   in the order it was queued. Analysers own one each ("metro.modules.mainqueue.%d").
// - A concurrent queue starts its work in order on the process-wide pool (one
//   thread per hardware thread, at least two); items may run at the same time.
//   Queue::global() is the process-wide concurrent queue.
// - The main queue is a process-wide serial queue labelled "main", on a thread of
//   its own (the tools never run a main loop).
// - Delays and timers use the steady clock.
//
// Handles: Queue, Semaphore and Group are cheap handles; copies share one
// object, which lives while a handle, queued work or a pending delay needs it.
// When the last handle of a serial queue goes, the work already queued still
// runs (the handle's destructor waits for it, unless it is released from that
// queue's own work), and work queued with `after` that is not due yet is
// dropped.
//
// Work queued with async, after or a timer must not throw: an exception escaping
// it ends the process (std::terminate). `sync` hands an exception to its caller.
// All operations are thread-safe.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "kit/export.h"

namespace kit::dispatch {

using Work = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;

namespace detail {
struct QueueCore;
struct QueueHandle;
struct SemaphoreState;
struct GroupState;
struct TimerState;
}  // namespace detail

class CW_EXPORT Queue {
 public:
  static Queue serial(std::string label);
  static Queue concurrent(std::string label);
  static Queue global();  // label "global"
  static Queue main();    // label "main"

  // An empty handle; every operation on it throws std::logic_error.
  Queue() = default;
  explicit operator bool() const { return handle_ != nullptr; }
  const std::string& label() const;

  // Queues `work` and returns at once.
  void async(Work work) const;
  // Runs `work` on this queue and returns when it has run. From work running on
  // this serial queue it runs inline, at once (waiting would never end); on a
  // concurrent queue it runs on the calling thread. Two serial queues that wait
  // on each other with `sync` deadlock, as with any blocking wait.
  void sync(const Work& work) const;
  // Queues `work` once `delay` has passed.
  void after(Duration delay, Work work) const;
  // True while the calling thread runs work of this queue (sync included).
  bool is_current() const;

 private:
  friend class Group;
  friend class Timer;
  explicit Queue(std::shared_ptr<detail::QueueHandle> handle) : handle_(std::move(handle)) {}
  std::shared_ptr<detail::QueueHandle> handle_;
};

// Label of the queue whose work the calling thread is running; "" when none.
CW_EXPORT std::string current_label();

// A counting semaphore.
class CW_EXPORT Semaphore {
 public:
  explicit Semaphore(long initial = 0);
  // Raises the count by one, waking one waiter.
  void signal() const;
  // Waits until the count is positive, then lowers it by one.
  void wait() const;
  // As wait(), giving up after `timeout`; false on time-out (the count is then
  // unchanged).
  bool wait_for(Duration timeout) const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

// A count of outstanding work that can be waited for.
class CW_EXPORT Group {
 public:
  Group();
  void enter() const;
  // Each leave() matches one enter(); one too many throws std::logic_error.
  void leave() const;
  // enter(), queue `work` on `queue`, leave() when it has run.
  void async(const Queue& queue, Work work) const;
  // Waits until every entered piece of work has left.
  void wait() const;
  // As wait(), giving up after `timeout`; false on time-out.
  bool wait_for(Duration timeout) const;
  // Queues `work` on `queue` once the group is empty (at once when it is empty
  // now). Each notify fires once.
  void notify(const Queue& queue, Work work) const;

 private:
  std::shared_ptr<detail::GroupState> state_;
};

// A repeating timer: queues `handler` on `queue` every `interval`, the first time
// one interval after construction. Ticks that fall due while the previous one
// is still queued are not stacked: the timer re-arms from each due time. The
// timer stops when it is cancelled or destroyed (a tick already queued is then
// skipped; one already running finishes) or when its queue is gone. Move-only.
class CW_EXPORT Timer {
 public:
  Timer(const Queue& queue, Duration interval, Work handler);
  ~Timer();
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  void cancel();

 private:
  std::shared_ptr<detail::TimerState> state_;
};

}  // namespace kit::dispatch
