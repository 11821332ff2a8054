/*
 * Exercises the trimming of time-sorted node lists, first on bare tempo lists through
 * TrimAndShiftNodeList and then through the members of CMetroResult. TempoList and TempiOf convert
 * between (time, BPM) pairs and nodes, so a table row can state a whole list before and after. The
 * result tests start from HalfSecondBeats, whose 4/4 bars last 4 x 0.5 = 2 seconds; the expected
 * downbeat positions rest on that length.
 */
#include "kit/result_model/trim_shift.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "kit/result_model/metro_result.h"

namespace {

using Tempi = std::vector<std::pair<double, double>>;  // (time, BPM)

std::vector<MetroTempoNode> TempoList(const Tempi& nodes) {
  std::vector<MetroTempoNode> list;
  for (const auto& [t, bpm] : nodes) list.emplace_back(t, 1.0, bpm);
  return list;
}

Tempi TempiOf(const std::vector<MetroTempoNode>& list) {
  Tempi out;
  for (const MetroTempoNode& n : list) out.emplace_back(n.time, n.tempo);
  return out;
}

TEST(TrimAndShift, ListBodies) {
  struct Case {
    const char* what;
    Tempi in;
    double start, end, shift;
    MetroTrimStart rule;
    Tempi out;
  };
  const auto inForce = MetroTrimStart::kInForce, earlier = MetroTrimStart::kEarlierOnly;
  // In the first row only the node at 0 lies before 10, so its copy lands at 10 - 10 = 0, 15 moves
  // to 5, and 25 is past the end. With end -2 the first node compared, 15, already counts as past
  // the end, which leaves the start copy alone. In the start -1 row the start becomes 0, then 2
  // because 0 - 2 is negative; the node at 0 is copied to 2 - 2 = 0 and 3 moves to 1.
  const Case cases[] = {
      {"state in force at the start", {{0, 100}, {15, 120}, {25, 90}}, 10, 20, -10, inForce, {{0, 100}, {5, 120}}},
      {"first node later: copied to the start", {{12, 100}}, 10, 20, -10, inForce, {{0, 100}, {2, 100}}},
      {"earlier-only rule: nothing at the start", {{12, 100}}, 10, 20, -10, earlier, {{2, 100}}},
      {"a node at the start is not copied", {{10, 100}, {11, 90}}, 10, 20, -10, inForce, {{0, 100}, {1, 90}}},
      {"no end", {{0, 100}, {15, 120}, {25, 90}}, 10, -1, 0, inForce, {{10, 100}, {15, 120}, {25, 90}}},
      {"end below the start is raised to it", {{0, 100}, {15, 120}}, 10, 5, 0, inForce, {{10, 100}}},
      {"... and keeps nothing when a node lies at the start", {{10, 100}, {15, 120}}, 10, 5, 0, inForce, {}},
      {"other negative ends keep the start node", {{0, 100}, {15, 120}}, 10, -2, 0, inForce, {{10, 100}}},
      {"start -1 with a negative shift starts at -shift", {{0, 100}, {3, 120}}, -1, -1, -2, inForce,
       {{0, 100}, {1, 120}}},
      {"empty stays empty", {}, 4, -1, -4, inForce, {}},
  };
  for (const Case& c : cases) {
    std::vector<MetroTempoNode> list = TempoList(c.in);
    TrimAndShiftNodeList(list, c.start, c.end, c.shift, c.rule);
    EXPECT_EQ(TempiOf(list), c.out) << c.what;
  }
}

// Beats every 0.5 s over `seconds`, 4/4 from 0, downbeat at `downbeat`.
CMetroResult HalfSecondBeats(double seconds, double downbeat) {
  CMetroResult r;
  // Steps of 0.5 are exact in binary, so no error builds up: 10 seconds give 20 beats, the last at
  // 9.5.
  for (double t = 0; t < seconds; t += 0.5) r.beatList.emplace_back(t, 1.0, 0.0);
  r.signTimeList.push_back(MetroSignTimeNode::Default44);
  r.downbeatPosition = downbeat;
  r.duration = seconds;
  return r;
}

TEST(TrimAndShift, WholeResult) {
  CMetroResult r = HalfSecondBeats(10, 1.0);
  r.tempoList = TempoList({{0, 120}});
  r.onsetList = {{1.0, 1, 0.5}, {3.0, 1, 0.5}};
  r.offset = 5;
  r.relevantStartTime = 2.2;
  r.relevantEndTime = 6;
  r.TrimAndShift(2.2, 6, -2.2, true, true);
  ASSERT_EQ(r.beatList.size(), 7u);  // 2.5 .. 5.5, moved to 0.3 .. 3.3
  EXPECT_NEAR(r.beatList.front().time, 0.3, 1e-9);
  EXPECT_NEAR(r.beatList.back().time, 3.3, 1e-9);
  EXPECT_NEAR(r.downbeatPosition, 0.8, 1e-9);  // the first bar start in the range
  EXPECT_EQ(TempiOf(r.tempoList), (Tempi{{0, 120}}));
  ASSERT_EQ(r.onsetList.size(), 1u);  // onsets get no start node
  EXPECT_NEAR(r.onsetList[0].time, 0.8, 1e-9);
  EXPECT_NEAR(r.relevantStartTime, 0, 1e-9);
  EXPECT_NEAR(r.relevantEndTime, 3.8, 1e-9);
  // The offset grows by the 2.2 s cut from the front, and the duration shrinks by the same 2.2 s,
  // not to the end of the range.
  EXPECT_NEAR(r.offset, 7.2, 1e-9);
  EXPECT_NEAR(r.duration, 7.8, 1e-9);
  // An empty list with a default gains it at the new start.
  ASSERT_EQ(r.tuningList.size(), 1u);
  EXPECT_EQ(r.tuningList[0].time, 0);
  EXPECT_TRUE(r.signKeyList.empty());
}

TEST(TrimAndShift, EmptySignaturesBecomeFourFour) {
  CMetroResult r;
  r.TrimAndShiftSignTimes(4, -1, -4);
  ASSERT_EQ(r.signTimeList.size(), 1u);
  EXPECT_EQ(r.signTimeList[0].time, 0);
  // The trim replaces only the time of the sentinel; the confidence of -1 comes with Default44.
  EXPECT_EQ(r.signTimeList[0].confidence, -1);
  EXPECT_EQ(r.signTimeList[0].signature, eMetroSign4_4);
}

TEST(TrimAndShift, BeatsTreatEveryNegativeEndAsNone) {
  CMetroResult r = HalfSecondBeats(4, 0);
  // TrimAndShiftNodeList would stop at the first beat for an end of -2; the beat trim keeps all 8.
  r.TrimAndShiftBeats(-1, -2, 0);
  EXPECT_EQ(r.beatList.size(), 8u);
  r.TrimAndShiftBeats(1, 2, 0);
  EXPECT_EQ(r.beatList.size(), 2u);  // 1.0 and 1.5
}

TEST(DownbeatMoves, ShiftDownBeat) {
  struct Case {
    double downbeat, shift, expected;
  };
  const Case cases[] = {
      {1.0, -3, 0.0},    // one 2-second bar later: 1 - 3 + 2
      {1.0, 0.5, 1.5},   // stays at or after 0: moved as it is
      {-1, 2, -1},       // no downbeat: nothing
      {1.0, 0, 1.0},
  };
  for (const Case& c : cases) {
    CMetroResult r = HalfSecondBeats(10, c.downbeat);
    r.ShiftDownBeat(c.shift);
    EXPECT_DOUBLE_EQ(r.downbeatPosition, c.expected) << c.downbeat << " " << c.shift;
  }
}

TEST(DownbeatMoves, FirstBarIntoTheRelevantRange) {
  CMetroResult r = HalfSecondBeats(10, 1.0);
  // Bars start at 1, 3, 5, 7 and 9, so 3 is the first one after 2.6.
  r.relevantStartTime = 2.6;
  r.BringFirstBarBeatIndexIntoRelevantRange();
  EXPECT_EQ(r.downbeatPosition, 3.0);
  r.relevantStartTime = 9.9;  // no bar starts after it
  r.BringFirstBarBeatIndexIntoRelevantRange();
  EXPECT_EQ(r.downbeatPosition, 3.0);
}

}  // namespace
