// Bars and downbeats of CWMetroResult, on small beat grids whose bars can be
// counted by hand.
#include <gtest/gtest.h>

#include "kit/session/result_object.h"

namespace {

constexpr double kNone = CWMetroResult::kNoPosition;

struct Sign {
  double time;
  MetroSignature signature;
};

// `count` beats `step` seconds apart from 0, the given signature nodes, the
// downbeat at beat `downbeat_beat`.
CWMetroResult Grid(int count, double length, std::vector<Sign> signs = {{0, eMetroSign4_4}},
                   int downbeat_beat = 0, double step = 0.5) {
  CMetroResult r(length, false);
  for (int i = 0; i < count; ++i) r.beatList.emplace_back(step * i, -1, 1);
  for (const Sign& s : signs) InsertSignTimeNode(r.signTimeList, s.signature, s.time, -1);
  r.downbeatPosition = step * downbeat_beat;
  return CWMetroResult(r);
}

TEST(ResultBars, DownbeatList) {
  struct Case {
    const char* name;
    int beats;
    double length;
    std::vector<Sign> signs;
    std::vector<double> want;
  };
  const Case cases[] = {
      // 4.0 is the start of the bar after the complete last bar, within 5 % of
      // an interval after the length.
      {"eight beats, length 4.0", 8, 4.0, {{0, eMetroSign4_4}}, {0, 2, 4}},
      {"eight beats, length 3.9", 8, 3.9, {{0, eMetroSign4_4}}, {0, 2}},
      {"last bar of three beats", 7, 4.0, {{0, eMetroSign4_4}}, {0, 2}},
      {"no beats", 0, 4.0, {{0, eMetroSign4_4}}, {}},
      // A bar start at the length is not listed as a bar, but comes back as
      // the one more bar start.
      {"bar start at the length", 9, 4.0, {{0, eMetroSign4_4}}, {0, 2, 4}},
      {"bar start 0.02 s after the length", 9, 3.98, {{0, eMetroSign4_4}}, {0, 2, 4}},
      {"bar start 0.03 s after the length", 9, 3.97, {{0, eMetroSign4_4}}, {0, 2}},
      // The change 5 ms after the second bar start already counts its bar in 3.
      {"signature change 5 ms after a bar start", 12, 6.0, {{0, eMetroSign4_4}, {2.005, eMetroSign3_4}},
       {0, 2, 3.5, 5}},
      // The last listed bar (2.0, in 4/4) has fewer than a bar of beats after
      // it: nothing more is added.
      {"too few beats for the next bar", 8, 3.4, {{0, eMetroSign4_4}, {3.5, eMetroSign2_4}}, {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Grid(c.beats, c.length, c.signs).downbeatPositions(), c.want);
  }
  // Without the flag only the listed bars; `from` does not limit the list.
  EXPECT_EQ(Grid(8, 4.0).downbeatPositionsFrom(0, 4.0, false), (std::vector<double>{0, 2}));
  EXPECT_EQ(Grid(8, 4.0).downbeatPositionsFrom(3, 4.0, false), (std::vector<double>{0, 2}));
}

// A position query: time, extrapolation, answer.
struct PositionCase {
  double t;
  bool extrapolate;
  double want;
};

// Twelve beats 0.5 s apart, 4/4, downbeat on the second beat: bars start at
// 0.5, 2.5 and 4.5 (beats 1, 5, 9); beat 0 is an opening part bar.
CWMetroResult Shifted() { return Grid(12, 6.0, {{0, eMetroSign4_4}}, 1); }

TEST(ResultBars, FirstBarFromTheRelevantStart) {
  struct Case {
    double relevant_start;
    int want;
  };
  const Case cases[] = {{0, 1}, {0.5, 1}, {0.7, 5}, {2.5, 5}, {4.6, 0}};
  for (const Case& c : cases) {
    CWMetroResult result = Shifted();
    result.internalResult()->relevantStartTime = c.relevant_start;
    EXPECT_EQ(result.beatIndexForFirstBar(), c.want) << c.relevant_start;
  }
}

TEST(ResultBars, DownbeatAtOrBefore) {
  const CWMetroResult result = Shifted();
  const PositionCase cases[] = {
      {1.2, false, 0.5},
      {2.5, false, 2.5},
      {9.0, false, 4.5},
      {0.2, false, kNone},
      // Before the first bar: one bar (2.0 s, the first full bar's length) back.
      {0.2, true, -1.5},
      {-1.5, true, -1.5},
      {-1.6, true, kNone},
  };
  for (const PositionCase& c : cases) {
    EXPECT_EQ(result.downBeatPositionAtOrBefore(c.t, c.extrapolate), c.want) << c.t << " " << c.extrapolate;
  }
  // No full bar after the first bar start: nothing to measure a bar by.
  EXPECT_EQ(Grid(4, 2.0, {{0, eMetroSign4_4}}, 1).downBeatPositionAtOrBefore(0.2, true), kNone);
  EXPECT_EQ(result.downBeatIndexAtOrBefore(1.2), 1);
  EXPECT_EQ(result.downBeatIndexAtOrBefore(0.2), -2);
}

TEST(ResultBars, DownbeatAtOrAfter) {
  const CWMetroResult result = Shifted();
  const PositionCase cases[] = {
      {0.5, false, 0.5},  // a bar start exactly at the time
      {0.6, false, 2.5},
      {-3, false, 0.5},
      {4.6, false, kNone},
      // Past the last bar start the steps answer that bar start (its spacing
      // to itself is 0).
      {4.6, true, 4.5},
  };
  for (const PositionCase& c : cases) {
    EXPECT_EQ(result.downBeatPositionAfter(c.t, c.extrapolate), c.want) << c.t << " " << c.extrapolate;
  }
  // The bar holding the time is the downbeat's own bar: no extrapolation.
  EXPECT_EQ(Grid(3, 2.0, {{0, eMetroSign4_4}}, 0).downBeatPositionAfter(0.6, true), kNone);
  EXPECT_EQ(result.downBeatIndexAfter(0.6), 5);
  EXPECT_EQ(result.downBeatIndexAfter(4.6), -2);
  EXPECT_EQ(result.downBeatIndexAfter(4.6, true), 9);
}

TEST(ResultBars, BarIndexCountsFromTheFirstBar) {
  const CWMetroResult result = Shifted();
  struct Case {
    double t;
    int want;
  };
  const Case cases[] = {{0.5, 0}, {2.4, 0}, {2.5, 1}, {4.6, 2}, {20, 2}, {0.2, 0}, {-1, 0}};
  for (const Case& c : cases) EXPECT_EQ(result.barIdxAtTime(c.t), c.want) << c.t;
  EXPECT_EQ(Grid(0, 2.0).barIdxAtTime(1), 0);
}

TEST(ResultBars, RelevantDownbeatFollowsTheFirstOnset) {
  struct Case {
    const char* name;
    std::vector<double> onsets;
    double t;
    double want;
  };
  const Case cases[] = {
      {"no onsets: the next bar start", {}, 0.6, 2.5},
      {"onset later, inside a bar: that bar's start", {2.6}, 0, 2.5},
      {"onset on a bar start", {2.5}, 0, 2.5},
      {"onset within 10 ms before a bar start", {2.495}, 0, 2.5},
      {"onset before the time: the next bar start", {0.1}, 0.6, 2.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CWMetroResult result = Shifted();
    for (double t : c.onsets) result.internalResult()->onsetList.emplace_back(t, -1, 1);
    EXPECT_EQ(result.relevantDownbeatPositionAfter(c.t), c.want);
  }
}

}  // namespace
