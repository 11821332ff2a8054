/*
 * Checks the tempo analyser step by step and then as a whole. Most tests skip the audio stage:
 * they feed synthetic curves, or write duration, tempo nodes and scores straight into the public
 * members, so that one formula or branch can be checked against numbers worked out by hand.
 * Constant-level sources supply only a length and a section. One test runs the complete chain from
 * click audio to beats, and the last one covers the path where Analyze has not run.
 */
#include "kit/beat_tracking/classic/const_tempo_analyzer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/dsp/testing/click_track.h"

namespace {

// A source of constant level, so its relevant section is all of it.
struct SteadySource {
  SteadySource(double seconds, double rate)
      : samples(static_cast<std::size_t>(seconds * rate), 0.5f),
        source(samples.data(), static_cast<std::int64_t>(samples.size()), rate, 1, false) {}
  // Must stay declared before source: members are built in this order, and source takes the
  // pointer and size of this vector.
  std::vector<float> samples;
  MetroAnalysisBufferDataSource source;
};

// Has one case for each branch of ChooseWindow. The sources run at 128 frames per second because
// PrepareForSpikeDataSource ignores other rates.
TEST(ConstTempoAnalyzer, WindowOfTheSpikeCurve) {
  struct Case {
    double seconds;
    double start;
    std::size_t values;
  };
  const std::vector<Case> cases = {
      {10, 0, 12 * 1280},    // repeated ceil(120 / 10) times
      {150, 15, 120 * 128},  // (150 - 120) / 2 to 135 s
      {200, 30, 120 * 128},  // 30 to 150 s
      {60, 0, 60 * 128},     // the whole section
  };
  for (const Case& c : cases) {
    SteadySource steady(c.seconds, 128);
    CMetroConstTempoAnalyzer analyzer;
    analyzer.relevantSource.SetOriginalDataSource(&steady.source);
    // The expected windows hold only if the section covers the whole source, so this is settled
    // before anything else.
    ASSERT_EQ(analyzer.relevantSource.NumFrames(), static_cast<std::int64_t>(c.seconds * 128)) << c.seconds;
    analyzer.PrepareForSpikeDataSource();
    EXPECT_EQ(analyzer.onsetCurve.samples.size(), c.values) << c.seconds;
    EXPECT_DOUBLE_EQ(analyzer.onsetCurve.startTime, c.start) << c.seconds;
    EXPECT_DOUBLE_EQ(analyzer.result.duration, c.seconds);
    // Every repetition is there, normalised to 1.
    EXPECT_EQ(analyzer.onsetCurve.samples.back(), 1.0f) << c.seconds;
  }
  // A source at another rate is not a spike curve.
  SteadySource audio(10, 44100);
  CMetroConstTempoAnalyzer analyzer;
  analyzer.relevantSource.SetOriginalDataSource(&audio.source);
  analyzer.PrepareForSpikeDataSource();
  EXPECT_TRUE(analyzer.onsetCurve.samples.empty());
  // With an empty curve Analyze returns at once, so no tempo node appears.
  analyzer.Analyze();
  EXPECT_TRUE(analyzer.result.tempoList.empty());
}

// Gaussian pulses (2 frames wide) at `bpm` over 120 s at 100 values per
// second: like onsets, their higher harmonics fade.
std::vector<float> Pulses(double bpm) {
  std::vector<float> curve(12000, 0.0f);
  for (double t = 0; t < 120; t += 60 / bpm) {
    // The centre stays fractional, because rounding it would make the spacing uneven: at 160 BPM
    // pulses lie 37.5 frames apart.
    const double centre = t * 100;
    // Eight frames are four pulse widths, where the value has dropped to exp(-8), about 0.0003, so
    // cutting there leaves no noticeable edge.
    for (auto i = static_cast<long>(centre) - 8; i <= static_cast<long>(centre) + 8; ++i) {
      // The pulse at time 0 has its left half before the curve begins.
      if (i < 0 || i >= static_cast<long>(curve.size())) continue;
      const double d = (static_cast<double>(i) - centre) / 2;
      curve[static_cast<std::size_t>(i)] += static_cast<float>(std::exp(-d * d / 2));
    }
  }
  return curve;
}

TEST(ConstTempoAnalyzer, FoldsTheBestCandidate) {
  // Supplies just the duration and a non-empty section, since the curve comes from Pulses. At 120
  // s the material is too long for the bar-length bonus, so the spectrum alone decides.
  SteadySource steady(120, 100);
  struct Case {
    double pulses;
    double expected;
  };
  // Covers halving, doubling and a tempo that is already in range.
  for (const Case& c : {Case{160, 80}, Case{60, 120}, Case{100, 100}}) {
    CMetroConstTempoAnalyzer analyzer;
    analyzer.relevantSource.SetOriginalDataSource(&steady.source);
    analyzer.PreparePseudoFlux(Pulses(c.pulses));
    analyzer.Analyze();
    ASSERT_EQ(analyzer.result.tempoList.size(), 1u);
    EXPECT_DOUBLE_EQ(analyzer.TempoAtZero().tempo, c.expected) << c.pulses;
    EXPECT_EQ(analyzer.bpmScores.size(), 400u);
    // For 120 s the threshold is at its upper value of 0.06.
    EXPECT_TRUE(analyzer.IsConstTempo()) << c.pulses;
  }
  // A best candidate of 160.5 is not halved: the best candidate in [75, 150) is taken.
  CMetroConstTempoAnalyzer analyzer;
  analyzer.relevantSource.SetOriginalDataSource(&steady.source);
  analyzer.PreparePseudoFlux(Pulses(160.5));
  analyzer.Analyze();
  const double tempo = analyzer.TempoAtZero().tempo;
  // Which candidate wins is left open; the checks fix just the range and the 0.5 BPM grid. Plain
  // halving would give 80.25 and fail the last two.
  EXPECT_GE(tempo, 75);
  EXPECT_LT(tempo, 150);
  EXPECT_EQ(std::fmod(tempo, 0.5), 0.0);
  EXPECT_NE(tempo, 80.25);
}

TEST(ConstTempoAnalyzer, LengthPrior) {
  CMetroConstTempoAnalyzer analyzer;
  // 12 s at 120 BPM are exactly 24 beats, or six bars.
  EXPECT_DOUBLE_EQ(analyzer.LoopScoreForTempoAndLength(120, 12), 1.0);
  EXPECT_NEAR(analyzer.LoopScoreForTempoAndLength(120, 12.025), 0.5, 1e-9);  // a twentieth of a beat off
  // The length is a whole number of beats, so the misfit is 0, but 23 is not divisible by 4.
  EXPECT_DOUBLE_EQ(analyzer.LoopScoreForTempoAndLength(120, 11.5), 0.0);    // 23 beats
  EXPECT_DOUBLE_EQ(analyzer.LoopScoreForTempoAndLength(0, 12), 0.0);
  // At 12 s the full bonus of 0.01 is added to 0.2. A length of 25.01 s is over maxLoopLength, so
  // the method returns before touching the scores.
  for (auto [length, bonus] : {std::pair{12.0, 0.01}, std::pair{25.01, 0.0}}) {
    std::vector<CMetroConstTempoAnalyzer::BPMScore> scores = {{120, 0.2}};
    analyzer.AddBPMScorePriorsForLength(length, scores);
    EXPECT_DOUBLE_EQ(scores[0].score, 0.2 + bonus) << length;
  }
}

TEST(ConstTempoAnalyzer, ConstTempoThresholdAndLoopFit) {
  struct Case {
    double score;
    bool withSource;
    bool expected;
  };
  // D = 8 s: threshold 0.03; 0.027 < s <= 0.03 is decided by the loop fit (16 beats at 120).
  const std::vector<Case> cases = {
      {0.031, false, true}, {0.026, true, false}, {0.028, false, false}, {0.028, true, true},
  };
  SteadySource eightSeconds(8, 100);
  for (const Case& c : cases) {
    CMetroConstTempoAnalyzer analyzer;
    if (c.withSource) analyzer.relevantSource.SetOriginalDataSource(&eightSeconds.source);
    // Set by hand because no Prepare method runs. The threshold reads this value, while the loop
    // fit takes its length from the source, which is why the cases can vary the source separately.
    analyzer.result.duration = 8;
    InsertTempoNode(analyzer.result.tempoList, 0, 120, -1);
    // A single candidate equal to the tempo has relation 1, so SimpleConstScore returns exactly
    // this score.
    analyzer.bpmScores = {{120, c.score}};
    EXPECT_EQ(analyzer.IsConstTempo(), c.expected) << c.score << " " << c.withSource;
  }
  CMetroConstTempoAnalyzer analyzer;
  analyzer.relevantSource.SetOriginalDataSource(&eightSeconds.source);
  InsertTempoNode(analyzer.result.tempoList, 0, 120, -1);
  // No scores are set here: a loop score of 1.0 is above 0.99 and settles the answer before
  // SimpleConstScore is asked.
  EXPECT_TRUE(analyzer.IsLoop());
  EXPECT_DOUBLE_EQ(analyzer.LoopScore(), 1.0);
  // At 120 BPM 30 s are 60 beats, or 15 whole bars, so the length limit of 25 s alone makes this
  // no loop.
  SteadySource long30(30, 100);
  analyzer.relevantSource.SetOriginalDataSource(&long30.source);
  EXPECT_FALSE(analyzer.IsLoop());
  EXPECT_DOUBLE_EQ(analyzer.LoopScore(), 0.0);
}

TEST(ConstTempoAnalyzer, SimpleConstScoreRelations) {
  CMetroConstTempoAnalyzer analyzer;
  InsertTempoNode(analyzer.result.tempoList, 0, 120, -1);
  // 120 and 60 agree (1); 80 is 2:3 of 120 (0.75); 90 is 3:4 of 120 (0.5) but
  // 3:2 of 60 (0.75, the better relation counts); 100 disagrees (-1); 70 is
  // seventh and left out.
  analyzer.bpmScores = {{60, 0.1}, {70, 0.01}, {80, 0.2}, {90, 0.3}, {100, 0.05}, {110, 0.02}, {120, 0.4}};
  // The sum is 0.805.
  EXPECT_NEAR(analyzer.SimpleConstScore(), 0.4 + 0.1 + 0.75 * 0.2 + 0.75 * 0.3 - 0.05 - 0.02, 1e-12);
  analyzer.bpmScores.clear();
  EXPECT_EQ(analyzer.SimpleConstScore(), 0.0);
}

TEST(ConstTempoAnalyzer, FinalResultFromOnsets) {
  struct Case {
    const char* what;
    double tempo;  // 0: no tempo node
    double duration;
    std::vector<MetroBeat> onsets;
    std::size_t beats;
    double lastBeat;
    double downbeat;
  };
  // The last two cases differ in length. Without a tempo, 8 s takes the even-grid path and ends
  // with the single beat at 0, while 60 s takes the fitted grid, which is empty without a tempo,
  // so the downbeat falls back to the first onset at 1.25 s.
  const std::vector<Case> cases = {
      // 16 beats in 8 s: a whole-bar loop, 0.5 s apart with a beat at exactly 8.
      {"whole-bar loop", 120, 8, {MetroBeat(0.6, -1, 1)}, 17, 8.0, 0.5},
      {"no length", 120, 0, {MetroBeat(0.6, -1, 1)}, 1, 0.0, 0.0},
      {"no tempo, short", 0, 8, {}, 1, 0.0, 0.0},
      {"no tempo, long", 0, 60, {MetroBeat(1.25, -1, 1)}, 0, 0.0, 1.25},
  };
  for (const Case& c : cases) {
    CMetroConstTempoAnalyzer analyzer;
    // Duration and tempo node stand in for what a Prepare method and Analyze would have left in
    // the result.
    analyzer.result.duration = c.duration;
    if (c.tempo > 0) InsertTempoNode(analyzer.result.tempoList, 0, c.tempo, -1);
    analyzer.CreateFinalResultWithOnsets(c.onsets);
    const CMetroResult& r = analyzer.result;
    ASSERT_EQ(r.beatList.size(), c.beats) << c.what;
    // Calling back() on an empty list is undefined, hence the guard.
    if (c.beats > 0) { EXPECT_DOUBLE_EQ(r.beatList.back().time, c.lastBeat) << c.what; }
    EXPECT_DOUBLE_EQ(r.downbeatPosition, c.downbeat) << c.what;
    ASSERT_EQ(r.signTimeList.size(), 1u);
    EXPECT_EQ(r.signTimeList[0].signature, eMetroSign4_4);
    EXPECT_EQ(r.onsetList.size(), c.onsets.size());
  }
}

TEST(ConstTempoAnalyzer, ClickTrackEndToEnd) {
  const std::vector<float> clicks = dsp_testing::click_track(100, 4, 30.0);
  MetroAnalysisBufferDataSource source(clicks.data(), static_cast<std::int64_t>(clicks.size()), 44100, 1, false);
  CMetroConstTempoAnalyzer analyzer;
  analyzer.relevantSource.SetOriginalDataSource(&source);
  analyzer.Prepare();
  ASSERT_FALSE(analyzer.onsetCurve.samples.empty());
  // Hop int(44100 / 128) = 344 samples.
  EXPECT_DOUBLE_EQ(analyzer.onsetCurve.period, 344 / 44100.0);
  analyzer.Analyze();
  // The tolerance is one step of the candidate grid.
  EXPECT_NEAR(analyzer.TempoAtZero().tempo, 100, 0.5);
  EXPECT_TRUE(analyzer.IsConstTempo());
  std::vector<float> progress;
  analyzer.CreateFinalResult([&](float p) { progress.push_back(p); });
  ASSERT_FALSE(progress.empty());
  EXPECT_NEAR(progress.back(), 1.0f, 1e-5);
  const CMetroResult& r = analyzer.result;
  // At 0.6 s per beat, 41 beats span 24 s, so the grid has to run far into the material and not
  // just cover its opening.
  ASSERT_GT(r.beatList.size(), 40u);
  EXPECT_NEAR(r.beatList[1].time - r.beatList[0].time, 0.6, 0.01);
  EXPECT_NEAR(r.beatList[0].time, 0.0, 0.02);
  EXPECT_FALSE(r.onsetList.empty());
}

// Analyze is left out on purpose, so the tempo list is empty. The method must then replace the
// result with the default one, 120 BPM over the 10 s of material, without a single progress call.
TEST(ConstTempoAnalyzer, ProgressFormWithoutTempoGivesTheDefaultResult) {
  SteadySource steady(10, 100);
  CMetroConstTempoAnalyzer analyzer;
  analyzer.relevantSource.SetOriginalDataSource(&steady.source);
  int calls = 0;
  analyzer.CreateFinalResult([&](float) { ++calls; });
  EXPECT_EQ(calls, 0);
  ASSERT_FALSE(analyzer.result.tempoList.empty());
  EXPECT_DOUBLE_EQ(analyzer.result.tempoList[0].tempo, 120);
  EXPECT_DOUBLE_EQ(analyzer.result.duration, 10);
}

}  // namespace
