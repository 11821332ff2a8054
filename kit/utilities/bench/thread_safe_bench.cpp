// ThreadSafe::syncWrite against a bare std::mutex lock and unlock around the
// same change, uncontended and with contending threads, with the heap
// allocations counted per operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>

#include "kit/utilities/thread_safe.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kit::utilities::ThreadSafe;
using Clock = std::chrono::steady_clock;

constexpr int kChunk = 4096;

// Alternates chunks of bare-mutex and syncWrite operations so that both see the
// same machine load; reports each one's cost and their ratio.
void BM_UncontendedSyncWriteOverBareMutex(benchmark::State& state) {
  std::mutex mutex;
  long bare_value = 0;
  ThreadSafe<long> box(0);
  Clock::duration bare{};
  Clock::duration guarded{};
  long ops = 0;
  const long allocations_before = allocations.load();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kChunk; ++i) {
      mutex.lock();
      ++bare_value;
      mutex.unlock();
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kChunk; ++i) box.syncWrite([](long& v) { ++v; });
    const auto t2 = Clock::now();
    bare += t1 - t0;
    guarded += t2 - t1;
    ops += kChunk;
  }
  benchmark::DoNotOptimize(bare_value);
  const double bare_ns = std::chrono::duration<double, std::nano>(bare).count() / static_cast<double>(ops);
  const double guarded_ns = std::chrono::duration<double, std::nano>(guarded).count() / static_cast<double>(ops);
  state.counters["bare_ns"] = bare_ns;
  state.counters["syncWrite_ns"] = guarded_ns;
  state.counters["ratio"] = guarded_ns / bare_ns;
  state.counters["allocs_per_op"] =
      static_cast<double>(allocations.load() - allocations_before) / static_cast<double>(2 * ops);
}
BENCHMARK(BM_UncontendedSyncWriteOverBareMutex)->MinTime(1.0)->Repetitions(5);

std::mutex shared_mutex;
long shared_value = 0;
ThreadSafe<long>* shared_box = nullptr;

void BM_BareMutex(benchmark::State& state) {
  for (auto _ : state) {
    shared_mutex.lock();
    ++shared_value;
    shared_mutex.unlock();
  }
}
BENCHMARK(BM_BareMutex)->Threads(1)->Threads(8)->UseRealTime();

void BM_SyncWrite(benchmark::State& state) {
  // Setup and teardown by thread 0; the loop starts and ends for all threads together.
  if (state.thread_index() == 0) shared_box = new ThreadSafe<long>(0);
  const long allocations_before = allocations.load();
  for (auto _ : state) shared_box->syncWrite([](long& v) { ++v; });
  if (state.thread_index() == 0) {
    if (state.threads() == 1) {
      state.counters["allocs_per_op"] =
          static_cast<double>(allocations.load() - allocations_before) / static_cast<double>(state.iterations());
    }
    state.counters["value"] = static_cast<double>(shared_box->peek());
    delete shared_box;
  }
}
BENCHMARK(BM_SyncWrite)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
