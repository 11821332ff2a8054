/*
 * Checks the anchor-beat edits from the inside out: first the limiting of a move, then the move on
 * a plain beat list, then the same move and the interval scaling on a whole result, and last the
 * downbeat commands that build on them. Most tests run a table of cases whose label is printed on
 * failure, with expected times worked out by hand. The result forms change their argument in
 * place, so each case starts from a newly built result. Refused edits are checked too, by
 * comparing the beats with the untouched grid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/metre/beat_editing.h"
#include "kit/result_model/testing/editing_result.h"

using namespace beat_list_test;

// Each row lets one limit decide. The 0.2 s row uses a maximum of 1000 BPM, whose shortest
// interval of about 0.06 s stays out of the way. The first-beat row starts its section at -5, so
// that 0 and not `from` stops the move.
TEST(AnchorEdits, AdjustDeltaClampsToSectionGapAndTempo) {
  // The shortest interval for the rows with a maximum of 200 BPM, which is reduced by 5 before
  // use. Halving 0.5 s beats would give 0.25 s, so the stretch is raised from 0.5 to about 0.615.
  const double shortest = 60.0 / 195;
  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    // An index, because an iterator can only be taken once the row's own vector exists.
    std::size_t anchor;
    double delta, from, to;
    bool left, right;
    double minTempo, maxTempo, expected;
  } cases[] = {
      {"held inside the section", Evenly(8, 1, 4), 2, 3.0, 0, 11, false, false, 40, 200, 1.0},
      {"negative held at from", Evenly(8, 1, 4), 2, -3.0, 9.5, 20, false, false, 40, 200, -0.5},
      {"0.2 s stay after the left boundary", Beats({9, 10}), 1, -0.9, 9, 20, true, false, 40, 1000, -0.8},
      {"left stretch limited by the fastest tempo", Evenly(0, 0.5, 5), 4, -1.0, 0, 10, true, false, 40, 200,
       (0.5 * shortest / 0.25) * 2.0 - 2.0},
      {"right stretch limited by the fastest tempo", Evenly(0, 0.5, 5), 0, 1.0, 0, 2.0, false, true, 40, 200,
       2.0 - (0.5 * shortest / 0.25) * 2.0},
      {"first beat stays above 0", Beats({0.3, 1, 2}), 0, -1.0, -5, 3, true, false, 40, 200, -0.3},
      {"right side without a boundary beat", Beats({0, 1, 2}), 2, 0.5, 0, 10, false, true, 40, 200, 0.5},
  };
  for (const auto& c : cases) {
    // The iterator must come from the very vector passed in, since the function compares it with
    // that vector's ends.
    const auto anchor = c.beats.cbegin() + static_cast<std::ptrdiff_t>(c.anchor);
    EXPECT_NEAR(AdjustDeltaForAnchorMove(c.beats, anchor, c.delta, c.from, c.to, c.left, c.right, c.minTempo,
                                         c.maxTempo),
                c.expected, 1e-9)
        << c.what;
  }
}

// Where both sides are anchored, the left span stretches by 1.25 and the right one shrinks by
// 0.75, so 1 goes to 1.25 and 3 to 3.25 while 0 and 4 stay. The row whose new time equals `to`
// shows that the end of the section is excluded.
TEST(AnchorEdits, MovingTheAnchorStretchesAnchoredAndShiftsFreeSides) {
  const auto grid = Evenly(0, 1, 5);
  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    std::size_t anchor;
    double delta, from, to;
    bool left, right;
    std::vector<double> expected;
  } cases[] = {
      {"a whole beat, both free: same times", grid, 2, 1.0, 0, 5, false, false, {0, 1, 2, 3, 4}},
      {"left anchored", Beats({0, 1, 2, 3}), 3, 0.3, 0, 4, true, false, {0, 1.1, 2.2, 3.3}},
      {"right anchored, left free", grid, 1, 0.5, 0, 4.5, false, true, {0.5, 1.5, 1.5 + 2.5 / 3, 1.5 + 5.0 / 3, 4}},
      {"both anchored", grid, 2, 0.5, 0, 4.5, true, true, {0, 1.25, 2.5, 3.25, 4}},
      {"new time at to", grid, 2, 1.0, 0, 3, false, false, {0, 1, 2, 3, 4}},
      {"new time before from", grid, 2, -1.5, 1, 5, false, false, {0, 1, 2, 3, 4}},
      {"delta 0", grid, 2, 0.0, 0, 5, false, false, {0, 1, 2, 3, 4}},
      {"one beat", Beats({2}), 0, 0.5, 0, 5, false, false, {2.5}},
  };
  for (const auto& c : cases) {
    const auto anchor = c.beats.cbegin() + static_cast<std::ptrdiff_t>(c.anchor);
    // 1000 BPM keeps the shortest allowed interval at 0.06 s, well below every spacing in the
    // table.
    ExpectTimes(ShiftBeatsByMovingAnchorBeat(c.beats, anchor, c.delta, c.from, c.to, c.left, c.right, 4, false, 0,
                                             1000),
                c.expected, c.what);
  }
  // Empty iterators are acceptable here because the empty list is answered before the anchor is
  // looked at.
  EXPECT_TRUE(ShiftBeatsByMovingAnchorBeat({}, {}, 1, 0, 1, false, false, 4, false, 0, 100).empty());
}

TEST(AnchorEdits, RegridTurnsAStrongCompressionIntoFewerBars) {
  // Two bars squeezed to half their length become one bar at the old tempo.
  const auto beats = Evenly(0, 0.5, 9);
  // The anchor is the closing beat at 4.0, so the eight beats before it make two whole bars of
  // four. Moving it by -2 gives a stretch of 0.5, and 0.5 * 1.6 * 2 rounds down to one bar.
  const auto anchor = beats.cbegin() + 8;
  ExpectTimes(ShiftBeatsByMovingAnchorBeat(beats, anchor, -2.0, 0, 5, true, false, 4, true, 0, 1000),
              {0, 0.5, 1.0, 1.5, 2.0}, "re-grid");
  // Without re-gridding all nine beats stay, squeezed to 0.25 s apart.
  EXPECT_EQ(ShiftBeatsByMovingAnchorBeat(beats, anchor, -2.0, 0, 5, true, false, 4, false, 0, 1000).size(), 9u);
}

TEST(AnchorEdits, MovingInAResultKeepsTheBarPhase) {
  CMetroResult r = FourFourResult(0.5, 16);
  const int phase = r.BarPhaseOfClosestBeatAtTime(1.0);
  // The click at 1.02 picks the beat at 1.0, and the move counts from that beat, hence 1.1 and not
  // 1.12.
  EXPECT_NEAR(ShiftBeatsByMovingAnchorBeatInResult(r, 1.02, 0.1, 0, r.duration, false, false, 40, 300), 1.1, 1e-9);
  ASSERT_EQ(r.beatList.size(), 16u);
  EXPECT_NEAR(r.beatList[2].time, 1.1, 1e-9);
  EXPECT_EQ(r.BarPhaseOfClosestBeatAtTime(1.1), phase);

  CMetroResult tiny = FourFourResult(0.5, 16);
  // 0.05 ms is below the 0.1 ms threshold, so the time passed in comes back exactly, not the
  // beat's 1.0.
  EXPECT_EQ(ShiftBeatsByMovingAnchorBeatInResult(tiny, 1.02, 0.00005, 0, 8, false, false, 40, 300), 1.02);
  ExpectTimes(tiny.beatList, Times(Evenly(0, 0.5, 16)), "too small a move");
  CMetroResult none;
  EXPECT_EQ(ShiftBeatsByMovingAnchorBeatInResult(none, 3.0, 0.3, 0, 8, false, false, 40, 300), 3.0);
}

TEST(AnchorEdits, ScalingTheIntervalBetweenTwoBeats) {
  CMetroResult r = FourFourResult(1.0, 6);
  // The factor is 1 + 0.5 / 2 = 1.25 about the beat at 1. The last beat, at 5, scales to 6.0 and
  // is held just inside the end, at 5.9999.
  EXPECT_NEAR(ScaleTempoByChangingBeatInterval(r, 1.0, 3.0, 0.5, 0, 6, 1, 1000), 3.5, 1e-9);
  // Beats outside [from, to] after scaling are not kept (the one at -0.25 s).
  ExpectTimes(r.beatList, {1.0, 2.25, 3.5, 4.75, 5.9999}, "factor 1.25 around beat 1");

  // The section from 0.5 to 1.5 holds a single beat, so the tempo limits are skipped and the
  // factor 1 - 3 / 2 = -0.5 reaches the final check.
  const struct {
    const char* what;
    double delta, from, to, minTempo, maxTempo, expected;
  } refused[] = {
      {"delta 0", 0, 0, 6, 1, 1000, 0},
      {"factor not above 0 on a one-beat section", -3, 0.5, 1.5, 1, 1000, 0},
  };
  for (const auto& c : refused) {
    CMetroResult same = FourFourResult(1.0, 6);
    EXPECT_EQ(ScaleTempoByChangingBeatInterval(same, 1.0, 3.0, c.delta, c.from, c.to, c.minTempo, c.maxTempo),
              c.expected)
        << c.what;
    ExpectTimes(same.beatList, Times(Evenly(0, 1, 6)), c.what);
  }
  // The fastest tempo limits the factor: intervals of 1 s may shrink to 0.5 s at 120 BPM.
  CMetroResult fast = FourFourResult(1.0, 6);
  // The requested factor is 1 - 1.5 / 2 = 0.25. Raised to 0.5, it puts the other beat at 1 + 0.5 *
  // 2 = 2.0.
  EXPECT_NEAR(ScaleTempoByChangingBeatInterval(fast, 1.0, 3.0, -1.5, 0, 6, 1, 120), 2.0, 1e-9);
}

TEST(AnchorEdits, ChangingTheNumberOfBeatsInASection) {
  const auto beats = Beats({0, 4, 8});
  const std::vector<MetroBeat> onsets = Beats({1.6, 9});
  // The new beats start out at 0.5 and 1.5. The second moves to the onset at 1.6, and the onset at
  // 9 lies outside the section.
  ExpectTimes(ChangeNumOfBeatsInSection(beats, 3, beats.begin(), beats.begin() + 1, onsets), {0, 0.5, 1.6, 4, 8},
              "two new beats, one snapped");
  EXPECT_TRUE(ChangeNumOfBeatsInSection(beats, 3, beats.begin() + 1, beats.begin() + 1, onsets).empty());
  EXPECT_TRUE(ChangeNumOfBeatsInSection({}, 3, {}, {}, onsets).empty());
}

TEST(TempoEditCommands, ClicksOnAndBetweenBeats) {
  const struct {
    const char* what;
    double click;
    bool shift, snap;
    double downbeat;
    bool gridMoved;
  } cases[] = {
      {"5 ms from a beat, plain", 1.005, false, false, 1.0, false},
      {"5 ms from a beat, shift", 1.005, true, true, 1.0, false},
      {"0.2 s after a beat, plain", 1.2, false, false, 0.0, false},
      {"0.2 s after a beat, shift with snap", 1.2, true, true, 1.2, true},
      {"0.2 s after a beat, shift without snap", 1.2, true, false, 1.2, true},
  };
  for (const auto& c : cases) {
    CMetroResult r = FourFourResult(0.5, 16);
    // The flag starts at the opposite of the expected value, so the check below passes only if the
    // command wrote it.
    r.snapToTransients = c.snap ? 0 : 1;
    const bool ok = c.shift ? TempoEditCommands::SetDownbeatAtTimeAndAllowBeatShift(r, c.click, 40, 300, c.snap, 0.02)
                            : TempoEditCommands::SetDownbeatAtTime(r, c.click);
    EXPECT_TRUE(ok) << c.what;
    EXPECT_NEAR(r.downbeatPosition, c.downbeat, 1e-9) << c.what;
    EXPECT_NE(NearestBeatIndex(r.beatList, c.downbeat), -1) << c.what;
    EXPECT_NEAR(r.beatList[static_cast<std::size_t>(NearestBeatIndex(r.beatList, c.downbeat))].time, c.downbeat, 1e-9)
        << c.what;
    // The second beat tells whether the grid moved: a click at 1.2 shifts the beats by 0.2 s and
    // takes it away from 0.5.
    EXPECT_EQ(std::fabs(r.beatList[1].time - 0.5) > 1e-6, c.gridMoved) << c.what;
    // The flag is checked only after a shift, because a click within 10 ms returns before setting
    // it.
    if (c.shift && c.gridMoved) { EXPECT_EQ(r.snapToTransients, c.snap ? 1 : 0) << c.what; }
  }
  CMetroResult empty;
  EXPECT_FALSE(TempoEditCommands::SetDownbeatAtTime(empty, 1.0));
  EXPECT_FALSE(TempoEditCommands::SetDownbeatAtTimeAndAllowBeatShift(empty, 1.0, 40, 300, true, 0.02));
  CMetroResult r = FourFourResult(0.5, 16);
  // An infinite time has no nearest beat, so the command answers false although the result has
  // beats.
  EXPECT_FALSE(TempoEditCommands::SetDownbeatAtTime(r, std::numeric_limits<double>::infinity()));
}
