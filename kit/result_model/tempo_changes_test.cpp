/*
 * Checks the functions that turn a beat list into one at another tempo: halved, doubled, evened
 * out to one average interval, or scaled by a fraction. Most tests are tables whose rows hold the
 * input, the arguments and the expected beat times; a loop runs each row through the function
 * under test and hands the result to ExpectTimes with the row's label. Onset weight and confidence
 * are checked apart from the times, since they tell beats taken from the input from beats that
 * were added.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/testing/beat_lists.h"

namespace {

using beat_list_test::Beats;
using beat_list_test::Evenly;
using beat_list_test::ExpectTimes;
using beat_list_test::Times;

TEST(TempoChanges, HalfTempoKeepsEveryOtherBeat) {
  // The flag picks the half that survives: true keeps indices 0 and 2, false keeps index 1.
  ExpectTimes(HalfTempoBeats(Beats({0, 1, 2}), true), {0, 2}, "even");
  ExpectTimes(HalfTempoBeats(Beats({0, 1, 2}), false), {1}, "odd");

  const std::vector<MetroBeat> six = Evenly(0, 1, 6);
  const struct {
    const char* what;
    // A position's fraction moves the hint to a later beat: 0.1 leaves 0.9 of an interval to go,
    // so 3.0 + 0.9 = 3.9 means beat 4 and the even half wins. 2.1 acts as 0.1, and at 0.5 the tie
    // between beats 3 and 4 goes to 3.
    double hintTime, position;
    std::vector<double> expected;
  } cases[] = {
      {"hint on beat 3", 3.0, 0, {1, 3, 5}},
      {"no position", 3.0, -1, {1, 3, 5}},
      // The beat 0.9 interval later is the one meant.
      {"position 0.1 points at beat 4", 3.0, 0.1, {0, 2, 4}},
      {"whole beats of the position do not count", 3.0, 2.1, {0, 2, 4}},
      {"halfway: beat 3 stays", 3.0, 0.5, {1, 3, 5}},
  };
  for (const auto& c : cases) {
    CMetroAnalyzerHints hints;
    hints.beatHints.push_back({c.hintTime, c.position});
    ExpectTimes(HalfTempoBeatsWithHints(six, hints), c.expected, c.what);
  }
  // Without a hint the half that starts at the first beat is kept.
  ExpectTimes(HalfTempoBeatsWithHints(six, CMetroAnalyzerHints()), {0, 2, 4}, "no hints");
  CMetroAnalyzerHints late;
  // A hint on beat 1 would pick the odd half, {1}; the expected {0} shows that it has no say in so
  // short a list.
  late.beatHints.push_back({1.0, 0});
  ExpectTimes(HalfTempoBeatsWithHints(Beats({0, 1}), late), {0}, "fewer than three beats");
}

TEST(TempoChanges, DoubleTempo) {
  // Midpoints go between neighbours and none follows the last beat, so three beats become five.
  ExpectTimes(DoubleTempoBeats(Beats({0, 1, 2}), 0, 600), {0, 0.5, 1, 1.5, 2}, "to the last beat");
  EXPECT_TRUE(DoubleTempoBeats({}, 0, 600).empty());

  // Midpoints onto onsets within 0.05 s; 2.6 is too far from 2.5.
  ExpectTimes(ReplaceSectionByDoubleTempoSnapNewBeats(Beats({0, 1, 2, 3}), Beats({0.52, 1.47, 2.6}), 0, 3, 0.05, 600),
              {0, 0.52, 1, 1.47, 2, 2.5, 3}, "snapped midpoints");
  // The onset near the first midpoint lies past the next beat: the midpoint stays.
  ExpectTimes(ReplaceSectionByDoubleTempoSnapNewBeats(Beats({0, 0.1, 0.2}), Beats({0.11}), 0, 0.2, 0.08, 2000),
              {0, 0.05, 0.1, 0.15, 0.2}, "midpoint keeps its pair");

  // Each onset lies 0.01 s from a midpoint, inside the 0.02 s snap range.
  std::vector<MetroBeat> onsets = {{0.51, -1, 0.9}, {1.49, -1, 0.6}};
  const std::vector<MetroBeat> snapped = DoubleTempoBeatsSnappedToOnsets(Beats({0, 1, 2}), onsets, 0, 0.02);
  ExpectTimes(snapped, {0, 0.51, 1, 1.49, 2}, "doubled and snapped");
  // A snapped midpoint takes its onset's weight along with its time; the beats at 0, 1 and 2 are
  // expected with weight 0.
  const double weights[] = {0, 0.9, 0, 0.6, 0};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(snapped[i].onsetWeight, weights[i], 1e-12) << i;
}

TEST(TempoChanges, AvgTempoBeats) {
  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    // The grid starts from the first beat and steps by the mean interval: (3.1 - 1.0) / 2 = 1.05.
    // A step back from 1.0 would give -0.05, hence no lead-in. The end is exclusive: with 120 BPM
    // and end 2, the beat at 2.0 is left out.
    double end;
    bool round;
    std::vector<double> expected;
  } cases[] = {
      {"no lead-in below 0", Beats({1.0, 2.0, 3.1}), 6, false, {1.0, 2.05, 3.1, 4.15, 5.2}},
      {"lead-in down to 0", Beats({2.5, 3.5, 4.5}), 6, false, {0.5, 1.5, 2.5, 3.5, 4.5, 5.5}},
      // 119.9976 BPM lies within 0.006 of 120.
      {"rounded to 120", Beats({0, 0.50001, 1.00002}), 2, true, {0, 0.5, 1.0, 1.5}},
      {"not rounded", Beats({0, 0.50001, 1.00002}), 2, false, {0, 0.50001, 1.00002, 1.50003}},
      {"fewer than three beats", Beats({0, 1}), 6, false, {}},
      // First and last beat at one time: no grid (this stepped for ever).
      {"no interval", Beats({1, 1, 1}), 6, false, {}},
  };
  for (const auto& c : cases) ExpectTimes(AvgTempoBeats(c.beats, c.end, c.round), c.expected, c.what);
  std::vector<MetroBeat> beats = Beats({2.5, 3.5, 4.5});
  beats[1].onsetWeight = 0.3;
  const std::vector<MetroBeat> grid = AvgTempoBeats(beats, 6, false);
  // Grid entries 2 to 4 fall on the input beats, so the 0.3 set on the middle one shows up at
  // index 3. The lead-in and the beat past the input have weight 0.
  const double weights[] = {0, 0, 0.7, 0.3, 0.7, 0};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(grid[i].onsetWeight, weights[i]) << i;
    // Confidence is -1 even where the grid meets an input beat.
    EXPECT_EQ(grid[i].confidence, -1) << i;
  }
}

TEST(TempoChanges, AvgTempoBeats2) {
  const struct {
    const char* what;
    // Two beats are enough for a grid here, whereas AvgTempoBeats returns nothing for fewer than
    // three.
    std::vector<MetroBeat> beats;
    double end;
    std::vector<double> expected;
  } cases[] = {
      {"even beats extended both ways", Beats({0.5, 1, 1.5, 2}), 3.2, {0, 0.5, 1, 1.5, 2, 2.5, 3}},
      // -0.01 lies within the pre-roll and is moved to 0.
      {"first beat below 0", Beats({0.49, 0.99}), 1.2, {0, 0.49, 0.99}},
      {"line starting before the pre-roll", Beats({-3, -2.5, -2}), 1.2, {0, 0.5, 1.0}},
      {"one beat: a copy", Beats({0.7}), 3, {0.7}},
      {"no interval", Beats({1, 1}), 3, {}},
  };
  for (const auto& c : cases) ExpectTimes(AvgTempoBeats2(c.beats, c.end, 0, 0, 0.02), c.expected, c.what);

  const struct {
    // The tolerance pulls a tempo to 120 if it is near enough: 119.7 is 0.3 away, inside 0.5 but
    // outside 0.2. The step rounds to its nearest multiple: with 0.5, 119.8 goes to 120 and 119.7
    // to 119.5.
    double tempo, tolerance, step, expected;
  } tempi[] = {
      {119.7, 0.5, 0, 120},
      {119.7, 0.2, 0, 119.7},
      {119.8, 0, 0.5, 120},
      {119.7, 0, 0.5, 119.5},
  };
  for (const auto& c : tempi) {
    const std::vector<MetroBeat> grid = AvgTempoBeats2(Evenly(1, 60 / c.tempo, 8), 10, c.tolerance, c.step, 0.02);
    // Stops the test before grid[2] is read from a grid that is too short.
    ASSERT_GE(grid.size(), 3u);
    // The first interval is avoided because a beat in the pre-roll is moved to 0, which shortens
    // it. At 119.7 BPM two steps back from 1 s end near -0.0025, within the 0.02 s pre-roll.
    EXPECT_NEAR(60 / (grid[2].time - grid[1].time), c.expected, 1e-9) << c.tempo << " " << c.tolerance << " " << c.step;
  }
}

TEST(TempoChanges, ScaledTempoBeats) {
  const struct {
    const char* what;
    std::vector<MetroBeat> beats;
    // num / den multiplies the tempo: 3/2 lays three beats over every two input intervals, 2/3 s
    // apart. The phase is the index of the input beat where the grouping starts.
    int num, den, phase;
    // With upper 0 the list ends with the last input beat. A lower time ahead of the first beat
    // allows a lead-in: 0.6 less the new 0.5 s interval gives 0.1.
    double lower, upper;
    std::vector<double> expected;
  } cases[] = {
      {"2/1", Evenly(0, 1, 4), 2, 1, 0, 0, 0, {0, 0.5, 1, 1.5, 2, 2.5, 3}},
      {"1/2 phase 1", Evenly(0, 1, 6), 1, 2, 1, 0, 0, {1, 3, 5}},
      // The tail step of 2 s puts nothing more before 5.01.
      {"1/2 phase 0", Evenly(0, 1, 6), 1, 2, 0, 0, 0, {0, 2, 4}},
      {"2/4 as 1/2", Evenly(0, 1, 6), 2, 4, 0, 0, 0, {0, 2, 4}},
      {"2/2 copies", Evenly(0, 1, 6), 2, 2, 0, 0, 0, {0, 1, 2, 3, 4, 5}},
      {"3/2", Evenly(0, 1, 5), 3, 2, 0, 0, 0, {0, 2.0 / 3, 4.0 / 3, 2, 8.0 / 3, 10.0 / 3, 4}},
      {"lead-in to the lower time", Beats({0.6, 1.6, 2.6}), 2, 1, 0, 0, 0, {0.1, 0.6, 1.1, 1.6, 2.1, 2.6}},
      {"lower time after the list: no lead-in", Beats({0.6, 1.6, 2.6}), 2, 1, 0, 3.0, 0,
       {0.6, 1.1, 1.6, 2.1, 2.6}},
      {"phase -1 counts as 0", Evenly(0, 1, 6), 1, 2, -1, 0, 0, {0, 2, 4}},
      {"phase past the list counts as 0", Evenly(0, 1, 6), 1, 2, 6, 0, 0, {0, 2, 4}},
      {"continued up to the upper time", Evenly(0, 1, 3), 2, 1, 0, 0, 3, {0, 0.5, 1, 1.5, 2, 2.5, 3}},
      // The tail's beats share one time: one beat there (the count was unbounded).
      {"tail without an interval", Beats({0, 1, 2, 2}), 1, 2, 0, 0, 0, {0, 2}},
      {"negative numerator copies", Evenly(0, 1, 4), -2, 1, 0, 0, 0, {0, 1, 2, 3}},
      {"numerator 0 copies", Evenly(0, 1, 4), 0, 1, 0, 0, 0, {0, 1, 2, 3}},
      {"too few beats for a group", Evenly(0, 1, 2), 1, 2, 0, 0, 0, {0, 1}},
  };
  for (const auto& c : cases) {
    ExpectTimes(ScaledTempoBeats(c.beats, c.num, c.den, c.phase, c.lower, c.upper, 0.01), c.expected, c.what);
  }
  // The last input beat ends the 2/1 list as a copy.
  EXPECT_EQ(ScaledTempoBeats(Evenly(0, 1, 4), 2, 1, 0, 0, 0, 0.01).back().confidence, 0.5);

  const std::vector<MetroBeat> three = Beats({0, 1, 2});
  // The third iterator names the beat that stays put; the others are laid out from it at the
  // scaled interval, 1 s * 0.5, giving 0.5 and 1.5 around 1.
  const std::vector<MetroBeat> simple = ScaledTempoBeatsSimple(three.begin(), three.end(), three.begin() + 1, 0.5);
  ExpectTimes(simple, {0.5, 1, 1.5}, "simple");
  // The fixed beat keeps a confidence of its own, while the newly placed one beside it has -1.
  EXPECT_EQ(simple[1].confidence, 0.5);
  EXPECT_EQ(simple[0].confidence, -1);
  // Here the fixed beat is the range's end iterator, so no beat in the range can anchor the
  // scaling and the times come back unchanged.
  ExpectTimes(ScaledTempoBeatsSimple(three.begin(), three.begin() + 2, three.begin() + 2, 0.5), {0, 1},
              "fixed beat outside");

  // 0.5 and 1.5 move to onsets 0.02 s and 0.01 s away; 2.5 has no onset within 0.05 s and stays.
  ExpectTimes(ScaledTempoBeatsSnappedToOnsets(Evenly(0, 1, 4), 2, 1, 0, Beats({0.52, 1.51}), 3, 0.05),
              {0, 0.52, 1, 1.51, 2, 2.5, 3}, "snapped");
}

}  // namespace
