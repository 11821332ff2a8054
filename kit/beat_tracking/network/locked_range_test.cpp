/*
 * Checks the range cut from synthetic results with a beat every 0.5 s, so that each expected time
 * can be worked out by hand. The cases cover how the ends snap, which beats are marked as bar
 * starts, which signature each beat carries, and when a user's signature hint takes effect.
 * Multiples of 0.5 are exact in binary, which is why times are compared with EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/beat_tracking/network/locked_range.h"
#include "kit/result_model/metro_result.h"

namespace {

// Beats every 0.5 s from 0 to `end`, a bar starting at 0, the given signature nodes.
CMetroResult Result(double end, std::vector<MetroSignTimeNode> signatures = {{0.0, -1.0, eMetroSign4_4}}) {
  CMetroResult r(end, false);
  // The small tolerance keeps a beat that falls on `end` itself: an end of 10 gives 21 beats.
  for (int i = 0; i * 0.5 <= end + 1e-9; ++i) r.beatList.emplace_back(i * 0.5, -1.0, 1.0);
  r.signTimeList = std::move(signatures);
  r.downbeatPosition = 0;
  return r;
}

std::vector<double> Times(const std::vector<Beat>& beats, bool downbeatsOnly = false) {
  std::vector<double> t;
  for (const Beat& b : beats)
    if (!downbeatsOnly || b.downbeat) t.push_back(b.time);
  return t;
}

TEST(LockedRange, EndsSnapToTheNearestBeats) {
  struct Case {
    double start, duration;
    double first, last;
    std::size_t beats;
  };
  // 2.25 and 3.25 lie exactly between two beats, and the later beat is expected. A request from -3
  // to 97 s is cut down to the result's first and last beats, 0 and 10 s.
  const CMetroResult r = Result(10);
  for (const Case c : {Case{2.2, 1.5, 2.0, 3.5, 4}, Case{2.25, 1.0, 2.5, 3.5, 3}, Case{-3, 100, 0.0, 10.0, 21}}) {
    const LockedRange range(c.start, c.duration, r, BeatTrackerHints(100));
    EXPECT_EQ(range.startTime, c.first) << c.start;
    EXPECT_EQ(range.endTime, c.last) << c.start;
    EXPECT_EQ(range.beats.size(), c.beats) << c.start;
  }
}

TEST(LockedRange, BarStartsAndSignatures) {
  struct Case {
    const char* name;
    std::vector<MetroSignTimeNode> nodes;
    double start, duration;
    std::vector<double> downbeats;
    std::vector<LockedRangeTimeSig> changes;
    // Numerator expected on the last beat, 5.0 s in every case.
    int numeratorAtEnd;
  };
  // A 4/4 bar lasts 2 s here, so a range from 1.0 s opens in the middle of a bar and its first two
  // beats precede any downbeat. In the last case the change at 5.0 s is listed and sets that
  // beat's numerator, although the beat is not a bar start.
  const std::vector<Case> cases = {
      {"4/4: the first bar start at or after 1.0 s is 2.0 s", {{0, -1, eMetroSign4_4}}, 1.0, 4.0, {2.0, 4.0}, {}, 4},
      {"3/4 from 4.0 s: the next bar start is 5.5 s, outside",
       {{0, -1, eMetroSign4_4}, {4.0, -1, eMetroSign3_4}}, 1.0, 4.0, {2.0, 4.0}, {{4.0, 3, 4}}, 3},
      {"a change exactly at the range end is kept",
       {{0, -1, eMetroSign4_4}, {5.0, -1, eMetroSign3_4}}, 1.0, 4.0, {2.0, 4.0}, {{5.0, 3, 4}}, 3},
  };
  for (const Case& c : cases) {
    // The result is a temporary that is gone after this statement; the checks below rely on the
    // range holding its own values.
    const LockedRange range(c.start, c.duration, Result(10, c.nodes), BeatTrackerHints(100));
    EXPECT_EQ(Times(range.beats), (std::vector<double>{1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0})) << c.name;
    EXPECT_EQ(Times(range.beats, true), c.downbeats) << c.name;
    ASSERT_EQ(range.timeSignatures.size(), c.changes.size()) << c.name;
    for (std::size_t i = 0; i < c.changes.size(); ++i) {
      EXPECT_EQ(range.timeSignatures[i].time, c.changes[i].time) << c.name;
      EXPECT_EQ(range.timeSignatures[i].numerator, c.changes[i].numerator) << c.name;
      EXPECT_EQ(range.timeSignatures[i].denominator, c.changes[i].denominator) << c.name;
    }
    // Both changes come after 1.0 s, so the first beat still has the opening 4/4.
    EXPECT_EQ(range.beats.front().numerator, 4) << c.name;
    EXPECT_EQ(range.beats.back().numerator, c.numeratorAtEnd) << c.name;
    EXPECT_EQ(range.beats.back().denominator, 4) << c.name;
  }
}

TEST(LockedRange, NoSignatureNodeCountsAsFourFour) {
  const LockedRange range(1.0, 4.0, Result(10, {}), BeatTrackerHints(100));
  ASSERT_EQ(range.beats.size(), 9u);
  for (const Beat& b : range.beats) {
    EXPECT_EQ(b.numerator, 4);
    EXPECT_EQ(b.denominator, 4);
  }
  EXPECT_TRUE(range.timeSignatures.empty());
}

TEST(LockedRange, SignatureHintAtTheLastDownbeat) {
  BeatTrackerHints hints(100);
  // 5 ms after the beat at 6.0 s, within the 0.01 s tolerance.
  hints.AddTimeSigHint(6.005, 6, 8, 1.0);
  // Ends on the downbeat at 6.0 s: the hint's signature joins the range.
  const LockedRange onDownbeat(4.5, 1.5, Result(10), hints);
  EXPECT_TRUE(onDownbeat.beats.back().downbeat);
  EXPECT_EQ(onDownbeat.beats.back().numerator, 6);
  EXPECT_EQ(onDownbeat.beats.back().denominator, 8);
  ASSERT_EQ(onDownbeat.timeSignatures.size(), 1u);
  // The change is stored at the beat's time, not at the hint's 6.005 s.
  EXPECT_EQ(onDownbeat.timeSignatures[0].time, 6.0);
  EXPECT_EQ(onDownbeat.timeSignatures[0].numerator, 6);

  // Ends on 5.5 s, not a downbeat: no hint is consulted.
  BeatTrackerHints near(100);
  // This hint is just as close to its beat, so only the missing downbeat can keep the signature at
  // 4/4.
  near.AddTimeSigHint(5.505, 6, 8, 1.0);
  const LockedRange offDownbeat(4.5, 1.0, Result(10), near);
  EXPECT_FALSE(offDownbeat.beats.back().downbeat);
  EXPECT_EQ(offDownbeat.beats.back().numerator, 4);
  EXPECT_TRUE(offDownbeat.timeSignatures.empty());
}

}  // namespace
