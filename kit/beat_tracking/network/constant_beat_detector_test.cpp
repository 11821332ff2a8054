#include "kit/beat_tracking/network/constant_beat_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kit/beat_tracking/network/beat_pulse_train.h"
#include "kit/beat_tracking/network/testing/planted_activations.h"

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
    if (i > 0) { EXPECT_NEAR(grid[i].time - grid[i - 1].time, 0.5, 1e-9); }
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

// The score of one grid time written out as the pulse train it stands for: the
// train's values on every frame (beats first, then half-way pulses over them,
// frames rounded half away from zero, those outside the window left out), its
// dot product with the activations in double, and the sum of the products'
// magnitudes that bounds the error of any order of summation.
struct WrittenScore {
  bool scored = false;  // false: the lag lies past the window
  double score = 0;     // P x dot / F, not rounded
  double bound = 0;     // P x sum |train x activation| / F
  double bonus = 1;     // 1.05 for a grid time of exactly 0
  int shared = 0;       // frames written by a beat and then a half-way pulse
  int repeated = 0;     // pulses rounded onto a frame of their own series again
};

WrittenScore WriteAndScore(const std::vector<float>& beat, double time, double tempo) {
  WrittenScore out;
  const int frames = static_cast<int>(beat.size());
  const double period = 100.0 * 60.0 / tempo;
  const double lag = time * 100 - period * std::trunc(time * 100 / period);
  if (!(lag < frames)) return out;
  out.scored = true;
  const double base = -0.01f, beatValue = 1.0, halfWay = -0.05f;
  thread_local std::vector<double> train;  // kept: the table writes thousands
  train.assign(beat.size(), base);
  const auto write = [&](double start, double value) {
    for (long k = 0;; ++k) {
      const double f = std::round(start + static_cast<double>(k) * period);
      if (!(f < frames)) break;
      if (f < 0) continue;
      double& v = train[static_cast<std::size_t>(f)];
      if (v == value) ++out.repeated;
      if (v == beatValue && value == halfWay) ++out.shared;
      v = value;
    }
  };
  write(lag, beatValue);
  write(lag + 0.5 * period, halfWay);
  double dot = 0, magnitude = 0;
  for (std::size_t i = 0; i < beat.size(); ++i) {
    dot += train[i] * beat[i];
    magnitude += std::fabs(train[i] * beat[i]);
  }
  out.score = period * dot / frames;
  out.bound = period * magnitude / frames;
  out.bonus = time == 0.0 ? 1.05 : 1.0;
  return out;
}

// The search may sum a train's products in any order (double precision), then
// rounds the score to single precision. Against the written train's dot product
// that allows half a unit in the last place of the single-precision score, and
// for the order 1e-9 of the products' magnitudes: double rounding over 10^4 to
// 10^5 products stays below 10^-11 of them, and any misplaced pulse (a frame
// off, shared or repeated frames counted twice) moves the score by far more.
WrittenScore ExpectWrittenScore(const CMetroConstantBeatDetector& detector, const std::vector<float>& beat, double anchor,
                        double shift, double tempo, const std::string& where) {
  const WrittenScore written = WriteAndScore(beat, anchor + shift, tempo);
  const auto [time, score] = detector.FindBestShift(beat, {shift}, anchor, tempo, static_cast<int>(beat.size()));
  if (!written.scored) {
    EXPECT_EQ(score, -1) << where;
    EXPECT_EQ(time, anchor) << where;
    return written;
  }
  EXPECT_EQ(time, anchor + shift) << where;
  const float rounded = static_cast<float>(written.score);
  const double halfUlp = 0.5 * std::fabs(std::nextafter(rounded, std::copysign(INFINITY, rounded)) - rounded);
  EXPECT_NEAR(score, written.bonus * written.score, written.bonus * (halfUlp + 1e-9 * written.bound)) << where;
  return written;
}

// Every shift's score against the written train, on planted activations of
// several lengths, at grid times near 0, below it and far from it; and the
// best of the shifts as the written scores (rounded) choose it.
TEST(ConstantBeatDetector, ScoresMatchTheWrittenTrainsDotProduct) {
  const CMetroConstantBeatDetector detector;
  const std::vector<double> shifts = detector.Shifts(detector.maxShift);
  int compared = 0;
  for (const double seconds : {7.77, 61.43, 130.0}) {
    const auto planted = kit_testing::PlantActivations(seconds, 93.7, {{0, 4}}, 0.31, 0.2f, 7);
    for (const double anchor : {0.0, 2.5, 0.013, 47.3}) {
      for (double tempo = 57.3; tempo < 170; tempo += 2.9) {
        std::ostringstream where;
        where << seconds << " s, anchor " << anchor << ", " << tempo << " BPM";
        std::pair<double, double> expected{anchor, -1};
        for (const double shift : shifts) {
          const WrittenScore written = ExpectWrittenScore(detector, planted.beat, anchor, shift, tempo,
                                                          where.str() + ", shift " + std::to_string(shift));
          if (!written.scored) continue;
          const double rounded = written.bonus * static_cast<float>(written.score);
          if (rounded > expected.second) expected = {anchor + shift, rounded};
        }
        const auto [time, score] =
            detector.FindBestShift(planted.beat, shifts, anchor, tempo, static_cast<int>(planted.beat.size()));
        ASSERT_EQ(time, expected.first) << where.str();
        ASSERT_EQ(score, expected.second) << where.str();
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

// Trains whose pulses meet the window's ends, one another or negative frames,
// against activations whose every frame differs, so a pulse on a wrong frame
// or counted twice shows in the score.
TEST(ConstantBeatDetector, ScoresAtAwkwardPulsesMatchTheWrittenTrain) {
  struct Case {
    const char* name;
    int frames;
    double time, tempo;
    bool shared, repeated;  // the written train has such frames
  };
  const std::vector<Case> cases = {
      // 1.5 frames a beat: beats 0, 2, 3, 5 ..., half-way 1, 2, 4, 5 ...
      {"a beat and a half-way pulse on one frame", 40, 0.0, 4000, true, false},
      // 0.75 frames a beat: beats 0, 1, 2, 2, 3 ...
      {"pulses of one series on one frame", 40, 0.0, 8000, true, true},
      {"2.5 frames a beat, the last careful period", 40, 0.013, 2400, false, false},
      {"3 frames a beat", 40, 0.011, 2000, false, false},
      {"just over 3 frames a beat", 40, 0.0013, 1999, false, false},
      // 25 frames a beat: beats 0 ... 100, the last frame; half-way 13 ... 88.
      {"pulses on the first and the last frame", 101, 0.0, 240, false, false},
      // The half-way pulse at 87.5 rounds to 88, past the end.
      {"a half-way pulse rounded out of the window", 88, 0.0, 240, false, false},
      // Lag -2: the first beat lies before the window, the half-way 10.5 rounds to 11.
      {"a negative start", 300, -0.02, 240, false, false},
      {"a start of -0.4 frames rounds to frame 0", 300, -0.004, 240, false, false},
      {"a start of -0.6 frames rounds out of the window", 300, -0.006, 240, false, false},
      {"a lag past the window is not scored", 10, 0.5, 60, false, false},
  };
  for (const Case& c : cases) {
    std::vector<float> beat(static_cast<std::size_t>(c.frames));
    for (std::size_t i = 0; i < beat.size(); ++i)
      beat[i] = static_cast<float>(0.1 + 0.8 * std::fmod(static_cast<double>(i) * 0.6180339887, 1.0));
    const CMetroConstantBeatDetector detector;
    const WrittenScore written = ExpectWrittenScore(detector, beat, c.time, 0.0, c.tempo, c.name);
    EXPECT_EQ(written.shared > 0, c.shared) << c.name;
    EXPECT_EQ(written.repeated > 0, c.repeated) << c.name;
  }
  // Only the first `frames` values are the window.
  std::vector<float> beat(120);
  for (std::size_t i = 0; i < beat.size(); ++i) beat[i] = static_cast<float>(0.05 * static_cast<double>(i % 7));
  const CMetroConstantBeatDetector detector;
  const std::vector<float> window(beat.begin(), beat.begin() + 90);
  EXPECT_EQ(detector.FindBestShift(beat, {0.0013}, 0.1, 240, 90), detector.FindBestShift(window, {0.0013}, 0.1, 240, 90));
  EXPECT_NE(detector.FindBestShift(beat, {0.0013}, 0.1, 240, 90).second,
            detector.FindBestShift(beat, {0.0013}, 0.1, 240, 120).second);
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
      // A grid that starts a few milliseconds before the signal keeps that beat, at 0 s; a
      // frame or more before the start it is gone.
      {1.995, 60, 2.5, {0.0, 0.995, 1.995}},
      {-0.004, 60, 2.0, {0.0, 0.996, 1.996}},
      {1.99, 60, 2.5, {0.99, 1.99}},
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
