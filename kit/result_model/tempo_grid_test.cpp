/*
 * Checks the tempo and grid functions against small hand-computed inputs, mostly as tables of
 * cases that run through one loop per test. Tempo lists go through a shared helper that compares
 * times, tempi and confidence, and the case name in its messages tells which row failed. Beat
 * lists come from the shared builder, and the bar test sets up a whole result because its
 * iterators walk one.
 */
#include "kit/result_model/tempo_grid.h"

#include <gtest/gtest.h>

#include <vector>

#include "kit/result_model/metro_result.h"
#include "kit/result_model/testing/beat_lists.h"

namespace {

using beat_list_test::Beats;
using Tempo = std::vector<MetroTempoNode>;
using Signs = std::vector<MetroSignTimeNode>;

void ExpectTempi(const Tempo& tempo, const std::vector<std::pair<double, double>>& expected, const char* what) {
  // A fatal failure leaves only this helper, so the loop below cannot index past a short list and
  // the calling test still goes on to its next case.
  ASSERT_EQ(tempo.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(tempo[i].time, expected[i].first, 1e-9) << what << " #" << i;
    EXPECT_NEAR(tempo[i].tempo, expected[i].second, 1e-9) << what << " #" << i;
    // Nodes inserted or built by the tempo functions carry -1, and the inputs of the conversion
    // test use it too.
    EXPECT_EQ(tempo[i].confidence, -1) << what << " #" << i;
  }
}

TEST(TempoGrid, TempoFactors) {
  // 3 and 0 stand for denominators without a special case, which fall through to 1.0.
  const struct {
    int denominator;
    double factor;
  } denominators[] = {{8, 0.5}, {2, 2.0}, {4, 1.0}, {3, 1.0}, {0, 1.0}};
  for (const auto& c : denominators) EXPECT_EQ(TempoFactorForSignDenominator(c.denominator), c.factor);
  // The undefined signature must act like a denominator of 4 and leave tempi unchanged.
  const struct {
    MetroSignature signature;
    double factor;
  } signatures[] = {{eMetroSign1_1, 4}, {eMetroSign2_2, 2}, {eMetroSign4_4, 1}, {eMetroSign6_8, 0.5},
                    {eMetroSignUndef, 1}};
  for (const auto& c : signatures) EXPECT_EQ(QPMFactorOfSignature(c.signature), c.factor);
}

TEST(TempoGrid, QPMTempoListFromBeats) {
  // Beats 0.5 s apart are 120 per minute, so 6/8 halves the result to 60 and 2/2 doubles it to
  // 240. Equal intervals also let the merged cases shrink to one node per signature.
  const std::vector<MetroBeat> beats = Beats({0, 0.5, 1.0, 1.5, 2.0});
  const struct {
    const char* what;
    Signs signs;
    double from, to;
    bool merge, intervalEnd;
    std::vector<std::pair<double, double>> expected;
  } cases[] = {
      {"6/8", Signs{{0, -1, eMetroSign6_8}}, 0, 10, true, false, {{0, 60}}},
      {"2/2", Signs{{0, -1, eMetroSign2_2}}, 0, 10, true, false, {{0, 240}}},
      {"no signatures", Signs{}, 0, 10, true, false, {{0, 120}}},
      {"unmerged, with the last beat", Signs{}, 0, 10, false, false,
       {{0, 120}, {0.5, 120}, {1.0, 120}, {1.5, 120}, {2.0, 120}}},
      // The change at 1.0 applies from the interval that ends on it.
      {"signature change", Signs{{0, -1, eMetroSign4_4}, {1.0, -1, eMetroSign6_8}}, 0, 10, true, false,
       {{0, 120}, {1.0, 60}}},
      {"from and to", Signs{}, 1.0, 1.5, false, false, {{1.0, 120}, {1.5, 120}}},
      {"from by interval ends", Signs{}, 1.0, 1.5, false, true, {{0.5, 120}, {1.0, 120}, {1.5, 120}}},
      {"stops after to", Signs{}, 0, 0.7, false, false, {{0, 120}, {0.5, 120}}},
  };
  for (const auto& c : cases) {
    // In the case that ends at 0.7, the interval starting at 0.5 is kept and the one starting at
    // 1.0 ends the walk, which also rules out the node for the last beat.
    ExpectTempi(QPMTempoListFromBeats(beats, c.signs, c.from, c.to, c.merge, c.intervalEnd), c.expected, c.what);
  }
  // A single beat forms no interval, so no tempo can be derived.
  EXPECT_TRUE(QPMTempoListFromBeats(Beats({1}), Signs{}, 0, 10, true, false).empty());
}

TEST(TempoGrid, QPMTempoListFromBars) {
  // 4/4, downbeat on beat 1: bars start at beats 1 (0.5 s), 5 (2.5 s) and 9
  // (4.9 s); the second bar is slower (0.6 s beats), the last is incomplete.
  CMetroResult result(7, false);
  result.beatList = Beats({0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.1, 3.7, 4.3, 4.9, 5.5, 6.1});
  result.signTimeList = {{0, -1, eMetroSign4_4}};
  result.downbeatPosition = 0.5;
  const CMetroDownbeatIterator first(&result, true);
  const CMetroDownbeatIterator end(&result, false);
  // The time 2.6 falls inside the second bar, so the iterator stands on that bar's downbeat at 2.5
  // s.
  const CMetroDownbeatIterator second(&result, 2.6);
  // Guards the fixture: the expected tempi below hold only if the bars start on these beats.
  ASSERT_EQ(first.BeatIdx(), 1u);
  ASSERT_EQ(second.BeatIdx(), 5u);
  // In the merged case the bar at 0.5 vanishes because the lead-in already had 120, and the open
  // bar because it repeats 100. With `from` at 2.0 there is no lead-in, since the first downbeat
  // at 0.5 lies before it, while bar ends still admit that bar because it ends at 2.5.
  const struct {
    const char* what;
    CMetroDownbeatIterator from_bar, stop;
    double from;
    bool merge, barEnd;
    std::vector<std::pair<double, double>> expected;
  } cases[] = {
      // Lead-in for beat 0, then 4 beats / 2.0 s, 4 beats / 2.4 s, and the
      // open bar: 2 intervals over 1.2 s.
      {"every bar", first, end, 0, false, false, {{0, 120}, {0.5, 120}, {2.5, 100}, {4.9, 100}}},
      {"merged", first, end, 0, true, false, {{0, 120}, {2.5, 100}}},
      {"stops before a bar", first, second, 0, false, false, {{0, 120}, {0.5, 120}}},
      {"from by bar ends", first, end, 2.0, false, true, {{0.5, 120}, {2.5, 100}, {4.9, 100}}},
      {"from by bar starts", first, end, 2.0, false, false, {{2.5, 100}, {4.9, 100}}},
      // A stop before the first bar is never met: the walk ends at the last bar.
      {"stop before the first bar", second, first, 0, false, false, {{0, 120}, {2.5, 100}, {4.9, 100}}},
  };
  for (const auto& c : cases) {
    ExpectTempi(QPMTempoListFromBars(c.from_bar, c.stop, c.from, 100, c.merge, c.barEnd), c.expected, c.what);
  }
  // Equal iterators mean an empty range, even though the bar itself has a tempo.
  EXPECT_TRUE(QPMTempoListFromBars(first, first, 0, 100, false, false).empty());
  EXPECT_TRUE(QPMTempoListFromBars(end, first, 0, 100, false, false).empty());
}

TEST(TempoGrid, TimeAndGridPosition) {
  // Positions 1 at 0 s (120 BPM) and 5 at 2 s (60 BPM).
  const std::vector<MetroTempoGridNode> grid = TempoGridListWithBeatAnchor({{0, -1, 120}, {2, -1, 60}}, 0, 960);
  ASSERT_EQ(grid.size(), 2u);
  // Each pair is checked in both directions. At 1 s, two beats of 0.5 s have passed since position
  // 1, giving 3; at 3 s, one beat of 1 s since position 5 gives 6; -1 lies before the first node
  // and extends it backwards.
  const struct {
    double time, position;
  } cases[] = {{-1, -1}, {0, 1}, {1, 3}, {2, 5}, {3, 6}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(GridPositionAtTime(grid, c.time), c.position) << c.time;
    EXPECT_DOUBLE_EQ(TimeAtGridPosition(grid, c.position), c.time) << c.position;
  }
  EXPECT_EQ(GridPositionAtTime({}, 1), 0);
  EXPECT_EQ(TimeAtGridPosition({}, 1), 0);
}

TEST(TempoGrid, QuarterUnits) {
  const std::vector<MetroTempoGridNode> grid = {{0, 1, 120}, {2, 5, 60}, {4, 7, 60}};
  // The old entry shows that the output list is cleared and not appended to.
  Signs quarterSigns = {{99, -1, eMetroSign3_4}};  // replaced
  std::vector<MetroTempoGridNode> qpm = grid;
  ConvertToQuarterUnitsAndQPM(qpm, Signs{{0, -1, eMetroSign4_4}, {2, -1, eMetroSign6_8}}, &quarterSigns);
  // The first stretch is in 4/4 and keeps its 4 beats, while the 2 beats after the change shrink
  // to 1 quarter, so 7 becomes 6. The node at 2 s already takes the new factor, hence 60 turns
  // into 30.
  const double positions[] = {1, 5, 6};
  const double tempi[] = {120, 30, 30};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(qpm[i].gridPosition, positions[i]) << i;
    EXPECT_DOUBLE_EQ(qpm[i].tempo, tempi[i]) << i;
    EXPECT_EQ(qpm[i].time, grid[i].time) << i;
  }
  ASSERT_EQ(quarterSigns.size(), 2u);
  EXPECT_EQ(quarterSigns[0].time, 1);
  EXPECT_EQ(quarterSigns[0].signature, eMetroSign4_4);
  // The time field holds a quarter-note position here, not seconds: the change at 2 s sits at
  // position 5.
  EXPECT_EQ(quarterSigns[1].time, 5);
  EXPECT_EQ(quarterSigns[1].signature, eMetroSign6_8);

  std::vector<MetroTempoGridNode> quarters = grid;
  ConvertToQuarterUnits(quarters, Signs{{0, -1, eMetroSign6_8}}, nullptr);
  EXPECT_DOUBLE_EQ(quarters[1].gridPosition, 3);  // 1 + 4 eighths
  // The form without QPM leaves tempi alone, and a null output list is accepted.
  EXPECT_DOUBLE_EQ(quarters[1].tempo, 60);
  // Without signatures the grid must come back as it was.
  std::vector<MetroTempoGridNode> untouched = grid;
  ConvertToQuarterUnitsAndQPM(untouched, Signs{}, nullptr);
  EXPECT_DOUBLE_EQ(untouched[1].gridPosition, 5);
}

TEST(TempoGrid, TempoToQPMAndBack) {
  // A change to 6/8 turns 90 into 45 QPM or 180 raw. In the starting case 2/2 doubles 120 and 90
  // for QPM and halves them for raw, until the node inserted at 3 returns to a factor of 1.
  const struct {
    const char* what;
    Signs signs;
    std::vector<std::pair<double, double>> qpm, raw;
  } cases[] = {
      // 0.03 s from the tempo node at 2.0: no node of its own.
      {"change near a tempo node", Signs{{0, -1, eMetroSign4_4}, {2.03, -1, eMetroSign6_8}},
       {{0, 120}, {2.0, 45}}, {{0, 120}, {2.0, 180}}},
      {"change between tempo nodes", Signs{{0, -1, eMetroSign4_4}, {2.2, -1, eMetroSign6_8}},
       {{0, 120}, {2.0, 90}, {2.2, 45}}, {{0, 120}, {2.0, 90}, {2.2, 180}}},
      // The change at 3 lies more than 0.05 s after the first tempo node: 2/2 starts.
      {"starting signature", Signs{{-4, -1, eMetroSign2_2}, {3, -1, eMetroSign4_4}},
       {{0, 240}, {2.0, 180}, {3, 90}}, {{0, 60}, {2.0, 45}, {3, 90}}},
      {"no signatures", Signs{}, {{0, 120}, {2.0, 90}}, {{0, 120}, {2.0, 90}}},
  };
  for (const auto& c : cases) {
    Tempo qpm = {{0, -1, 120}, {2.0, -1, 90}};
    ConvertTempoToQPM(qpm, c.signs);
    ExpectTempi(qpm, c.qpm, c.what);
    // The raw conversion starts from the same input as the QPM one, not from its output, so
    // neither can hide an error in the other.
    Tempo raw = {{0, -1, 120}, {2.0, -1, 90}};
    ConvertTempoToRaw(raw, c.signs);
    ExpectTempi(raw, c.raw, c.what);
  }
}

}  // namespace
