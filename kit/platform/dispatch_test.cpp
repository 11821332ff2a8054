// kit::dispatch: serial order, sync on the own queue, delays, semaphores,
// groups, concurrent queues, timers and queue lifetime.
#include "kit/platform/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kit::dispatch::Group;
using kit::dispatch::Queue;
using kit::dispatch::Semaphore;
using Clock = std::chrono::steady_clock;

TEST(Dispatch, SerialQueueRunsItsWorkInOrderOneAtATime) {
  const Queue q = Queue::serial("metro.modules.mainqueue.0");
  std::vector<int> order;
  std::atomic<int> running{0};
  // order and overlapped need no lock: one worker thread writes them, and the closing sync orders
  // those writes before the reads below.
  bool overlapped = false;
  for (int i = 0; i < 500; ++i) {
    q.async([&, i] {
      // fetch_add returns the value before the addition, so anything but 0 means another item was
      // still inside.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  q.sync([] {});  // queued after the 500: returns once they ran
  ASSERT_EQ(order.size(), 500u);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(Dispatch, SyncFromTheQueuesOwnWorkRunsInlineAndExceptionsReachTheCaller) {
  const Queue q = Queue::serial("own");
  std::vector<std::string> steps;
  q.sync([&] {
    EXPECT_TRUE(q.is_current());
    EXPECT_EQ(kit::dispatch::current_label(), "own");
    q.sync([&] { steps.push_back("inner"); });  // would wait forever if queued
    steps.push_back("outer");
  });
  EXPECT_EQ(steps, (std::vector<std::string>{"inner", "outer"}));
  EXPECT_FALSE(q.is_current());
  EXPECT_EQ(kit::dispatch::current_label(), "");
  EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // The exception was caught inside the queued item, so the worker thread outlives it and can
  // serve this call.
  q.sync([&] { steps.push_back("still serving"); });
  EXPECT_EQ(steps.back(), "still serving");
  EXPECT_THROW(Queue().async([] {}), std::logic_error);
}

TEST(Dispatch, AfterRunsNoEarlierThanItsDelayAndNotOnceTheQueueIsGone) {
  const Queue q = Queue::serial("later");
  const Semaphore done;
  const auto start = Clock::now();
  Clock::time_point ran;
  q.after(60ms, [&] {
    // Written before the signal, whose lock makes the value visible to the thread that wait_for
    // releases.
    ran = Clock::now();
    done.signal();
  });
  ASSERT_TRUE(done.wait_for(5s));
  EXPECT_GE(ran - start, 60ms);

  std::atomic<bool> dropped_ran{false};
  {
    // The only handle goes at the closing brace, while the delay holds just a weak reference to
    // the core. At 50 ms that reference has expired, and the 200 ms sleep gives a wrong run time
    // to show.
    const Queue gone = Queue::serial("gone");
    gone.after(50ms, [&] { dropped_ran = true; });
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(dropped_ran);
}

TEST(Dispatch, SemaphoreWaitTimesOutWithoutTakingACount) {
  const Semaphore s(0);
  const auto start = Clock::now();
  EXPECT_FALSE(s.wait_for(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
  s.signal();
  // A zero time-out still takes a count: the signal made it 1, this call lowers it to 0 and the
  // next one fails.
  EXPECT_TRUE(s.wait_for(0ms));
  EXPECT_FALSE(s.wait_for(0ms));
  const Semaphore one(1);  // a lock, as the matrix cache uses it
  EXPECT_TRUE(one.wait_for(1s));
  EXPECT_FALSE(one.wait_for(10ms));
  Queue::global().after(20ms, [one] { one.signal(); });
  EXPECT_TRUE(one.wait_for(5s));
}

TEST(Dispatch, GroupWaitsForEveryPieceAndNotifiesOnce) {
  const Group g;
  std::atomic<int> finished{0};
  for (int i = 0; i < 8; ++i) {
    g.async(Queue::global(), [&] {
      std::this_thread::sleep_for(10ms);
      ++finished;
    });
  }
  ASSERT_TRUE(g.wait_for(5s));
  EXPECT_EQ(finished, 8);

  const Semaphore notified;
  std::atomic<int> notifications{0};
  // Holding one entry by hand keeps the group non-empty, so the notification must wait for the
  // matching leave().
  g.enter();
  g.notify(Queue::main(), [&] {
    ++notifications;
    notified.signal();
  });
  EXPECT_FALSE(g.wait_for(30ms)) << "one piece still entered";
  EXPECT_EQ(notifications, 0);
  g.leave();
  ASSERT_TRUE(notified.wait_for(5s));
  EXPECT_TRUE(g.wait_for(0ms));
  EXPECT_EQ(notifications, 1);
  EXPECT_THROW(g.leave(), std::logic_error);
}

TEST(Dispatch, ConcurrentQueueRunsItemsAtTheSameTime) {
  const Queue q = Queue::concurrent("predictions");
  const Semaphore first_started, second_started, both_done;
  // Each waits for the other to have started: impossible one at a time.
  q.async([&] {
    first_started.signal();
    if (second_started.wait_for(5s)) both_done.signal();
  });
  q.async([&] {
    EXPECT_EQ(kit::dispatch::current_label(), "predictions");
    second_started.signal();
    if (first_started.wait_for(5s)) both_done.signal();
  });
  // Each item adds one count when it has seen the other start, so two waits are needed to prove
  // that both did.
  EXPECT_TRUE(both_done.wait_for(5s));
  EXPECT_TRUE(both_done.wait_for(5s));
}

TEST(Dispatch, TimerTicksUntilCancelled) {
  const Queue q = Queue::serial("ticks");
  std::atomic<int> ticks{0};
  kit::dispatch::Timer timer(q, 10ms, [&] { ++ticks; });
  const auto deadline = Clock::now() + 5s;
  while (ticks < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(ticks, 3);
  timer.cancel();
  // An empty sync waits behind a tick already running or queued. A queued one sees the cancel flag
  // and skips its handler, so ticks is settled when read.
  q.sync([] {});
  const int at_cancel = ticks;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(ticks, at_cancel);
  EXPECT_THROW(kit::dispatch::Timer(q, 0ms, [] {}), std::invalid_argument);
}

TEST(Dispatch, LastHandleLetsQueuedWorkRunAndMayGoFromItsOwnWork) {
  std::atomic<int> ran{0};
  {
    const Queue q = Queue::serial("drain");
    for (int i = 0; i < 100; ++i) {
      q.async([&] {
        std::this_thread::sleep_for(100us);
        ++ran;
      });
    }
  }
  // No wait is needed: dropping q joined the worker after it had drained all 100 items.
  EXPECT_EQ(ran, 100);

  const Semaphore released;
  {
    auto holder = std::make_shared<Queue>(Queue::serial("self"));
    // mutable lets the work reset its own captured copy. If the outer holder has already gone,
    // this reset runs shutdown() on the worker, which detaches instead of joining itself.
    holder->async([holder, &released]() mutable {
      holder.reset();  // may be the last handle: released on its own thread
      released.signal();
    });
  }
  EXPECT_TRUE(released.wait_for(5s));
}

}  // namespace
