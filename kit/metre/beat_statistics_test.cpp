/*
 * Checks the statistics on hand-placed beat positions, then the tempo tests on small synthetic
 * results whose onsets first pass through the mapping to beat positions. The expected numbers
 * follow from the class limits and thresholds, so changing a limit in the code means recalculating
 * them.
 */
#include "kit/metre/beat_statistics.h"

#include <gtest/gtest.h>

#include <sstream>

#include "kit/result_model/testing/editing_result.h"

using namespace beat_list_test;

namespace {

// Positions with weights.
std::vector<MetroBeat> Positions(std::initializer_list<std::pair<double, double>> items) {
  // The time field holds a beat position here, not seconds, as the statistics constructors expect.
  std::vector<MetroBeat> out;
  for (const auto& [p, w] : items) out.emplace_back(p, -1, w);
  return out;
}

// A 120 BPM result over eight seconds with onsets at the given times and weights.
CMetroResult WithOnsets(std::initializer_list<std::pair<double, double>> onsets) {
  // Beats 0.5 s apart match the tempo node of 120 set next. Onsets are appended as given, so
  // callers must list them in ascending time for the binary search.
  CMetroResult r = FourFourResult(0.5, 16);
  r.tempoList = {MetroTempoNode(0, -1, 120)};
  for (const auto& [t, w] : onsets) r.onsetList.emplace_back(t, -1, w);
  return r;
}

}  // namespace

TEST(BeatStatistics, ClassesOfBeatSubbeatAndOther) {
  // The fractions 0.4 and 0.6 sit at the edges of the sub-beat range around 0.5 and expect the
  // other class, because that range is open.
  const struct {
    double fraction;
    int beat, subbeat, other;
  } cases[] = {
      {0.05, 1, 0, 0}, {0.95, 1, 0, 0}, {0.45, 0, 1, 0}, {0.3, 0, 0, 1}, {0.4, 0, 0, 1}, {0.6, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // A second event far off the grid keeps the count at two.
    const CBeatSubbeatStatistics s(Positions({{2 + c.fraction, 1.0}, {5.25, 0.5}}), 0.5, 0.1);
    EXPECT_EQ(s.countBeat, c.beat) << c.fraction;
    EXPECT_EQ(s.countSubbeat, c.subbeat) << c.fraction;
    // The added event at 5.25 is always in the other class, hence the extra one.
    EXPECT_EQ(s.countOther, c.other + 1) << c.fraction;
    EXPECT_EQ(s.countTotal, 2);
    EXPECT_DOUBLE_EQ(s.weightTotal, 1.5);
  }
  // A lone position exactly on a beat still leaves everything 0, as two are required.
  const CBeatSubbeatStatistics single(Positions({{1.0, 1.0}}), 0.5, 0.1);
  EXPECT_EQ(single.countTotal, 0);
  EXPECT_EQ(single.weightTotal, 0);
  EXPECT_EQ(single.MeanWeightBeat(), 0);
}

TEST(BeatStatistics, FirstStrongEvent) {
  const CBeatSubbeatStatistics s(Positions({{1, 1}, {2, 0.2}, {3, 0.2}, {4, 0.9}}), 0.5, 0.1);
  // The mean is 2.3 / 4 = 0.575. The largest early weight, 1, is above it, so the mean is the
  // threshold and the first event passes.
  EXPECT_DOUBLE_EQ(s.MeanWeightTotal(), 0.575);
  EXPECT_EQ(s.firstStrongWeight, 1);
  EXPECT_EQ(s.firstStrongPosition, 0);
  // The largest early weight below the mean: 0.75 of it is the threshold.
  const CBeatSubbeatStatistics late(Positions({{1.5, 0.4}, {2, 0.2}, {12, 10}, {13, 10}}), 0.5, 0.1);
  // Only the event at 2 falls in the window, which starts at 1.9, so the one at 12 is taken as the
  // second weight. Its 10 exceeds the mean of 5.15, and that mean rejects both early events.
  EXPECT_EQ(late.firstStrongWeight, 10);
  // Here 0.2 and 0.35 are collected, giving a threshold of 0.2625. The event at 1.5 is outside the
  // window yet still passes as the first strong one.
  const CBeatSubbeatStatistics lowThreshold(Positions({{1.5, 0.4}, {2, 0.2}, {9.5, 0.35}, {12, 3}}), 0.5, 0.1);
  EXPECT_DOUBLE_EQ(lowThreshold.firstStrongWeight, 0.4);
  EXPECT_DOUBLE_EQ(lowThreshold.firstStrongPosition, 0.5);
}

TEST(BeatStatistics, EvenAndOdd) {
  // The positions are deliberately out of order to no effect: this class looks at each event on
  // its own.
  const CEvenOddStatistics s(Positions({{3.95, 1}, {2.02, 0.5}, {4.5, 0.25}, {6, 0}}), 0.1);
  EXPECT_EQ(s.CountOdd, 1);
  EXPECT_EQ(s.CountEven, 1);
  EXPECT_EQ(s.CountOther, 1);
  EXPECT_EQ(s.CountTotal, 3) << "weight 0 is ignored";
  EXPECT_DOUBLE_EQ(s.FractionWeightOdd(), 1 / 1.75);
  EXPECT_DOUBLE_EQ(s.FractionCountOther(), 1.0 / 3);
  const CEvenOddStatistics none({}, 0.1);
  EXPECT_EQ(none.FractionWeightEven(), 0);
  EXPECT_EQ(none.MeanWeightOdd(), 0);
}

TEST(BeatStatistics, TextOutput) {
  const CBeatSubbeatStatistics s(Positions({{1, 1}, {1.5, 0.5}}), 0.5, 0.1);
  std::ostringstream row, trace, lists, evenOdd, evenOddLists;
  s.TraceRow(row);
  EXPECT_EQ(row.str(), "1,0.5,0,1.5,1,1,0,2,1,0.5,0,0.75,1,0");
  s.Trace(trace);
  // A reverse search limited to offset 0 succeeds only if the text starts with the pattern.
  EXPECT_EQ(trace.str().rfind("BeatStats:\n  weightBeat:    1\n  weightSubbeat: 0.5\n", 0), 0u);
  EXPECT_NE(trace.str().find("  firstStrongPosition: 0\n"), std::string::npos);
  CBeatSubbeatStatistics::WriteConvenienceLists("s_", "M", lists);
  EXPECT_EQ(lists.str().rfind("s_WeightBeat=M(:,1);\ns_WeightSubbeat=M(:,2);\n", 0), 0u);
  // The last name must land on column 14, the number of values in a row; the even and odd list
  // below ends at 18 likewise.
  EXPECT_NE(lists.str().find("s_FirstStrongPosition=M(:,14);\n"), std::string::npos);
  CEvenOddStatistics(Positions({{1, 1}, {2, 1}}), 0.1).TraceRow(evenOdd);
  EXPECT_EQ(evenOdd.str(), "1,1,0,2,1,1,0,1,0.5,0.5,0,1,1,0,2,0.5,0.5,0");
  CEvenOddStatistics::WriteConvenienceLists("e_", "X", evenOddLists);
  EXPECT_NE(evenOddLists.str().find("e_FractionCountOther=X(:,18);\n"), std::string::npos);
}

TEST(BeatStatistics, TempoErrorTests) {
  // Onsets halfway between the beats only: the beats sit on the offbeats.
  CMetroResult offbeat = WithOnsets({{0.25, 1}, {0.75, 1}, {1.25, 1}, {1.75, 1}});
  // A copy, so the events stay independent of the result that the correction modifies.
  const std::vector<MetroBeat> events = offbeat.onsetList;
  EXPECT_TRUE(IsOffbeat(offbeat, events, 0, 0.1, 0.2, 1.1));
  EXPECT_TRUE(CorrectOffbeatResultUsingSegmentLength(offbeat, events, 0, 0.1));
  // Only the fact of a shift is checked, not its direction.
  EXPECT_NE(offbeat.beatList[0].time, 0);
  CMetroResult one = offbeat;
  one.beatList.resize(1);
  EXPECT_FALSE(IsOffbeat(one, events, 0, 0.1, 0.2, 1.1));
  // Onsets on the beats only: no sub-beat events, not offbeat.
  const CMetroResult onBeat = WithOnsets({{0, 1}, {0.5, 1}, {1, 1}, {1.5, 1}});
  EXPECT_FALSE(IsOffbeat(onBeat, onBeat.onsetList, 0, 0.1, 0.2, 1.1));

  // Double tempo: above the maximum at once; otherwise strong even beats only.
  EXPECT_TRUE(IsDoubleTempo(WithOnsets({}), {}, 60, 100, 0.1));
  // The tempo of 120 is below the minimum of 130, so the onset weights are not consulted.
  EXPECT_FALSE(IsDoubleTempo(WithOnsets({{0, 1}, {0.5, 1}}), {}, 130, 200, 0.1));
  EXPECT_TRUE(IsDoubleTempo(WithOnsets({{0, 1}, {0.5, 0.3}, {1, 1}, {1.5, 0.3}}), {}, 60, 200, 0.1));
  EXPECT_FALSE(IsDoubleTempo(WithOnsets({{0, 1}, {0.5, 0.95}, {1, 1}, {1.5, 0.95}}), {}, 60, 200, 0.1));
  // Onsets a second apart are two beats apart and share one parity, leaving the other empty.
  EXPECT_FALSE(IsDoubleTempo(WithOnsets({{0, 1}, {1, 1}}), {}, 60, 200, 0.1)) << "no odd beat";

  // Half tempo: sub-beats as strong as the average event.
  const CMetroResult half = WithOnsets({{0, 1}, {0.25, 1}, {0.5, 1}, {0.75, 1}});
  // The sub-beat and overall means are both 1, so the deviation is 0, against a limit of 0.01 * 80
  // = 0.8.
  EXPECT_TRUE(IsHalfTempo(half, {}, 0.1, 200, 0.01, 1));
  EXPECT_FALSE(IsHalfTempo(half, {}, 0.1, 100, 0.01, 1)) << "above the maximum";
  const CMetroResult weakSub = WithOnsets({{0, 1}, {0.25, 0.1}, {0.5, 1}, {0.75, 0.1}});
  // The sub-beat mean 0.1 against an overall 0.55 deviates by about 0.82, far beyond the limit of
  // 0.001 * 80 = 0.08.
  EXPECT_FALSE(IsHalfTempo(weakSub, {}, 0.1, 200, 0.001, 1));
}
