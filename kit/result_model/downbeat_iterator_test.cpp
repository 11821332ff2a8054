#include "kit/result_model/downbeat_iterator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kit/result_model/metro_result.h"

namespace {

// Beats every 0.5 s from 0 to 9.5 (indices 0-19), downbeat at 1.0 s.
CMetroResult TwentyBeats(std::vector<MetroSignTimeNode> signs) {
  CMetroResult result(10, false);
  for (int i = 0; i < 20; ++i) result.beatList.emplace_back(0.5 * i, -1, 1);
  result.downbeatPosition = 1.0;
  result.signTimeList = std::move(signs);
  return result;
}

std::vector<double> BarTimes(const CMetroResult& result) {
  std::vector<double> times;
  for (CMetroDownbeatIterator it(&result, true); !it.IsEnd(); ++it) times.push_back(result.beatList[it.BeatIdx()].time);
  return times;
}

TEST(NearestBeat, TiesGoToTheLaterBeatInSinglePrecision) {
  MetroBeatList beats;
  for (double t : {1.0, 2.0, 3.0}) beats.emplace_back(t, -1, 1);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double time;
    std::ptrdiff_t expected;
  } cases[] = {
      {0.2, 0}, {1.4, 0}, {1.5, 1}, {1.6, 1}, {9.0, 2}, {2.0, 1},
      // 1.5 - 1e-9 is nearer the first beat in double, a tie in float.
      {1.5 - 1e-9, 1},
      {std::nan(""), -1}, {inf, -1}, {-inf, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(NearestBeatIndex(beats, c.time), c.expected) << c.time;
  EXPECT_EQ(NearestBeatIndex(MetroBeatList{}, 1.0), -1);
  EXPECT_EQ(NodeIndexInForce(beats, 0.5), 0);
  EXPECT_EQ(NodeIndexInForce(beats, 2.5), 1);
  EXPECT_EQ(NodeIndexInForce(MetroBeatList{}, 2.5), -1);
}

TEST(BarIterator, WalksBarsAcrossSignatureChanges) {
  const struct {
    const char* what;
    std::vector<MetroSignTimeNode> signs;
    std::vector<double> bars;
  } cases[] = {
      // The beats at 0.0 and 0.5 (an incomplete opening bar) are never visited;
      // the last bar holds only two beats.
      {"4/4", {{0, -1, eMetroSign4_4}}, {1.0, 3.0, 5.0, 7.0, 9.0}},
      // 5.0 is before 5.2 - 0.01: still 4/4; 3/4 from 7.0.
      {"4/4 then 3/4 at 5.2", {{0, -1, eMetroSign4_4}, {5.2, -1, eMetroSign3_4}}, {1.0, 3.0, 5.0, 7.0, 8.5}},
      {"undefined value counts 4", {{0, -1, static_cast<MetroSignature>(40)}}, {1.0, 3.0, 5.0, 7.0, 9.0}},
      {"6/8", {{0, -1, eMetroSign6_8}}, {1.0, 4.0, 7.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(BarTimes(TwentyBeats(c.signs)), c.bars) << c.what;

  const CMetroResult result = TwentyBeats({{0, -1, eMetroSign4_4}});
  CMetroDownbeatIterator first(&result, true);
  EXPECT_TRUE(first.IsBegin());
  EXPECT_EQ(first.BeatIdx(), 2u);
  EXPECT_FALSE((first + 1).IsBegin());
  CMetroDownbeatIterator end(&result, false);
  EXPECT_TRUE(end.IsEnd());
  EXPECT_EQ(end.BeatIdx(), 20u);
  --end;
  EXPECT_EQ(end.BeatIdx(), 18u);  // 9.0 s
  ++end;
  ++end;
  EXPECT_TRUE(end.IsEnd());
  CMetroDownbeatIterator stays = first;
  --stays;
  EXPECT_EQ(stays.BeatIdx(), 2u);
}

TEST(BarIterator, BarContainingATime) {
  const CMetroResult result = TwentyBeats({{0, -1, eMetroSign4_4}});
  const struct {
    double time;
    std::size_t bar;  // 20: the end iterator
  } cases[] = {{4.2, 6}, {1.2, 2}, {1.0, 2}, {0.6, 20}, {0.9, 20}, {-1, 20}, {9.7, 18}};
  for (const auto& c : cases) EXPECT_EQ(CMetroDownbeatIterator(&result, c.time).BeatIdx(), c.bar) << c.time;
}

TEST(BarIterator, SignatureCountsAroundAChange) {
  const CMetroResult early = TwentyBeats({{0, -1, eMetroSign4_4}, {5.0, -1, eMetroSign3_4}});
  CMetroDownbeatIterator it(&early, true);
  ++it;
  ++it;  // 5.0 s, reached from 3.0 s
  ASSERT_EQ(it.BeatIdx(), 10u);
  EXPECT_EQ(it.NumberOfBeatsInBarBefore(), 4);
  EXPECT_EQ(it.NumberOfBeatsInBarAfter(), 3);
  EXPECT_EQ(it.SignDenomInBarAfter(), 4);

  // From 7.0 s 3/4 stays in force (7.0 - 5.2 is not below 0.01): back to 5.5 s.
  const CMetroResult late = TwentyBeats({{0, -1, eMetroSign4_4}, {5.2, -1, eMetroSign3_4}});
  CMetroDownbeatIterator seven = CMetroDownbeatIterator(&late, true) + 3;
  ASSERT_EQ(seven.BeatIdx(), 14u);
  --seven;
  EXPECT_EQ(seven.BeatIdx(), 11u);

  CMetroDownbeatIterator skip(&late, true);
  skip.SkipToNextSignTimeChange();
  EXPECT_EQ(skip.BeatIdx(), 10u);  // nearest to 5.2
  EXPECT_EQ(skip.SignTimeIdx(), 1u);
  skip.SkipToNextSignTimeChange();
  EXPECT_TRUE(skip.IsEnd());
}

TEST(BarIterator, FirstBarWithoutDownbeatAndWithoutNodes) {
  CMetroResult result = TwentyBeats({{0, -1, eMetroSign4_4}});
  result.downbeatPosition = -1;
  EXPECT_EQ(CMetroDownbeatIterator(&result, true).BeatIdx(), 0u);

  // No signature node: no first bar, and bars of 4 beats from any bar start.
  result.signTimeList.clear();
  EXPECT_TRUE(CMetroDownbeatIterator(&result, true).IsEnd());
  CMetroDownbeatIterator at(&result, 3.2);
  EXPECT_EQ(at.BeatIdx(), 6u);
  ++at;
  EXPECT_EQ(at.BeatIdx(), 10u);
  EXPECT_EQ(at.NumberOfBeatsInBarBefore(), 4);

  const CMetroResult empty(0, false);
  const CMetroDownbeatIterator none(&empty, 1.0);
  EXPECT_TRUE(none.IsEnd());
  EXPECT_FALSE(none.IsBegin());
  EXPECT_EQ(none.BeatIdx(), 0u);
  EXPECT_TRUE(CMetroDownbeatIterator(&empty, true).IsEnd());
  EXPECT_EQ(CMetroDownbeatIterator(nullptr, true).NumberOfBeatsInBarAfter(), 4);
}

TEST(BarIterator, DifferenceCountsBars) {
  const CMetroResult result = TwentyBeats({{0, -1, eMetroSign4_4}});
  const CMetroDownbeatIterator first(&result, true);
  const CMetroDownbeatIterator third = first + 3;
  EXPECT_EQ(first - third, -3);
  EXPECT_EQ(third - first, 3);
  EXPECT_EQ(first - first, 0);
  EXPECT_EQ((third - 2u).BeatIdx(), 6u);
  // The end counts as after every bar.
  EXPECT_EQ(first - CMetroDownbeatIterator(&result, false), -5);
  EXPECT_EQ(CMetroDownbeatIterator(&result, false) - first, 5);

  // After a change the bar found at a time follows the change's own beat: 6.5 s
  // here, where the walk from the first bar passes 5.0 and 7.0. Counting back
  // still reaches the first bar.
  const CMetroResult late = TwentyBeats({{0, -1, eMetroSign4_4}, {5.2, -1, eMetroSign3_4}});
  const CMetroDownbeatIterator at(&late, 7.2);
  EXPECT_EQ(at.BeatIdx(), 13u);
  EXPECT_EQ(at - CMetroDownbeatIterator(&late, true), 3);
}

}  // namespace
