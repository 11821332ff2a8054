/*
 * Runs section replacement on hand-written beat lists and compares the beat times with worked-out
 * ones. The list forms return a new list, while the result forms edit a CMetroResult in place, so
 * their tests also follow the downbeat or the sign times where these matter. Each test builds its
 * own data and depends on no other.
 */
#include <gtest/gtest.h>

#include "kit/metre/beat_editing.h"
#include "kit/result_model/testing/editing_result.h"

using namespace beat_list_test;

TEST(SectionReplacement, ListForms) {
  // Beats at 0 to 5 s. At 120 BPM new beats lie 0.5 s apart: forward from 1 they run 1, 1.5 and so
  // on up to 4; backward over 1.2 to 3.7 they start at beat 3 and end at 1.5, since 1.0 would fall
  // before the section.
  const auto grid = Evenly(0, 1, 6);
  const struct {
    const char* what;
    std::vector<MetroBeat> result;
    std::vector<double> expected;
  } cases[] = {
      {"constant forward", ReplaceSectionByConstTempoBeats(grid, 1, 4, 120, true), {0, 1, 1.5, 2, 2.5, 3, 3.5, 4, 5}},
      {"constant backward from the last beat not after to",
       ReplaceSectionByConstTempoBeats(grid, 1.2, 3.7, 120, false), {0, 1, 1.5, 2, 2.5, 3, 4, 5}},
      {"backward, section before every beat", ReplaceSectionByConstTempoBeats(Evenly(5, 1, 3), 0, 2, 120, false),
       {5, 6, 7}},
      {"no beat at or after from", ReplaceSectionByConstTempoBeats(grid, 9, 12, 120, true), {0, 1, 2, 3, 4, 5}},
      {"average keeps the count", ReplaceSectionByAvgTempoBeats(Beats({0, 1, 1.5, 3}), 0, 3), {0, 1, 2, 3}},
      {"average over fewer than two intervals", ReplaceSectionByAvgTempoBeats(Beats({0, 1, 1.5, 3}), 0, 1.1),
       {0, 1, 1.5, 3}},
      {"previous tempo before the first beat uses the first interval",
       ReplaceSectionByPrevTempoBeats(Beats({0.5, 1.0, 2.0, 3.0}), 0, 2.9, 1), {0.5, 1.0, 1.5, 2.0, 2.5, 3.0}},
      {"previous tempo over two beats", ReplaceSectionByPrevTempoBeats(Beats({0, 0.5, 1, 2, 3}), 1, 2.9, 2),
       {0, 0.5, 1, 1.5, 2, 2.5, 3}},
      {"following tempo, backward from the section end",
       ReplaceSectionByFollowingTempoBeats(Beats({0, 1, 2.5, 3, 4}), 0.5, 3, 1), {0, 0.5, 1, 1.5, 2, 2.5, 3, 4}},
      {"following tempo, a single beat", ReplaceSectionByFollowingTempoBeats(Beats({2}), 0, 2, 1), {2}},
  };
  for (const auto& c : cases) ExpectTimes(c.result, c.expected, c.what);
  EXPECT_TRUE(ReplaceSectionByConstTempoBeats({}, 0, 1, 120, true).empty());
  EXPECT_TRUE(ReplaceSectionByAvgTempoBeats({}, 0, 1).empty());
  EXPECT_TRUE(ReplaceSectionByPrevTempoBeats({}, 0, 1, 1).empty());
  EXPECT_TRUE(ReplaceSectionByFollowingTempoBeats({}, 0, 1, 1).empty());
}

TEST(SectionReplacement, PreviousTempoKeepsTheDownbeatPhase) {
  // Bars of four from beat 1 (1.0 s); the section from 3 s on goes to 120 BPM.
  CMetroResult r = FourFourResult(1.0, 9);
  r.downbeatPosition = 1.0;
  // At 3.9 s this beat is the nearest to 3.5, 0.4 s away against 0.5 s for beat 3, which puts the
  // downbeat on beat 1 three beats before it.
  r.beatList[4].time = 3.9;  // a stretch the section replaces
  r.beatList[3].time = 3.0;
  ReplaceSectionByPrevTempoBeatsInResult(r, 3.5, 6.0);
  // The downbeat stays three beats before the beat nearest the section start.
  const std::ptrdiff_t na = NearestBeatIndex(r.beatList, 3.5);
  // A smaller index would make na - 3 negative and wrap to a huge index in the cast below.
  ASSERT_GE(na, 3);
  EXPECT_NEAR(r.downbeatPosition, r.beatList[static_cast<std::size_t>(na - 3)].time, 1e-9);

}

TEST(SectionReplacement, ResultForms) {
  CMetroResult avg = FourFourResult(1.0, 8);
  avg.beatList = Beats({0, 1, 1.5, 3, 4, 5, 6, 7});
  // This is the third beat. Averaging moves that beat to 2.0, and the downbeat has to go with it.
  avg.downbeatPosition = 1.5;
  ReplaceSectionByAvgTempoBeatsInResult(avg, 0, 3);
  ExpectTimes(avg.beatList, {0, 1, 2, 3, 4, 5, 6, 7}, "average");
  EXPECT_EQ(avg.downbeatPosition, 2.0);

  CMetroResult same = FourFourResult(1.0, 8);
  same.signTimeList = {MetroSignTimeNode(0, -1, eMetroSign4_4), MetroSignTimeNode(4, -1, eMetroSign3_4)};
  const auto signs = same.signTimeList;
  ReplaceSectionByDoubleTempoBeats(same, 2, 2, 0.02, 999);
  ExpectTimes(same.beatList, Times(Evenly(0, 1, 8)), "double over an empty section");
  ASSERT_EQ(same.signTimeList.size(), signs.size());
  EXPECT_EQ(same.signTimeList[1].time, signs[1].time);

  CMetroResult doubled = FourFourResult(1.0, 8);
  // Eight beats have only seven gaps to halve, so sixteen beats means that one is also added after
  // the last.
  ReplaceSectionByDoubleTempoBeats(doubled, 0, 8, 0, 999);
  EXPECT_EQ(doubled.beatList.size(), 16u);
}

TEST(SectionReplacement, EvenBeatsWithinEachBar) {
  CMetroResult r = FourFourResult(1.0, 13);
  // Bars start at 0, 4 and 8 s and keep their times; only the beats between them move, to 1 s
  // apart.
  r.beatList = Beats({0, 0.7, 2.2, 3, 4, 5.5, 6.1, 7, 8, 9, 10, 11, 12});
  ReplaceSectionByConstTempoWithinBarInResult(r, 0, 8);
  ExpectTimes(r.beatList, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "two whole bars");

  // No bar at `to` (before the first bar): the walk ends at the last whole bar.
  CMetroResult late = FourFourResult(1.0, 10);
  // Bars start at 4, 8 and 11.5 s. The second spans 3.5 s, so its beats lie 0.875 s apart; the
  // beat at 12 belongs to an incomplete bar and stays.
  late.beatList = Beats({4, 4.7, 6.2, 7, 8, 9, 10.5, 11, 11.5, 12});
  late.downbeatPosition = 4;
  ReplaceSectionByConstTempoWithinBarInResult(late, 1, 2);
  ExpectTimes(late.beatList, {4, 5, 6, 7, 8, 8.875, 9.75, 10.625, 11.5, 12}, "last bar is not whole");
}
