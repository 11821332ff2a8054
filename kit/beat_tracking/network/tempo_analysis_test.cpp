#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "kit/beat_tracking/network/beat_tracker.h"
#include "kit/beat_tracking/network/testing/planted_activations.h"
#include "kit/beat_tracking/network/testing/tracker_fixture.h"

namespace {

using kit_testing::PlantActivations;
using kit_testing::TrackerWithPredictions;

std::vector<float> Repeat(float value, std::size_t count) { return std::vector<float>(count, value); }

TEST(TrackerTempoAnalysis, TempoRange) {
  struct Case {
    const char* name;
    std::vector<float> classes;
    std::pair<int, int> range;
  };
  std::vector<float> nearTie = Repeat(100, 20);
  nearTie.insert(nearTie.end(), 14, 101.0f);  // scores about 3.54 at 100 and 3.12 at 101
  const std::vector<Case> cases = {
      {"all 120", Repeat(120, 500), {80, 180}},
      {"all 30: peak not above 40", Repeat(30, 500), {40, 250}},
      {"all 250: peak not below 250", Repeat(250, 500), {40, 250}},
      {"no classes", {}, {40, 250}},
      {"a later peak beats only the integer part of the best score", nearTie, {67, 152}},
      {"peak 60: the minimum is held at 40", Repeat(60, 500), {40, 90}},
  };
  for (const Case& c : cases) EXPECT_EQ(CMetroStrategyBeatTracker::GetTempoRange(c.classes), c.range) << c.name;
}

TEST(TrackerTempoAnalysis, TempoHistogramPutsClassKIntoBinK) {
  const Histogramm h = CMetroStrategyBeatTracker::GetTempoHistogram({0, 120, 120, 250});
  ASSERT_EQ(h.numBins, 251);
  EXPECT_EQ(h.bins[0], 1);
  EXPECT_EQ(h.bins[120], 2);
  EXPECT_EQ(h.bins[250], 1);
  EXPECT_EQ(h.SumAllBins(), 4);
}

TEST(TrackerTempoAnalysis, BeatsPerBar) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> counts;  // (class, frames)
    std::vector<int> bars;
  };
  const std::vector<Case> cases = {
      {"70 % 4, 20 % 3, 10 % 2: 2 is not above the threshold", {{4, 700}, {3, 200}, {2, 100}}, {3, 4}},
      {"only 4", {{4, 100}}, {4, 3}},
      {"2 and 4", {{2, 50}, {4, 50}}, {2, 4, 3}},
      {"only 3", {{3, 100}}, {3}},
      {"classes 0 and 1 only: none", {{0, 50}, {1, 50}}, {4, 3}},
      {"no frames", {}, {4, 3}},
  };
  for (const Case& c : cases) {
    std::vector<std::int32_t> classes;
    for (const auto& [k, n] : c.counts) classes.insert(classes.end(), static_cast<std::size_t>(n), k);
    EXPECT_EQ(CMetroStrategyBeatTracker::GetBeatsPerBar(classes, 0.1f), c.bars) << c.name;
  }
}

// The candidate list split where it does not step by 0.1: one (low, high, count) per interval.
struct Interval {
  double low, high;
  std::size_t count;
};
std::vector<Interval> Runs(const std::vector<double>& tempi) {
  std::vector<Interval> runs;
  for (std::size_t i = 0; i < tempi.size(); ++i) {
    if (i == 0 || std::fabs(tempi[i] - tempi[i - 1] - 0.1) > 1e-6) runs.push_back({tempi[i], tempi[i], 0});
    runs.back().high = tempi[i];
    ++runs.back().count;
  }
  return runs;
}

TEST(TrackerTempoAnalysis, ConstantTempoCandidates) {
  // One tempo hint decides.
  BeatTrackerHints oneHint(100);
  oneHint.AddTempoHint(3.0, 96, 1.5, 1.0);
  EXPECT_EQ(CMetroStrategyBeatTracker::GetTempiForConstantTempoAnalysis(Repeat(120, 100), {}, oneHint, 0.1),
            std::vector<double>{96});

  // Network peaks 120, 121, 60 give [117, 123], [118, 124] (stretching the first), [57, 63];
  // beat tempi at 120 and 121 fall inside [117, 124]; the third beat class is 250.
  std::vector<float> classes = Repeat(120, 500);
  const std::vector<float> more121 = Repeat(121, 400), more60 = Repeat(60, 300);
  classes.insert(classes.end(), more121.begin(), more121.end());
  classes.insert(classes.end(), more60.begin(), more60.end());
  std::vector<Beat> beats;
  double t = 0;
  for (int i = 0; i < 20; ++i, t += (i % 2 ? 0.5 : 60.0 / 121)) beats.push_back({t, false, 4, 4});
  const std::vector<double> tempi =
      CMetroStrategyBeatTracker::GetTempiForConstantTempoAnalysis(classes, beats, BeatTrackerHints(100), 0.1);
  const std::vector<Interval> runs = Runs(tempi);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].low, 117);
  EXPECT_NEAR(runs[0].high, 124, 0.1001);
  EXPECT_LE(runs[0].high, 124);
  EXPECT_EQ(runs[1].low, 57);
  EXPECT_NEAR(runs[1].high, 63, 0.1001);
  EXPECT_EQ(runs[2].low, 247);
  EXPECT_NEAR(tempi[1], 117.1, 1e-12);

  // A single beat has no interval: its histogram is empty and ranks 250, 249, 248.
  const std::vector<Interval> single = Runs(CMetroStrategyBeatTracker::GetTempiForConstantTempoAnalysis(
      Repeat(120, 10), {{1.0, false, 4, 4}}, BeatTrackerHints(100), 0.1));
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[0].low, 117);
  EXPECT_EQ(single[1].low, 245);  // [247, 253], [246, 252], [245, 251] merge into one
}

// Beats that zig-zag 16 ms around a steady pulse (160 and 174 BPM), with a
// flat tempo output (every frame class 0): the single intervals lie on both
// sides of the pulse, the whole span says its tempo, and the constant grid
// must be found there (it was found at 159 and 171.5 BPM).
TEST(TrackerTempoAnalysis, ZigZagBeatsKeepTheirPulseAmongTheConstantCandidates) {
  for (const double bpm : {160.0, 174.0}) {
    kit_testing::PlantedActivations zigzag;
    const std::size_t frames = 3000;
    for (auto* row : {&zigzag.beat, &zigzag.beatNoDownbeat, &zigzag.downbeat}) row->assign(frames, 0.02f);
    const float pulse[] = {0.15f, 0.45f, 0.9f, 0.45f, 0.15f};
    for (int k = 0;; ++k) {
      const double t = 0.25 + k * 60.0 / bpm + (k % 2 ? 0.016 : -0.016);
      const long centre = std::lround(t * 100);
      if (centre + 2 >= static_cast<long>(frames)) break;
      for (long d = -2; d <= 2; ++d) {
        const auto f = static_cast<std::size_t>(centre + d);
        zigzag.beat[f] = pulse[d + 2];
        (k % 4 == 0 ? zigzag.downbeat : zigzag.beatNoDownbeat)[f] = pulse[d + 2];
      }
    }
    auto t = TrackerWithPredictions(zigzag, 0, 4);
    t->PostProcess();
    ASSERT_GE(t->constantBeats.size(), 2u) << bpm;
    const double found = 60.0 / (t->constantBeats[1].time - t->constantBeats[0].time);
    EXPECT_NEAR(found, bpm, 0.05);
  }
}

TEST(TrackerTempoAnalysis, Confidence) {
  auto tracker = std::make_unique<CMetroStrategyBeatTracker>();
  std::vector<float> beat(100, 0.0f), downbeat(100, 0.0f);
  beat[10] = 0.4f;
  beat[20] = 0.6f;
  downbeat[30] = 1.0f;
  beat[30] = 0.0f;
  BeatTrackerHints none(100);
  struct Case {
    const char* name;
    std::vector<Beat> beats;
    double confidence;
  };
  const std::vector<Case> cases = {
      {"no beats", {}, 0.0},
      {"mean of the beat activation", {{0.1, false}, {0.2, false}}, 0.5},
      {"a downbeat reads the downbeat activation", {{0.1, false}, {0.2, false}, {0.3, true}}, 2.0 / 3},
      {"beats before the first and past the last frame are left out",
       {{-0.5, false}, {0.1, false}, {0.2, false}, {1.0, false}, {3.0, true}},
       0.5},
      {"only beats outside the streams", {{2.0, false}}, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(tracker->ComputeConfidence(c.beats, beat, downbeat, none), c.confidence, 1e-6) << c.name;

  // Every ignored beat hint halves the confidence.
  BeatTrackerHints two(100);
  two.AddBeatHint(0.5, false, 1.0);
  two.AddBeatHint(0.7, false, 1.0);
  two.AddBeatHint(0.1, false, 1.0);  // honoured
  EXPECT_NEAR(tracker->ComputeConfidence({{0.1, false}, {0.2, false}}, beat, downbeat, two), 0.5 * 0.25, 1e-6);
}

TEST(TrackerTempoAnalysis, ChoiceBetweenTheDecoders) {
  struct Case {
    double variable, constant;
    bool variableWins;
  };
  for (const Case c : {Case{0.5, 0.5, false}, Case{0.6, 0.5, true}, Case{0.0, -1, true}, Case{-1, 0.0, false},
                       Case{-1, -1, true}})
    EXPECT_EQ(CMetroStrategyBeatTracker::PrefersVariableBeats(c.variable, c.constant), c.variableWins)
        << c.variable << " against " << c.constant;
}

TEST(TrackerTempoAnalysis, ForcedDecoders) {
  struct Case {
    const char* name;
    const char* key;  // switched on, or null
    std::vector<double> beatHints;
    std::vector<double> tempoHints;
    bool constantRuns, variableRuns, variableChosen;
  };
  const std::vector<Case> cases = {
      {"force_dbn: the constant decoder does not run", "force_dbn", {}, {}, false, true, true},
      {"force_constant: the variable decoder does not run", "force_constant", {}, {}, true, false, false},
      {"force_constant with hints no constant tempo fits: the variable beats", "force_constant", {2.25, 2.35}, {},
       true, true, true},
      {"tempo hints 100 and 140 BPM: no constant analysis", nullptr, {}, {100, 140}, false, true, true},
  };
  const auto planted = PlantActivations(20, 120, {{0, 4}}, 0.25);
  for (const Case& c : cases) {
    auto t = TrackerWithPredictions(planted, 120, 4);
    const bool on = true;
    if (c.key) t->SetValueForKey(c.key, &on);
    for (const double time : c.beatHints) t->hints.AddBeatHint(time, false, 1.0);
    double at = 1.0;
    for (const double tempo : c.tempoHints) t->hints.AddTempoHint(at += 5, tempo, 1.5, 1.0);
    t->PostProcess();
    // A constant decoder that ran on hints no tempo fits leaves no grid either.
    EXPECT_EQ(!t->constantBeats.empty(), c.constantRuns && c.beatHints.empty()) << c.name;
    EXPECT_EQ(!t->variableBeats.empty(), c.variableRuns) << c.name;
    const std::vector<Beat>& chosen = c.variableChosen ? t->variableBeats : t->constantBeats;
    ASSERT_FALSE(t->beats.empty()) << c.name;
    EXPECT_EQ(t->beats.size(), chosen.size()) << c.name;
  }
}

TEST(TrackerTempoAnalysis, PlantedBeatsComeBackFromBothDecoders) {
  const auto planted = PlantActivations(30, 120, {{0, 4}}, 0.25);
  auto t = TrackerWithPredictions(planted, 120, 4);
  t->PostProcess();
  EXPECT_EQ(kit_testing::PlantedMismatch(t->variableBeats, planted), "");
  EXPECT_EQ(kit_testing::PlantedMismatch(t->constantBeats, planted), "");
  EXPECT_EQ(t->beats.size(), planted.beats.size());
}

// Segments of a long signal, scaled down tenfold (segments of 6000 frames
// overlapping by 600): decoded when 6000 frames are stored, at absolute frames
// 0, 5400 and 10800 for 150 s, the last one when the input has ended.
TEST(TrackerTempoAnalysis, LongSignalsAreDecodedInSegments) {
  const auto planted = PlantActivations(150, 120, {{0, 4}}, 0.25);
  auto t = TrackerWithPredictions({}, 120, 4);
  t->segmentFrames = 6000;
  t->segmentOverlap = 600;
  const std::vector<int> decodedAt = kit_testing::FeedInWindowSteps(*t, planted, 120, 4);
  EXPECT_EQ(decodedAt, (std::vector<int>{0, 5400}));
  EXPECT_EQ(t->predictionFrameOffset, 10800);
  t->PostProcess();
  EXPECT_EQ(t->segmentCount, 3);

  // Both lists run on without a gap or a repeated beat across the segments.
  EXPECT_EQ(kit_testing::PlantedMismatch(t->variableBeats, planted), "");
  EXPECT_EQ(kit_testing::PlantedMismatch(t->constantBeats, planted), "");
  EXPECT_GT(t->variableConfidenceSum, 0);
  EXPECT_GT(t->constantConfidenceSum, 0);
}

}  // namespace

namespace {

TEST(TrackerTempoAnalysis, ConstantGridIsExtrapolatedInLaterSegments) {
  struct Case {
    const char* name;
    std::vector<Beat> kept;  // the first segment's grid before frame 100
    std::vector<bool> downbeats;  // of the first extrapolated beats
  };
  const std::vector<Case> cases = {
      {"4/4, two beats since the last downbeat", {{0.0, true, 4, 4}, {0.25, false, 4, 4}, {0.5, false, 4, 4}},
       {false, true, false, false, false, true}},
      {"no bar length: no downbeats", {{0.0, false, 0, 0}, {0.25, false, 0, 0}}, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    auto t = TrackerWithPredictions(PlantActivations(10, 120), 120, 4);
    t->constantBeats = c.kept;
    t->constantBeats.push_back({1.5, true, 4, 4});  // at frame 150: decoded again in this segment
    t->segmentCount = 1;
    t->predictionFrameOffset = 100;
    t->RunConstantTempoAnalysisWindowed();
    ASSERT_GT(t->constantBeats.size(), c.kept.size() + c.downbeats.size()) << c.name;
    for (std::size_t i = 0; i < c.downbeats.size(); ++i) {
      const Beat& b = t->constantBeats[c.kept.size() + i];
      EXPECT_NEAR(b.time, c.kept.back().time + 0.25 * double(i + 1), 1e-9) << c.name << " " << i;
      EXPECT_EQ(b.downbeat, c.downbeats[i]) << c.name << " " << i;
    }
    // The grid runs to the end of this segment's frames, 1 s + 10 s.
    EXPECT_LT(t->constantBeats.back().time, 11.0) << c.name;
    EXPECT_GT(t->constantBeats.back().time, 10.7) << c.name;
    EXPECT_GT(t->constantConfidenceSum, 0) << c.name;
  }
}

TEST(TrackerTempoAnalysis, TempiThatAreNotAboveZeroAreNotScored) {
  const auto planted = PlantActivations(10, 120);
  const CMetroConstantBeatDetector detector;
  EXPECT_TRUE(detector.ComputeBeatsBasedOnAnchorPoints(planted.beat, {}, {0.0, -60.0}, {0.0}, 0, 10).empty());
  EXPECT_FALSE(detector.ComputeBeatsBasedOnAnchorPoints(planted.beat, {}, {0.0, 120.0}, {0.0}, 0, 10).empty());
  // A lone tempo hint of 0 (a section end) is the only candidate: no grid, no failure.
  auto t = TrackerWithPredictions(planted, 120, 4);
  t->hints.AddTempoHint(2.0, 0, 0, 1.0);
  t->RunConstantTempoAnalysis();
  EXPECT_TRUE(t->constantBeats.empty());
}

TEST(TrackerTempoAnalysis, SelectionOfAnEarlierResult) {
  CMetroResult earlier(20, false);
  for (int i = 0; i <= 40; ++i) earlier.beatList.emplace_back(i * 0.5, -1.0, 1.0);
  earlier.signTimeList = {{0.0, -1.0, eMetroSign4_4}};
  earlier.downbeatPosition = 0;
  auto t = TrackerWithPredictions(PlantActivations(20, 120), 120, 4);
  const double start = 4.0004, end = 8.5;
  t->SetValueForKey("currentResult", &earlier);
  t->SetValueForKey("startTime", &start);
  t->SetValueForKey("endTime", &end);
  t->hints.AddBeatHint(2.0, false, 1.0);   // outside: masked away
  t->hints.AddBeatHint(6.0, false, 1.0);   // inside: moved by the selection start
  NetworkPredictions selected = t->predictions;
  t->SelectionPreprocessing(selected);

  EXPECT_EQ(t->startTime, 4.0);  // snapped onto the beat within 1 ms
  EXPECT_EQ(t->selectionStartFrame, 400);
  EXPECT_EQ(t->selectionEndFrame, 850);
  EXPECT_EQ(t->selectionStartTime, 4.0);
  EXPECT_EQ(selected.beatActivations.size(), 451u);
  EXPECT_EQ(selected.beatsPerBarClasses.size(), 451u);
  EXPECT_EQ(selected.beatActivations.front(), t->predictions.beatActivations[400]);
  std::vector<std::pair<double, bool>> hinted;
  for (const BeatTrackerBeatHint& h : t->hints.beatHints) hinted.push_back({h.time, h.downbeat});
  // The snapped start is a bar start (4.0 s): a downbeat hint; the end (8.5 s) is a beat
  // inside a bar: a plain beat hint.
  EXPECT_EQ(hinted, (std::vector<std::pair<double, bool>>{{0.0, true}, {2.0, false}, {4.5, false}}));
  EXPECT_EQ(t->variableDetector.threshold, 0.0f);

  // Afterwards the new beats move back and the earlier beats outside the selection return.
  t->beats = {{0.25, true, 4, 4}, {0.75, false, 4, 4}};
  t->SelectionPostprocessing();
  std::vector<double> times;
  std::vector<double> downbeats;
  for (const Beat& b : t->beats) {
    times.push_back(b.time);
    if (b.downbeat) downbeats.push_back(b.time);
  }
  ASSERT_EQ(times.size(), 8u + 2u + 23u);
  EXPECT_EQ(times[8], 4.25);
  EXPECT_EQ(times[9], 4.75);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_EQ(downbeats, (std::vector<double>{0.0, 2.0, 4.25, 10.0, 12.0, 14.0, 16.0, 18.0, 20.0}));
}

}  // namespace
