/*
 * Checks the detector's helpers on small tables with hand-computed answers, then the whole
 * decoding on planted activations whose beats are known. The decoding tests share
 * ExpectPlantedBeats, which compares count, time, downbeat flag and signature. The last test
 * covers inputs that must give no beats at all.
 */
#include "kit/beat_tracking/network/variable_beat_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kit/beat_tracking/network/testing/planted_activations.h"

namespace {

using kit_testing::PlantActivations;

TEST(VariableBeatDetector, TimeSignatureList) {
  BeatTrackerHints none(100);
  // The repeated 4 must appear once, and the 6 must come out as 6/8 after the quarter-note metres.
  EXPECT_EQ(CMetroVariableBeatDetector::TimeSignatures({4, 3, 4, 6}, none),
            (std::vector<TimeSigPair>{{3, 4}, {4, 4}, {6, 8}}));
  BeatTrackerHints hinted(100);
  hinted.AddTimeSigHint(1, 7, 8, 1);
  hinted.AddTimeSigHint(5, 4, 4, 1);
  // The hinted 4/4 coincides with the candidate and is merged, while 7/8 enters through its hint
  // alone.
  EXPECT_EQ(CMetroVariableBeatDetector::TimeSignatures({4}, hinted), (std::vector<TimeSigPair>{{4, 4}, {7, 8}}));
  EXPECT_TRUE(CMetroVariableBeatDetector::TimeSignatures({}, none).empty());
}

TEST(VariableBeatDetector, TempoRangeAndIntervals) {
  // Each case fills a fresh hint set through a captureless lambda, which converts to the plain
  // function pointer. For the hint below, 50 / 1.5 is 33.3, truncated to 33; the upper bound of 75
  // already lies inside the range.
  const struct {
    const char* what;
    std::pair<int, int> range;
    void (*hints)(BeatTrackerHints&);
    std::pair<int, int> widened;
  } cases[] = {
      {"no hints", {40, 250}, [](BeatTrackerHints&) {}, {40, 250}},
      // Bounds 133.3 and 300: only 300 lies outside.
      {"a tempo hint above", {60, 180}, [](BeatTrackerHints& h) { h.AddTempoHint(3, 200, 1.5, 1); }, {60, 300}},
      {"a tempo hint below", {60, 180}, [](BeatTrackerHints& h) { h.AddTempoHint(3, 50, 1.5, 1); }, {33, 180}},
      // 300 BPM between two plain beat hints: room up to 1.2 x 300.
      {"beat hints 0.2 s apart", {40, 250},
       [](BeatTrackerHints& h) {
         h.AddBeatHint(1.0, false, 1);
         h.AddBeatHint(1.2, false, 1);
       },
       {40, 360}},
  };
  for (const auto& c : cases) {
    BeatTrackerHints hints(100);
    c.hints(hints);
    EXPECT_EQ(CMetroVariableBeatDetector::TempoRangeWithHints(c.range, hints), c.widened) << c.what;
  }
  const CMetroVariableBeatDetector detector;
  // At 100 frames per second the fastest tempo gives the shortest interval: 6000 / 250 = 24 and
  // 6000 / 40 = 150.
  EXPECT_EQ(detector.IntervalRange({40, 250}), std::pair(24, 150));
  EXPECT_EQ(detector.IntervalRange({40, 750}), std::pair(8, 150));
  // A slowest tempo of 0 makes the interval infinite, which must saturate at the largest int.
  EXPECT_EQ(detector.IntervalRange({0, 250}).second, std::numeric_limits<int>::max());
}

TEST(VariableBeatDetector, StartAndStop) {
  // Run with the default threshold of 0.05. The row starting with 0.05f shows that the comparison
  // is inclusive and that a dip between start and stop does not split the range.
  const struct {
    std::vector<float> activations;
    std::pair<int, int> range;
  } cases[] = {
      {{0.0f, 0.1f, 0.0f, 0.2f, 0.0f}, {1, 4}},
      {{0.0f, 0.0f, 0.3f}, {2, 3}},  // only the last value reaches the threshold
      {{0.0f}, {0, 1}},
      {{0.3f, 0.0f, 0.0f}, {0, 1}},  // nothing after the start
      {{0.05f, 0.049f, 0.05f}, {0, 3}},
      {{}, {0, 0}},
  };
  const CMetroVariableBeatDetector detector;
  for (const auto& c : cases) EXPECT_EQ(detector.GetStartStop(c.activations, {}), c.range) << c.activations.size();
  CMetroVariableBeatDetector zero;
  zero.SetThreshold(0);
  // With threshold 0 even silent frames count, so the range spans the whole row.
  EXPECT_EQ(zero.GetStartStop({0.0f, 0.0f, 0.0f}, {}), std::pair(0, 3));
}

// Every planted beat is decoded once, within one frame, with its downbeat flag and signature.
void ExpectPlantedBeats(const std::vector<Beat>& decoded, const std::vector<Beat>& planted, const std::string& what) {
  // A count mismatch ends the helper here, before the loop could index past the end of `decoded`.
  ASSERT_EQ(decoded.size(), planted.size()) << what;
  for (std::size_t i = 0; i < planted.size(); ++i) {
    // The tolerance of 0.01 s is one frame at 100 frames per second.
    EXPECT_NEAR(decoded[i].time, planted[i].time, 0.01) << what << " beat " << i;
    EXPECT_EQ(decoded[i].downbeat, planted[i].downbeat) << what << " beat " << i;
    EXPECT_EQ(decoded[i].numerator, planted[i].numerator) << what << " beat " << i;
    EXPECT_EQ(decoded[i].denominator, planted[i].denominator) << what << " beat " << i;
  }
}

TEST(VariableBeatDetector, PlantedFourFourAt120Bpm) {
  const auto planted = PlantActivations(30, 120);
  // Beats fall at 0.25 + 0.5k seconds; k = 59 gives 29.75 s, and the next one at 30.25 s lies past
  // the end, which leaves 60.
  ASSERT_EQ(planted.beats.size(), 60u);
  const CMetroVariableBeatDetector detector;
  // Bars of three are offered as well, so the decoder has to pick four from the activations.
  const auto beats = detector.ComputeBeatsAndDownbeats(planted.beat, planted.beatNoDownbeat, planted.downbeat,
                                                       {80, 180}, {4, 3}, true, BeatTrackerHints(100));
  ExpectPlantedBeats(beats, planted.beats, "4/4");
}

TEST(VariableBeatDetector, ASignatureHintSwitchesTheMetre) {
  // 4/4 bars from 0.25 s; from the bar at 10.25 s on, bars of three.
  const auto planted = PlantActivations(30, 120, {{0, 4}, {10.25, 3}});
  BeatTrackerHints hints(100);
  // The beat at 10.25 s is number 20 counting from 0, a multiple of 4, so the switch falls after
  // five whole 4/4 bars. The hint is the sole source of 3/4, because the candidate list below
  // holds only 4.
  hints.AddTimeSigHint(10.25, 3, 4, 1);
  // Stale frame indexes: the detector takes the frames from the times.
  for (auto& h : hints.beatHints) h.frame = 0;
  for (auto& h : hints.timeSigHints) h.frame = 0;
  const CMetroVariableBeatDetector detector;
  const auto beats = detector.ComputeBeatsAndDownbeats(planted.beat, planted.beatNoDownbeat, planted.downbeat,
                                                       {80, 180}, {4}, true, hints);
  ExpectPlantedBeats(beats, planted.beats, "4/4 then 3/4");
}

TEST(VariableBeatDetector, NothingToDecode) {
  // These 500 frames get the later cases past the early return for empty rows, so they reach the
  // decoder with no signatures, or with a shortest interval of 150 above a longest of 24.
  const auto planted = PlantActivations(5, 120);
  const CMetroVariableBeatDetector detector;
  EXPECT_TRUE(detector.ComputeBeatsAndDownbeats({}, {}, {}, {40, 250}, {4}, true, BeatTrackerHints(100)).empty());
  // No candidate and no hinted signature: no states, no beats.
  EXPECT_TRUE(detector
                  .ComputeBeatsAndDownbeats(planted.beat, planted.beatNoDownbeat, planted.downbeat, {40, 250}, {},
                                            true, BeatTrackerHints(100))
                  .empty());
  // A range whose slowest tempo is faster than its fastest: no intervals.
  EXPECT_TRUE(detector
                  .ComputeBeatsAndDownbeats(planted.beat, planted.beatNoDownbeat, planted.downbeat, {250, 40}, {4},
                                            true, BeatTrackerHints(100))
                  .empty());
}

}  // namespace
