// Concurrency checks of the streaming framework, built and run under
// ThreadSanitizer by scripts/tsan (not part of the default test run).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kit/analysis/framework/ring_buffer.h"
#include "kit/analysis/framework/testing/counting_strategy.h"
#include "kit/session/analysis_session.h"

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

TEST(FrameworkThreads, AFeederAndTheAnalysersQueue) {
  // Feeds from a thread of its own while jobs run on the analyser's queue,
  // with conversion (48 kHz to 44.1 kHz) and a ring small enough for the
  // backlog to fill; then the input ends and the final job runs there too.
  kit::counting::CountingStrategy strategy;
  kit::counting::CountingDelegate delegate;
  strategy.SetRingLog2Size(14);
  strategy.SetFramesPerJob(2048);
  strategy.SetInputChannels(2);
  strategy.SetInputSampleRate(48000);
  strategy.SetInternalProcessingRate(44100);
  strategy.SetDelegate(&delegate);
  strategy.SetProgressEnabled(true);
  strategy.SetProgressInterval(0);
  strategy.Init();
  constexpr std::int64_t kBlock = 1500, kBlocks = 400;
  std::thread feeder([&] {
    const std::vector<float> block(2 * kBlock, 0.5f);
    for (int i = 0; i < kBlocks; ++i) strategy.Feed(block.data(), kBlock);
    while (!strategy.BacklogEmpty()) strategy.DrainBacklog(true);
    EXPECT_TRUE(strategy.EndInput(false));
    strategy.DispatchFinalJob();
  });
  feeder.join();
  strategy.WaitForJobs();
  EXPECT_EQ(delegate.finished.load(), 1);
  EXPECT_NEAR(static_cast<double>(strategy.frames.load()), kBlock * kBlocks * 44100.0 / 48000.0, 2.0);
}

TEST(FrameworkThreads, AsynchronousSessionsFinishAndCancel) {
  // Sessions fed from a thread of their own: one finishes (completion on its
  // queue), one is cancelled while its jobs run.
  for (const bool cancel : {false, true}) {
    auto* strategy = new kit::counting::CountingStrategy;
    strategy->SetFramesPerJob(4096);
    std::atomic<int> completions{0};
    auto session = CWMetroAnalysis::initWithAnalyzer(
        strategy, 48000, 2, kit::Dict{}, nullptr, [&](CWMetroAnalysis&) { completions.fetch_add(1); });
    session->setNotifyFinishedQueue(kit::dispatch::Queue::serial("tsan-notify"));
    std::thread feeder([&] {
      const std::vector<float> block(2 * 4000, 0.5f);
      for (int i = 0; i < 200; ++i) session->analyze(block.data(), 4000);
      if (!cancel) session->finish();
    });
    if (cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      session->cancel();
    }
    feeder.join();
    CWMetroAnalysis::waitForAnalysisEnd(session.get());
    strategy->WaitForJobs();
    EXPECT_EQ(completions.load(), cancel ? 0 : 1);
    if (!cancel) { EXPECT_EQ(strategy->frames.load(), 800000); }
  }
}

}  // namespace
