/*
 * Drives analysers with counting strategies and checks what becomes of the input: which frames
 * arrive, when jobs run and what the last job does. Settings go in first, then Init, then input.
 * Feed dispatches jobs by itself, while tests that need exact steps call WriteInput and then
 * RunJob on their own thread. RunJob(false) handles what is there so far and RunJob(true) ends the
 * input, so totals are checked after it. A closed gate holds the strategy still, which makes job
 * counts and backlog sizes predictable.
 */
#include "kit/analysis/framework/analyzer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "kit/analysis/framework/data_sources.h"
#include "kit/analysis/framework/testing/counting_strategy.h"

namespace {

using kit::counting::CountingDelegate;
using kit::counting::CountingStrategy;
using namespace std::chrono_literals;

// A mono analyser at 44,100 Hz without conversion, initialised.
void InitMono(CountingStrategy& strategy, int ringLog2 = 16) {
  // The ring holds 2^ringLog2 frames, so 12 gives 4,096 and the default 16 gives 65,536. Init
  // comes last because it builds the ring from these settings.
  strategy.SetRingLog2Size(ringLog2);
  strategy.SetInputChannels(1);
  strategy.SetInputSampleRate(44100);
  strategy.Init();
}

// Polls about once a millisecond, for at least two seconds before giving up. The condition is
// evaluated once more at the end, so a change during the last sleep still counts; it must
// therefore bear repeated calls.
template <class Predicate>
bool WaitFor(Predicate done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

TEST(Analyzer, InitMakesTheRingAndAQueueOfItsOwn) {
  CountingStrategy a, b;
  InitMono(a, 12);
  InitMono(b);
  EXPECT_EQ(a.AnalysisRing().Size(), 4096);
  EXPECT_EQ(a.setups, 1);
  EXPECT_TRUE(a.Queue());
  EXPECT_EQ(a.Queue().label().rfind("metro.modules.mainqueue.", 0), 0u);
  EXPECT_NE(a.Queue().label(), b.Queue().label());
  EXPECT_EQ(a.InternalProcessingRate(), 44100);  // 0 became the input rate
}

TEST(Analyzer, FeedsDispatchAJobPerFramesPerJobAndNeverMoreThanTwo) {
  // Frames fed (in one feed) and jobs dispatched, the strategy held at its
  // first iteration.
  struct Case {
    std::vector<std::int64_t> feeds;
    int pending;
  };
  // 5,000 frames are too few for a job and 10,000 are enough. The third feed of 10,000 adds no
  // third job. Even 30,000 frames fit the 65,536-frame ring, so no backlog disturbs the counts.
  const Case cases[] = {{{5000}, 0}, {{10000}, 1}, {{10000, 10000}, 2}, {{10000, 10000, 10000}, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.feeds.size());
    CountingStrategy strategy;
    InitMono(strategy);
    strategy.CloseGate();
    std::int64_t total = 0;
    for (std::int64_t n : c.feeds) {
      const std::vector<float> block(static_cast<std::size_t>(n), 0.5f);
      strategy.Feed(block.data(), n);
      total += n;
      if (c.pending > 0) {
        // The first job must have reached the gate before the next feed, or the count would depend
        // on thread timing. With no job expected, this wait would only time out.
        ASSERT_TRUE(WaitFor([&] { return strategy.WaitingAtGate(); }));
      }
    }
    // The job held at the gate still counts as pending.
    EXPECT_EQ(strategy.PendingJobs(), c.pending);
    strategy.OpenGate();
    strategy.WaitForJobs();
    EXPECT_EQ(strategy.PendingJobs(), 0);
    // Every frame reaches the strategy once the input ends.
    strategy.RunJob(true);
    EXPECT_EQ(strategy.frames.load(), total);
  }
}

TEST(Analyzer, TheFinalJobRunsOnceAndACancelledOneNever) {
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel);
    CountingStrategy strategy;
    CountingDelegate delegate;
    InitMono(strategy);
    strategy.SetDelegate(&delegate);
    const std::vector<float> block(3000, 0.25f);
    EXPECT_EQ(strategy.WriteInput(block.data(), 3000), 3000);
    if (cancel) {
      // Cancelling comes after the write, so the 0 frames expected below show that the job leaves
      // input alone that was already in the ring.
      EXPECT_TRUE(strategy.MarkCancelled());
    }
    strategy.RunJob(true);
    strategy.RunJob(true);
    EXPECT_EQ(strategy.postProcesses.load(), cancel ? 0 : 1);
    EXPECT_EQ(delegate.finished.load(), cancel ? 0 : 1);
    EXPECT_EQ(strategy.IsPostProcessed(), !cancel);
    EXPECT_EQ(strategy.frames.load(), cancel ? 0 : 3000);
    EXPECT_EQ(strategy.AnalysisRing().End(), !cancel);
  }
}

TEST(Analyzer, ProgressIsReportedAtTheIntervalOnlyWhenEnabled) {
  for (const bool enabled : {false, true}) {
    CountingStrategy strategy;
    CountingDelegate delegate;
    InitMono(strategy);
    strategy.SetDelegate(&delegate);
    // With interval 0 a report is due at once, so a single job of 100 frames is enough to see one.
    strategy.SetProgressInterval(0);
    strategy.SetProgressEnabled(enabled);
    const std::vector<float> block(100, 0.25f);
    strategy.WriteInput(block.data(), 100);
    strategy.RunJob(false);
    EXPECT_EQ(delegate.progress.load() > 0, enabled);
  }
}

TEST(Analyzer, InputThatDoesNotFitWaitsInTheBacklogAndIsNeverLost) {
  CountingStrategy strategy;
  InitMono(strategy, 10);  // 1,024 frames
  strategy.SetWaitBase(0.001f);
  strategy.CloseGate();
  const std::vector<float> block(3000, 1.0f);
  strategy.Feed(block.data(), 3000);
  // The closed gate keeps the ring full: it takes 1,024 of the 3,000 frames and 1,976 wait. In
  // mono, floats and frames are the same number.
  EXPECT_EQ(strategy.BacklogFloats(), 3000 - 1024);
  strategy.Feed(block.data(), 3000);  // meets a backlog: appended behind it
  EXPECT_EQ(strategy.BacklogFloats(), 3000 - 1024 + 3000);
  strategy.OpenGate();
  // Each round refills the ring from the backlog and then empties it, so the next round finds
  // room. The limit of 1,000 rounds turns a stuck backlog into a failed check instead of a hang.
  for (int i = 0; i < 1000 && !strategy.BacklogEmpty(); ++i) {
    strategy.DrainBacklog(true);
    strategy.WaitForJobs();
    strategy.RunJob(false);
  }
  strategy.RunJob(true);
  EXPECT_EQ(strategy.frames.load(), 6000);
  // Every sample is 1.0, so the sum must equal the frame count; a mismatch would mean altered
  // samples.
  EXPECT_EQ(strategy.sum, 6000.0);
}

TEST(Analyzer, AFeederThatMissesTheBacklogLockRetriesInsteadOfDroppingInput) {
  // One feeder drains the backlog and waits for the strategy while holding
  // the lock; the other feeder's waits time out many times before it gets it.
  CountingStrategy strategy;
  InitMono(strategy, 10);
  strategy.SetWaitBase(0.05f);
  strategy.SetBacklogLockTimeout(2ms);
  strategy.CloseGate();
  const std::vector<float> block(2000, 1.0f);
  strategy.Feed(block.data(), 2000);  // 976 frames wait in the backlog
  std::thread drainer([&] { strategy.DrainBacklog(true); });  // holds the lock ~250 ms
  // Gives the drainer time to take the lock first; otherwise this feed might never have to wait
  // for it.
  std::this_thread::sleep_for(20ms);
  strategy.Feed(block.data(), 2000);
  // The gate stays closed until the drainer is done. Opened earlier, the strategy could free the
  // ring and the lock would be released too soon to force timeouts.
  drainer.join();
  strategy.OpenGate();
  for (int i = 0; i < 1000 && !strategy.BacklogEmpty(); ++i) {
    strategy.DrainBacklog(false);
    strategy.WaitForJobs();
    strategy.RunJob(false);
  }
  strategy.RunJob(true);
  EXPECT_EQ(strategy.frames.load(), 4000);
}

TEST(Analyzer, ACancelledAnalyserDropsItsBacklogAndTakesNoMoreInput) {
  CountingStrategy strategy;
  InitMono(strategy, 10);
  strategy.SetWaitBase(0.001f);
  strategy.CloseGate();
  const std::vector<float> block(3000, 1.0f);
  strategy.Feed(block.data(), 3000);
  ASSERT_GT(strategy.BacklogFloats(), 0);
  strategy.MarkCancelled();
  strategy.DrainBacklog(true);
  EXPECT_EQ(strategy.BacklogFloats(), 0);
  // An unchanged write position shows that the later feed put nothing in the ring.
  const std::int64_t written = strategy.AnalysisRing().WritePosition();
  strategy.Feed(block.data(), 3000);
  EXPECT_EQ(strategy.AnalysisRing().WritePosition(), written);
  // Lets a job that may still be held at the gate go on before the strategy goes out of scope.
  strategy.OpenGate();
}

TEST(Analyzer, StrategyKeys) {
  EXPECT_STREQ(MetroStrategyKeySeed, "seed");
  EXPECT_STREQ(MetroStrategyKeyAudoIncrementSeed, "autoIncSeed");
  EXPECT_STREQ(MetroStrategyKeyCache, "cache");
}

// Sums the collected buffer into one tempo node; checks what it was handed.
class BufferSummary : public CMetroStrategyTyped<CMonoAudioBuffer, CMetroResult> {
 public:
  // The result only carries facts about the buffer back to the test: duration is its length in
  // seconds and offset its sample period.
  CMetroResult Process(const CMonoAudioBuffer& buffer) override {
    CMetroResult result;
    result.duration = static_cast<double>(buffer.samples.size()) / buffer.rate;
    result.offset = buffer.period;
    return result;
  }
};

TEST(Analyzer, OfflineAnalyserHandsTheWholeSignalToItsBatchStrategy) {
  for (const bool clean : {false, true}) {
    CMetroOfflineAnalyzer offline;
    offline.SetBatchStrategy(new BufferSummary);
    offline.SetCleanAfterProcessing(clean);
    offline.SetRingLog2Size(12);
    offline.SetInputChannels(2);
    offline.SetInputSampleRate(22050);
    offline.Init();
    std::vector<float> stereo(2 * 10000);
    // Both channels of a frame get the same value, so averaging them to mono changes nothing.
    // Frame 4321 holds 4321 % 100 = 21, hence 0.21.
    for (std::size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<float>(i / 2 % 100) / 100.0f;
    for (std::int64_t at = 0; at < 10000;) {
      // The 4,096-frame ring cannot take 10,000 frames at once. WriteInput returns how many it
      // took, and the job after it makes room for the rest.
      at += offline.WriteInput(stereo.data() + 2 * at, 10000 - at);
      offline.RunJob(false);
    }
    offline.RunJob(true);
    EXPECT_EQ(offline.CurrentResult().duration, 10000 / 22050.0);
    EXPECT_EQ(offline.CurrentResult().offset, 1 / 22050.0);
    // Cleaning empties the sample buffer only; the result checked above outlives it.
    ASSERT_EQ(offline.Buffer().samples.size(), clean ? 0u : 10000u);
    if (!clean) {
      EXPECT_FLOAT_EQ(offline.Buffer().samples[4321], 0.21f);
    }
  }
}

// MIDI notes reach a strategy through the note ring.
class NoteCounter : public CMetroAnalyzer<CMetroBlockToRBCopyMetroNote> {
 public:
  void Setup(Ring& ring) override {
    ring.RegisterReader(reader_);
    ring.Reset();
  }
  bool ProcessOneIteration() override {
    const std::int64_t n = AnalysisRing().ReadableFrames(reader_);
    // Reads all n notes from one pointer, so it relies on At() presenting the readable notes as
    // one unbroken run.
    for (std::int64_t i = 0; i < n; ++i) pitches.push_back(AnalysisRing().At(0, AnalysisRing().ReadPosition(reader_))[i].value);
    // Without this step the same notes would be read again and their places never freed.
    AnalysisRing().Advance(reader_, n);
    return n > 0;
  }
  CMetroResult& CurrentResult() override { return result_; }
  std::vector<int> pitches;

 private:
  int reader_ = -1;
  CMetroResult result_;
};

TEST(Analyzer, NotesFlowThroughTheNoteInput) {
  NoteCounter counter;
  // Room for 8 notes, so 20 notes need several rounds of writing and reading.
  counter.SetRingLog2Size(3);
  counter.Init();
  std::vector<MetroNote> notes;
  for (int i = 0; i < 20; ++i) notes.push_back({i * 0.5, 0.25, 60 + i, 1.0});
  for (std::int64_t at = 0; at < 20;) {
    at += counter.WriteInput(notes.data() + at, 20 - at);
    counter.RunJob(false);
  }
  counter.RunJob(true);
  ASSERT_EQ(counter.pitches.size(), 20u);
  EXPECT_EQ(counter.pitches.back(), 79);
  // The last note starts at 19 * 0.5 = 9.5 and lasts 0.25, which ends it at 9.75.
  EXPECT_EQ(counter.InputModule().maxEnd, 9.75);
}

}  // namespace
