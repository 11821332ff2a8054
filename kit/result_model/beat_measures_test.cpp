/*
 * Checks the beat measures, onset weighting, snapping and offbeat functions against short lists
 * worked out by hand. Most tests walk a table whose what text names the failing row, and functions
 * that edit beats in place get a list of their own for each row. The helper's beats carry
 * confidence 0.5 and onset weight 0.7, so a beat that was rebuilt or reweighted can be told from
 * one that was merely moved.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/testing/beat_lists.h"

namespace {

using beat_list_test::Beats;
using beat_list_test::ExpectTimes;
using beat_list_test::Times;

TEST(BeatMeasures, AverageTempoForBeats) {
  // Intervals 0.5, 1, 0.5, 1.
  const std::vector<MetroBeat> uneven = Beats({0, 0.5, 1.5, 2.0, 3.0});
  // The same 0.5 s interval under several signatures gives 120, 240 and 480, so those rows differ
  // by the beat unit alone.
  const std::vector<MetroBeat> even = Beats({0, 0.5, 1.0, 1.5, 2.0});
  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    MetroSignature signature;
    double from, to, tempo;
  } cases[] = {
      {"beats 1 to 3", uneven, eMetroSign4_4, 0.5, 2.0, 80},  // 60 / 0.75
      // Half the interval before beat 1 and half the one after beat 3 added.
      {"half an interval wider", uneven, eMetroSign4_4, 0.25, 2.5, 80},
      {"ends swapped", uneven, eMetroSign4_4, 2.0, 0.5, 80},
      {"before the list: first interval", uneven, eMetroSign4_4, -3, -1, 120},
      {"after the list: last interval", uneven, eMetroSign4_4, 5, 6, 60},
      {"between two beats: their interval", uneven, eMetroSign4_4, 0.7, 1.2, 60},
      // The part before the first beat is not measured.
      {"starts before the list", uneven, eMetroSign4_4, -1, 1.5, 80},
      {"4/4 at 0.5 s", even, eMetroSign4_4, 0, 2, 120},
      {"6/8 at 0.25 s", Beats({0, 0.25, 0.5, 0.75}), eMetroSign6_8, 0, 0.75, 120},
      {"2/2 at 0.5 s", even, eMetroSign2_2, 0, 2, 240},
      {"value 1 at 0.5 s", even, eMetroSign1_1, 0, 2, 480},
      {"undefined counts as x/4", even, eMetroSignUndef, 0, 2, 120},
      {"one beat", Beats({1}), eMetroSign4_4, 0, 2, 0},
      {"no beats", {}, eMetroSign4_4, 0, 2, 0},
  };
  const MetroResultUtils utils;
  for (const auto& c : cases) {
    EXPECT_NEAR(utils.AverageTempoForBeats(c.beats, c.signature, c.from, c.to), c.tempo, 1e-9) << c.what;
  }
}

// Measures every segment as 100 BPM, to show the weighted average goes through
// the per-segment measure a derived class supplies.
class FlatTempo : public MetroResultUtils {
 public:
  // Ignores its arguments, so a result other than 100 can come only from the weighting.
  double AverageTempoForBeats(const std::vector<MetroBeat>&, MetroSignature, double, double) const override {
    return 100;
  }
};

TEST(BeatMeasures, AverageTempoForBeatsAndSignatures) {
  std::vector<MetroBeat> beats;
  // 41 beats, 0.5 s apart, reach exactly to 20 s: 120 in 4/4 and 60 in 6/8 wherever a segment
  // lies.
  for (int i = 0; i <= 40; ++i) beats.emplace_back(i * 0.5, -1, 1);
  const MetroResultUtils utils;
  using Signs = std::vector<MetroSignTimeNode>;
  EXPECT_DOUBLE_EQ(utils.AverageTempoForBeatsAndSignatures(beats, Signs{{0, -1, eMetroSign4_4}}, 0, 20),
                   utils.AverageTempoForBeats(beats, eMetroSign4_4, 0, 20));
  // The time before the only change counts as tempo 0.
  EXPECT_DOUBLE_EQ(utils.AverageTempoForBeatsAndSignatures(beats, Signs{{10, -1, eMetroSign4_4}}, 0, 20), 60);
  // 120 over [0, 10] in 4/4, 60 over [10, 20] in 6/8; the start argument plays no part.
  EXPECT_DOUBLE_EQ(utils.AverageTempoForBeatsAndSignatures(
                       beats, Signs{{0, -1, eMetroSign4_4}, {10, -1, eMetroSign6_8}}, 7, 20),
                   90);
  EXPECT_EQ(utils.AverageTempoForBeatsAndSignatures(beats, Signs{}, 0, 20), 0);
  // Two changes at 0: the empty first segment has no weight (it used to divide by 0).
  EXPECT_DOUBLE_EQ(utils.AverageTempoForBeatsAndSignatures(
                       beats, Signs{{0, -1, eMetroSign3_4}, {0, -1, eMetroSign4_4}}, 0, 20),
                   120);
  EXPECT_EQ(utils.AverageTempoForBeatsAndSignatures(beats, Signs{{0, -1, eMetroSign4_4}}, 0, 0), 0);
  const FlatTempo flat;
  const MetroResultUtils& base = flat;
  // 100 * (20 - 5) / 20 = 75, as the 5 s before the change count as 0.
  EXPECT_DOUBLE_EQ(base.AverageTempoForBeatsAndSignatures(beats, Signs{{5, -1, eMetroSign4_4}}, 0, 20), 75);
}

TEST(BeatMeasures, IntervalsOfAList) {
  const std::vector<MetroBeat> beats = Beats({0, 0.5, 1.5, 2.0});
  // A time on a beat belongs to the interval after it, so 0.5 gives 1.0; -1 and 9 fall back on the
  // first and last interval.
  const struct {
    double time, interval;
  } atTime[] = {{-1, 0.5}, {0, 0.5}, {0.5, 1.0}, {1.0, 1.0}, {1.5, 0.5}, {9, 0.5}};
  for (const auto& c : atTime) EXPECT_DOUBLE_EQ(ComputeIbiAtTime(c.time, beats), c.interval) << c.time;
  // Unlike the range functions below, a list without intervals gives 0 here and not kNoIbi.
  EXPECT_EQ(ComputeIbiAtTime(1, Beats({1})), 0);

  EXPECT_DOUBLE_EQ(MinIbi(beats.begin(), beats.end()), 0.5);
  EXPECT_DOUBLE_EQ(MaxIbi(beats.begin(), beats.end()), 1.0);
  EXPECT_DOUBLE_EQ(MeanIbi(beats.begin(), beats.end()), 2.0 / 3);
  EXPECT_DOUBLE_EQ(MaxIbi(beats.begin() + 2, beats.end()), 0.5);  // a sub-range
  const std::vector<MetroBeat> one = Beats({1});
  for (double value : {MinIbi(one.begin(), one.end()), MaxIbi(one.begin(), one.end()), MeanIbi(one.begin(), one.end()),
                       MinIbi(beats.end(), beats.end())}) {
    EXPECT_EQ(value, kNoIbi);
  }
}

TEST(BeatMeasures, IbiDeltaFromTimeDelta) {
  // Intervals of 1 s make the expected number of beats equal to the shift in seconds, so a wrong
  // sign or a wrong neighbour stands out.
  const std::vector<MetroBeat> beats = Beats({0, 1, 2, 3});
  const auto moved = beats.begin() + 1;
  const struct {
    double delta, expected;
  } cases[] = {
      {1.5, 1.5},    // target 2.5: nearest is beat 3 (ties go later), half an interval back
      {0.25, 0.25},  // nearest is the moved beat itself
      {-0.5, -0.5},  // target 0.5: beat 1 by the tie rule, half the interval before it
      {2.5, 2.5},    // past the last beat: the interval before it
      {-1.5, -1.5},  // before the first beat: the interval after it
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(IbiDeltaFromTimeDelta(beats.begin(), beats.end(), moved, c.delta), c.expected) << c.delta;
  }
  EXPECT_EQ(IbiDeltaFromTimeDelta(beats.begin(), beats.begin() + 1, beats.begin(), 0.5), 0);  // one beat
  // begin() + 3 is a valid position in the list but lies past this shorter range, so the guard
  // answers 0.
  EXPECT_EQ(IbiDeltaFromTimeDelta(beats.begin(), beats.begin() + 2, beats.begin() + 3, 0.5), 0);  // outside
  // Beats sharing one time: whole beats only, never a division by 0.
  const std::vector<MetroBeat> stacked = Beats({1, 1, 1});
  // All three beats are equally near to 1.5, and the one picked decides k, so only finiteness is
  // checked.
  EXPECT_TRUE(std::isfinite(IbiDeltaFromTimeDelta(stacked.begin(), stacked.end(), stacked.begin(), 0.5)));
}

TEST(BeatMeasures, CanApplyTempoFactor) {
  const std::vector<MetroBeat> beats = Beats({0, 0.5, 1.0, 1.5});
  // Limits of 60 and 200 BPM admit scaled intervals from 0.3 to 1 s. Factor 0.5 gives exactly 1 s,
  // which shows that the limit itself is allowed.
  const struct {
    const char* what;
    double factor;
    std::size_t count;
    bool expected;
  } cases[] = {
      {"factor 2: 0.25 s is 240 BPM", 2, 4, false},
      {"factor 1.5: 180 BPM", 1.5, 4, true},
      {"factor 0.5: 1 s is 60 BPM", 0.5, 4, true},
      {"factor 0.25: 30 BPM", 0.25, 4, false},
      {"factor 0", 0, 4, false},
      {"negative factor", -1, 4, false},
      {"one beat", 1, 1, false},
      {"no beats", 1, 0, true},
  };
  for (const auto& c : cases) {
    // count takes the first beats only. One beat is refused, while an empty range passes because
    // no interval breaks the limits.
    EXPECT_EQ(CanApplyTempoFactor(c.factor, beats.begin(), beats.begin() + static_cast<std::ptrdiff_t>(c.count), 60,
                                  200),
              c.expected)
        << c.what;
  }
}

TEST(BeatMeasures, OnsetWeightsFollowATriangleAroundEachBeat) {
  // The onset at 5 is too far away to reach any beat; it is needed because fewer than two onsets
  // leave the weights at 0.7, as the first row shows.
  const struct {
    const char* what;
    std::vector<MetroBeat> onsets;
    std::vector<double> weights;  // of beats 0, 1, 2 at 0, 1, 2 (window 0.25)
  } cases[] = {
      {"one onset: unchanged", {{1, -1, 0.8}}, {0.7, 0.7, 0.7}},
      {"onset on the beat", {{1, -1, 0.8}, {5, -1, 0.5}}, {0, 0.8, 0}},
      {"an eighth of an interval away", {{1.125, -1, 0.8}, {5, -1, 0.5}}, {0, 0.4, 0}},
      {"a quarter away", {{1.25, -1, 0.8}, {5, -1, 0.5}}, {0, 0, 0}},
      // The first beat measures against the interval after it.
      {"before the first beat", {{-0.125, -1, 1.0}, {5, -1, 0.5}}, {0.5, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<MetroBeat> beats = Beats({0, 1, 2});
    ComputeOnsetWeightsForBeats(c.onsets, beats, 0.25);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(beats[i].onsetWeight, c.weights[i], 1e-12) << c.what << " #" << i;
  }
  std::vector<MetroBeat> one = Beats({1});
  ComputeOnsetWeightsForBeats(Beats({1, 2}), one, 0.25);
  EXPECT_EQ(one[0].onsetWeight, 0.7);
  // Two beats at one time have no interval: far, not a NaN weight.
  std::vector<MetroBeat> stacked = Beats({1, 1});
  // The beat lies on the onset, so the distance is 0 / 0; the comparison with the window fails for
  // NaN and yields 0.
  ComputeOnsetWeightsForBeats(Beats({1, 2}), stacked, 0.25);
  EXPECT_EQ(stacked[1].onsetWeight, 0);
}

TEST(BeatMeasures, SnapBeatsToOnsets) {
  using Onsets = std::vector<MetroBeat>;
  // 0.875 and 1.125 have exact binary forms, so the two distances are truly equal and that row
  // tests the tie rule, not rounding.
  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    Onsets onsets;
    double tolerance;
    std::vector<double> expected;
  } cases[] = {
      {"the nearer onset", Beats({1.0}), Beats({0.98, 1.01}), 0.05, {1.01}},
      {"equal distances keep the earlier", Beats({1.0}), Beats({0.875, 1.125}), 0.25, {0.875}},
      {"outside the tolerance", Beats({1.0, 2.0}), Beats({1.06, 1.94}), 0.05, {1.0, 2.0}},
      // Moved to 1.03, the beat is compared again and moves on to 1.07.
      {"moves on to a following onset", Beats({1.0}), Beats({1.03, 1.07}), 0.05, {1.07}},
      // An onset serves one beat only.
      {"used onsets are gone", Beats({1.0, 1.06}), Beats({1.03}), 0.05, {1.03, 1.06}},
      // Creeping on from 1.07 to 1.11 would pass the next beat: it stops.
      {"never passes the next beat", Beats({1.0, 1.1}), Beats({1.03, 1.07, 1.11}), 0.05, {1.07, 1.1}},
      {"no onsets", Beats({1.0}), {}, 0.05, {1.0}},
  };
  for (const auto& c : cases) {
    std::vector<MetroBeat> beats = c.beats;
    SnapBeatsToOnsets(c.onsets, beats, c.tolerance);
    ExpectTimes(beats, c.expected, c.what);
    // A beat rebuilt by NewBeat would show -1 and 1 here.
    EXPECT_EQ(beats[0].confidence, 0.5) << c.what;
    EXPECT_EQ(beats[0].onsetWeight, 0.7) << c.what;
  }
  // The range form touches its range only.
  std::vector<MetroBeat> beats = Beats({1, 2, 3});
  const Onsets onsets = Beats({1.01, 2.01, 3.01});
  // Beats 1 and 3 also have an onset 0.01 away, so a walk beyond the range would move them.
  SnapBeatsToOnsets(beats.begin() + 1, beats.begin() + 2, onsets.begin(), onsets.end(), 0.05);
  ExpectTimes(beats, {1, 2.01, 3}, "range form");
}

TEST(BeatMeasures, SnapBeatsInARangeAndToStrongOnsets) {
  std::vector<MetroBeat> beats = Beats({1, 2, 3});
  // The onset at 2.98 lies outside [0, 2.97]: so does the beat at 3, which stays.
  SnapBeatsToOnsetsInRange(Beats({1.02, 2.02, 2.98}), beats, 0, 2.97, 0.05);
  ExpectTimes(beats, {1.02, 2.02, 3}, "in range");
  std::vector<MetroBeat> none = Beats({1, 2});
  // Beat 2 is in range but the only onset is not, so the call returns early; beat 1 keeps its
  // place although that onset lies 0.02 from it.
  SnapBeatsToOnsetsInRange(Beats({1.02}), none, 1.5, 3, 0.05);
  ExpectTimes(none, {1, 2}, "no onset in range");

  // Both onsets are within the 0.05 tolerance and the first is nearer, so in the first row only
  // the weight can make 1.03 win.
  const struct {
    const char* what;
    std::vector<MetroBeat> onsets;
    double expected;
  } strong[] = {
      {"heavier though farther", {{0.99, -1, 0.2}, {1.03, -1, 0.9}}, 1.03},
      {"equal weights keep the earlier", {{0.99, -1, 0.5}, {1.03, -1, 0.5}}, 0.99},
  };
  for (const auto& c : strong) {
    std::vector<MetroBeat> one = Beats({1.0});
    SnapBeatsToStrongOnsets(c.onsets, one, 0.05);
    EXPECT_DOUBLE_EQ(one[0].time, c.expected) << c.what;
  }
}

TEST(BeatMeasures, BeatsSnappedToOnsets) {
  // The onset at 0.97 is within tolerance of beat 1 but lies before it, so it is passed over and
  // the match at 1.0 counts. In the row with 1.5, beat 2 has no onset at or after it, which ends
  // the search without a match.
  const struct {
    const char* what;
    std::vector<MetroBeat> beats, onsets;
    bool expected;
  } cases[] = {
      {"an onset just missed", Beats({1.0}), Beats({1.02}), false},
      {"on onsets, others far", Beats({1.0, 2.0}), Beats({0.97, 1.0, 1.5, 2.0}), true},
      {"none on an onset", Beats({1.0, 2.0}), Beats({1.5}), false},
      {"one on, one missed", Beats({1.0, 2.0}), Beats({1.0, 2.01}), false},
      {"no onsets", Beats({1.0}), {}, false},
      {"no beats", {}, Beats({1.0}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(BeatsSnappedToOnsets(c.beats, c.onsets, 0.05), c.expected) << c.what;
}

TEST(BeatMeasures, BeatsShiftedByHalfAnInterval) {
  // Beats 0.5 s apart shift by 0.25. The lead 0.2 - 0.25 = -0.05 is dropped while 0.245 - 0.25 =
  // -0.005 becomes 0, and the tail 1.55 is left out when the end is 1.5.
  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    double end;
    std::vector<double> expected;
  } cases[] = {
      {"lead, midpoints, tail", Beats({0.3, 0.8, 1.3}), 2.0, {0.05, 0.55, 1.05, 1.55}},
      {"lead just below 0 is held at 0", Beats({0.245, 0.745}), 2.0, {0.0, 0.495, 0.995}},
      {"no lead from -0.05", Beats({0.2, 0.7}), 2.0, {0.45, 0.95}},
      {"tail not before the end", Beats({0.3, 0.8, 1.3}), 1.5, {0.05, 0.55, 1.05}},
      {"one beat: a copy", Beats({0.3}), 2.0, {0.3}},
  };
  for (const auto& c : cases) ExpectTimes(BeatsShiftedByHalfBeatInterval(c.beats, c.end), c.expected, c.what);
  // Shifted beats are new ones, so they carry NewBeat's values and not those of the beats around
  // them.
  const std::vector<MetroBeat> made = BeatsShiftedByHalfBeatInterval(Beats({0.3, 0.8}), 2.0);
  EXPECT_EQ(made[0].confidence, -1);
  EXPECT_EQ(made[0].onsetWeight, 1);
  // 0.55 is 0.01 from the onset at 0.56 and moves; 1.05 is 0.15 from 1.2, beyond the tolerance of
  // 0.02, and stays.
  ExpectTimes(BeatsShiftedByHalfBeatIntervalSnappedToOnsets(Beats({0.3, 0.8, 1.3}), Beats({0.56, 1.2}), 2.0, 0.02),
              {0.05, 0.56, 1.05, 1.55}, "snapped");
}

}  // namespace
