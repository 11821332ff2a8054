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
  for (const std::vector<Beat>* list : {&t->variableBeats, &t->constantBeats}) {
    ASSERT_EQ(list->size(), planted.beats.size());
    for (std::size_t i = 0; i < list->size(); ++i) {
      ASSERT_NEAR((*list)[i].time, planted.beats[i].time, 0.011) << i;
      ASSERT_EQ((*list)[i].downbeat, planted.beats[i].downbeat) << i;
    }
  }
  EXPECT_EQ(t->result.beatList.size(), planted.beats.size());
}

}  // namespace
