// A 25-minute signal through the tracker's segment decoding at full size
// (labelled slow: two decoders over three 60,000-frame segments).
#include <gtest/gtest.h>

#include <vector>

#include "kit/beat_tracking/network/testing/tracker_fixture.h"

namespace {

TEST(TrackerLongSignal, TwentyFiveMinutesAreDecodedInThreeSegments) {
  const auto planted = kit_testing::PlantActivations(25 * 60, 120, {{0, 4}}, 0.25);
  auto t = kit_testing::TrackerWithPredictions({}, 120, 4);
  EXPECT_EQ(kit_testing::FeedInWindowSteps(*t, planted, 120, 4), (std::vector<int>{0, 54000}));
  EXPECT_EQ(t->predictionFrameOffset, 108000);
  t->PostProcess();
  EXPECT_EQ(t->segmentCount, 3);
  EXPECT_EQ(kit_testing::PlantedMismatch(t->variableBeats, planted), "");
  EXPECT_EQ(kit_testing::PlantedMismatch(t->constantBeats, planted), "");
  EXPECT_EQ(t->result.beatList.size(), planted.beats.size());
}

}  // namespace
