/*
 * Runs closures on worker threads and paces them with blocking waits and delays. Handles forward
 * work to a shared core: a serial core drains its own FIFO on one dedicated thread, a concurrent
 * core posts to a common pool. Delayed and repeating work sits in a heap by due time, from which a
 * separate thread submits it to the target core without running it itself. A thread-local pointer
 * names the core whose work is running, so a serial sync can run inline instead of blocking on
 * itself. Delays and timers refer to cores weakly and so do not prolong a queue.
 */
#include "kit/platform/dispatch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kit::dispatch {
namespace detail {

using Clock = std::chrono::steady_clock;

// now + timeout, saturated so that a very long time-out means "no limit".
Clock::time_point deadline_after(Duration timeout) {
  const Clock::time_point now = Clock::now();
  // Comparing with the room left before the clock's maximum avoids the overflow that now + timeout
  // would cause: Duration::max() exceeds that room and yields time_point::max().
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

// The queue whose work this thread is running.
thread_local const QueueCore* current_core = nullptr;

// Marks a core as current for one scope. Restoring the previous pointer rather than null lets
// marks nest: work on a serial queue that syncs to a concurrent one sees the concurrent core
// inside the call and its own again afterwards, also when the work throws.
class CurrentCore {
 public:
  explicit CurrentCore(const QueueCore* core) : previous_(current_core) { current_core = core; }
  ~CurrentCore() { current_core = previous_; }
  CurrentCore(const CurrentCore&) = delete;
  CurrentCore& operator=(const CurrentCore&) = delete;

 private:
  const QueueCore* previous_;
};

struct QueueCore {
  explicit QueueCore(std::string l) : label(std::move(l)) {}
  virtual ~QueueCore() = default;
  // Queues work; dropped once the queue has shut down.
  virtual void submit(Work work) = 0;
  virtual void sync(const Work& work) = 0;
  virtual void shutdown() {}
  const std::string label;
};

// Fixed pool behind every concurrent queue. Never destroyed: its threads may
// still run work while the process exits.
class Pool {
 public:
  static Pool& instance() {
    static Pool* pool = new Pool;
    return *pool;
  }

  void post(Work work) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      fifo_.push_back(std::move(work));
    }
    ready_.notify_one();
  }

 private:
  Pool() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      Work work;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return !fifo_.empty(); });
        work = std::move(fifo_.front());
        fifo_.pop_front();
      }
      work();
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Work> fifo_;
};

struct SerialCore final : QueueCore, std::enable_shared_from_this<SerialCore> {
  using QueueCore::QueueCore;

  void start() {
    // The thread keeps the core alive until it has drained the queue.
    worker = std::thread([self = shared_from_this()] { self->run(); });
  }

  void run() {
    CurrentCore mark(this);
    for (;;) {
      Work work;
      {
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [this] { return !fifo.empty() || stopping; });
        // Stopping alone does not end the loop. An empty FIFO after the wait implies stopping, so
        // with three items left at shutdown all three run before the thread returns.
        if (fifo.empty()) return;
        work = std::move(fifo.front());
        fifo.pop_front();
      }
      work();
    }
  }

  void submit(Work work) override {
    {
      std::lock_guard<std::mutex> hold(lock);
      if (stopping) return;
      fifo.push_back(std::move(work));
    }
    ready.notify_one();
  }

  void sync(const Work& work) override {
    if (current_core == this) {
      work();
      return;
    }
    std::mutex done_lock;
    std::condition_variable done_signal;
    bool done = false;
    std::exception_ptr failure;
    // Capturing by reference works because this frame stays blocked until the item has set done.
    // The exception travels in failure, since escaping run() would end the process.
    submit([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
      // Notifying with done_lock held keeps the waiting caller from returning and destroying
      // done_signal while notify_one() is still using it.
      std::lock_guard<std::mutex> hold(done_lock);
      done = true;
      done_signal.notify_one();
    });
    std::unique_lock<std::mutex> hold(done_lock);
    done_signal.wait(hold, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> hold(lock);
      stopping = true;
    }
    ready.notify_one();
    if (!worker.joinable()) return;
    // A thread cannot join itself, and destroying a joinable std::thread terminates the process.
    // The shared_ptr captured in start() keeps the core alive until run() returns.
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();  // released from its own work: the loop ends by itself
    } else {
      worker.join();
    }
  }

  std::mutex lock;
  std::condition_variable ready;
  std::deque<Work> fifo;
  bool stopping = false;
  std::thread worker;
};

struct ConcurrentCore final : QueueCore, std::enable_shared_from_this<ConcurrentCore> {
  using QueueCore::QueueCore;

  void submit(Work work) override {
    Pool::instance().post([self = shared_from_this(), work = std::move(work)] {
      CurrentCore mark(self.get());
      work();
    });
  }

  void sync(const Work& work) override {
    CurrentCore mark(this);
    work();
  }
};

// What a Queue handle shares; the last handle shuts the queue down.
struct QueueHandle {
  explicit QueueHandle(std::shared_ptr<QueueCore> c) : core(std::move(c)) {}
  ~QueueHandle() { core->shutdown(); }
  QueueHandle(const QueueHandle&) = delete;
  QueueHandle& operator=(const QueueHandle&) = delete;
  std::shared_ptr<QueueCore> core;
};

// Shared by the Timer object, its heap entry and a submitted tick. queued stays set from
// submission until the handler has returned, which holds a slow handler to one tick at a time.
struct TimerState {
  std::weak_ptr<QueueCore> target;
  Duration interval{};
  Work handler;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> queued{false};
};

// One thread for every delay and timer of the process. Never destroyed.
class TimerThread {
 public:
  static TimerThread& instance() {
    static TimerThread* thread = new TimerThread;
    return *thread;
  }

  void schedule_once(Clock::time_point due, std::weak_ptr<QueueCore> target, Work work) {
    add(Entry{due, 0, std::move(target), std::move(work), nullptr});
  }

  void schedule_timer(Clock::time_point due, std::shared_ptr<TimerState> timer) {
    add(Entry{due, 0, {}, {}, std::move(timer)});
  }

 private:
  struct Entry {
    Clock::time_point due;
    std::uint64_t order;
    std::weak_ptr<QueueCore> target;
    Work work;
    std::shared_ptr<TimerState> timer;
  };
  // priority_queue puts the largest element on top, so the comparison is reversed to bring up the
  // earliest due time. Ties go to the lower order: of two entries due together with orders 4 and
  // 5, 4 fires first.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };

  TimerThread() {
    std::thread([this] { run(); }).detach();
  }

  void add(Entry entry) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      entry.order = next_order_++;
      heap_.push(std::move(entry));
    }
    changed_.notify_one();
  }

  void run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (heap_.empty()) {
        changed_.wait(hold);
        continue;
      }
      const Clock::time_point due = heap_.top().due;
      if (Clock::now() < due) {
        changed_.wait_until(hold, due);
        continue;
      }
      // top() is const, so the entry is copied before the pop. The lock is released around fire()
      // because re-arming a timer calls add(), which takes lock_ again.
      Entry entry = heap_.top();
      heap_.pop();
      hold.unlock();
      fire(entry);
      hold.lock();
    }
  }

  void fire(Entry& entry) {
    if (!entry.timer) {
      if (auto core = entry.target.lock()) core->submit(std::move(entry.work));
      return;
    }
    const std::shared_ptr<TimerState>& timer = entry.timer;
    if (timer->cancelled) return;
    auto core = timer->target.lock();
    if (!core) return;
    if (!timer->queued.exchange(true)) {
      core->submit([timer] {
        if (!timer->cancelled) timer->handler();
        timer->queued = false;
      });
    }
    // Counting from the due time prevents drift: due at 100 ms, interval 10 and now 104 gives 110.
    // When now is 135, 110 has passed, so the next tick is at 145 and the missed ones are not
    // replayed.
    Clock::time_point next = entry.due + timer->interval;
    const Clock::time_point now = Clock::now();
    if (next < now) next = now + timer->interval;
    schedule_timer(next, timer);
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::priority_queue<Entry, std::vector<Entry>, Later> heap_;
  std::uint64_t next_order_ = 0;
};

struct SemaphoreState {
  std::mutex lock;
  std::condition_variable positive;
  long count = 0;
};

// Invariant: notifications is non-empty only while outstanding is above zero, since notify() and
// leave() both decide under lock. Each entry holds a QueueHandle, which keeps its queue from
// shutting down before the work is submitted.
struct GroupState {
  std::mutex lock;
  std::condition_variable empty;
  long outstanding = 0;
  std::vector<std::pair<std::shared_ptr<QueueHandle>, Work>> notifications;
};

}  // namespace detail

namespace {

const detail::QueueHandle& checked(const std::shared_ptr<detail::QueueHandle>& handle) {
  if (!handle) throw std::logic_error("kit::dispatch: operation on an empty queue handle");
  return *handle;
}

}  // namespace

Queue Queue::serial(std::string label) {
  auto core = std::make_shared<detail::SerialCore>(std::move(label));
  // start() uses shared_from_this(), which needs an owning shared_ptr to exist already, so it
  // cannot move into the constructor.
  core->start();
  return Queue(std::make_shared<detail::QueueHandle>(std::move(core)));
}

Queue Queue::concurrent(std::string label) {
  return Queue(std::make_shared<detail::QueueHandle>(std::make_shared<detail::ConcurrentCore>(std::move(label))));
}

Queue Queue::global() {
  static Queue* queue = new Queue(concurrent("global"));
  return *queue;
}

Queue Queue::main() {
  static Queue* queue = new Queue(serial("main"));
  return *queue;
}

const std::string& Queue::label() const { return checked(handle_).core->label; }

void Queue::async(Work work) const { checked(handle_).core->submit(std::move(work)); }

void Queue::sync(const Work& work) const { checked(handle_).core->sync(work); }

void Queue::after(Duration delay, Work work) const {
  const auto& handle = checked(handle_);
  detail::TimerThread::instance().schedule_once(detail::deadline_after(delay), handle.core, std::move(work));
}

bool Queue::is_current() const { return handle_ && detail::current_core == handle_->core.get(); }

std::string current_label() { return detail::current_core ? detail::current_core->label : std::string(); }

Semaphore::Semaphore(long initial) : state_(std::make_shared<detail::SemaphoreState>()) { state_->count = initial; }

void Semaphore::signal() const {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    ++state_->count;
  }
  state_->positive.notify_one();
}

void Semaphore::wait() const {
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->positive.wait(hold, [this] { return state_->count > 0; });
  --state_->count;
}

bool Semaphore::wait_for(Duration timeout) const {
  std::unique_lock<std::mutex> hold(state_->lock);
  // wait_until returns the predicate's last value, so a zero time-out still takes a count that is
  // available.
  if (!state_->positive.wait_until(hold, detail::deadline_after(timeout), [this] { return state_->count > 0; })) {
    return false;
  }
  --state_->count;
  return true;
}

Group::Group() : state_(std::make_shared<detail::GroupState>()) {}

void Group::enter() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  ++state_->outstanding;
}

void Group::leave() const {
  // Declared outside the locked block so that submitting, and releasing what may be a last handle
  // and so joining a worker, happen after the group's lock is free.
  std::vector<std::pair<std::shared_ptr<detail::QueueHandle>, Work>> ready;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->outstanding == 0) throw std::logic_error("kit::dispatch::Group: leave() without enter()");
    if (--state_->outstanding > 0) return;
    ready.swap(state_->notifications);
  }
  state_->empty.notify_all();
  for (auto& [handle, work] : ready) handle->core->submit(std::move(work));
}

void Group::async(const Queue& queue, Work work) const {
  // Checked before enter(), so an empty queue throws without leaving the count raised and waiters
  // stuck.
  checked(queue.handle_);
  enter();
  queue.async([group = *this, work = std::move(work)] {
    work();
    group.leave();
  });
}

void Group::wait() const {
  std::unique_lock<std::mutex> hold(state_->lock);
  state_->empty.wait(hold, [this] { return state_->outstanding == 0; });
}

bool Group::wait_for(Duration timeout) const {
  std::unique_lock<std::mutex> hold(state_->lock);
  return state_->empty.wait_until(hold, detail::deadline_after(timeout), [this] { return state_->outstanding == 0; });
}

void Group::notify(const Queue& queue, Work work) const {
  const auto& handle = checked(queue.handle_);
  {
    // Testing the count and storing the work under one lock closes the gap in which the last
    // leave() could collect the list before this entry is added.
    std::lock_guard<std::mutex> hold(state_->lock);
    if (state_->outstanding > 0) {
      state_->notifications.emplace_back(queue.handle_, std::move(work));
      return;
    }
  }
  handle.core->submit(std::move(work));
}

Timer::Timer(const Queue& queue, Duration interval, Work handler) : state_(std::make_shared<detail::TimerState>()) {
  if (interval <= Duration::zero()) throw std::invalid_argument("kit::dispatch::Timer: the interval must be positive");
  state_->target = checked(queue.handle_).core;
  state_->interval = interval;
  state_->handler = std::move(handler);
  detail::TimerThread::instance().schedule_timer(detail::Clock::now() + interval, state_);
}

Timer::~Timer() { cancel(); }

Timer::Timer(Timer&& other) noexcept = default;

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // Replacing state_ alone would not stop the old timer, because its heap entry shares the state
    // and would keep re-arming.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Timer::cancel() {
  // Only raises a flag: the heap entry stays until its due time, when fire() drops it. state_ is
  // null after a move.
  if (state_) state_->cancelled = true;
}

}  // namespace kit::dispatch
