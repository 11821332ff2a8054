// Concurrency checks of the streaming framework, built and run under
// ThreadSanitizer by scripts/tsan (not part of the default test run).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/analysis/framework/ring_buffer.h"

namespace {

TEST(FrameworkThreads, OneWriterAndTwoReadersShareARing) {
  // A small ring with a tail, two rows: the writer wraps thousands of times
  // while two readers of different block sizes follow it.
  constexpr std::int64_t kFrames = 400000;
  CMultiDimRingBuffer<float> ring;
  int fast = -1, slow = -1;
  ring.RegisterReader(fast);
  ring.RegisterReader(slow);
  ring.Configure(256, 2, 31);

  std::thread writer([&] {
    std::int64_t next = 0;
    while (next < kFrames) {
      const std::int64_t n = std::min<std::int64_t>(ring.WritableFrames(), std::min<std::int64_t>(kFrames - next, 50));
      if (n == 0) {
        std::this_thread::yield();
        continue;
      }
      for (int d = 0; d < 2; ++d) {
        float* at = ring.At(d, ring.WritePosition(d));
        for (std::int64_t i = 0; i < n; ++i) at[i] = static_cast<float>((next + i) % 1000000 + d);
      }
      ring.Commit(n);
      next += n;
    }
    ring.SetEnd();
  });

  // Each reader checks every frame it sees, in order, in both rows.
  const auto read = [&](int reader, std::int64_t block, std::atomic<std::int64_t>& errors) {
    std::int64_t expected = 0;
    for (;;) {
      const bool ended = ring.End();
      const std::int64_t n = std::min(ring.ReadableFrames(reader), block);
      if (n == 0) {
        if (ended && ring.ReadPosition(reader) == ring.WritePosition()) break;
        std::this_thread::yield();
        continue;
      }
      const std::int64_t r = ring.ReadPosition(reader);
      for (int d = 0; d < 2; ++d) {
        const float* at = ring.At(d, r);
        for (std::int64_t i = 0; i < n; ++i) {
          if (at[i] != static_cast<float>((expected + i) % 1000000 + d)) ++errors;
        }
      }
      expected += n;
      ring.Advance(reader, n);
    }
    EXPECT_EQ(expected, kFrames);
  };
  std::atomic<std::int64_t> fastErrors{0}, slowErrors{0};
  std::thread a(read, fast, 32, std::ref(fastErrors));
  std::thread b(read, slow, 7, std::ref(slowErrors));
  writer.join();
  a.join();
  b.join();
  EXPECT_EQ(fastErrors.load(), 0);
  EXPECT_EQ(slowErrors.load(), 0);
}

}  // namespace
