/*
 * Runs the strategy on test phrases and checks its options, what it collects while streaming, the
 * loops it selects and a repeated run on one object. Configure sets the options first; Analyse
 * then feeds the audio and, unless told otherwise, ends the input and post-processes. Starts turns
 * loop starts into beats, so expectations can be written as whole numbers. The downbeat preference
 * lives outside the strategy, which is why the test that overrides it holds a PrefGuard.
 */
#include "kit/metre/loop_extraction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/metre/testing/loop_audio.h"
#include "kit/platform/prefs.h"

namespace {

using namespace loop_testing;

constexpr std::string_view kLimitPref = kit::prefs::kLoopExtractorLimitLoopPointsToDownbeats;

// Streams `samples` through the strategy on this thread; with `finish`, ends
// the input and post-processes.
void Analyse(CMetroStrategyLoopExtraction& strategy, const std::vector<float>& samples, bool finish = true) {
  strategy.SetInputChannels(1);
  strategy.SetInputSampleRate(kRate);
  strategy.Init();
  const auto n = static_cast<std::int64_t>(samples.size());
  // WriteInput may take fewer samples than offered, so the position advances by what it reports.
  // Running a job after each write lets the strategy use up input before the next one; the loop
  // ends only if writes keep making progress.
  for (std::int64_t at = 0; at < n;) {
    at += strategy.WriteInput(samples.data() + at, n - at);
    strategy.RunJob(false);
  }
  // Leaving here keeps the input open, so a test can look at the collected values before the
  // search takes the spectrum, and then end the input itself.
  if (!finish) return;
  // A failed ASSERT returns from this helper only; the calling test carries on with its own
  // checks.
  ASSERT_TRUE(strategy.EndInput(true));
  strategy.RunJob(true);
  ASSERT_TRUE(strategy.IsPostProcessed());
}

// Passing the addresses of by-value parameters works because SetValueForKey copies what they point
// to before it returns. The keys are spelled out instead of using the class constants, so a
// changed key string fails here.
void Configure(CMetroStrategyLoopExtraction& strategy, const CMetroResult& beats, std::int32_t mode, bool rms) {
  ASSERT_EQ(strategy.SetValueForKey("beatResults", &beats), 0);
  ASSERT_EQ(strategy.SetValueForKey("loopExtractorMode", &mode), 0);
  ASSERT_EQ(strategy.SetValueForKey("considerRMS", &rms), 0);
}

std::vector<double> Starts(const std::vector<MetroLoopPoint>& points) {
  std::vector<double> starts;
  for (const MetroLoopPoint& p : points) starts.push_back(p.start / kBeatSeconds);
  return starts;
}

// Clears the override when the test's scope ends, including the early return of a failed ASSERT,
// so that no later test sees it.
class PrefGuard {
 public:
  ~PrefGuard() { kit::prefs::clear_override(kLimitPref); }
};

TEST(LoopExtraction, DefaultsAndOptions) {
  auto made = std::make_unique<CMetroStrategyLoopExtraction>();
  CMetroStrategyLoopExtraction* strategy = made.get();
  EXPECT_EQ(strategy->name, "LoopExtraction");
  EXPECT_EQ(strategy->loopExtractorMode, 2);
  EXPECT_FALSE(strategy->considerRMS);
  EXPECT_FALSE(strategy->overlappingSegments);
  EXPECT_TRUE(strategy->onlyConsiderLoopPointsAtDownbeat);
  EXPECT_FALSE(strategy->HasCachedIntermediateResults());

  const CMetroResult beats = PhraseBeats(1);
  // The values set below differ from the defaults checked above, so a setter that did nothing
  // would be noticed.
  const std::int32_t mode = 5;
  const bool on = true, off = false;
  EXPECT_EQ(strategy->SetValueForKey("beatResults", &beats), 0);
  EXPECT_EQ(strategy->beatResults.beatList.size(), beats.beatList.size());
  EXPECT_EQ(strategy->SetValueForKey("loopExtractorMode", &mode), 0);
  EXPECT_EQ(strategy->loopExtractorMode, 5);
  EXPECT_EQ(strategy->SetValueForKey("considerRMS", &on), 0);
  EXPECT_TRUE(strategy->considerRMS);
  EXPECT_EQ(strategy->SetValueForKey("overlappingSegments", &on), 0);
  EXPECT_TRUE(strategy->overlappingSegments);
  EXPECT_EQ(strategy->SetValueForKey("onlyConsiderLoopPointsAtDownbeat", &off), 0);
  EXPECT_FALSE(strategy->onlyConsiderLoopPointsAtDownbeat);
  // A null value is taken and ignored; other keys are refused.
  for (const char* key : {"beatResults", "loopExtractorMode", "considerRMS", "overlappingSegments",
                          "onlyConsiderLoopPointsAtDownbeat"}) {
    EXPECT_EQ(strategy->SetValueForKey(key, nullptr), 0) << key;
  }
  EXPECT_EQ(strategy->loopExtractorMode, 5);
  EXPECT_TRUE(strategy->considerRMS);
  EXPECT_EQ(strategy->beatResults.beatList.size(), beats.beatList.size());
  // One letter differs in case from the real key: keys are compared exactly.
  EXPECT_NE(strategy->SetValueForKey("loopExtractormode", &mode), 0);
  EXPECT_NE(strategy->SetValueForKey("seed", &mode), 0);
  // The base class answers through the same table.
  CMetroBase& base = *strategy;
  EXPECT_EQ(base.SetValueForKey("loopExtractorMode", &mode), 0);
}

TEST(LoopExtraction, CollectsSpectrumAndLevels) {
  CMetroStrategyLoopExtraction strategy;
  Configure(strategy, PhraseBeats(1), 2, true);
  const std::vector<float> samples = TwoBarPhrase(1);
  Analyse(strategy, samples, false);
  // While streaming: one frame of 97 bands per hop as far as a whole
  // 8192-sample window (after the hop of zeros) is in; levels every 0.25 s.
  EXPECT_EQ(strategy.CollectedSpectrum().size() % 97, 0u);
  const auto frames = static_cast<std::int64_t>(strategy.CollectedSpectrum().size() / 97);
  // The integer division drops an incomplete hop. For example, 7168 samples plus 1024 zeros fill
  // one window and give 0 / 1024 + 1 = 1 frame; it takes 1024 more samples to get the second.
  EXPECT_EQ(frames, (static_cast<std::int64_t>(samples.size()) + 1024 - 8192) / 1024 + 1);
  // The cast cuts off the fraction, so a last stretch shorter than a quarter second is expected to
  // add no level.
  EXPECT_EQ(strategy.CollectedLevels().size(), static_cast<std::size_t>(PhraseSeconds(1) / 0.25));
  for (float db : strategy.CollectedLevels()) EXPECT_GT(db, -20) << "every quarter second sounds";
  // Finishes the same run that was left open above, so the search works on the values just
  // checked.
  ASSERT_TRUE(strategy.EndInput(true));
  strategy.RunJob(true);
  EXPECT_TRUE(strategy.CollectedSpectrum().empty()) << "released by the search";
  // Too short for a loop: one phrase has no partner two bars on.
  EXPECT_TRUE(strategy.CurrentResult().loopPoints.empty());
  ASSERT_TRUE(strategy.Search().has_value());
  EXPECT_EQ(strategy.Search()->KeptBeats().size(), 8u);
}

TEST(LoopExtraction, TwoBarLoopsOfAStreamedPhrase) {
  PrefGuard guard;
  const std::vector<float> samples = TwoBarPhrase(3);
  CMetroResult onBeatTwo = PhraseBeats(3);
  // Bar starts now differ from the phrase starts at beats 0 and 8, so the two cases below must
  // give different loops. With the limit, loops cover beats 2 to 10 and 10 to 18; a third from 18
  // would need to reach beat 26, beyond the 24 beats kept.
  onBeatTwo.downbeatPosition = 2 * kBeatSeconds;  // bars start on beats 2, 6, 10, ...
  const struct {
    const char* what;
    CMetroResult beats;
    bool rms;
    std::optional<bool> pref;
    std::vector<double> starts;  // in beats
  } cases[] = {
      {"the option alone does not limit starts to bars", onBeatTwo, true, {}, {0, 8}},
      {"the preference limits starts to bar starts", onBeatTwo, true, true, {2, 10}},
  };
  for (const auto& c : cases) {
    // An empty optional means no override at all, which is a different case from an override of
    // false.
    if (c.pref) {
      kit::prefs::set_override(std::string(kLimitPref), *c.pref);
    } else {
      kit::prefs::clear_override(kLimitPref);
    }
    CMetroStrategyLoopExtraction strategy;
    Configure(strategy, c.beats, 2, c.rms);
    // The option is true in both cases, so only the preference can account for the different
    // starts.
    const bool on = true;
    strategy.SetValueForKey("onlyConsiderLoopPointsAtDownbeat", &on);
    Analyse(strategy, samples);
    const std::vector<MetroLoopPoint>& points = strategy.CurrentResult().loopPoints;
    const std::vector<double> starts = Starts(points);
    // Stops the test on a wrong count, because the loop below indexes both lists with the same i.
    ASSERT_EQ(starts.size(), c.starts.size()) << c.what;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      EXPECT_NEAR(starts[i], c.starts[i], 1e-6) << c.what;
      EXPECT_NEAR(points[i].end - points[i].start, 8 * kBeatSeconds, 1e-5) << c.what;
      EXPECT_LT(points[i].score, 0.11f) << c.what;
      // Beat 0 lies at time 0, so a start measured in beats is also the index of its beat.
      EXPECT_EQ(points[i].beatIndex, static_cast<std::uint32_t>(std::lround(c.starts[i]))) << c.what;
    }
    // PostProcess overwrites the option, so the field must now hold the preference, or false where
    // there is none.
    EXPECT_EQ(strategy.onlyConsiderLoopPointsAtDownbeat, c.pref.value_or(false)) << c.what;
    EXPECT_EQ(strategy.beatsPerBar, 4) << c.what;
  }
}

TEST(LoopExtraction, ASecondRunDoesNotAddToTheFirst) {
  CMetroStrategyLoopExtraction strategy;
  Configure(strategy, PhraseBeats(3), 2, true);
  const std::vector<float> samples = TwoBarPhrase(3);
  Analyse(strategy, samples);
  // Equal scores: the earliest loop, then the next one not overlapping it.
  const std::vector<MetroLoopPoint> first = strategy.CurrentResult().loopPoints;
  ASSERT_EQ(first.size(), 2u);
  EXPECT_NEAR(Starts(first)[0], 0, 1e-6);
  EXPECT_NEAR(Starts(first)[1], 8, 1e-6);
  // The options are not set again; the strategy still holds the beat result, mode and level flag
  // from Configure.
  Analyse(strategy, samples);
  ASSERT_EQ(strategy.CurrentResult().loopPoints.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    // Compared exactly, without a tolerance: the same samples and options must give the same
    // numbers again.
    EXPECT_EQ(strategy.CurrentResult().loopPoints[i].start, first[i].start);
    EXPECT_EQ(strategy.CurrentResult().loopPoints[i].score, first[i].score);
  }
  ASSERT_TRUE(strategy.Search().has_value());
  // Starts 0 .. 13: the beat at 12.26 s lies after the last level (12 s), so
  // 24 beats and 23 segments are kept.
  EXPECT_EQ(strategy.Search()->Candidates().size(), 14u);
}

}  // namespace
