/*
 * Checks the beat grid built from decoded positions, each given as time, phase, period and onset
 * flag. The table cases run the whole builder with a tolerance of 0.02 and compare beat times, so
 * anchors, gap filling and the extension to both ends are seen together. Separate tests cover
 * input too short to use, the spacing rule for appending beats in either direction, and periods
 * that cannot move a walk forward.
 */
#include "kit/beat_tracking/classic/salience_beat_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<double> Times(const std::vector<MetroBeat>& beats) {
  std::vector<double> t;
  for (const MetroBeat& b : beats) t.push_back(b.time);
  return t;
}

void ExpectTimes(const std::vector<MetroBeat>& beats, const std::vector<double>& want, const char* what) {
  const std::vector<double> got = Times(beats);
  // Stops this helper on a wrong count, before the loop could index past the shorter list.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << what << " beat " << i;
}

}  // namespace

TEST(SalienceBeatList, GridFromAnchors) {
  // In the last case the anchors are 1.0 and 3.0. The position at 2.3 with phase 0.6 has its
  // previous beat at 2.0, so the walk lays the predicted 1.5 and then 2.0, and closing the gap to
  // 3.0 adds 2.5.
  const struct {
    const char* what;
    std::vector<SalienceBeatPosInfo> positions;
    // `end` is exclusive: the first case stops at 2.5 although the next step would land on 3. At
    // the other end, in the case starting at 0.01, stepping back from 1.005 reaches 0.505 and then
    // 0.005, which is raised to 0.01.
    double start, end;
    std::vector<double> beats;
  } cases[] = {
      {"two anchors half a second apart",
       {{1.0, 0.0, 0.5, true}, {1.5, 0.0, 0.5, true}},
       0,
       3,
       {0, 0.5, 1.0, 1.5, 2.0, 2.5}},
      {"phase 0.99 is on a beat, 0.5 never",
       {{1.0, 0.99, 0.5, true}, {1.25, 0.5, 0.5, true}, {2.0, 0.0, 0.5, true}},
       0.9,
       2.2,
       {1.0, 1.5, 2.0}},
      {"the closer of two onsets 50 ms apart",
       {{1.0, 0.015, 0.5, true}, {1.05, 0.005, 0.5, true}, {1.6, 0.1, 0.5, false}},
       1.0,
       1.6,
       {1.05, 1.55}},
      {"equally close: the later one",
       {{1.0, 0.01, 0.5, true}, {1.05, 0.01, 0.5, true}, {1.6, 0.1, 0.5, false}},
       1.0,
       1.6,
       {1.05, 1.55}},
      {"no onsets: the position nearest a beat",
       {{1.0, 0.3, 0.5, false}, {1.2, 0.1, 0.5, false}, {1.4, 0.5, 0.5, false}},
       1.1,
       1.8,
       {1.2, 1.7}},
      {"a beat 5 ms before the start moves onto it",
       {{1.005, 0.0, 0.5, true}, {1.505, 0.0, 0.5, true}},
       0.01,
       1.9,
       {0.01, 0.505, 1.005, 1.505}},
      {"missing beats between anchors are filled",
       {{1.0, 0.0, 0.5, true}, {1.2, 0.4, 0.5, false}, {2.3, 0.6, 0.5, false}, {3.0, 0.0, 0.5, true}},
       1.0,
       3.2,
       {1.0, 1.5, 2.0, 2.5, 3.0}},
  };
  for (const auto& c : cases) {
    std::vector<MetroBeat> beats;
    CreateBeatListFromSalienceBeatPositions(c.positions, 0.02, c.start, c.end, beats);
    ExpectTimes(beats, c.beats, c.what);
    for (const MetroBeat& b : beats) {
      EXPECT_EQ(b.confidence, -1);
      EXPECT_EQ(b.onsetWeight, 1);
    }
  }
}

TEST(SalienceBeatList, FewerThanTwoPositionsLeaveTheList) {
  // The beat at 7.0 shows that the early return comes before the output list is cleared, for no
  // positions as well as for one.
  std::vector<MetroBeat> beats = {{7.0, 0.5, 2.0}};
  CreateBeatListFromSalienceBeatPositions({}, 0.02, 0, 10, beats);
  CreateBeatListFromSalienceBeatPositions({{1.0, 0.0, 0.5, true}}, 0.02, 0, 10, beats);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].time, 7.0);
}

TEST(SalienceBeatList, SpacingTests) {
  const struct {
    std::vector<double> list;
    double t, period;
    bool later, earlier;
  } cases[] = {
      {{}, 3.0, 0.5, true, true},   {{1.0}, 1.35, 0.5, true, false}, {{1.0}, 1.34, 0.5, false, false},
      {{1.0}, 1.75, 0.5, true, false}, {{1.0}, 1.76, 0.5, false, false}, {{1.0}, 0.5, 0.5, false, true},
  };
  for (const auto& c : cases) {
    std::vector<double> forward = c.list, backward = c.list;
    EXPECT_EQ(AppendBeatIfSpaced(forward, c.t, c.period), c.later) << c.t;
    EXPECT_EQ(AppendEarlierBeatIfSpaced(backward, c.t, c.period), c.earlier) << c.t;
    // A refused time must leave the list as it was.
    EXPECT_EQ(forward.size(), c.list.size() + (c.later ? 1 : 0));
  }
}

TEST(SalienceBeatList, PeriodsThatDoNotStepEndTheWalks) {
  std::vector<MetroBeat> beats;
  // With a period of -0.5 a fill step would move away from its goal and the loop would not end, so
  // filling and extension are both skipped. The two anchors remain because they are added even
  // when the spacing rule refuses them.
  CreateBeatListFromSalienceBeatPositions({{1.0, 0.0, -0.5, true}, {5.0, 0.0, -0.5, true}}, 0.02, 0, 10, beats);
  ExpectTimes(beats, {1.0, 5.0}, "negative periods");
}
