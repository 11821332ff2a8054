/*
 * Builds small results by hand, runs the whole-result edits on them and compares beats, downbeat,
 * signature changes and tempo list with values worked out beforehand. Results come from
 * MakeResult, and related cases sit in tables whose `what` text names the failing row. Durations
 * are chosen with care, because committing a beat list also fits it to the duration and may add
 * beats at its ends. Where an edit must leave something alone, the outcome is compared with the
 * input or with a copy taken earlier.
 */
#include "kit/result_model/result_tempo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kit/result_model/testing/beat_lists.h"

namespace {

using beat_list_test::Beats;
using beat_list_test::Evenly;
using beat_list_test::ExpectTimes;
using beat_list_test::Times;
using Signs = std::vector<MetroSignTimeNode>;

// By default the result has no downbeat (-1) and a single 4/4 change at 0. The tempo list is left
// as the constructor made it; tests that expect an empty one after a call rely on this to show
// that the call did not rebuild it.
CMetroResult MakeResult(std::vector<MetroBeat> beats, double duration, double downbeat = -1,
                        Signs signs = {{0, -1, eMetroSign4_4}}) {
  CMetroResult result(duration, false);
  result.duration = duration;
  result.beatList = std::move(beats);
  result.downbeatPosition = downbeat;
  result.signTimeList = std::move(signs);
  return result;
}

TEST(ResultTempo, DownbeatUpdateRule) {
  // A change at 2.1 s lies off the bar lines of a downbeat at 0.5 s.
  const Signs twoSigns = {{0, -1, eMetroSign4_4}, {2.1, -1, eMetroSign3_4}};
  // Starts from downbeat 0 and not -1, since a result without a downbeat would take the plain path
  // and never snap.
  CMetroResult snapped = MakeResult(Evenly(0, 0.5, 16), 8, 0, twoSigns);
  UpdateDownbeatPosition(snapped, 0.5);
  CMetroResult expected = MakeResult(Evenly(0, 0.5, 16), 8, 0.5, twoSigns);
  expected.SnapSignTimes();
  EXPECT_EQ(snapped.downbeatPosition, 0.5);
  ASSERT_EQ(snapped.signTimeList.size(), expected.signTimeList.size());
  // Shows that the snap really moved the change. Without this check, the comparison below would
  // also pass if neither result had been snapped.
  EXPECT_NE(snapped.signTimeList[1].time, 2.1);
  EXPECT_EQ(snapped.signTimeList[1].time, expected.signTimeList[1].time);

  // Plain assignment: no downbeat before, one change at 0, or no beats.
  const struct {
    const char* what;
    CMetroResult result;
  } plain[] = {
      {"no downbeat before", MakeResult(Evenly(0, 0.5, 16), 8, -1, twoSigns)},
      {"one change at 0", MakeResult(Evenly(0, 0.5, 16), 8, 0, {{0, -1, eMetroSign4_4}})},
      {"no beats", MakeResult({}, 8, 0, twoSigns)},
  };
  for (const auto& c : plain) {
    CMetroResult result = c.result;
    UpdateDownbeatPosition(result, 0.75);
    EXPECT_EQ(result.downbeatPosition, 0.75) << c.what;
    // The last change is the one at 2.1 s in the two-change rows, so it would show an unwanted
    // snap.
    EXPECT_EQ(result.signTimeList.back().time, c.result.signTimeList.back().time) << c.what;
  }
}

TEST(ResultTempo, CommitAndNearestDownbeatBeat) {
  CMetroResult result = MakeResult({}, 3);
  CommitBeatList(result, Beats({1, 2}));
  // Two beats one second apart give the interval used to fill the list towards both ends. The last
  // beat is expected just under the duration of 3 s, not on it.
  ExpectTimes(result.beatList, {0, 1, 2, 2.9999}, "fitted to [0, 3]");
  ASSERT_FALSE(result.tempoList.empty());
  EXPECT_DOUBLE_EQ(result.tempoList[0].tempo, 60);

  // In the second row the downbeat lies 1.8 s after beat 1 but only 0.2 s before beat 5, so the
  // following bar wins. In the last row the 0 is the beat count of an empty list, not the index of
  // a beat.
  const struct {
    const char* what;
    CMetroResult result;
    std::size_t index;
  } cases[] = {
      {"on the downbeat", MakeResult(Evenly(0, 0.5, 12), 6, 0.5), 1},
      // Bars from the change at 0.5 s: 1, 5, 9; 2.3 s lies nearer beat 5.
      {"next bar nearer", MakeResult(Evenly(0, 0.5, 12), 6, 2.3, {{0.5, -1, eMetroSign4_4}}), 5},
      {"no downbeat: the first bar", MakeResult(Evenly(0, 0.5, 12), 6, -1), 0},
      {"no beats", MakeResult({}, 6, 0.5), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DownbeatBeatIndexNearestDownbeat(c.result), c.index) << c.what;
}

TEST(ResultTempo, HalfAndDoubleTempo) {
  // The duration of 2.2 s keeps the fit from adding beats after halving: the next even beat would
  // fall at 3 s and the next odd one at 2.5 s.
  CMetroResult result = MakeResult(Evenly(0, 0.5, 5), 2.2, 0);
  result.swingList = {{0, -1, 0.6}};
  CMetroResult odd = result;
  ConvertResultToHalfTempo(result, true);
  ExpectTimes(result.beatList, {0, 1, 2}, "even");
  EXPECT_TRUE(result.swingList.empty());
  EXPECT_DOUBLE_EQ(result.tempoList[0].tempo, 60);
  ConvertResultToHalfTempo(odd, false);
  ExpectTimes(odd.beatList, {0.5, 1.5}, "odd");
  // Three beats: the odd half is one beat, which stays.
  for (const bool keepEven : {true, false}) {
    // The even half is 0 and 1 s, and its interval of 1 s lets the fit add a beat at 2 s, still
    // below 2.2. The odd half has no interval to continue with.
    CMetroResult three = MakeResult(Beats({0, 0.5, 1.0}), 2.2, 0);
    ConvertResultToHalfTempo(three, keepEven);
    ExpectTimes(three.beatList, keepEven ? std::vector<double>{0, 1, 2} : std::vector<double>{0.5},
                keepEven ? "three, even" : "three, odd");
  }

  // An empty beat list does not end the conversion early: the swing list is still emptied and the
  // tempo list still built.
  CMetroResult empty = MakeResult({}, 2);
  empty.swingList = {{0, -1, 0.6}};
  ConvertResultToHalfTempo(empty, true);
  EXPECT_TRUE(empty.swingList.empty());
  ASSERT_EQ(empty.tempoList.size(), 1u);  // the one node of a list without intervals
  EXPECT_EQ(empty.tempoList[0].tempo, 120);

  // Keeping the downbeat: on beat 1 the odd beats stay.
  CMetroResult keep = MakeResult(Evenly(0, 0.5, 5), 2.2, 0.5);
  ConvertResultToHalfTempoKeepDownbeat(keep);
  ExpectTimes(keep.beatList, {0.5, 1.5}, "keep downbeat");

  CMetroResult doubled = MakeResult(Beats({0, 1, 2}), 2.5, 0);
  ConvertResultToDoubleTempo(doubled, false);
  ExpectTimes(doubled.beatList, {0, 0.5, 1, 1.5, 2, 2.4999}, "doubled to the duration");
  EXPECT_DOUBLE_EQ(doubled.tempoList[0].tempo, 120);
  CMetroResult snapped = MakeResult(Beats({0, 1, 2}), 2.5, 0);
  // Both onsets lie 0.01 s from a new beat, at 0.5 and 1.5 s, and so within the 0.02 s tolerance.
  // The beat that moves to 0.51 also takes on that onset's weight, checked below.
  snapped.onsetList = {{0.51, -1, 0.8}, {1.49, -1, 0.6}};
  ConvertResultToDoubleTempo(snapped, true);
  ExpectTimes(snapped.beatList, {0, 0.51, 1, 1.49, 2, 2.4999}, "doubled onto onsets");
  EXPECT_DOUBLE_EQ(snapped.beatList[1].onsetWeight, 0.8);

  // The copy forms leave their source alone.
  const CMetroResult source = MakeResult(Evenly(0, 0.5, 5), 2.2, 0.5);
  // The source has its downbeat on beat 1, yet phase 1 keeps the even beats: this form looks at
  // the phase alone and not at the downbeat.
  ExpectTimes(HalfTempoResult(source, 1.0).beatList, {0, 1, 2}, "copy, phase 1");
  ExpectTimes(HalfTempoResult(source, 0.0).beatList, {0.5, 1.5}, "copy, phase 0");
  ExpectTimes(HalfTempoResultKeepDownbeat(source).beatList, {0.5, 1.5}, "copy keeping the downbeat");
  // Each of the four gaps gains one beat, which makes 5 + 4 = 9. A tenth would fall at 2.25 s,
  // past the duration of 2.2.
  EXPECT_EQ(DoubleTempoResult(source).beatList.size(), 9u);
  EXPECT_EQ(source.beatList.size(), 5u);
}

TEST(ResultTempo, ScaledAndAverageTempo) {
  // Downbeat on beat 1: a negative fixed index keeps it.
  CMetroResult scaled = MakeResult(Evenly(0, 1, 6), 5.5, 1.0);
  // Copied before the first conversion, so both calls start from the same beats and differ only in
  // the fixed index.
  CMetroResult fixed = scaled;
  ConvertResultToScaledTempo(scaled, 1, 2, -1, false);
  ExpectTimes(scaled.beatList, {1, 3, 5}, "from the downbeat beat");
  ConvertResultToScaledTempo(fixed, 1, 2, 0, false);
  ExpectTimes(fixed.beatList, {0, 2, 4}, "from beat 0");
  // At 3/2 of the tempo the interval shrinks from 1 s to 2/3 s. The beat after 4 s would fall at
  // about 4.67 s, past the duration of 4.5.
  ExpectTimes(ScaledTempoResult(MakeResult(Evenly(0, 1, 5), 4.5, 0), 3, 2, 0).beatList,
              {0, 2.0 / 3, 4.0 / 3, 2, 8.0 / 3, 10.0 / 3, 4}, "3/2 copy");

  // Beat 0 is off the grid but carries no onset weight: the fit ignores it,
  // and the grid through the others puts it back at 0.1.
  std::vector<MetroBeat> beats = Evenly(0.1, 0.5, 10);
  beats[0].time = 0.3;
  beats[0].onsetWeight = 0;
  CMetroResult average = MakeResult(beats, 5.5, -1);
  // The weighted beats run from 0.6 to 4.6 s in steps of 0.5. The grid reaches back to 0.1 and on
  // to 5.1 s, which makes eleven beats; the next, at 5.6 s, would pass the duration of 5.5.
  ConvertResultToAvgTempo(average, 0.5, 0);
  ExpectTimes(average.beatList, Times(Evenly(0.1, 0.5, 11)), "average grid");
  EXPECT_NEAR(average.downbeatPosition, 0.1, 1e-12);  // no downbeat before: the first beat
  ASSERT_EQ(average.tempoList.size(), 1u);
  EXPECT_NEAR(average.tempoList[0].tempo, 120, 1e-9);

  // A downbeat time that is not a number has no nearest beat and stays.
  CMetroResult unknown = MakeResult(Evenly(0.1, 0.5, 10), 5.5, std::nan(""));
  ConvertResultToAvgTempo(unknown, 0.5, 0);
  EXPECT_TRUE(std::isnan(unknown.downbeatPosition));
  CMetroResult single = MakeResult(Beats({1}), 5.5, 1);
  ConvertResultToAvgTempo(single, 0.5, 0);
  ExpectTimes(single.beatList, {1}, "one beat");
}

TEST(ResultTempo, ClampTempo) {
  // The first two rows run at 240 BPM, well above the maximum, so only the signature can be what
  // stops them. The two swung rows show that swing blocks doubling but not halving.
  const struct {
    const char* what;
    double interval;
    Signs signs;
    double swing;  // 0: no swing node
    bool changed;
    std::size_t beats;
  } cases[] = {
      {"3/4", 0.25, Signs{{0, -1, eMetroSign3_4}}, 0, false, 16},
      {"no signature", 0.25, Signs{}, 0, false, 16},
      {"in range", 0.6, Signs{{0, -1, eMetroSign4_4}}, 0, false, 16},
      {"60 BPM, swung", 1.0, Signs{{0, -1, eMetroSign4_4}}, 0.7, false, 16},
      {"200 BPM, swung: halved", 0.3, Signs{{0, -1, eMetroSign4_4}}, 0.7, true, 8},
      {"200 BPM: halved", 0.3, Signs{{0, -1, eMetroSign4_4}}, 0, true, 8},
      {"60 BPM: doubled", 1.0, Signs{{0, -1, eMetroSign4_4}}, 0, true, 31},
      {"last change not 4/4", 0.3, Signs{{0, -1, eMetroSign4_4}, {3, -1, eMetroSign3_4}}, 0, false, 16},
      // A first change before -1 s: the one in force at -1 s counts.
      {"4/4 in force at -1 s", 0.3, Signs{{-2, -1, eMetroSign4_4}, {3, -1, eMetroSign3_4}}, 0, true, 8},
  };
  for (const auto& c : cases) {
    // The duration ends 0.01 s after the last beat, so the fit has no room for another one and the
    // counts follow from the conversion alone: 16 beats give 8 when halved and 16 + 15 = 31 when
    // doubled.
    CMetroResult result = MakeResult(Evenly(0, c.interval, 16), 15 * c.interval + 0.01, 0, c.signs);
    if (c.swing != 0) result.swingList = {{0, -1, c.swing}};
    EXPECT_EQ(ClampTempo(result, 75, 150), c.changed) << c.what;
    EXPECT_EQ(result.beatList.size(), c.beats) << c.what;
  }
  CMetroResult one = MakeResult(Beats({1}), 2, 0);
  EXPECT_FALSE(ClampTempo(one, 75, 150));
}

TEST(ResultTempo, ReduceTempoEvents) {
  const std::vector<MetroBeat> beats =
      Beats({0, 0.6, 1.0, 1.4, 1.55, 2.1, 3.0, 3.4, 3.9, 4.6, 5.0, 5.7, 6.3});
  // The first downbeat is beat 2: anchors 2, 6 and 10 at one bar per span.
  CMetroResult result = MakeResult(beats, 7, 1.0);
  ReduceTempoEvents(result, 1);
  // Beat 1 goes halfway between 0 and the anchor at 1.0 s. The spans from 1.0 to 3.0 and from 3.0
  // to 5.0 s are split into four steps of 0.5 s each. The beats at 5.7 and 6.3 s stay, as no
  // anchor follows them.
  ExpectTimes(result.beatList, {0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.7, 6.3}, "one bar");
  EXPECT_EQ(result.downbeatPosition, 1.0);
  EXPECT_DOUBLE_EQ(result.tempoList[0].tempo, 120);

  // The anchors are now beats 2 and 10, and 4 s over eight beats again gives 0.5 s. The times
  // match the one-bar case because beat 6 already lay exactly halfway, at 3.0 s.
  CMetroResult twoBars = MakeResult(beats, 7, 1.0);
  ReduceTempoEvents(twoBars, 2);
  ExpectTimes(twoBars.beatList, {0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.7, 6.3}, "two bars");

  // No signature: only the tempo list is made; no bars: nothing at all.
  CMetroResult undefined = MakeResult(beats, 7, 1.0, {});
  ReduceTempoEvents(undefined, 1);
  EXPECT_EQ(Times(undefined.beatList), Times(beats));
  EXPECT_FALSE(undefined.tempoList.empty());
  CMetroResult noBars = MakeResult(beats, 7, 1.0);
  ReduceTempoEvents(noBars, 0);
  EXPECT_EQ(Times(noBars.beatList), Times(beats));
  // Zero bars returns before the rebuild, unlike the undefined signature above, which skips only
  // the spacing.
  EXPECT_TRUE(noBars.tempoList.empty());
}

TEST(ResultTempo, StretchByTimeFactor) {
  CMetroResult result = MakeResult(Beats({0, 2, 4}), 10, 2);
  // Leaves one node at 4 s in a list, whatever its node type, so that a factor of 0.5 must turn
  // each of them into 2. A time-stamped list newly added to the result needs a stamp here and an
  // entry in the loop below, or a missed stretch goes unseen.
  const auto stamp = [](auto& list) {
    list.resize(1);
    list[0].time = 4;
  };
  stamp(result.onsetList);
  stamp(result.signKeyList);
  stamp(result.chordList);
  stamp(result.chordsFromSaliencesList);
  stamp(result.chordCandidatesList);
  stamp(result.musicalContentList);
  stamp(result.rhythmicContentList);
  stamp(result.melodyList);
  stamp(result.pitchEditNoteList);
  stamp(result.bassLineList);
  stamp(result.scaleList);
  stamp(result.tuningList);
  stamp(result.swingList);
  stamp(result.beatCorrectionList);
  stamp(result.audioRMSList);
  stamp(result.audioPeakList);
  result.signTimeList = {{4, -1, eMetroSign4_4}};
  result.relevantStartTime = 1;
  // Taken before the stretch, as the starting point for the rejected factors at the end.
  CMetroResult unchanged = result;
  StretchByTimeFactor(result, 0.5);
  for (double t : {result.onsetList[0].time, result.signKeyList[0].time, result.chordList[0].time,
                   result.chordsFromSaliencesList[0].time, result.chordCandidatesList[0].time,
                   result.musicalContentList[0].time, result.rhythmicContentList[0].time, result.melodyList[0].time,
                   result.pitchEditNoteList[0].time, result.bassLineList[0].time, result.scaleList[0].time,
                   result.tuningList[0].time, result.swingList[0].time, result.beatCorrectionList[0].time,
                   result.audioRMSList[0].time, result.audioPeakList[0].time, result.signTimeList[0].time}) {
    EXPECT_EQ(t, 2);
  }
  ExpectTimes(result.beatList, {0, 1, 2}, "beats");
  EXPECT_EQ(result.duration, 5);
  EXPECT_EQ(result.relevantStartTime, 0.5);
  EXPECT_EQ(result.relevantEndTime, 5);  // the far-future default is held to the old duration first
  EXPECT_EQ(result.downbeatPosition, 1);
  // The beats were 2 s apart, 30 BPM, and are now 1 s apart; the value shows that the tempo list
  // was made from the stretched beats.
  EXPECT_DOUBLE_EQ(result.tempoList[0].tempo, 60);

  // Factor 1 changes nothing by definition; the others would collapse the times, reverse them or
  // make them infinite. All four must return before anything is touched.
  for (double factor : {1.0, 0.0, -2.0, std::numeric_limits<double>::infinity()}) {
    CMetroResult same = unchanged;
    StretchByTimeFactor(same, factor);
    EXPECT_EQ(Times(same.beatList), Times(unchanged.beatList)) << factor;
    EXPECT_EQ(same.duration, 10) << factor;
  }
}

TEST(ResultTempo, OffbeatsAndDownbeatSteps) {
  CMetroResult result = MakeResult(Evenly(0, 0.5, 5), 3, 0);
  // The offbeats are 0.25, 0.75 and so on up to 2.25 s. The onset at 0.26 draws in the first one,
  // while the onset at 2.0 lies 0.25 s from its neighbours, far outside the snapping tolerance of
  // 0.02 s.
  result.onsetList = {{0.26, -1, 1.0}, {2.0, -1, 0.5}};
  ShiftBeatsByHalfBeatInterval(result);
  ExpectTimes(result.beatList, {0.26, 0.75, 1.25, 1.75, 2.25}, "offbeats on onsets");
  EXPECT_DOUBLE_EQ(result.beatList[0].onsetWeight, 1.0);
  EXPECT_EQ(result.beatList[2].onsetWeight, 0);
  EXPECT_EQ(result.downbeatPosition, 0);

  // The beats lie at 0, 1, 2 and 3 s. Too many steps stop at the first or last beat and do not
  // undo the steps already made, so three steps back from 1 s end at 0.
  const struct {
    const char* what;
    double downbeat;
    int count;
    bool earlier;
    double expected;
  } steps[] = {
      {"three earlier from beat 1", 1, 3, true, 0},
      {"two later", 1, 2, false, 3},
      {"none", 1, 0, false, 1},
      {"no downbeat: later finds the first beat", -1, 1, false, 0},
      {"far too many", 1, 1000000, false, 3},
  };
  for (const auto& c : steps) {
    CMetroResult moved = MakeResult(Evenly(0, 1, 4), 4, c.downbeat);
    ShiftDownbeatPositionByBeats(moved, c.count, c.earlier);
    EXPECT_EQ(moved.downbeatPosition, c.expected) << c.what;
  }
}

TEST(ResultSnapping, SnapBeatsInResult) {
  CMetroResult result = MakeResult(Beats({0, 1, 2, 3}), 4, -1);
  result.onsetList = Beats({1.02, 2.97});
  SnapBeatsInResult(result, 0, 2.5, 0.05);
  // 2.97 lies outside the range, and so does the beat at 3.
  ExpectTimes(result.beatList, {0, 1.02, 2, 3}, "snapped");
  EXPECT_EQ(result.downbeatPosition, 0);
  EXPECT_FALSE(result.tempoList.empty());

  // Each beat is infinitely far from this downbeat, so none counts as nearest and the position
  // must come through unchanged.
  CMetroResult infinite = MakeResult(Beats({0, 1, 2}), 3, std::numeric_limits<double>::infinity());
  SnapBeatsInResult(infinite, 0, 3, 0.05);
  EXPECT_TRUE(std::isinf(infinite.downbeatPosition));

  CMetroResult hinted = MakeResult(Beats({0, 1, 2, 3}), 4, 0);
  // Given out of order; the beat at 0 lies outside the range.
  hinted.hints.beatHints = {{2.03, 0}, {0.98, 0}, {0.02, 0}};
  SnapBeatsInResultToHints(hinted, 0.5, 4, 0.05);
  ExpectTimes(hinted.beatList, {0, 0.98, 2.03, 3}, "onto hints");
  EXPECT_EQ(hinted.downbeatPosition, 0);
}

TEST(ResultSnapping, ResetLockedBeats) {
  CMetroResult reference = MakeResult(Evenly(0, 1, 5), 5, 0);
  CMetroResult result = MakeResult(Beats({0, 1.03, 2.05, 3.04, 4}), 5, 0);
  // The arguments are a start and a length: the lock covers 0.9 to 2.1 s. The beat at 3.04 s is
  // also within 0.1 s of a reference beat but lies outside the lock, so it stays.
  result.hints.AddLockRangeHint(0.9, 1.2);
  ResetLockedBeatsInResult(result, reference, 0.1);
  ExpectTimes(result.beatList, {0, 1, 2, 3.04, 4}, "locked beats back on the reference");
  EXPECT_FALSE(result.tempoList.empty());

  // A lock range away from the beats moves nothing but still rebuilds the tempo list.
  CMetroResult away = MakeResult(Beats({0, 1.03}), 5, 0);
  away.hints.AddLockRangeHint(10, 1);
  ResetLockedBeatsInResult(away, MakeResult(Beats({0, 1.5}), 5, 0), 0.1);
  ExpectTimes(away.beatList, {0, 1.03}, "away");
  EXPECT_FALSE(away.tempoList.empty());

  // The result as its own reference.
  CMetroResult self = result;
  // Moved off the grid again inside the lock range. With the result as its own reference, the
  // nearest reference beat is this beat itself, so it must stay at 2.05 s.
  self.beatList[2].time = 2.05;
  ResetLockedBeatsInResult(self, self, 0.1);
  ExpectTimes(self.beatList, {0, 1, 2.05, 3.04, 4}, "own reference");
}

TEST(ResultSnapping, ClosestOnset) {
  CMetroResult result = MakeResult({}, 5);
  result.onsetList = Beats({0.75, 1.25});
  // Times and tolerances of the first three rows are exact in binary, so the tie is a true one.
  // They also show that an onset exactly at the tolerance still counts: 0.25 s away is found with
  // 0.25 and missed with 0.125.
  const struct {
    double time, tolerance, expected;
  } cases[] = {
      {1.0, 0.25, 1.25},  // equal distances: the later onset
      {1.0, 0.125, -1},
      {1.0, -0.25, 1.25},  // the tolerance's size counts
      {0.8, 0.1, 0.75},
      {0.0, 0.8, 0.75},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClosestOnsetWithinIntervalOrMinusOne(result, c.time, c.tolerance), c.expected)
        << c.time << " " << c.tolerance;
  }
}

TEST(ResultSnapping, MergeResults) {
  const CMetroResult source = MakeResult(Evenly(0.5, 1, 7), 7, 3.5, {{0, -1, eMetroSign4_4}});
  // The trim margin is 60 / tempo, so 120 gives 0.5 s and 60 gives 1 s. In the second row the
  // source downbeat at 3.5 s is taken over although no source beat is. In the last row 3.5 s is
  // the open end of the section, so neither the beat nor the downbeat there is taken.
  const struct {
    const char* what;
    double from, to, tempo;
    std::vector<double> beats;
    double downbeat;
  } cases[] = {
      // Margin 0.5 s: 2.5 stays (not closer than 0.5 to the kept 2), 3.5 leaves (4 follows).
      {"section [2, 4)", 2, 4, 120, {0, 1, 2, 2.5, 4, 5, 6}, 3.5},
      // Margin 1 s leaves no source beat: the destination keeps its own.
      {"every source beat trimmed", 2, 4, 60, {0, 1, 2, 3, 4, 5, 6}, 3.5},
      {"downbeat on the section's edge", 2, 3.5, 120, {0, 1, 2, 2.5, 4, 5, 6}, 0},
  };
  for (const auto& c : cases) {
    CMetroResult destination = MakeResult(Evenly(0, 1, 7), 7, 0, {{0, -1, eMetroSign4_4}});
    MergeResults(source, destination, c.from, c.to, 0, c.tempo);
    ExpectTimes(destination.beatList, c.beats, c.what);
    EXPECT_EQ(destination.downbeatPosition, c.downbeat) << c.what;
    EXPECT_TRUE(destination.tempoList.empty()) << c.what;
  }

  // The name ends in an underscore because `signed` is a C++ keyword. The change at 3.0 s is 1 s
  // from the kept one at 2.0 and so comes through as the third entry.
  CMetroResult signed_ = MakeResult(Evenly(0, 1, 7), 7, -1, {{0, -1, eMetroSign4_4}, {2.0, -1, eMetroSign2_4}});
  CMetroResult signSource = MakeResult({}, 7, -1, {{2.3, -1, eMetroSign3_4}, {3.0, -1, eMetroSign6_8}});
  MergeResults(signSource, signed_, 2, 4, 0, 120);
  // 2.3 lies within 0.5 s of the kept change at 2.0.
  ASSERT_EQ(signed_.signTimeList.size(), 3u);
  EXPECT_EQ(signed_.signTimeList[2].time, 3.0);
  EXPECT_EQ(signed_.signTimeList[2].signature, eMetroSign6_8);

  // Source and destination are the same object here, so writing the destination while still
  // reading the source would lose or repeat beats.
  CMetroResult self = MakeResult(Evenly(0, 1, 7), 7, -1);
  MergeResults(self, self, 2, 4, 0, 120);
  ExpectTimes(self.beatList, {0, 1, 2, 3, 4, 5, 6}, "into itself");
}

}  // namespace
