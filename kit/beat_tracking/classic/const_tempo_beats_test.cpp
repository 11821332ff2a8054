/*
 * Runs the tempo grid functions on small hand-computed lists, mostly at 120 BPM, where beats lie
 * 0.5 s apart. Tables pair each input with its expected result and a label naming the case.
 * Functions that change a list in place get a copy of the case, so the tables stay const.
 */
#include "kit/beat_tracking/classic/const_tempo_beats.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/result_model/testing/beat_lists.h"

using beat_list_test::Beats;
using beat_list_test::Evenly;
using beat_list_test::ExpectTimes;
using beat_list_test::Times;

namespace {

std::vector<MetroBeat> Onsets(std::initializer_list<std::pair<double, double>> timeWeight) {
  std::vector<MetroBeat> onsets;
  for (auto [t, w] : timeWeight) onsets.emplace_back(t, -1, w);
  return onsets;
}

TEST(ConstTempoBeats, PlainGrid) {
  ExpectTimes(CreateConstTempoBeats(120, 0, 2), {0, 0.5, 1.0, 1.5, 2.0}, "end on the grid");
  ExpectTimes(CreateConstTempoBeats(60, 1, 1), {1}, "one point");
  EXPECT_TRUE(CreateConstTempoBeats(120, 2, 1).empty());
  const auto beats = CreateConstTempoBeats(120, 0, 1);
  EXPECT_EQ(beats[1].confidence, -1);
  EXPECT_EQ(beats[1].onsetWeight, 1.0);
}

TEST(ConstTempoBeats, GridThroughAnchorMovesTowardsStartThenShifts) {
  struct Case {
    const char* what;
    double anchor;
    std::vector<MetroBeat> onsets;
    double start, end;
    std::vector<double> expected;
  };
  // The period is 0.5. Anchor 10.3 moves down 20 periods to 0.3, but -0.7 moves up only one, to
  // -0.2, so the anchor's side decides which onset matches. An onset at -0.18 then shifts that
  // grid by 0.02, and one more period brings it to 0.32. In the mean shift case 0.77 lies 0.23
  // from the nearest point and is left out.
  const std::vector<Case> cases = {
      // One grid point (0.3 from anchor 10.3, -0.2 from anchor -0.7): only an
      // onset near that point counts.
      {"anchor after start, onset near 0.3", 10.3, Onsets({{0.32, 1}}), 0, 0.5, {0.32}},
      {"anchor after start, onset near -0.2", 10.3, Onsets({{-0.18, 1}}), 0, 0.5, {}},
      {"anchor before start, onset near -0.2", -0.7, Onsets({{-0.18, 1}}), 0, 0.5, {0.32}},
      {"anchor before start, onset near 0.3", -0.7, Onsets({{0.32, 1}}), 0, 0.5, {}},
      // Mean deviation of the matched onsets (0.01 and 0.03) moves the grid.
      {"mean shift", 0, Onsets({{0.01, 1}, {0.53, 1}, {0.77, 1}}), 0, 1.5, {0.02, 0.52, 1.02}},
      {"all onsets off the grid", 0, Onsets({{0.25, 1}, {0.75, 1}}), 0, 2, {}},
      {"no onsets", 0, {}, 0, 2, {}},
      {"range ends a period before its start", 0, Onsets({{0, 1}}), 5, 1, {}},
  };
  for (const Case& c : cases)
    ExpectTimes(CreateConstTempoBeatsWithOnsetsAndAnchor(120, c.anchor, c.onsets, c.start, c.end, 0.1), c.expected,
                c.what);
}

// Two interleaved onset streams over 8 s at 120 BPM: A on the beat with
// accented bar starts (1.0, then 0.2 x 3), B on the offbeats at 0.45. B holds
// more weight; A wins once bar starts count double.
std::vector<MetroBeat> AccentedAndOffbeatOnsets() {
  // Per bar A weighs 1.0 + 3 x 0.2 = 1.6 and B 4 x 0.45 = 1.8. With the bar start doubled and the
  // middle beat times 1.5, A reaches 2.7 against 2.475 for B. The strong-onset bonus can only help
  // A, as 0.45 is not above 0.5.
  std::vector<MetroBeat> onsets;
  for (int k = 0; k < 16; ++k) {
    onsets.emplace_back(0.5 * k, -1, k % 4 == 0 ? 1.0 : 0.2);
    onsets.emplace_back(0.5 * k + 0.25, -1, 0.45);
  }
  return onsets;
}

TEST(ConstTempoBeats, OnsetWeightSearchKeepsTheHeaviestGrid) {
  const auto onsets = AccentedAndOffbeatOnsets();
  const auto plain = CreateConstTempoBeatsWithOnsetWeight(120, onsets, 0, 8);
  // The asserted size guards the indexing below.
  ASSERT_EQ(plain.size(), 16u);
  EXPECT_DOUBLE_EQ(plain[0].time, 0.25);
  EXPECT_DOUBLE_EQ(plain[3].onsetWeight, 0.45);

  const auto barred = CreateConstTempoBeatsWithOnsetWeightAndBarsize(120, onsets, 4, 0, 8);
  // The end is left out here: 0 to 7.5 makes 16 beats, where the plain grid would add a 17th at 8.
  ASSERT_EQ(barred.size(), 16u);
  EXPECT_DOUBLE_EQ(barred[0].time, 0);
  EXPECT_DOUBLE_EQ(barred[4].onsetWeight, 1.0);
  EXPECT_DOUBLE_EQ(barred[5].onsetWeight, 0.2);

  EXPECT_TRUE(CreateConstTempoBeatsWithOnsetWeight(120, {}, 0, 8).empty());
  for (int bar : {0, -1}) EXPECT_TRUE(CreateConstTempoBeatsWithOnsetWeightAndBarsize(120, onsets, bar, 0, 8).empty());
}

TEST(ConstTempoBeats, LoopGrid) {
  struct Case {
    const char* what;
    std::vector<MetroBeat> beats;
    double length;
    std::vector<double> expected;
  };
  // The loop's end belongs to the grid, hence 17 times. The input spans 7.5 s in 15 intervals, so
  // 8 s holds 16 of 0.5 s. In the last case 0.2 / 0.5 = 0.4 rounds to no interval, leaving one
  // beat at 0.
  std::vector<double> sixteenths;
  for (int k = 0; k <= 16; ++k) sixteenths.push_back(0.5 * k);
  const std::vector<Case> cases = {
      {"sixteen beats in an 8 s loop", Evenly(0.01, 0.5, 16), 8.0, sixteenths},
      {"first and last coincide", Beats({1, 1, 1}), 8.0, {1, 1, 1}},
      {"one beat", Beats({0.3}), 8.0, {0.3}},
      {"loop shorter than half an interval", Beats({0, 0.5, 1}), 0.2, {0}},
  };
  for (Case c : cases) {
    EnforceConstTempoLoop(c.beats, c.length);
    ExpectTimes(c.beats, c.expected, c.what);
  }
}

TEST(ConstTempoBeats, BeatAtFront) {
  struct Case {
    const char* what;
    std::vector<MetroBeat> beats;
    std::vector<MetroBeat> onsets;
    std::vector<double> expected;
    double frontWeight;  // onset weight of the first beat afterwards
  };
  // The tolerance is 0.0075. 0.496 - 0.5 = -0.004 lies within it, so the list moves up by 0.004
  // and gains a beat at 0, whose weight depends on how near the first onset is. A strong onset at
  // 0.01 comes before 3 x 0.0075 = 0.0225 and gets its own beat; the old first beat then follows a
  // period later, at 0.51.
  const std::vector<Case> cases = {
      {"first beat within tolerance", Beats({0.005, 0.505}), {}, {0, 0.5}, 0.7},
      {"beat before the first fits at 0", Beats({0.496, 0.996}), {}, {0, 0.5, 1.0}, 1.0},
      {"inserted beat, late first onset", Beats({0.496, 0.996}), Onsets({{0.2, 0.9}}), {0, 0.5, 1.0}, 0.1},
      {"inserted beat, early first onset", Beats({0.496, 0.996}), Onsets({{0.01, 0.8}}), {0, 0.5, 1.0}, 0.8},
      {"strong first onset takes a beat", Beats({0.02, 0.52}), Onsets({{0.01, 0.9}}), {0.01, 0.51, 1.01}, 0.9},
      {"weak first onset", Beats({0.02, 0.52}), Onsets({{0.01, 0.4}}), {0.02, 0.52}, 0.7},
      {"no onsets", Beats({0.02, 0.52}), {}, {0.02, 0.52}, 0.7},
      {"first beat at 0", Beats({0, 0.5}), {}, {0, 0.5}, 0.7},
      {"one beat", Beats({0.005}), {}, {0.005}, 0.7},
  };
  for (Case c : cases) {
    CheckBeatAtFront(c.beats, c.onsets, 0.0075);
    ExpectTimes(c.beats, c.expected, c.what);
    EXPECT_DOUBLE_EQ(c.beats[0].onsetWeight, c.frontWeight) << c.what;
  }
}

// Beats `ibi` apart from `first`, onset weight 1 on the beats whose index mod 4
// is `accent`, 0.2 elsewhere.
std::vector<MetroBeat> Accented(double first, int count, int accent) {
  std::vector<MetroBeat> beats = Evenly(first, 0.5, count);
  // Replaces the weights from Evenly, so only the accent tells the four bar phases apart.
  for (int k = 0; k < count; ++k) beats[k].onsetWeight = k % 4 == accent ? 1.0 : 0.2;
  return beats;
}

TEST(ConstTempoBeats, SimpleDownbeat) {
  struct Case {
    const char* what;
    std::vector<MetroBeat> beats;
    double length;
    double expected;
  };
  // 30 beats or 39 s take the short rule, which ignores the accent; where a beat fits before the
  // first, it gives 0.5 + 3 x 0.5 = 2.0. Longer rows follow the accent: 0.3 + 2 x 0.5 = 1.3. In
  // the last row the accent shares the virtual beat's phase, yet the result is a beat of the list,
  // not 0.
  const std::vector<Case> cases = {
      {"no beats", {}, 60, 0},
      {"one beat", Beats({2.5}), 60, 2.5},
      {"short list, no room before the first", Accented(0.3, 30, 2), 60, 0.3},
      {"short list, a beat fits before the first", Accented(0.5, 30, 2), 60, 2.0},
      {"short material", Accented(0.3, 64, 2), 39, 0.3},
      {"accent on beat 2", Accented(0.3, 64, 2), 60, 1.3},
      // With a beat fitting before the first, that virtual beat is phase 0.
      {"virtual beat, accent on beat 1", Accented(0.5, 64, 1), 60, 1.0},
      {"virtual beat, accent on beat 3", Accented(0.5, 64, 3), 60, 2.0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(SimpleDownbeatAnalysis(c.beats, {}, c.length), c.expected) << c.what;
}

}  // namespace
