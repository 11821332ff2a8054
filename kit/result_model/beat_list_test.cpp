#include "kit/result_model/beat_list.h"
#include "kit/result_model/testing/beat_lists.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using beat_list_test::Beats;
using beat_list_test::ExpectTimes;
using beat_list_test::Times;

TEST(BeatList, CheckAndRepairSortsAndThinsAgainstTheKeptBeat) {
  std::vector<MetroBeat> beats = Beats({1.0, 0.5, 1.05, 1.12});
  CheckAndRepairBeatList(beats);
  ExpectTimes(beats, {0.5, 1.0, 1.12}, "repair");
  std::vector<MetroBeat> one = Beats({3.0});
  CheckAndRepairBeatList(one);
  ExpectTimes(one, {3.0}, "one beat");
}

TEST(BeatList, AdjustBeatListRange) {
  const struct {
    const char* what;
    double start, end;
    std::vector<MetroBeat> beats;
    double margin;
    std::vector<double> expected;
  } cases[] = {
      // One beat in front at 0, the grid on to 10 (below 10.02), the last set to 9.9999.
      {"continued both ways", 0, 10, Beats({1, 2, 3}), 0.02,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9.9999}},
      {"range between two beats", 1.2, 1.8, Beats({0, 1, 2, 3}), 0.02, {}},
      {"fewer than two beats", 0, 10, Beats({1}), 0.02, {}},
      {"start not below end", 5, 5, Beats({1, 2, 3}), 0.02, {}},
      // The list runs past the end: cut there, the following interval is not needed.
      {"cut at the end", 0, 2.5, Beats({0, 0.5, 1, 1.5, 2, 2.5, 3}), 0, {0, 0.5, 1, 1.5, 2, 2.4999}},
      // Every beat before the range: a grid at the last interval in phase with the last beat.
      {"grid after the list", 10, 12, Beats({0, 1, 2.5}), 0.02, {10, 11.5}},
      {"starts inside the list", 0.2, 3, Beats({0, 1, 2}), 0, {1, 2}},
      // Filled back to -0.02, above start - margin: that first beat moves to the start.
      {"first beat moved to the start", 0, 3, Beats({1.98, 2.98}), 0.05, {0, 0.98, 1.98, 2.98}},
      // Every beat after the range: the backward fill keeps only its part inside it.
      {"fill past the end", 0, 2.5, Beats({5, 6}), 0.02, {0, 1, 2}},
  };
  for (const auto& c : cases) ExpectTimes(AdjustBeatListRange(c.start, c.end, c.beats, c.margin), c.expected, c.what);

  // A non-positive interval where the list is continued, or where the grid
  // after a list that ends before the range would be stepped: an unchanged copy.
  const std::vector<MetroBeat> flat = Beats({1, 1, 1});
  EXPECT_EQ(Times(AdjustBeatListRange(0, 10, flat, 0.02)), Times(flat));
  EXPECT_EQ(Times(AdjustBeatListRange(5, 10, flat, 0.02)), Times(flat));
  // Kept beats keep their fields; new ones are -1 / 1.
  const std::vector<MetroBeat> fitted = AdjustBeatListRange(0, 10, Beats({1, 2, 3}), 0.02);
  EXPECT_EQ(fitted[1].confidence, 0.5);
  EXPECT_EQ(fitted[0].confidence, -1);
  EXPECT_EQ(fitted[0].onsetWeight, 1);
}

TEST(BeatList, ShiftBeatsByIbiFraction) {
  const std::vector<MetroBeat> beats = Beats({0, 1, 2, 3});
  const struct {
    const char* what;
    double from, to, fraction;
    std::vector<double> expected;
  } cases[] = {
      {"quarter forward", 0, 10, 0.25, {0.25, 1.25, 2.25, 3.25}},
      {"2.25 acts as 0.25", 0, 10, 2.25, {0.25, 1.25, 2.25, 3.25}},
      // Backwards from the previous beat; the beat at 0 falls out, the one after
      // the list comes in.
      {"quarter back", 0, 10, -0.25, {0.75, 1.75, 2.75, 3.75}},
      {"-1 leaves the beats", 0.5, 2.5, -1, {1, 2}},
      {"0 leaves the beats", 0, 10, 0, {0, 1, 2, 3}},
      {"inside the range only", 1.5, 2.5, 0.25, {2.25}},
      {"from not below to", 2, 2, 0.25, {}},
      {"no beat from there", 3.5, 10, 0.25, {}},
  };
  for (const auto& c : cases) {
    std::vector<MetroBeat> out = Beats({-5});  // appended to, never cleared
    ShiftBeatsByIbiFractionInRange(beats, c.from, c.to, c.fraction, out);
    std::vector<double> expected = {-5};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    ExpectTimes(out, expected, c.what);
  }
}

TEST(BeatList, BeatsForwardAlongATempoCurve) {
  using Tempo = std::vector<MetroTempoNode>;
  const struct {
    const char* what;
    Tempo tempo;
    double from, to;
    std::vector<double> expected;
  } cases[] = {
      {"one node", Tempo{{0, -1, 120}}, 0, 2, {0, 0.5, 1, 1.5}},
      {"empty curve", Tempo{}, 0, 2, {}},
      // The change at 1.00004 lies within the tolerance of the beat at 1.0.
      {"snaps onto a change", Tempo{{0, -1, 120}, {1.00004, -1, 60}}, 0, 3.5, {0, 0.5, 1.00004, 2.00004, 3.00004}},
      // From 0.75 the beat at 1.25 would pass the change at 1.0: half a beat is
      // covered, the other half takes 0.5 s at 60 BPM.
      {"carries across a change", Tempo{{0, -1, 120}, {1.0, -1, 60}}, 0.75, 4, {0.75, 1.5, 2.5, 3.5}},
      // Half a beat to 0.5, a fifth of a beat in the short segment at 120, the
      // rest (0.3 beat) at 60 from 0.6.
      {"crosses a short segment", Tempo{{0, -1, 60}, {0.5, -1, 120}, {0.6, -1, 60}}, 0, 3, {0, 0.9, 1.9, 2.9}},
      // The rest of the beat ends on the next change: the beat lands on it.
      {"lands on a change", Tempo{{0, -1, 60}, {0.5, -1, 120}, {0.75, -1, 60}}, 0, 3, {0, 0.75, 1.75, 2.75}},
      {"starts after the last change", Tempo{{0, -1, 60}, {1, -1, 120}}, 2, 3.2, {2, 2.5, 3}},
      // The next change lies beyond the end: the walk still stops before the end.
      {"ends before a later change", Tempo{{0, -1, 120}, {10, -1, 60}}, 0, 2, {0, 0.5, 1, 1.5}},
      // A tempo of 0 counts as one beat per second.
      {"tempo 0", Tempo{{0, -1, 0}}, 0, 2.5, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    ExpectTimes(CreateBeatsFromTempoCurveForwardFromTime(c.tempo, c.from, c.to, 5e-5, 960), c.expected, c.what);
  }
}

TEST(BeatList, TempoWalksAreBounded) {
  const double inf = std::numeric_limits<double>::infinity();
  // An infinite tempo counts as one beat per second.
  ExpectTimes(CreateBeatsFromTempoCurveForwardFromTime({{0, -1, inf}}, 0, 3, 5e-5, 960), {0, 1, 2}, "infinite");
  // A huge tempo or an endless range stops at the bound.
  EXPECT_EQ(CreateBeatsFromTempoCurveForwardFromTime({{0, -1, 1e300}}, 0, 1, 5e-5, 960).size(), kMaxBeatsPerWalk);
  EXPECT_EQ(CreateBeatsFromTempoCurveForwardFromTime({{0, -1, 120}}, 0, inf, 5e-5, 960).size(), kMaxBeatsPerWalk);
  EXPECT_TRUE(CreateBeatsFromTempoCurveForwardFromTime({{0, -1, 120}}, -inf, 1, 5e-5, 960).empty());
  EXPECT_EQ(BeatPeriodOfTempo(-3), 1);
  EXPECT_EQ(BeatPeriodOfTempo(1e-320), 1);  // 60 / tempo overflows
}

TEST(BeatList, SpliceKeepsTheMarginToTheUntouchedBeats) {
  const std::vector<MetroBeat> beats = Beats({0, 1, 2, 3});
  // Section [1, 3) replaced; neighbours at 0 and 3, margin 0.1.
  ExpectTimes(SpliceSectionBeats(beats, 1, 3, Beats({0.1, 1.5, 2.9}), 0.1), {0, 0.1, 1.5, 3}, "edges");
  ExpectTimes(SpliceSectionBeats(beats, 1, 3, Beats({0.09, 1.5, 2.95}), 0.1), {0, 1.5, 3}, "inside margins");
  // No new beat left: the section keeps its old beats.
  ExpectTimes(SpliceSectionBeats(beats, 1, 3, Beats({0.05}), 0.1), {0, 1, 2, 3}, "nothing left");
  ExpectTimes(ReplaceSectionBeats(beats, Beats({1.2, 1.7}), 1.1, 1.9, 0.05), {0, 1, 2, 3}, "no beat in section");
  EXPECT_TRUE(ReplaceSectionBeats({}, Beats({1}), 0, 2, 0).empty());
}

TEST(BeatList, HalfAndDoubleTempoSections) {
  const std::vector<MetroBeat> five = Beats({0, 0.5, 1.0, 1.5, 2.0});
  // The beat at 0 leaves; 2.0 is not in [from, to) and stays.
  ExpectTimes(ReplaceSectionByHalfTempo(five, 0, 2.0, 0.5, 10), {0.5, 1.5, 2.0}, "half, odd phase");
  ExpectTimes(ReplaceSectionByHalfTempo(five, 0, 2.0, 0, 10), {0, 1.0, 2.0}, "half, even phase");
  // Doubled 7 s intervals exceed 60 / 10 BPM.
  const std::vector<MetroBeat> slow = Beats({0, 3.5, 7, 10.5});
  EXPECT_EQ(Times(ReplaceSectionByHalfTempo(slow, 0, 10.5, 0, 10)), Times(slow));

  ExpectTimes(ReplaceSectionByDoubleTempo(Beats({0, 1, 2}), 0, 2, 600), {0, 0.5, 1, 1.5, 2}, "double");
  // 600 BPM: halves of 0.15 s intervals are below 0.1 s, those of 0.25 s are not.
  const std::vector<MetroBeat> fast = Beats({0, 0.15, 0.3, 0.45});
  EXPECT_EQ(Times(ReplaceSectionByDoubleTempo(fast, 0, 0.45, 600)), Times(fast));
  EXPECT_EQ(ReplaceSectionByDoubleTempo(Beats({0, 0.25, 0.5, 0.75}), 0, 0.75, 600).size(), 7u);
  EXPECT_TRUE(ReplaceSectionByDoubleTempo(five, 1, 1, 600).empty());
  // One beat in the range: a beat half its following interval later.
  ExpectTimes(ReplaceSectionByDoubleTempo(Beats({0, 1, 2, 3}), 0.9, 1.6, 600), {0, 1, 1.5, 2, 3}, "one beat");
  // The new beat must lie before the section's end.
  ExpectTimes(ReplaceSectionByDoubleTempo(Beats({0, 1, 2, 3}), 0.9, 1.4, 600), {0, 1, 2, 3}, "one beat, short");
}

TEST(BeatList, TempoGridPositionsRoundToTheResolution) {
  const std::vector<MetroTempoGridNode> grid =
      TempoGridListWithBeatAnchor({{0, -1, 120}, {2.0001, -1, 60}}, 0.25, 960);
  ASSERT_EQ(grid.size(), 2u);
  EXPECT_DOUBLE_EQ(grid[0].gridPosition, 0.5);  // 1 - round(0.25 s / 0.5 s x 960) / 960
  // 2.0001 s is 4.0002 beats at 120: rounds to 4 beats at 1/960.
  EXPECT_DOUBLE_EQ(grid[1].gridPosition, 4.5);
  EXPECT_EQ(grid[1].tempo, 60);
  EXPECT_TRUE(TempoGridListWithBeatAnchor({}, 0, 960).empty());
}

}  // namespace
