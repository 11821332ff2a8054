#include "kit/beat_tracking/network/constant_beat_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/beat_tracking/network/beat_pulse_train.h"
#include "kit/beat_tracking/network/testing/planted_activations.h"
#include "kit/outside/dsp/vdsp.h"

namespace {

std::vector<int> DownbeatFrames(const std::vector<Beat>& beats) {
  std::vector<int> frames;
  for (const Beat& b : beats)
    if (b.downbeat) frames.push_back(static_cast<int>(std::lround(b.time * 100)));
  return frames;
}

// Beat activation with unit spikes every `period` frames from `first`, zero elsewhere.
std::vector<float> Spikes(int frames, int first, int period, float value = 1.0f) {
  std::vector<float> a(static_cast<std::size_t>(frames), 0.0f);
  for (int f = first; f < frames; f += period) a[static_cast<std::size_t>(f)] = value;
  return a;
}

TEST(ConstantBeatDetector, ShiftsEndWithAnExactZero) {
  const CMetroConstantBeatDetector detector;
  const std::vector<double> shifts = detector.Shifts(detector.maxShift);
  ASSERT_EQ(shifts.size(), 41u);
  EXPECT_EQ(shifts.front(), -0.02);
  EXPECT_NEAR(shifts[39], 0.019, 1e-12);
  EXPECT_EQ(shifts.back(), 0.0);
  // The accumulated value near zero is not exactly zero: only the appended one is.
  EXPECT_NE(shifts[20], 0.0);
  EXPECT_NEAR(shifts[20], 0.0, 1e-12);
  EXPECT_EQ(detector.Shifts(0), std::vector<double>{0.0});
  EXPECT_EQ(detector.Shifts(-1), std::vector<double>{0.0});
}

TEST(ConstantBeatDetector, SearchesAroundTheDownbeatPeakAndTimeZero) {
  // Beats every 0.5 s through 2.51 s; the downbeat activation peaks first at frame 250.
  const int frames = 1000;
  const std::vector<float> beat = Spikes(frames, 1, 50);
  std::vector<float> downbeat(frames, 0.1f);
  downbeat[250] = 0.9f;
  downbeat[450] = 0.9f;  // a later equal peak is not the anchor
  const CMetroConstantBeatDetector detector;
  const std::vector<double> shifts = detector.Shifts(0.02);

  // Around 2.5 s the grid times are 2.48 .. 2.519 and 2.5; every time whose
  // frame rounds to 251 fits the spikes, and the first of them wins.
  const auto [peakTime, peakScore] = detector.FindBestShift(beat, shifts, 2.5, 120, frames);
  EXPECT_GE(peakTime, 2.5049);
  EXPECT_LT(peakTime, 2.5069);
  const auto [zeroTime, zeroScore] = detector.FindBestShift(beat, shifts, 0.0, 120, frames);
  EXPECT_GE(zeroTime, 0.0049);
  EXPECT_LT(zeroTime, 0.0069);
  EXPECT_FLOAT_EQ(float(peakScore), float(zeroScore));
  const auto [offTime, offScore] = detector.FindBestShift(beat, shifts, 1.25, 120, frames);
  EXPECT_LT(offScore, peakScore) << "1.25 s +- 0.02 s cannot reach the spikes";

  // The earlier anchor wins the tie; the grid passes through its time.
  const std::vector<Beat> grid =
      detector.ComputeBeatsBasedOnAnchorPoints(beat, {}, {100.0, 120.0, 150.0}, {2.5, 0.0}, 0.02, 9.99);
  ASSERT_EQ(grid.size(), 20u);
  EXPECT_NEAR(grid.front().time, peakTime - 2.5, 1e-9);
  bool through = false;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    if (grid[i].time == peakTime) through = true;
    if (i > 0) EXPECT_NEAR(grid[i].time - grid[i - 1].time, 0.5, 1e-9);
    EXPECT_FALSE(grid[i].downbeat);
  }
  EXPECT_TRUE(through) << "the grid passes through the winning time";
}

TEST(ConstantBeatDetector, TimeZeroWinsOnlyWhenItsBonusBeatsTheRawScore) {
  // Spikes at lag 0 (value 1) and lag 1 (value v): the zero grid scores 5 % more.
  struct Case {
    float lagOneValue;
    double winner;
  };
  for (const Case c : {Case{1.04f, 0.0}, Case{1.06f, 0.01}}) {
    std::vector<float> beat = Spikes(1000, 0, 50);
    for (int f = 1; f < 1000; f += 50) beat[static_cast<std::size_t>(f)] = c.lagOneValue;
    const CMetroConstantBeatDetector detector;
    const auto [time, score] = detector.FindBestShift(beat, {0.01, 0.0}, 0.0, 120, 1000);
    EXPECT_EQ(time, c.winner) << c.lagOneValue;
    EXPECT_GT(score, 0);
  }
}

// The search scores through patched products piece by piece; its scores must
// be those of the written pulse train and a plain dot product, bit for bit, on
// planted activations of lengths off the pieces' sizes, at grid times near 0,
// below it and far from it.
TEST(ConstantBeatDetector, ScoresEqualTheWrittenTrainsDotProduct) {
  const CMetroConstantBeatDetector detector;
  const std::vector<double> shifts = detector.Shifts(detector.maxShift);
  const auto reference = [&](const std::vector<float>& beat, double anchor, double tempo) {
    const int frames = static_cast<int>(beat.size());
    const double period = 100.0 * 60.0 / tempo;
    CMetroBeatPulseTrain train(frames, tempo, 0.0, 100);
    std::pair<double, double> best{anchor, -1};
    for (const double shift : shifts) {
      const double time = anchor + shift;
      const double lag = time * 100 - period * std::trunc(time * 100 / period);
      if (!(lag < frames)) continue;
      train.SetLag(lag);
      const float dot = vdsp::Dot(train.train.data(), beat.data(), frames);
      double score = static_cast<float>(period * static_cast<double>(dot) / frames);
      if (time == 0.0) score *= 1.05;
      if (score > best.second) best = {time, score};
    }
    return best;
  };
  int compared = 0;
  for (const double seconds : {7.77, 61.43, 130.0}) {
    const auto planted = kit_testing::PlantActivations(seconds, 93.7, {{0, 4}}, 0.31, 0.2f, 7);
    for (const double anchor : {0.0, 2.5, 0.013, 47.3}) {
      for (double tempo = 57.3; tempo < 170; tempo += 2.9) {
        const auto [time, score] =
            detector.FindBestShift(planted.beat, shifts, anchor, tempo, static_cast<int>(planted.beat.size()));
        const auto [refTime, refScore] = reference(planted.beat, anchor, tempo);
        ASSERT_EQ(time, refTime) << seconds << " s, anchor " << anchor << ", " << tempo << " BPM";
        ASSERT_EQ(score, refScore) << seconds << " s, anchor " << anchor << ", " << tempo << " BPM";
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 3 * 4 * 39);
  // The whole search finds the planted tempo's grid.
  const auto planted = kit_testing::PlantActivations(120, 120, {{0, 4}}, 0.31);
  std::vector<double> tempi;
  for (double t = 100; t <= 140; t += 0.5) tempi.push_back(t);
  const std::vector<Beat> grid = detector.ComputeBeatsBasedOnAnchorPoints(planted.beat, {}, tempi, {0.31, 0.0},
                                                                          detector.maxShift, 120);
  ASSERT_GT(grid.size(), 200u);
  EXPECT_NEAR(grid[1].time - grid[0].time, 0.5, 1e-9);
  EXPECT_NEAR(std::remainder(grid[0].time - 0.31, 0.5), 0.0, 0.006);
}

TEST(ConstantBeatDetector, OneBeatHintFixesTheGrid) {
  const auto planted = kit_testing::PlantActivations(10, 120, {{0, 4}}, 0.25);
  BeatTrackerHints hints(100);
  hints.AddBeatHint(1.23, false, 1.0);
  const CMetroConstantBeatDetector detector;
  const std::vector<Beat> beats =
      detector.ComputeBeats(planted.beat, planted.beatNoDownbeat, planted.downbeat, 9.9, {110.0, 120.0, 130.0},
                            {4, 3}, hints);
  ASSERT_FALSE(beats.empty());
  bool through = false;
  for (const Beat& b : beats) through = through || b.time == 1.23;
  EXPECT_TRUE(through);
  EXPECT_GE(beats.front().time, 0.0);
  EXPECT_LT(beats.front().time, 60.0 / 110) << "the grid reaches back to the first beat at or after 0";
  EXPECT_LE(beats.back().time, 9.9);
}

TEST(ConstantBeatDetector, ConsistentTempoFromBeatHints) {
  struct Case {
    const char* name;
    std::vector<double> hintTimes;
    std::vector<double> kept;
  };
  const std::vector<Case> cases = {
      {"base tempo 120: 119.95 is near, 60 is no multiple", {1.0, 1.5}, {119.95}},
      {"a third hint on the grid (1.999 beats)", {1.0, 1.5, 2.0}, {119.95}},
      {"a third hint off the grid (2.599 beats)", {1.0, 1.5, 2.3}, {}},
      {"hints 0.1 s apart: 600 BPM", {1.0, 1.1}, {}},
  };
  for (const Case& c : cases) {
    BeatTrackerHints hints(100);
    for (const double t : c.hintTimes) hints.AddBeatHint(t, false, 1.0);
    EXPECT_EQ(CMetroConstantBeatDetector::FindConsistentTempo(hints, {119.95, 60.0}), c.kept) << c.name;
  }
  // Multiples of the base tempo within 0.1 BPM are collected multiple by multiple.
  BeatTrackerHints hints(100);
  hints.AddBeatHint(0.0, false, 1.0);
  hints.AddBeatHint(1.0, false, 1.0);  // 60 BPM: 60, 120, 180 ... are tried
  EXPECT_EQ(CMetroConstantBeatDetector::FindConsistentTempo(hints, {180.05, 60.0, 61.0, 120.0}),
            (std::vector<double>{60.0, 120.0, 180.05}));
}

TEST(ConstantBeatDetector, HintsThatFitNoTempoGiveNoGrid) {
  const auto planted = kit_testing::PlantActivations(10, 120);
  BeatTrackerHints hints(100);
  hints.AddBeatHint(1.0, false, 1.0);
  hints.AddBeatHint(1.1, false, 1.0);
  const CMetroConstantBeatDetector detector;
  EXPECT_TRUE(detector.ComputeBeats(planted.beat, planted.beatNoDownbeat, planted.downbeat, 10, {120.0}, {4, 3}, hints)
                  .empty());
  EXPECT_TRUE(detector.GenerateBeatSequence(1.0, 0.0, 10).empty());
}

TEST(ConstantBeatDetector, GridSequenceRunsBackToZeroAndUpToTheEnd) {
  const CMetroConstantBeatDetector detector;
  struct Case {
    double anchor, tempo, end;
    std::vector<double> times;
  };
  const std::vector<Case> cases = {
      {1.2, 60, 4.2, {0.2, 1.2, 2.2, 3.2, 4.2}},
      {-0.5, 60, 2.0, {0.5, 1.5}},  // a negative anchor is not itself a beat
      {0.0, 120, 1.0, {0.0, 0.5, 1.0}},
  };
  for (const Case& c : cases) {
    const std::vector<Beat> beats = detector.GenerateBeatSequence(c.anchor, c.tempo, c.end);
    ASSERT_EQ(beats.size(), c.times.size()) << c.anchor;
    for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_NEAR(beats[i].time, c.times[i], 1e-12) << c.anchor;
  }
}

TEST(ConstantBeatDetector, BarsAndMetreFromTheCandidates) {
  struct Case {
    const char* name;
    int plantedBar;
    std::vector<int> candidates;
    std::pair<int, int> expected;
  };
  const std::vector<Case> cases = {
      {"4/4 among 3 and 4", 4, {4, 3}, {4, 4}},
      {"3/4 among 3 and 4", 3, {4, 3}, {3, 4}},
      {"six beats a bar are 6/8", 6, {6, 3}, {6, 8}},
  };
  for (const Case& c : cases) {
    const auto planted = kit_testing::PlantActivations(30, 120, {{0, c.plantedBar}}, 0.5);
    const CMetroConstantBeatDetector detector;
    const std::vector<Beat> beats = detector.ComputeBeats(planted.beat, planted.beatNoDownbeat, planted.downbeat, 29.99,
                                                          {118.0, 120.0, 122.0}, c.candidates, BeatTrackerHints(100));
    ASSERT_FALSE(beats.empty()) << c.name;
    std::vector<int> expectedDownbeats;
    for (const Beat& b : planted.beats)
      if (b.downbeat) expectedDownbeats.push_back(static_cast<int>(std::lround(b.time * 100)));
    EXPECT_EQ(DownbeatFrames(beats), expectedDownbeats) << c.name;
    for (const Beat& b : beats) {
      EXPECT_EQ(b.numerator, c.expected.first) << c.name;
      EXPECT_EQ(b.denominator, c.expected.second) << c.name;
    }
  }
  // A hinted 7/8 joins the candidates: a downbeat hint at a 7/8 bar start labels the grid 7/8.
  const auto planted = kit_testing::PlantActivations(30, 120, {{0, 7}}, 0.5);
  BeatTrackerHints hints(100);
  hints.AddTimeSigHint(0.5, 7, 8, 1.0);
  const CMetroConstantBeatDetector detector;
  const std::vector<Beat> beats =
      detector.ComputeBeats(planted.beat, planted.beatNoDownbeat, planted.downbeat, 29.99, {120.0}, {3, 4}, hints);
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.front().numerator, 7);
  EXPECT_EQ(beats.front().denominator, 8);
}

}  // namespace
