// kit::notify: matching by name and object, delivery on queues, and removal
// that waits for a call running on another thread.
#include "kit/platform/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kit::dispatch::Queue;
using kit::dispatch::Semaphore;
using kit::notify::Center;
using kit::notify::Notification;

// The first post reaches both observers of "A", in the order added. The second is about another
// object and reaches only the one registered with null. "C" has no observer, and the one for "B"
// must stay silent.
TEST(NotificationCenter, ObserversMatchByNameAndObjectInTheOrderAdded) {
  Center center;
  int sender = 0, other = 0;
  std::vector<std::string> calls;
  center.add_observer("A", nullptr, {}, [&](const Notification& n) {
    calls.push_back("any:" + n.name + ":" + *n.user_info.find("k")->as_string());
  });
  center.add_observer("A", &sender, {}, [&](const Notification& n) {
    EXPECT_EQ(n.object, &sender);
    calls.push_back("sender:" + n.name);
  });
  center.add_observer("B", nullptr, {}, [&](const Notification&) { calls.push_back("B"); });

  kit::Dict info;
  info.set("k", "v");
  center.post("A", &sender, info);
  center.post("A", &other, info);
  center.post("C");
  EXPECT_EQ(calls, (std::vector<std::string>{"any:A:v", "sender:A", "any:A:v"}));
}

TEST(NotificationCenter, QueuedObserversRunOnTheirQueueAndRemovedOnesNeverAgain) {
  Center center;
  const Queue queue = Queue::serial("observers");
  std::atomic<int> on_queue{0};
  int inline_calls = 0;
  const auto queued = center.add_observer("N", nullptr, queue, [&](const Notification&) {
    EXPECT_TRUE(queue.is_current());
    ++on_queue;
  });
  const auto direct = center.add_observer("N", nullptr, {}, [&](const Notification&) { ++inline_calls; });
  center.post("N");
  // The queue is serial, so this empty block runs after the delivery queued by post; once sync
  // returns, the counter can be checked.
  queue.sync([] {});
  EXPECT_EQ(on_queue, 1);
  EXPECT_EQ(inline_calls, 1);

  center.remove_observer(direct);
  center.remove_observer(queued);
  center.remove_observer(12345);  // unknown: ignored
  center.post("N");
  // Waits again, so that a delivery wrongly queued after the removal would show in the counter.
  queue.sync([] {});
  EXPECT_EQ(on_queue, 1);
  EXPECT_EQ(inline_calls, 1);
}

TEST(NotificationCenter, RemovalWaitsForACallOnAnotherThreadAndMayComeFromTheCallItself) {
  Center center;
  const Semaphore entered, proceed;
  std::atomic<bool> finished{false};
  const auto token = center.add_observer("slow", nullptr, {}, [&](const Notification&) {
    entered.signal();
    proceed.wait();
    finished = true;
  });
  std::thread poster([&] { center.post("slow"); });
  // Ensures that the observer is running, and so holds its entry's lock, before the other thread
  // starts to remove it.
  entered.wait();
  std::thread remover([&] {
    center.remove_observer(token);
    EXPECT_TRUE(finished);  // removal returned only after the running call
  });
  // Whether removal starts before or after this signal, it can return only once the observer has
  // set finished.
  proceed.signal();
  remover.join();
  poster.join();

  std::uint64_t self = 0;
  int calls = 0;
  // The observer captures self by reference because the token is known only when add_observer
  // returns. The second post finds no entry, so calls stays at 1.
  self = center.add_observer("once", nullptr, {}, [&](const Notification&) {
    ++calls;
    center.remove_observer(self);
  });
  center.post("once");
  center.post("once");
  EXPECT_EQ(calls, 1);
}

}  // namespace
