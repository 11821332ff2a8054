#pragma once
// Spreading independent items of work over a few threads. Private to sound_utils.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace tb::sound_utils::detail {

// Calls work(worker, item) once for every item in [0, items), each worker
// taking the next item in order until none is left. Worker 0 is the calling
// thread; workers 1 .. workers - 1 are started here. A failure on any thread
// (or in starting one) stops the hand-out and is rethrown to the caller once
// every started thread has finished; none escapes a thread.
template <typename Work>
void for_each_item(std::size_t items, std::size_t workers, Work&& work) {
  workers = std::max<std::size_t>(1, std::min(workers, items));
  if (workers == 1) {
    for (std::size_t i = 0; i < items; ++i) work(std::size_t{0}, i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> failures(workers);
  const auto run = [&](std::size_t worker) {
    try {
      for (std::size_t i; !failed.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < items;) work(worker, i);
    } catch (...) {
      failures[worker] = std::current_exception();
      failed = true;
    }
  };
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(run, w);
  } catch (...) {
    failures[0] = std::current_exception();
    failed = true;
  }
  if (!failures[0]) run(0);
  for (auto& t : threads) t.join();
  for (const auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tb::sound_utils::detail
