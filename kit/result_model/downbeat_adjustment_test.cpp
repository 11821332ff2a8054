/*
 * Checks how CMetroResult moves and snaps its downbeat, signature changes and hints, mostly on a
 * regular grid from `Grid` with a beat every 0.5 s, so that beat i lies at i / 2 seconds. Each
 * case changes one result through a public method and compares the resulting times with values
 * worked out by hand. Several signature cases reuse the same beats and replace only the signature
 * list.
 */
#include <gtest/gtest.h>

#include "kit/result_model/metro_result.h"

namespace {

// Beats every 0.5 s from 0, 4/4 from 0, the downbeat at `downbeat`.
CMetroResult Grid(int beats, double downbeat, double duration = 20) {
  CMetroResult r(duration, false);
  for (int i = 0; i < beats; ++i) r.beatList.emplace_back(0.5 * i, -1, 1);
  r.signTimeList = {{0, -1, eMetroSign4_4}};
  r.downbeatPosition = downbeat;
  return r;
}

TEST(DownbeatAdjustment, ShiftDownBeatIndexWithinTheFirstBarsCycle) {
  struct Case {
    int beats;
    double downbeat;
    int shift;
    double expected;
  };
  // In the case with the downbeat at 3.0, which is beat 6, the first bar starts at beat 2, so a
  // shift of 1 gives beat 3 at 1.5 s and not 3.5 s.
  const Case cases[] = {
      {40, 1.0, 1, 1.5}, {40, 1.0, -1, 0.5}, {40, 1.0, 5, 1.5}, {40, 0.0, -1, 1.5}, {40, 3.0, 1, 1.5},
      {40, 1.0, 0, 1.0},
      // Fewer beats than a bar: the wrapped index would lie outside the list.
      {2, 0.0, 3, 0.0}, {2, 0.0, -3, 0.5},
  };
  for (const Case& c : cases) {
    CMetroResult r = Grid(c.beats, c.downbeat);
    r.ShiftDownBeatIndex(c.shift);
    EXPECT_DOUBLE_EQ(r.downbeatPosition, c.expected) << c.beats << " " << c.downbeat << " " << c.shift;
  }
  CMetroResult none(4, false);
  none.downbeatPosition = 2;
  none.ShiftDownBeatIndex(1);  // no bar at all
  EXPECT_EQ(none.downbeatPosition, 0);
}

TEST(DownbeatAdjustment, ShiftByFractionsOfTheBeatInterval) {
  // A whole count has no fraction left, so the beats must stay exactly equal and only the downbeat
  // moves.
  for (double whole : {1.0, -1.0}) {
    CMetroResult r = Grid(40, 1.0);
    const MetroBeatList before = r.beatList;
    r.ShiftBeatsAndDownBeatByIBI(whole);
    ASSERT_EQ(r.beatList.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(r.beatList[i].time, before[i].time);
    EXPECT_DOUBLE_EQ(r.downbeatPosition, whole > 0 ? 1.5 : 0.5);
  }
  CMetroResult half = Grid(40, 1.0);
  half.ShiftBeatsAndDownBeatByIBI(0.5);
  ASSERT_FALSE(half.beatList.empty());
  // Half of the 0.5 s interval is 0.25 s, for the beats and for the downbeat alike.
  EXPECT_NEAR(half.beatList[2].time - 1.0, 0.25, 1e-9);
  EXPECT_NEAR(half.downbeatPosition, 1.25, 1e-9);

  // Shifting back by half an interval puts the downbeat at -0.25. With 40 beats it goes a bar
  // later, 2.0 - 0.25 = 1.75; with four there is no beat at index 4 to use.
  const struct {
    int beats;
    double expected;
  } left[] = {{40, 1.75}, {4, 0.25}};  // 0, then snapped onto the first moved beat
  for (const auto& c : left) {
    CMetroResult r = Grid(c.beats, 0.0);
    r.ShiftBeatsAndDownBeatByIBI(-0.5);
    EXPECT_NEAR(r.downbeatPosition, c.expected, 1e-9) << c.beats;
  }
  // One beat has no interval to take a fraction of, so nothing changes.
  CMetroResult single = Grid(1, 0.0);
  single.ShiftBeatsAndDownBeatByIBI(0.5);
  EXPECT_EQ(single.beatList[0].time, 0);
  EXPECT_EQ(single.downbeatPosition, 0);
}

TEST(DownbeatAdjustment, SignatureCleanupAndMovesInBeats) {
  CMetroResult r = Grid(40, 0.0);
  // The 3/4 starts at beat 2, inside the first 4/4 bar, and replaces it.
  r.signTimeList = {{0, -1, eMetroSign4_4}, {1.0, -1, eMetroSign3_4}};
  r.CleanupSignTimes();
  ASSERT_EQ(r.signTimeList.size(), 1u);
  EXPECT_EQ(r.signTimeList[0].signature, eMetroSign3_4);
  EXPECT_EQ(r.downbeatPosition, 1.0);

  r = Grid(40, 0.0);
  // At 2.0 the change is on beat 4, a full bar after the start, so both signatures stay.
  r.signTimeList = {{0, -1, eMetroSign4_4}, {2.0, -1, eMetroSign3_4}};
  r.CleanupSignTimes();
  EXPECT_EQ(r.signTimeList.size(), 2u);

  // The 6/8 on beat 1 cannot go back two beats and is removed, while the 3/4 moves from beat 4 to
  // beat 2.
  r.signTimeList = {{0, -1, eMetroSign4_4}, {0.5, -1, eMetroSign6_8}, {2.0, -1, eMetroSign3_4}};
  r.ShiftSignTimesInBeatUnits(-2);
  ASSERT_EQ(r.signTimeList.size(), 2u);
  EXPECT_EQ(r.signTimeList[0].signature, eMetroSign6_8);  // handed to the node at 0
  EXPECT_EQ(r.signTimeList[1].time, 1.0);

  // The 3/4 goes from beat 4 to beat 7. The change at 19.0 is on beat 38 and would need beat 41 of
  // 40.
  r.signTimeList = {{0, -1, eMetroSign4_4}, {2.0, -1, eMetroSign3_4}, {19.0, -1, eMetroSign4_4}};
  r.ShiftSignTimesInBeatUnits(3);
  ASSERT_EQ(r.signTimeList.size(), 2u);  // the last change would pass the end of the beats
  EXPECT_EQ(r.signTimeList[1].time, 3.5);
}

TEST(DownbeatAdjustment, SnapsOntoBeats) {
  CMetroResult r(4, false);
  r.beatList = {{1.0, -1, 1}, {2.0, -1, 1}};
  // 1.25 lies exactly at the tolerance from the beat at 1.0: the beat hint snaps there and the
  // tempo hint does not. 1.7 is 0.3 from its nearest beat and stays, while 1.9 is only 0.1 away
  // and moves.
  r.hints.AddBeatHint(1.25, -1, false);
  r.hints.AddBeatHint(1.7, -1, false);
  r.hints.AddTempoHint(1.25, 100);
  r.hints.AddTimeSignatureHint(1.9, eMetroSign3_4);
  r.SnapHintsToBeats(0.25);
  EXPECT_EQ(r.hints.beatHints[0].time, 1.0);
  EXPECT_EQ(r.hints.beatHints[1].time, 1.7);
  EXPECT_EQ(r.hints.tempoHints[0].time, 1.25);
  EXPECT_EQ(r.hints.timeSignatureHints[0].time, 2.0);

  r.downbeatPosition = -1;
  r.SnapDownbeatPosition();
  EXPECT_EQ(r.downbeatPosition, 1.0);
}

}  // namespace
