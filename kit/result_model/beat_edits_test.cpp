/*
 * Checks the beat edits against small lists whose results can be worked out by hand. Most tests
 * run a table of cases: each case gets its own list, the edit runs on it, and ExpectTimes compares
 * the times under the case's label. Because the edits write in place, lists are rebuilt or copied
 * per case so that no result leaks into the next one. Limits are probed on both sides, along with
 * empty, one-beat and not-a-number input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/testing/beat_lists.h"

namespace {

using beat_list_test::Beats;
using beat_list_test::ExpectTimes;
using beat_list_test::Times;

// The list ends at 3 with a gap of 0.1. The gap holds between beats but not towards the end, so
// the last beat may go to 2.9, while 3.0 itself is refused.
TEST(BeatEdits, MoveSingleBeat) {
  const struct {
    const char* what;
    // `from` is where the drag starts, not a beat's time: 1.02 picks the beat at 1, and 0.3 picks
    // the one at 0.
    double from, to;
    bool moved;
    std::vector<double> expected;
  } cases[] = {
      {"within the room", 1.02, 1.5, true, {0, 1.5, 2}},
      {"into the gap before the next beat", 1.02, 1.95, false, {0, 1, 2}},
      {"last beat before the end", 2, 2.9, true, {0, 1, 2.9}},
      {"last beat to the end", 2, 3.0, false, {0, 1, 2}},
      {"below 0", 0, -0.1, false, {0, 1, 2}},
      {"to equal to from", 1, 1, false, {0, 1, 2}},
      {"into the gap after the previous beat", 1, 0.05, false, {0, 1, 2}},
      {"first beat earlier", 0.3, 0.2, true, {0.2, 1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<MetroBeat> beats = Beats({0, 1, 2});
    EXPECT_EQ(MoveSingleBeat(beats, c.from, c.to, 3, 0.1), c.moved) << c.what;
    ExpectTimes(beats, c.expected, c.what);
    // A move changes the time alone; the middle beat keeps its confidence.
    EXPECT_EQ(beats[1].confidence, 0.5) << c.what;
  }
  std::vector<MetroBeat> none;
  EXPECT_FALSE(MoveSingleBeat(none, 0, 1, 3, 0.1));
}

TEST(BeatEdits, MoveSingleBeatAtIndex) {
  const struct {
    const char* what;
    int index;
    double to;
    // `answer` is the return value. In the no-store rows it can be true while `expected` is still
    // the starting list.
    bool noStore, answer;
    std::vector<double> expected;
  } cases[] = {
      {"no store: first beat earlier", 0, 0.0, true, true, {0.2, 1, 2}},
      {"no store: inner beat", 1, 1.3, true, false, {0.2, 1, 2}},
      {"no store: last beat later", 2, 2.5, true, true, {0.2, 1, 2}},
      {"no store: refused", 2, 3.5, true, false, {0.2, 1, 2}},
      {"inner beat", 1, 1.3, false, true, {0.2, 1.3, 2}},
      {"first beat below 0", 0, -0.1, false, false, {0.2, 1, 2}},
      {"last beat to the end", 2, 3.0, false, false, {0.2, 1, 2}},
      {"same time", 1, 1, false, false, {0.2, 1, 2}},
      {"index past the list", 3, 2.5, false, false, {0.2, 1, 2}},
      {"negative index", -1, 0.1, false, false, {0.2, 1, 2}},
  };
  for (const auto& c : cases) {
    // The first beat sits at 0.2, which leaves it room to go earlier without passing 0.
    std::vector<MetroBeat> beats = Beats({0.2, 1, 2});
    EXPECT_EQ(MoveSingleBeatAtIndex(beats, c.index, c.to, 3, 0.1, c.noStore), c.answer) << c.what;
    ExpectTimes(beats, c.expected, c.what);
  }
}

TEST(BeatEdits, ConstantTempoGridTakesOnsets) {
  const std::vector<MetroBeat> onsets = {{0.52, -1, 0.6}, {1.48, -1, 0.9}};
  // Backwards, 0.5 snaps to 0.52 and the next beat falls at 0.02. Forwards, 1.5 snaps to 1.48, and
  // the beats after it keep that shift up to 2.98.
  const std::vector<MetroBeat> grid = CreateBeatListForConstTempoSnappedToOnsets(120, 1.0, onsets, 3, 0.05);
  ExpectTimes(grid, {0.02, 0.52, 1.0, 1.48, 1.98, 2.48, 2.98}, "with onsets");
  // Only the two beats taken from onsets carry a weight; the anchor at 1.0 has no onset within
  // 0.05 and gets 0.
  const double weights[] = {0, 0.6, 0, 0.9, 0, 0, 0};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(grid[i].onsetWeight, weights[i]) << i;
    EXPECT_EQ(grid[i].confidence, -1) << i;
  }
  // 0.0 lies above -0.05.
  ExpectTimes(CreateBeatListForConstTempoSnappedToOnsets(120, 1.0, {}, 2.2, 0.05), {0, 0.5, 1, 1.5, 2},
              "without onsets");
  // A tempo that is not positive lays one beat a second instead of running away.
  ExpectTimes(CreateBeatListForConstTempoSnappedToOnsets(-120, 1.0, {}, 2.5, 0.05), {0, 1, 2}, "negative tempo");
}

TEST(BeatEdits, ListLength) {
  std::vector<MetroBeat> beats = Beats({0, 0.5});
  AppendConstantTempoBeats(3, beats);
  ExpectTimes(beats, {0, 0.5, 1.0, 1.5, 2.0}, "append 3");
  // A count of 0 must leave the five beats from the step above.
  AppendConstantTempoBeats(0, beats);
  EXPECT_EQ(beats.size(), 5u);
  std::vector<MetroBeat> one = Beats({1});
  // One beat gives no interval to continue, so nothing is appended.
  AppendConstantTempoBeats(3, one);
  EXPECT_EQ(one.size(), 1u);

  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    double end;
    std::vector<double> expected;
  } cases[] = {
      {"cut", Beats({0, 0.5, 1.0, 1.5}), 1.2, {0, 0.5, 1.0}},
      {"extended", Beats({0, 0.5}), 2.2, {0, 0.5, 1.0, 1.5, 2.0}},
      {"extended to before the end", Beats({0, 0.5}), 2.0, {0, 0.5, 1.0, 1.5}},
      {"one beat", Beats({0.5}), 2.0, {0.5}},
      {"no interval", Beats({0.5, 0.5}), 2.0, {0.5, 0.5}},
  };
  for (const auto& c : cases) {
    std::vector<MetroBeat> list = c.beats;
    // Extending {0, 0.5} to 2.0 stops at 1.5, since a beat at the end itself is not accepted. Two
    // beats at one time give an interval of 0 and add nothing.
    AdjustBeatListLength(c.end, list);
    ExpectTimes(list, c.expected, c.what);
  }
}

TEST(BeatEdits, IntegrityChecks) {
  const double nan = std::nan("");
  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    bool valid;
  } integrity[] = {
      {"empty", {}, true},
      {"within 60 to 200 BPM", Beats({0, 0.5, 1.0}), true},
      {"first beat before 0", Beats({-0.1, 0.5}), false},
      {"first beat not a number", Beats({nan, 0.5}), false},
      {"two beats at one time", Beats({0.5, 0.5}), false},
      {"interval too long", Beats({0, 2.0}), false},
      {"interval too short", Beats({0, 0.2}), false},
      {"out of order", Beats({0, 0.5, 0.4}), false},
  };
  // These tempi allow intervals from 0.3 to 1 s, so 0.2 and 2.0 fall outside on either side.
  for (const auto& c : integrity) EXPECT_EQ(CheckBeatListIntegrity(c.beats, 60, 200, false), c.valid) << c.what;

  // Starts as a real number, so the not-a-number check below proves that the call wrote it.
  float ratio = 0;
  EXPECT_FALSE(IsBeatListRhytmic({}, 0.1f, &ratio));
  EXPECT_TRUE(std::isnan(ratio));
  std::vector<MetroBeat> weighted = Beats({0, 1, 2, 3});
  weighted[0].onsetWeight = 0;
  weighted[3].onsetWeight = 0;
  EXPECT_TRUE(IsBeatListRhytmic(weighted, 0.4f, &ratio));
  EXPECT_EQ(ratio, 0.5f);
  // Two weighted beats out of four give exactly 0.5, which is not above the threshold. The ratio
  // pointer may be null.
  EXPECT_FALSE(IsBeatListRhytmic(weighted, 0.5f, nullptr));

  std::vector<MetroBeat> loop;
  // Beats run from 0.25 to 3.75: the first lies past 0.2 and the last before 3.8, so both ends get
  // extrapolated.
  for (double t = 0.25; t < 3.8; t += 0.5) loop.emplace_back(t, -1, 1);
  // Start extrapolated to -0.25, end to 4.25.
  EXPECT_TRUE(CheckIfLoop(loop, 4, 0.3));
  // Both ends are off by 0.25, which passes a tolerance of 0.3 but not 0.2.
  EXPECT_FALSE(CheckIfLoop(loop, 4, 0.2));
  EXPECT_FALSE(CheckIfLoop(Beats({0}), 4, 0.3));
}

TEST(BeatEdits, LoopsAndInPlaceRepairs) {
  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    std::vector<double> expected;
  } loops[] = {
      {"one beat near 0", Beats({0.05}), {0, 1.9999999}},
      {"beat in front, last moved", Beats({0.5, 1.0, 1.95}), {0, 0.5, 1.0, 1.9999999}},
      {"empty", {}, {}},
  };
  for (const auto& c : loops) {
    std::vector<MetroBeat> beats = c.beats;
    // In a loop of 2, the last beat at 1.95 lies past 1.9 and is moved, while a lone beat pulled
    // to 0 gets a closing beat appended.
    EnforceVariableTempoLoop(beats, 2);
    ExpectTimes(beats, c.expected, c.what);
    if (!beats.empty()) {
      EXPECT_EQ(beats[0].onsetWeight, 1) << c.what;
    }
  }

  std::vector<MetroBeat> jitter = Beats({0, 1, 2.01, 3.03, 4.5});
  RemoveMiniTempoChangesInPlace(jitter, 0, 4, 0.05);
  // Each moved beat feeds the next prediction; 4.5 is 0.5 off its prediction.
  ExpectTimes(jitter, {0, 1, 2, 3, 4.5}, "mini tempo changes");
  std::vector<MetroBeat> untouched = Beats({0, 1, 2.01});
  // `from` equal to `to` is an empty range, so even the beat at 2.01 stays.
  RemoveMiniTempoChangesInPlace(untouched, 2, 2, 0.05);
  ExpectTimes(untouched, {0, 1, 2.01}, "empty range");

  std::vector<MetroBeat> rounded = Beats({0, 0.5025, 1.005});
  RoundToIntegerTempoInPlace(rounded, 0, 2, 0.01);
  // 119.4 BPM becomes 119; the next interval is measured from the moved beat.
  ExpectTimes(rounded, {0, 60.0 / 119, 60.0 / 119 + 0.5}, "whole tempi");
  std::vector<MetroBeat> kept = Beats({0, 0.5025});
  // 119.4 is 0.4 away from 119, but the tolerance of 0.001 allows only 0.119.
  RoundToIntegerTempoInPlace(kept, 0, 2, 0.001);
  ExpectTimes(kept, {0, 0.5025}, "outside the tolerance");
}

}  // namespace
