/*
 * Checks the record arithmetic, the global clusters and the steady runs against taps whose tempos
 * can be worked out by hand. Taps builds the hint set, Same compares records, and the cases call
 * the functions of the header directly. Position -1 stands for a tap that is not a downbeat, since
 * the sequence code treats only 0 specially.
 */
#include "kit/beat_tracking/tap_tempo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

CMetroAnalyzerHints Taps(std::initializer_list<std::pair<double, double>> taps) {
  CMetroAnalyzerHints hints;
  for (const auto& [time, position] : taps) hints.beatHints.push_back({time, position, false, false});
  return hints;
}

// Times must match exactly because they are copied from taps. A NaN in either record makes the
// result false, so NaN cases need checks field by field.
bool Same(const TapTempoInfo& a, const TapTempoInfo& b) {
  return std::abs(a.minTempo - b.minTempo) < 1e-9 && std::abs(a.maxTempo - b.maxTempo) < 1e-9 &&
         std::abs(a.tempo - b.tempo) < 1e-9 && a.startTime == b.startTime && a.endTime == b.endTime &&
         std::abs(a.weight - b.weight) < 1e-9;
}

TEST(TapTempo, MergingAndQueries) {
  TapTempoInfo a{100, 100, 100, 0, 1, 1};
  a.Add({120, 120, 120, 1, 2, 3});
  EXPECT_TRUE(Same(a, {100, 120, 115, 0, 2, 4}));
  TapTempoInfo b{NAN, 90, 90, NAN, 3, 1};
  b.Add({80, 80, 80, 1, 2, 1});
  EXPECT_EQ(b.minTempo, 80);
  EXPECT_EQ(b.startTime, 1);

  // Half of 120 is 60: against 63 the gap is 1 - 60/63 = 0.048, inside 0.05; against 64 it is
  // 0.0625, outside.
  const TapTempoInfo r{120, 120, 120, 0, 1, 1};
  const struct { double tempo; bool doubled, halved; } cases[] = {
      {60, true, false}, {240, false, true}, {120, false, false}, {63, true, false}, {64, false, false}, {NAN, false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(r.IsDoubleTempo(c.tempo, 0.05), c.doubled) << c.tempo;
    EXPECT_EQ(r.IsHalfTempo(c.tempo, 0.05), c.halved) << c.tempo;
  }
}

TEST(TapTempo, GlobalClusters) {
  EXPECT_TRUE(GlobalTapTempoInfoFromHints(Taps({}), 0, 10, 0.05).empty());
  EXPECT_TRUE(GlobalTapTempoInfoFromHints(Taps({{1, -1}}), 0, 10, 0.05).empty());
  const auto one = GlobalTapTempoInfoFromHints(Taps({{1.0, -1}, {1.5, -1}}), 0, 10, 0.05);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(Same(one[0], {120, 120, 120, 1.0, 1.5, 1}));
  // Four 120 BPM intervals, one at 60 BPM, then the latest (never merged).
  const auto clusters = GlobalTapTempoInfoFromHints(
      Taps({{0, -1}, {0.5, -1}, {1, -1}, {1.5, -1}, {2, -1}, {3, -1}, {3.5, -1}, {20, -1}}), 0, 30, 0.05);
  ASSERT_EQ(clusters.size(), 3u);
  // The fifth 120 BPM interval, 3 to 3.5, joins across the 60 BPM one, which gives 5 of 7
  // intervals and the end 3.5.
  EXPECT_TRUE(Same(clusters[0], {120, 120, 120, 0, 3.5, 5.0 / 7})) << clusters[0].startTime << " " << clusters[0].endTime;
  EXPECT_NEAR(clusters[1].weight, 1.0 / 7, 1e-12);
}

TEST(TapTempo, SteadyRuns) {
  // Two taps form one interval, which is the unmeasured last one.
  EXPECT_TRUE(TapTempoInfoSequences(Taps({{1.0, -1}, {1.5, -1}}), 0, 10, 0.05).empty());
  // All taps are downbeats, so no interval is measured.
  EXPECT_TRUE(TapTempoInfoSequences(Taps({{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}}), 0, 10, 0.05).empty());
  // 120 BPM for four intervals, then 90 BPM for three; the last interval is not measured.
  const auto runs = TapTempoInfoSequences(
      Taps({{0, -1}, {0.5, -1}, {1, -1}, {1.5, -1}, {2, -1}, {2 + 2.0 / 3, -1}, {2 + 4.0 / 3, -1}, {4, -1}, {5, -1}}),
      0, 10, 0.05);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(Same(runs[0], {120, 120, 120, 0, 2, 4}));
  EXPECT_NEAR(runs[1].tempo, 90, 1e-9);
  EXPECT_EQ(runs[1].weight, 3);

  testing::internal::CaptureStdout();
  TraceTapTempoInfoList({{120, 120, 120, 1, 1.5, 1}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "TapTempoInfoList:\nt=(1, 1.5) : [120 (120, 120) -> 1]\n\n");
}

}  // namespace
