#include "kit/analysis/entry/metro_default.h"

#include <gtest/gtest.h>

#include "kit/result_model/metro_result.h"

namespace {

TEST(MetroDefault, SingleTempoSnapsToHalfBpmWithinTolerance) {
  struct Case {
    double tempo, tolerance, expected;
  };
  const Case cases[] = {
      {120.03, 0.05, 120.0},  // 0.06 from 240 half-BPM steps, under 2 x 0.05
      {120.3, 0.05, 120.3},   // 0.4 away: stays
      {99.76, 0.05, 99.76},   // 0.48 from 200: stays
      {99.77, 0.25, 100.0},
      {90.25, 0.05, 90.25},  // halfway between half steps: round(180.5) = 181, 0.5 away
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tempo);
    const auto result = MetroDefault::SingleTempoResult(10.0, c.tempo, c.tolerance);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->lengthTime(), 10.0);
    const CMetroResult& r = *result->internalResult();
    ASSERT_FALSE(r.tempoList.empty());
    EXPECT_DOUBLE_EQ(r.tempoList.front().tempo, c.expected);
    ASSERT_GE(r.beatList.size(), 2u);
    EXPECT_NEAR(r.beatList[1].time - r.beatList[0].time, 60.0 / c.expected, 1e-9);
  }
  // 16 beats over 8 s: 120 BPM.
  const auto counted = MetroDefault::SingleTempoResultForBeatCount(8.0, 16, 0.05);
  EXPECT_DOUBLE_EQ(counted->internalResult()->tempoList.front().tempo, 120.0);
}

TEST(MetroDefault, MemoryEstimates) {
  struct Case {
    float duration;
    std::uint64_t onsetsAt8, loop;
  };
  const Case cases[] = {
      // Loop: minutes begun by the single-precision 1/60, so 3000 s counts 51 and 3600 s 61.
      {3000.0f, 33841395u, 166152720u},
      {3600.0f, 34254195u, 165150720u + 61u * 16700u},
      {3661.0f, 34296163u, 165150720u + 62u * 16700u},
      {100.0f, 32046195u, 166152720u},  // the duration term has a floor of 300 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    EXPECT_EQ(MetroDefault::OnsetsAnalysisMemoryNeeded(c.duration, 8), c.onsetsAt8);
    EXPECT_EQ(MetroDefault::LoopExtractionMemoryNeeded(c.duration), c.loop);
  }
  EXPECT_GT(MetroDefault::OnsetsAnalysisMemoryNeeded(60.0f), MetroDefault::OnsetsAnalysisMemoryNeeded(60.0f, 0));
}

}  // namespace
