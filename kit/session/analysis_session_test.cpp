/*
 * Runs whole analysis sessions, mostly against a counting strategy in place of a real detector,
 * and checks how many frames arrive, which blocks are called and in which state the session ends.
 * Audio is pushed in as constant samples or read from scratch WAVE files and small fake sources.
 * The tests keep raw pointers to strategies that the session owns, so the counters are read while
 * the session is in scope. Synchronous runs are checked straight after the call; asynchronous ones
 * first wait for the end of the analysis, because blocks and jobs run on other queues.
 */
#include "kit/session/analysis_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <cmath>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "kit/analysis/framework/testing/counting_strategy.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/files.h"
#include "kit/session/exported_classes.h"

namespace {

namespace fs = std::filesystem;
using kit::counting::CountingStrategy;
using namespace std::chrono_literals;

// A stereo 48 kHz WAVE file of `frames` frames in a scratch folder.
class StereoFile {
 public:
  explicit StereoFile(std::int64_t frames) : path_((scratch_ / "song.wav").string()) {
    kit::file_testing::write_sndfile(path_, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, static_cast<long>(frames));
  }
  const std::string& path() const { return path_; }

 private:
  // Declared before path_ because members are initialised in declaration order and path_ is built
  // from this folder.
  kit::file_testing::Scratch scratch_;
  std::string path_;
};

// Records the size of every read of the source it wraps.
class RecordingSource : public MetroAnalysisDataSource {
 public:
  explicit RecordingSource(const std::string& path) : file_(path.c_str()) {}
  double FrameRate() const override { return file_.FrameRate(); }
  std::int64_t NumFrames() const override { return file_.NumFrames(); }
  int NumChannels() const override { return file_.NumChannels(); }
  std::int64_t Read(float* out, std::int64_t first, std::int64_t count) override {
    // Stores the size asked for, not the size delivered, so the expectations describe how the
    // session cuts up its range.
    reads.push_back(count);
    return file_.Read(out, first, count);
  }
  std::vector<std::int64_t> reads;

 private:
  MetroAnalysisFileDataSourceCoreAudio file_;
};

// Counts a session's completion calls and progress keys.
struct Calls {
  int completions = 0;
  std::vector<std::string> keys;
  std::vector<kit::Dict> infos;
  // The returned block captures this object by pointer, so the Calls instance must outlive the
  // session's use of it; the tests declare it before the session.
  CWMetroAnalysis::ProgressBlock Progress() {
    return [this](CWMetroAnalysis&, const std::string& key, const kit::Dict& info) {
      keys.push_back(key);
      infos.push_back(info);
    };
  }
  CWMetroAnalysis::CompletionBlock Completion() {
    return [this](CWMetroAnalysis&) { ++completions; };
  }
};

// Fixes the analysis rate below the 48 kHz of the inputs, so that tests using it exercise rate
// conversion and can expect input frames times 0.91875.
kit::Dict At44100() {
  kit::Dict params;
  params.set(CWMetroInternalSampleRate, 44100.0);
  return params;
}

TEST(AnalysisSession, SynchronousRunOverAStereoFile) {
  const std::int64_t frames = 100000;
  StereoFile file(frames);
  auto* recording = new RecordingSource(file.path());
  auto* strategy = new CountingStrategy;
  Calls calls;
  auto session = CWMetroAnalysis::initWithDataSource(
      CWMetroAnalysisDataSource::initWithRealDataSourceNoCopy(recording, true), strategy, At44100(), nullptr,
      calls.Completion());
  EXPECT_EQ(session->state(), CWMetroAnalysis::kStateReady);
  EXPECT_EQ(session->numChannels(), 2);
  EXPECT_EQ(session->sampleRate(), 48000);
  session->analyzeSynchronous();

  // 65,536 floats per read: 32,768 stereo frames, the rest in the last read.
  EXPECT_EQ(recording->reads, (std::vector<std::int64_t>{32768, 32768, 32768, frames - 3 * 32768}));
  EXPECT_EQ(calls.completions, 1);
  EXPECT_EQ(session->state(), CWMetroAnalysis::kStateFinished);
  EXPECT_EQ(strategy->postProcesses.load(), 1);
  EXPECT_DOUBLE_EQ(session->expectedInputLength(), frames / 48000.0);
  // Every frame reaches the strategy, the end of the input included.
  EXPECT_NEAR(static_cast<double>(strategy->frames.load()), frames * 44100.0 / 48000.0, 2.0);
  const auto result = session->result();
  ASSERT_NE(result, nullptr);
  // The length follows from the frames the strategy took at the analysis rate, not from the
  // source's length, so it is compared with the actual count instead of the ideal 91,875.
  EXPECT_DOUBLE_EQ(result->lengthTime(), static_cast<double>(strategy->frames.load()) / 44100.0);
  EXPECT_EQ(result->offset(), 0);
  EXPECT_TRUE(CWMetroAnalysis::didAnalysisEnd(session.get()));

  // Finishing again or cancelling after the result changes nothing.
  session->finish();
  session->cancel();
  EXPECT_EQ(session->state(), CWMetroAnalysis::kStateFinished);
  EXPECT_EQ(calls.completions, 1);
  EXPECT_EQ(strategy->postProcesses.load(), 1);
  // Compares pointers: the later finish and cancel must leave the very same result object in
  // place, not an equal new one.
  EXPECT_EQ(session->result(), result);
}

TEST(AnalysisSession, AsynchronousCancelDeliversNoCompletion) {
  auto* strategy = new CountingStrategy;
  strategy->SetFramesPerJob(1000);
  Calls calls;
  auto session =
      CWMetroAnalysis::initWithAnalyzer(strategy, 44100, 1, kit::Dict{}, calls.Progress(), calls.Completion());
  // The gate is closed before any audio goes in. Closed later, the job could run through before
  // the cancel and the test would no longer cover a cancel in mid-job.
  strategy->CloseGate();
  const std::vector<float> block(5000, 0.25f);
  session->analyze(block.data(), 5000);  // a job starts and waits at the gate
  EXPECT_EQ(session->state(), CWMetroAnalysis::kStateAnalyzing);
  // Polls for roughly two seconds at most until the job is held, so that the cancel meets work in
  // progress; the bound keeps a job that never starts from hanging the test here.
  for (int i = 0; i < 2000 && !strategy->WaitingAtGate(); ++i) std::this_thread::sleep_for(1ms);
  session->cancel();
  EXPECT_EQ(session->state(), CWMetroAnalysis::kStateCancelled);
  // The held job keeps the analysis from ending, so the session must still be listed as running
  // although its state already says cancelled.
  EXPECT_FALSE(CWMetroAnalysis::didAnalysisEnd(session.get()));
  // Must come before the wait below, which has no timeout and would poll on while the job is held.
  strategy->OpenGate();
  CWMetroAnalysis::waitForAnalysisEnd(session.get());
  session->finish();  // after a cancel: nothing
  strategy->WaitForJobs();
  EXPECT_EQ(calls.completions, 0);
  EXPECT_EQ(strategy->cancels.load(), 1);
  EXPECT_EQ(strategy->postProcesses.load(), 0);
  EXPECT_EQ(session->result(), nullptr);
  EXPECT_EQ(session->state(), CWMetroAnalysis::kStateCancelled);
}

TEST(AnalysisSession, AsynchronousRunCompletesOnItsQueue) {
  auto* strategy = new CountingStrategy;
  Calls calls;
  auto session = CWMetroAnalysis::initWithAnalyzer(strategy, 48000, 2, At44100(), nullptr, calls.Completion());
  const kit::dispatch::Queue notifications = kit::dispatch::Queue::serial("session-test");
  // Without a queue of its own the completion would go to the main queue, and the test would
  // depend on something serving that queue while this thread waits.
  session->setNotifyFinishedQueue(notifications);
  std::vector<float> stereo(2 * 30000, 0.5f);
  // The length counts frames, not floats, hence the buffer of 60,000 floats for 30,000 stereo
  // frames. Ten blocks make 300,000 frames, or 275,625 after conversion; a rounding loss at each
  // block boundary would add up and exceed the tolerance below.
  for (int i = 0; i < 10; ++i) session->analyze(stereo.data(), 30000);
  session->finish();
  // Returns once the final notification has been delivered, so the completion count can be read
  // afterwards without racing the block.
  CWMetroAnalysis::waitForAnalysisEnd(session.get());
  EXPECT_EQ(calls.completions, 1);
  EXPECT_EQ(session->state(), CWMetroAnalysis::kStateFinished);
  EXPECT_NEAR(static_cast<double>(strategy->frames.load()), 300000 * 44100.0 / 48000.0, 2.0);
}

TEST(AnalysisSession, RelativeTimesOption) {
  for (const bool relative : {false, true}) {
    auto* strategy = new CountingStrategy;
    CMetroResult& r = strategy->CurrentResult();
    // Places eight beats, at 0, 0.5 and so on up to 3.5 seconds, directly in the strategy's
    // current result, so the test controls what the session wraps.
    for (double t = 0; t < 4; t += 0.5) r.beatList.emplace_back(t, 1.0, 0.0);
    r.relevantStartTime = 1.0;
    r.relevantEndTime = 3.0;
    kit::Dict params;
    params.set(CWMetroTimesShouldBeRelativeToMusicStartKey, relative);
    auto session = CWMetroAnalysis::initWithAnalyzer(strategy, 8000, 1, params, nullptr, nullptr);
    EXPECT_EQ(session->timesShouldBeRelativeToMusicStart(), relative);
    session->setSynchronous(true);
    // 32,000 frames at 8 kHz are 4 seconds, long enough to cover the last beat at 3.5.
    const std::vector<float> audio(32000, 0.1f);
    session->analyze(audio.data(), 32000);
    session->finish();
    const auto result = session->result();
    ASSERT_NE(result, nullptr);
    const std::vector<double> beats = result->beatPositions();
    if (relative) {
      // The start of the relevant range is inclusive and its end exclusive: the beat at 1.0 is
      // kept and becomes 0, while the one at 3.0 is dropped.
      EXPECT_EQ(beats, (std::vector<double>{0, 0.5, 1.0, 1.5}));  // 1.0 .. 2.5 moved by -1
      EXPECT_EQ(result->relevantStartTime(), 0);
    } else {
      EXPECT_EQ(beats.size(), 8u);
      EXPECT_EQ(result->relevantStartTime(), 1.0);
    }
  }
}

TEST(AnalysisSession, DefaultParameters) {
  // One ordinary length, one under the 18 seconds at which tempo priors are made, and a NaN, for
  // which comparisons with a limit are false; none may add a hints entry.
  for (const double length : {60.0, 8.0, std::nan("")}) {
    const kit::Dict params = CWMetroAnalysis::defaultFileAnalysisParamsForLength(length);
    EXPECT_EQ(params.size(), 3u) << length;
    EXPECT_EQ(params, CWMetroAnalysis::defaultAnalysisParams());
  }
  const kit::Dict defaults = CWMetroAnalysis::defaultAnalysisParams();
  EXPECT_EQ(defaults.find(CWMetroAnalysisWaitForMusicStart)->as_bool(), false);
  EXPECT_EQ(defaults.find(CWMetroIgnoreOnsetsBeforeTime)->as_double(), -0.1);
  EXPECT_EQ(defaults.find(CWMetroEarlyStrongOnsetIsDownbeatMaxLength)->as_double(), 30.0);
  EXPECT_EQ(CWMetroAnalysis::StrategyForAnalysisType(2), kMetroStrategyBeatTracker);
  EXPECT_EQ(CWMetroAnalysis::StrategyForAnalysisType(4), kMetroStrategyBeatTracker);
  EXPECT_EQ(CWMetroAnalysis::StrategyForAnalysisType(3), kMetroStrategyClassicBeatDetector);
  // Unknown and negative types fall back to the classic detector instead of being refused.
  EXPECT_EQ(CWMetroAnalysis::StrategyForAnalysisType(-7), kMetroStrategyClassicBeatDetector);
}

// Records the keys it is given, with the value read as the key's type.
class KeyRecorder : public CountingStrategy {
 public:
  // The value arrives as an untyped pointer, so the key alone decides how many bytes are read and
  // as what. Each branch must match the type the session passes; a new option that is not a bool
  // needs a branch here, or the final else would read it as one.
  int SetValueForKey(const char* key, const void* value) override {
    const std::string k = key;
    if (k == CWMetroReportLevelsWithDbOffset) {
      values[k] = *static_cast<const float*>(value);
    } else if (k == CWMetroDebug_ChordsDistance || k == CWMetroDebug_ChordsTemplate) {
      values[k] = *static_cast<const std::int32_t*>(value);
    } else if (k == CWMetroIgnoreOnsetsBeforeTime || k == CWMetroEarlyStrongOnsetIsDownbeatMaxLength ||
               k == "TransitionTempoStd") {
      values[k] = *static_cast<const double*>(value);
    } else {
      values[k] = *static_cast<const bool*>(value) ? 1 : 0;
    }
    return CMetroBase::kKeyTaken;
  }
  // Hints arrive through this call and not as a key, which is why the expected map has no entry
  // for them. One field is enough to show that the struct came through.
  void SetHints(const CMetroAnalyzerHints& hints) override { downbeatHint = hints.downbeatHint; }
  std::map<std::string, double> values;
  double downbeatHint = 0;
};

TEST(AnalysisSession, OptionsReachTheAnalyserAsTheirTypes) {
  auto hints = std::make_shared<CWMetroHints>();
  hints->analyzerHints()->downbeatHint = 2.5;
  kit::Dict params;
  // Given as an integer although the rate is used as a double, so the test also covers the
  // conversion of the dictionary's number.
  params.set(CWMetroInternalSampleRate, 22050);
  params.set(CWMetroReportLevelsWithDbOffset, -3.5);
  params.set(CWMetroAnalysisWaitForMusicStart, true);
  // A false option must still be passed on: the expected map holds this key with 0, so skipping it
  // would fail the comparison.
  params.set(CWMetroPreliminaryBeats, 0);
  params.set(CWMetroIgnoreOnsetsBeforeTime, 1.25);
  params.set(CWMetroDebug_ChordsDistance, 7);
  params.set(CWMetroBeatHMMTempoStd, 4.5);
  params.set(CWMetroStopConditionMaxTimeKey, 3.0);  // not an option the session reads
  params.set(CWMetroAnalyzerHints, kit::Value(ExportMetroHints(hints)));
  auto* recorder = new KeyRecorder;
  auto session = CWMetroAnalysis::initWithAnalyzer(recorder, 44100, 1, params, nullptr, nullptr);
  // The whole map is compared, so an extra key fails as well as a missing one. The rate and the
  // hints take other routes, the stop condition is ignored, and the tempo deviation option reaches
  // the analyser under a different name, TransitionTempoStd.
  const std::map<std::string, double> expected = {
      {CWMetroReportLevelsWithDbOffset, -3.5}, {CWMetroAnalysisWaitForMusicStart, 1},
      {CWMetroPreliminaryBeats, 0},            {CWMetroIgnoreOnsetsBeforeTime, 1.25},
      {CWMetroDebug_ChordsDistance, 7},        {"TransitionTempoStd", 4.5}};
  EXPECT_EQ(recorder->values, expected);
  EXPECT_EQ(recorder->InternalProcessingRate(), 22050);
  EXPECT_EQ(recorder->downbeatHint, 2.5);
  // The hints went in wrapped as an exported object; the session must hand back the same instance,
  // not a copy.
  EXPECT_EQ(session->hints(), hints);
}

TEST(AnalysisSession, ProgressAndEventsReachTheProgressBlock) {
  auto* strategy = new CountingStrategy;
  Calls calls;
  auto session = CWMetroAnalysis::initWithAnalyzer(strategy, 44100, 1, kit::Dict{}, calls.Progress(), nullptr);
  session->setSynchronous(true);
  // Set before the audio is fed, because the fraction stays 0 while no expected length is known.
  session->setExpectedInputLength(1.0);
  strategy->SetProgressInterval(0);
  session->setContinuousProgress(true);
  const std::vector<float> half(22050, 0.1f);
  session->analyze(half.data(), 22050);
  ASSERT_FALSE(calls.keys.empty());
  EXPECT_EQ(calls.keys.back(), CWMetroProgress);
  // 22,050 frames read out of 1.0 second at 44,100 frames per second give exactly one half.
  EXPECT_DOUBLE_EQ(*calls.infos.back().find(CWMetroProgress)->as_double(), 0.5);

  calls.keys.clear();
  // Types 0 and 5 lie just outside the valid range and must call nothing, so six notifications
  // leave four keys. The last valid one, type 4, carries the value 14.
  for (std::int64_t type = 0; type <= 5; ++type) session->notifyAnalysisEvent(10 + type, type);
  EXPECT_EQ(calls.keys, (std::vector<std::string>{CWMetroMusicStarted, CWMetroMusicEnded, CWMetroMusicConfidence,
                                                  CWMetroMusicTuning}));
  EXPECT_EQ(calls.infos.back().find(CWMetroMusicTuning)->as_int(), 14);
}

TEST(AnalysisSession, NonInterleavedInputIsMixedForMonoSessionsOnly) {
  const std::vector<float> left(20000, 0.5f), right(20000, -0.25f);
  const float* channels[] = {left.data(), right.data()};
  for (const int sessionChannels : {1, 2}) {
    auto* strategy = new CountingStrategy;
    auto session = CWMetroAnalysis::initWithAnalyzer(strategy, 44100, sessionChannels, kit::Dict{}, nullptr, nullptr);
    session->setSynchronous(true);
    // 20,000 frames exceed the mixing block of 16,384, so the mono case also covers the step to a
    // second block of 3,616 frames.
    session->analyzeNonInterleaved(channels, 20000, 2);
    session->finish();
    if (sessionChannels == 1) {
      EXPECT_EQ(strategy->frames.load(), 20000);
      // Each mixed sample is the mean of 0.5 and -0.25, which is 0.125. That is exact in binary,
      // so the sum of 2,500 needs no tolerance.
      EXPECT_DOUBLE_EQ(strategy->sum, 20000 * 0.125);
    } else {
      EXPECT_EQ(strategy->frames.load(), 0);  // refused: frames would be read out of step
    }
  }
}

TEST(AnalysisSession, RangesOfTheSourceAndTheirOffset) {
  StereoFile file(48000);
  auto* strategy = new CountingStrategy;
  auto session = CWMetroAnalysis::initWithURL(file.path(), strategy, kit::Dict{}, nullptr, nullptr);
  session->analyzeSynchronousFromStartTime(0.25, 0.5);
  // Half a second at 48 kHz is 24,000 frames. No internal rate is set, so the count arrives
  // unscaled.
  EXPECT_EQ(strategy->frames.load(), 24000);
  EXPECT_DOUBLE_EQ(session->expectedInputLength(), 0.5);
  ASSERT_NE(session->result(), nullptr);
  EXPECT_EQ(session->result()->offset(), 0.25);
}

// Registers as a reader of the analysis ring and never reads.
class NeverReads : public CountingStrategy {
 public:
  void Setup(Ring& ring) override {
    ring.RegisterReader(reader_);
    ring.Reset();
  }
  // Reports that no work was done and leaves the read position alone, so the registered reader
  // holds every frame written and the ring can only fill.
  bool ProcessOneIteration() override { return false; }

 private:
  int reader_ = -1;
};

TEST(AnalysisSession, ASynchronousFeedStopsWhenTheStrategyTakesNothing) {
  // Without the check this run would never end: the ring is full and
  // nothing makes room.
  auto* strategy = new NeverReads;
  // Two to the power of 10 gives a ring of 1,024 frames, far less than the 5,000 fed. It is set
  // before the session is made, since the initialiser runs the analyser's Init.
  strategy->SetRingLog2Size(10);
  auto session = CWMetroAnalysis::initWithAnalyzer(strategy, 44100, 1, kit::Dict{}, nullptr, nullptr);
  session->setSynchronous(true);
  const std::vector<float> audio(5000, 0.1f);
  session->analyze(audio.data(), 5000);
  // The feed fills the ring once and gives up, leaving the other 3,976 frames unwritten.
  EXPECT_EQ(strategy->AnalysisRing().WritePosition(), 1024);
  // Finishing must also get past the full ring and still reach the finished state.
  session->finish();
  EXPECT_EQ(session->state(), CWMetroAnalysis::kStateFinished);
}

TEST(AnalysisSession, DataSourceRunsOnTheGlobalQueue) {
  StereoFile file(48000);
  auto* strategy = new CountingStrategy;
  // Fulfilled from the completion block on another thread. Setting a promise twice throws, so a
  // second completion would not pass unnoticed.
  std::promise<void> done;
  auto session = CWMetroAnalysis::initWithURL(file.path(), strategy, kit::Dict{}, nullptr,
                                              [&](CWMetroAnalysis&) { done.set_value(); });
  session->setNotifyFinishedQueue(kit::dispatch::Queue::serial("session-test"));
  // Start frame 12,000 at 48 kHz is the offset of 0.25 seconds, and 24,000 frames are the expected
  // length of 0.5 seconds.
  session->analyzeFrom(12000, 24000);
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // The completion block fulfils the promise while the final notification is still being
  // delivered, so the session may be listed as running for a moment longer.
  CWMetroAnalysis::waitForAnalysisEnd(session.get());
  EXPECT_FALSE(session->synchronous());
  EXPECT_EQ(strategy->frames.load(), 24000);
  EXPECT_DOUBLE_EQ(session->expectedInputLength(), 0.5);
  EXPECT_EQ(session->result()->offset(), 0.25);
}

TEST(AnalysisSession, SessionsWithoutAnalyserOrSource) {
  // A session given no analyser: the run feeds nothing.
  StereoFile file(1000);
  Calls calls;
  // The cast gives the null the analyser's pointer type, which selects the overload taking an
  // analyser rather than the one taking an analysis type.
  auto none = CWMetroAnalysis::initWithURL(file.path(), static_cast<CMetroAnalyzer<CMetroInputModuleModuleSRC>*>(nullptr),
                                           kit::Dict{}, nullptr, calls.Completion());
  EXPECT_EQ(none->analyzer(), nullptr);
  // Zero although the file is stereo: without an analyser there is no channel count to report,
  // even if the source has one.
  EXPECT_EQ(none->numChannels(), 0);
  none->analyzeSynchronous();
  EXPECT_EQ(none->result(), nullptr);
  EXPECT_EQ(calls.completions, 0);
  // Finished, not cancelled, because the source itself is readable; compare the unreadable file
  // without an analyser further down.
  EXPECT_EQ(none->state(), CWMetroAnalysis::kStateFinished);

}

// A source that delivers its first `good` frames and then fails.
class FailingSource : public MetroAnalysisDataSource {
 public:
  explicit FailingSource(std::int64_t good) : good_(good) {}
  double FrameRate() const override { return 44100; }
  // Announces ten seconds whatever good_ is, so the session expects more than the source will
  // deliver.
  std::int64_t NumFrames() const override { return 441000; }
  int NumChannels() const override { return 1; }
  bool IsValid() const override { return !failed_; }
  std::int64_t Read(float* out, std::int64_t first, std::int64_t count) override {
    // The failure is permanent: once a read starts at or past good_, IsValid turns false and later
    // reads return nothing, even for frames that were available before.
    if (failed_ || first >= good_) {
      failed_ = true;
      return 0;
    }
    // A read across the limit is shortened without failing. With 88,200 good frames and reads of
    // 65,536, the second returns 22,664; only a read starting at 88,200 reports the failure.
    const std::int64_t n = std::min(count, good_ - first);
    std::fill(out, out + n, 0.25f);
    return n;
  }

 private:
  std::int64_t good_;
  bool failed_ = false;
};

// Audio that cannot be read gives no result: not an empty one for a file that
// does not open, not a short one for a read that fails on the way.
TEST(AnalysisSession, UnreadableAudioEndsTheAnalysisWithoutAResult) {
  struct Case {
    const char* name;
    // A factory instead of a ready session, so each case gets a fresh strategy and counters inside
    // the loop. The lambdas using the scratch files capture by reference and must not outlive this
    // test.
    std::function<std::shared_ptr<CWMetroAnalysis>(CountingStrategy*, Calls&)> make;
  };
  kit::file_testing::Scratch scratch;
  const fs::path empty = scratch.write("empty.wav", "");
  const fs::path text = scratch.write("notes.wav", "not audio at all, just a line of text\n");
  const Case cases[] = {
      {"missing file",
       [](CountingStrategy* s, Calls& c) {
         return CWMetroAnalysis::initWithURL("/nonexistent/x.wav", s, kit::Dict{}, c.Progress(), c.Completion());
       }},
      {"empty file",
       [&](CountingStrategy* s, Calls& c) {
         return CWMetroAnalysis::initWithURL(empty.string(), s, kit::Dict{}, c.Progress(), c.Completion());
       }},
      {"text file",
       [&](CountingStrategy* s, Calls& c) {
         return CWMetroAnalysis::initWithURL(text.string(), s, kit::Dict{}, c.Progress(), c.Completion());
       }},
      {"a read fails after 2 of 10 seconds",
       [](CountingStrategy* s, Calls& c) {
         return CWMetroAnalysis::initWithDataSource(
             CWMetroAnalysisDataSource::initWithRealDataSourceNoCopy(new FailingSource(88200), true), s,
             kit::Dict{}, c.Progress(), c.Completion());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* strategy = new CountingStrategy;
    Calls calls;
    auto session = c.make(strategy, calls);
    session->analyzeSynchronous();
    EXPECT_EQ(session->result(), nullptr);
    EXPECT_EQ(session->state(), CWMetroAnalysis::kStateCancelled);
    CWMetroAnalysis::waitForAnalysisEnd(session.get());
    strategy->WaitForJobs();
    // Checked again after the end has been delivered and the jobs are done, since a late job could
    // otherwise still store a result taken from the part that was read.
    EXPECT_EQ(session->result(), nullptr);
    EXPECT_EQ(calls.completions, 0);
    EXPECT_EQ(strategy->postProcesses.load(), 0) << "no result is made of part of the song";
  }

  // Through an analysis type: no analyser is set up for audio that cannot be read.
  auto typed = CWMetroAnalysis::initWithURL(text.string(), kit::Dict{}, nullptr, nullptr, 3);
  EXPECT_EQ(typed->analyzer(), nullptr);
  typed->analyzeSynchronous();
  EXPECT_EQ(typed->result(), nullptr);
  // The unreadable source decides the state even though no analyser exists, so the caller can tell
  // this case from a readable file that merely had no analyser.
  EXPECT_EQ(typed->state(), CWMetroAnalysis::kStateCancelled);
}

TEST(AnalysisSession, TheBindingByName) {
  const cwrt::Class analysis = cwrt::Class::named("CWMetroAnalysis");
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis.send("defaultFileAnalysisParamsForLength:", "md", cwrt::Value::number(60)).size(), 3u);
  EXPECT_EQ(analysis.send("defaultAnalysisParams", "m").size(), 3u);
  StereoFile file(1000);
  // Options and both blocks are passed as none, so the outcome can be seen only through the state
  // and the result.
  const cwrt::Object session =
      analysis
          .send("initWithURL:analysisParameters:progressBlock:completionBlock:analysisType:", "@umbbq",
                cwrt::Value::url(file.path()), cwrt::Value::none(), cwrt::Value::none(), cwrt::Value::none(),
                cwrt::Value::integer(2))
          .as_object();
  ASSERT_TRUE(session);
  ASSERT_NE(MetroAnalysisOfObject(session), nullptr);
  session.send("analyzeSynchronous", "v");
  EXPECT_EQ(MetroAnalysisOfObject(session)->state(), CWMetroAnalysis::kStateFinished);
  // The file holds just 1,000 frames, about 0.02 seconds, yet a finished analysis must still hand
  // out a result object.
  EXPECT_FALSE(session.send("result", "@").is_none());  // the network beat tracker's
}

}  // namespace
