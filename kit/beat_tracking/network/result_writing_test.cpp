/*
 * Checks how decoded beats, signatures and locked ranges end up in the tracker's result. Some
 * tests fill `beats` by hand and call WriteToMetroResult, which leaves the decoders out; others
 * plant activations and run PostProcess. The locked-range tests start from an earlier result and
 * read the hints it leaves or the merged beats. Many times are multiples of 0.5 s, which doubles
 * hold exactly, so they can be compared with EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cmath>
#include <vector>

#include "kit/beat_tracking/network/beat_tracker.h"
#include "kit/beat_tracking/network/testing/planted_activations.h"
#include "kit/beat_tracking/network/testing/tracker_fixture.h"

namespace {

using kit_testing::PlantActivations;
using kit_testing::TrackerWithPredictions;

// Bars of `n` beats every 0.5 s over [from, to), the first beat a downbeat.
void AppendBars(std::vector<Beat>& beats, double from, double to, int n, int d = 4) {
  // The small margin in the loop keeps `to` itself out, so a following call that starts at `to`
  // does not repeat the beat there. `k` restarts at 0 and puts a downbeat on `from`.
  int k = 0;
  for (double t = from; t < to - 1e-9; t += 0.5, ++k) beats.push_back({t, k % n == 0, n, d});
}

// An even 120 BPM grid in 4/4 with a beat at both 0 and `end`: 80 s gives 161 beats.
CMetroResult EarlierResult(double end) {
  CMetroResult r(end, false);
  for (int i = 0; i * 0.5 <= end + 1e-9; ++i) r.beatList.emplace_back(i * 0.5, -1.0, 1.0);
  r.signTimeList = {{0.0, -1.0, eMetroSign4_4}};
  r.downbeatPosition = 0;
  return r;
}

TEST(TrackerResult, SignatureValues) {
  struct Case {
    int numerator, denominator;
    MetroSignature value;
  };
  // The last four pairs have no value of their own, among them 0/0, which beats without a
  // signature carry.
  for (const Case c : {Case{1, 1, eMetroSign1_1}, Case{3, 2, eMetroSign3_2}, Case{4, 4, eMetroSign4_4},
                       Case{8, 4, eMetroSign8_4}, Case{6, 8, eMetroSign6_8}, Case{12, 8, eMetroSign12_8},
                       Case{5, 16, eMetroSignUndef}, Case{9, 4, eMetroSignUndef}, Case{0, 0, eMetroSignUndef},
                       Case{2, 1, eMetroSignUndef}})
    EXPECT_EQ(MetroSignatureOfTimeSig(c.numerator, c.denominator), c.value) << c.numerator << "/" << c.denominator;
}

TEST(TrackerResult, SignatureNodesAtEveryChange) {
  auto t = TrackerWithPredictions({}, 120, 4);
  // The stretches hold 30, 20 and 5 whole bars, so both signature changes fall on a downbeat, the
  // place where a node can be written.
  AppendBars(t->beats, 0.5, 60.5, 4);
  AppendBars(t->beats, 60.5, 90.5, 3);
  AppendBars(t->beats, 90.5, 100.5, 4);
  t->WriteToMetroResult();
  const CMetroResult& r = t->result;
  ASSERT_EQ(r.beatList.size(), t->beats.size());
  EXPECT_EQ(r.beatList.front().time, 0.5);
  EXPECT_EQ(r.beatList.front().confidence, -1.0);
  EXPECT_EQ(r.beatList.front().onsetWeight, 1.0);
  ASSERT_EQ(r.signTimeList.size(), 3u);
  const std::vector<std::pair<double, MetroSignature>> expected = {
      {0.5, eMetroSign4_4}, {60.5, eMetroSign3_4}, {90.5, eMetroSign4_4}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.signTimeList[i].time, expected[i].first);
    EXPECT_EQ(r.signTimeList[i].signature, expected[i].second);
  }
  EXPECT_EQ(r.downbeatPosition, 0.5);
  ASSERT_FALSE(r.tempoList.empty());
  EXPECT_NEAR(r.tempoList.front().tempo, 120, 1e-9);
}

TEST(TrackerResult, ListsWithoutDownbeats) {
  {
    // (5, 16) has no value: the node says undefined.
    auto t = TrackerWithPredictions({}, 120, 4);
    // 5/16 differs from the 0/0 the writer starts with, so a node is written although its value is
    // undefined.
    t->beats = {{1.0, true, 5, 16}, {1.5, false, 5, 16}, {2.0, false, 5, 16}};
    t->WriteToMetroResult();
    ASSERT_EQ(t->result.signTimeList.size(), 1u);
    EXPECT_EQ(t->result.signTimeList[0].signature, eMetroSignUndef);
  }
  {
    // No downbeat: 4/4 from the first beat, which is the downbeat.
    auto t = TrackerWithPredictions({}, 120, 4);
    t->beats = {{0.7, false, 0, 0}, {1.2, false, 0, 0}, {1.7, false, 0, 0}};
    t->WriteToMetroResult();
    ASSERT_EQ(t->result.signTimeList.size(), 1u);
    EXPECT_EQ(t->result.signTimeList[0].time, 0.7);
    EXPECT_EQ(t->result.signTimeList[0].signature, eMetroSign4_4);
    EXPECT_EQ(t->result.downbeatPosition, 0.7);
  }
  {
    // No beats at all: one beat at 0, 4/4 from 0.
    auto t = TrackerWithPredictions({}, 120, 4);
    // `beats` stays empty; the single entry is made while the signatures are written.
    t->WriteToMetroResult();
    ASSERT_EQ(t->result.beatList.size(), 1u);
    EXPECT_EQ(t->result.beatList[0].time, 0.0);
    ASSERT_EQ(t->result.signTimeList.size(), 1u);
    EXPECT_EQ(t->result.signTimeList[0].signature, eMetroSign4_4);
    EXPECT_EQ(t->result.downbeatPosition, 0.0);
  }
}

// At 100 frames per second these signals have 30 and 49 frames; a downbeatPosition of -1 shows
// that no position was written.
TEST(TrackerResult, ShortSignalsLeaveTheResultEmpty) {
  for (const double seconds : {0.3, 0.49}) {
    auto t = TrackerWithPredictions(PlantActivations(seconds, 120), 120, 4);
    t->PostProcess();
    EXPECT_TRUE(t->result.beatList.empty()) << seconds;
    EXPECT_TRUE(t->result.signTimeList.empty()) << seconds;
    EXPECT_EQ(t->result.downbeatPosition, -1) << seconds;
  }
  auto t = TrackerWithPredictions(PlantActivations(0.5, 120), 120, 4);
  t->PostProcess();
  EXPECT_FALSE(t->result.beatList.empty()) << "50 frames are decoded";
}

TEST(TrackerResult, BeatsOutsideTheSignalAreDropped) {
  // The ends belong to the range: 0.0 and 10.0 stay, while beats 10 ms beyond them go.
  std::vector<Beat> beats = {{-0.01, false}, {0.0, true}, {5.0, false}, {10.0, false}, {10.01, false}};
  CMetroStrategyBeatTracker::RemoveBeatsOutsideTimeRange(beats, 0, 10);
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats.front().time, 0.0);
  EXPECT_EQ(beats.back().time, 10.0);
}

TEST(TrackerResult, RangeOutsideStartAndEndTimeIsLocked) {
  // New beats 0.25 s off the earlier result's grid; 30 .. 60 s is analysed again.
  const CMetroResult earlier = EarlierResult(80);
  // Earlier beats lie on multiples of 0.5 s and planted ones halfway between, so a beat's time
  // tells which source it came from.
  const auto planted = PlantActivations(80, 120, {{0, 4}}, 0.25);
  auto t = TrackerWithPredictions(planted, 120, 4);
  const double start = 30, end = 60;
  t->SetValueForKey("currentResult", &earlier);
  t->SetValueForKey("startTime", &start);
  t->SetValueForKey("endTime", &end);
  t->PostProcess();

  ASSERT_EQ(t->lockedRanges.size(), 2u);
  EXPECT_EQ(t->lockedRanges[0].startTime, 0.0);
  EXPECT_EQ(t->lockedRanges[0].endTime, 30.0);
  EXPECT_EQ(t->lockedRanges[1].startTime, 60.0);
  EXPECT_EQ(t->lockedRanges[1].endTime, 80.0);

  const std::vector<Beat>& chosen = t->beats;
  // The beats at 30 and 60 belong to the locked sides, giving 61 + 41 = 102 expected times.
  std::vector<double> expected;
  for (const MetroBeat& b : earlier.beatList)
    if (b.time <= 30 || b.time >= 60) expected.push_back(b.time);
  std::vector<double> middle;
  std::vector<double> got;
  for (const Beat& b : chosen) {
    got.push_back(b.time);
    // The 10 ms margins match the window in which LockedRangesPostprocessing replaces decoded
    // beats.
    if (b.time > 30.01 && b.time < 59.99) middle.push_back(b.time);
  }
  ASSERT_FALSE(middle.empty());
  std::vector<double> outside;
  for (const double x : got)
    if (x <= 30.01 || x >= 59.99) outside.push_back(x);
  // Locked beats must come back with their earlier times unchanged, hence the exact comparison.
  EXPECT_EQ(outside, expected);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  // The result holds exactly the final beats.
  ASSERT_EQ(t->result.beatList.size(), chosen.size());
}

TEST(TrackerResult, LockedRangeHints) {
  // Beats at 120 BPM, then at 130 BPM from the fifth beat on.
  CMetroResult earlier(20, false);
  std::vector<double> times = {0.0, 0.5, 1.0, 1.5, 2.0};
  // The fifth beat, at 2.0 s, begins the first interval of 60/130 s, which is where the second
  // tempo section must open.
  for (int i = 1; i <= 5; ++i) times.push_back(2.0 + i * 60.0 / 130);
  for (const double x : times) earlier.beatList.emplace_back(x, -1.0, 1.0);
  earlier.signTimeList = {{0.0, -1.0, eMetroSign4_4}};
  earlier.downbeatPosition = 0;

  auto t = TrackerWithPredictions({}, 120, 4);
  // The tracker keeps a pointer, so `earlier` has to outlive the calls that use it.
  t->currentResult = &earlier;
  BeatTrackerHints hints(100);
  hints.AddTempoHint(1.0, 90, 1.5, 1.0);  // inside the range: replaced
  const std::vector<LockedRange> ranges = t->LockedRangesPreprocessing({{0.0, 10.0}}, hints);
  ASSERT_EQ(ranges.size(), 1u);
  // Two section starts and the closing hint; the 90 BPM hint at 1.0 s is gone.
  ASSERT_EQ(hints.tempoHints.size(), 3u);
  EXPECT_EQ(hints.tempoHints[0].time, 0.0);
  EXPECT_NEAR(hints.tempoHints[0].tempo, 120, 1e-9);
  EXPECT_EQ(hints.tempoHints[0].deviation, 1.15);
  EXPECT_EQ(hints.tempoHints[1].time, 2.0);
  EXPECT_NEAR(hints.tempoHints[1].tempo, 130, 1e-9);
  EXPECT_EQ(hints.tempoHints[1].deviation, 1.15);
  EXPECT_EQ(hints.tempoHints[2].time, times.back());
  EXPECT_EQ(hints.tempoHints[2].tempo, 0.0);
  EXPECT_EQ(hints.tempoHints[2].deviation, 0.0);
  // One beat hint per locked beat: five up to 2.0 s and five after it.
  EXPECT_EQ(hints.NumBeatHints(), 10);
  // Weight 10, but the first downbeat: its new signature hint marks it again with weight 1.
  for (const BeatTrackerBeatHint& h : hints.beatHints) EXPECT_EQ(h.weight, h.time == 0.0 ? 1 : 10) << h.time;
  EXPECT_EQ(hints.NumDownBeatHints(), 3);  // bars start at 0, 2.0 and the ninth beat
  ASSERT_GE(hints.timeSigHints.size(), 1u);
  EXPECT_EQ(hints.timeSigHints[0].time, 0.0);
  EXPECT_EQ(hints.timeSigHints[0].numerator, 4);

  // Two beats: beat and signature hints only.
  BeatTrackerHints two(100);
  // The range ends on the beat at 0.5 s, and ProcessLockedRange needs three beats before it adds
  // tempo hints.
  t->LockedRangesPreprocessing({{0.0, 0.5}}, two);
  EXPECT_EQ(two.NumBeatHints(), 2);
  EXPECT_EQ(two.NumTempoHints(), 0);
  EXPECT_EQ(two.NumTimeSigHints(), 1);

  // An earlier result with fewer than two beats locks nothing.
  CMetroResult oneBeat(10, false);
  oneBeat.beatList.emplace_back(1.0, -1.0, 1.0);
  t->currentResult = &oneBeat;
  BeatTrackerHints untouched(100);
  // The early return comes before the hints are touched.
  EXPECT_TRUE(t->LockedRangesPreprocessing({{0.0, 10.0}}, untouched).empty());
  EXPECT_FALSE(untouched.HasHints());
}

}  // namespace
