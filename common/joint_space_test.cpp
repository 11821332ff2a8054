#include "tb/joint_space.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "tb/error.h"

namespace tb::joint {
namespace {

using Ids = std::vector<std::int32_t>;

JointSpace build(std::vector<Metre> metres, int low, int high) { return build_joint_space(metres, low, high); }

double weight_at(const Group& g, std::size_t i, std::size_t j) { return g.log_weights[i * g.targets.size() + j]; }

TEST(JointSpace, WorkedExampleFourFourAtEightAndNineFrames) {
  const JointSpace space = build({{4, 4}}, 8, 9);
  ASSERT_EQ(space.state_count, 68);
  ASSERT_EQ(space.blocks.size(), 2u);
  EXPECT_EQ(space.blocks[1].first_state, 32);

  const FlatJointSpace flat = flat_view(space);
  ASSERT_EQ(flat.states.size(), 68u);
  for (int s = 0; s < 68; ++s) {
    const int expected = (s <= 2 || (s >= 32 && s <= 34)) ? 2
                         : ((s >= 8 && s <= 10) || (s >= 16 && s <= 18) || (s >= 24 && s <= 26) ||
                            (s >= 41 && s <= 43) || (s >= 50 && s <= 52) || (s >= 59 && s <= 61))
                             ? 1
                             : 0;
    EXPECT_EQ(flat.states.label(static_cast<std::size_t>(s)), expected) << "state " << s;
    EXPECT_EQ(flat.states.interval(static_cast<std::size_t>(s)), s < 32 ? 8 : 9);
    EXPECT_EQ(flat.states.pattern(static_cast<std::size_t>(s)), 0);
  }

  ASSERT_EQ(space.groups.size(), 4u);  // three beat groups, then the bar group
  EXPECT_EQ(space.groups[0].sources, (Ids{7, 40}));
  EXPECT_EQ(space.groups[0].targets, (Ids{8, 41}));
  EXPECT_EQ(space.groups[2].sources, (Ids{23, 58}));
  EXPECT_EQ(space.groups[2].targets, (Ids{24, 59}));
  const Group& bar = space.groups.back();
  EXPECT_EQ(bar.metre, -1);
  EXPECT_EQ(bar.sources, (Ids{31, 67}));
  EXPECT_EQ(bar.targets, (Ids{0, 32}));

  // State 7 leaves for 8 and 41 with weights 1.0 and 9.335996e-06 before normalising.
  EXPECT_NEAR(std::exp(weight_at(space.groups[0], 0, 1) - weight_at(space.groups[0], 0, 0)), 9.335996e-06, 1e-11);
  for (const Group& g : space.groups)
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 2; ++j) {
        EXPECT_NEAR(weight_at(g, i, j), i == j ? -9.335952e-06 : -11.581642, i == j ? 1e-12 : 1e-6);
        EXPECT_FLOAT_EQ(flat.groups[&g - space.groups.data()].weights[i * 2 + j],
                        static_cast<float>(weight_at(g, i, j)));
      }
}

TEST(JointSpace, LowerIntervalBound) {
  struct Case {
    int min_interval;
    Metre metre;
    int expected;
  };
  const Case cases[] = {
      {40, {6, 8}, 20}, {15, {6, 8}, 8}, {24, {6, 8}, 12}, {10, {4, 4}, 10}, {5, {4, 4}, 8}, {-15, {3, 8}, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower_interval(c.min_interval, c.metre), c.expected) << c.min_interval;
    const JointSpace space = build({c.metre}, c.min_interval, c.expected + 1);
    ASSERT_FALSE(space.blocks.empty());
    EXPECT_EQ(space.blocks.front().interval, c.expected);
    EXPECT_EQ(space.state_count, c.metre.beats_per_bar * (2 * c.expected + 1));
  }
}

TEST(JointSpace, BarGroupComparesQuarterNoteIntervals) {
  // Eighth-note intervals 24 and 25 both compare as 12: moving between them costs
  // the same as staying.
  const JointSpace space = build({{6, 8}}, 48, 25);
  const Group& bar = space.groups.back();
  ASSERT_EQ(bar.tempo, (std::vector<double>{12, 12}));
  EXPECT_DOUBLE_EQ(weight_at(bar, 0, 0), weight_at(bar, 0, 1));
  EXPECT_DOUBLE_EQ(weight_at(bar, 0, 0), std::log(0.5));
  // The beat groups compare the intervals themselves.
  EXPECT_LT(weight_at(space.groups[0], 0, 1), weight_at(space.groups[0], 0, 0));

  // 6/8 at 12 frames (6 per quarter) against 4/4 at 24: the weight is the floor.
  const JointSpace mixed = build({{6, 8}, {4, 4}}, 24, 24);
  const Group& mixed_bar = mixed.groups.back();
  ASSERT_EQ(mixed_bar.tempo.front(), 6.0);
  ASSERT_EQ(mixed_bar.tempo.back(), 24.0);
  const std::size_t last = mixed_bar.targets.size() - 1;
  EXPECT_NEAR(std::exp(weight_at(mixed_bar, 0, last) - weight_at(mixed_bar, 0, 0)), 1e-20, 1e-32);
  EXPECT_EQ(tempo_change_weight(6, 24), 1e-20);
  EXPECT_EQ(tempo_change_weight(0, 0), 1e-20);  // NaN becomes the floor
}

TEST(JointSpace, GroupLayoutEdgeCases) {
  // One beat per bar: no beat group, every beat start is a bar start.
  const JointSpace one = build({{1, 4}}, 8, 8);
  ASSERT_EQ(one.groups.size(), 1u);
  EXPECT_EQ(one.groups[0].sources, Ids{7});
  EXPECT_EQ(one.groups[0].targets, Ids{0});
  EXPECT_EQ(one.groups[0].log_weights, std::vector<double>{0.0});

  // A metre whose lower bound exceeds the maximum: no states, but its beat groups stay (empty).
  const JointSpace none = build({{3, 4}, {4, 4}}, 30, 20);
  EXPECT_EQ(none.state_count, 0);
  ASSERT_EQ(none.groups.size(), 6u);
  for (const Group& g : none.groups) {
    EXPECT_TRUE(g.sources.empty());
    EXPECT_TRUE(g.log_weights.empty());
  }

  // No metres: an empty table and only an empty bar group.
  const JointSpace empty = build({}, 8, 9);
  EXPECT_EQ(empty.state_count, 0);
  ASSERT_EQ(empty.groups.size(), 1u);
  EXPECT_TRUE(flat_view(empty).states.cells.empty());

  // Metre indices are list positions, also for an unsorted list; groups follow metres.
  const JointSpace unsorted = build({{4, 4}, {3, 4}}, 8, 8);
  const FlatJointSpace flat = flat_view(unsorted);
  EXPECT_EQ(flat.states.pattern(0), 0);
  EXPECT_EQ(flat.states.interval(0), 8);
  EXPECT_EQ(flat.states.pattern(32), 1);
  ASSERT_EQ(unsorted.groups.size(), 6u);
  EXPECT_EQ(unsorted.groups[3].metre, 1);
  EXPECT_EQ(unsorted.groups[5].sources, (Ids{31, 55}));
  EXPECT_EQ(unsorted.groups[5].targets, (Ids{0, 32}));
  EXPECT_EQ(flat.groups[5].weights, std::vector<float>(4, static_cast<float>(std::log(0.5))));
}

TEST(JointSpace, StateInfoMatchesTheTable) {
  const JointSpace space = build({{3, 4}, {6, 8}}, 16, 11);
  const FlatJointSpace flat = flat_view(space);
  ASSERT_EQ(static_cast<std::size_t>(space.state_count), flat.states.size());
  for (std::int32_t s = 0; s < space.state_count; ++s) {
    const StateInfo info = state_info(space, s);
    EXPECT_EQ(info.observation, flat.states.label(static_cast<std::size_t>(s)));
    EXPECT_EQ(info.interval, flat.states.interval(static_cast<std::size_t>(s)));
    EXPECT_EQ(info.metre, flat.states.pattern(static_cast<std::size_t>(s)));
    EXPECT_EQ(info.downbeat, info.beat == 0 && info.phase == 0);
  }
  // Every beat end is a source and every beat start a target of exactly one group.
  std::vector<int> as_source(static_cast<std::size_t>(space.state_count)), as_target(as_source);
  for (const Group& g : space.groups) {
    for (auto s : g.sources) ++as_source[static_cast<std::size_t>(s)];
    for (auto t : g.targets) ++as_target[static_cast<std::size_t>(t)];
  }
  for (std::int32_t s = 0; s < space.state_count; ++s) {
    const StateInfo info = state_info(space, s);
    EXPECT_EQ(as_target[static_cast<std::size_t>(s)], info.beat_start ? 1 : 0) << s;
    EXPECT_EQ(as_source[static_cast<std::size_t>(s)], info.phase == info.interval - 1 ? 1 : 0) << s;
  }
  EXPECT_THROW(state_info(space, space.state_count), ValueError);
  EXPECT_THROW(state_info(space, -1), ValueError);
}

TEST(JointSpace, RefusesWhatCannotBeNumbered) {
  EXPECT_THROW(build({{4, 0}}, 8, 9), ValueError);
  EXPECT_THROW(build({{4, 4}}, 8, 100000), ValueError);
  EXPECT_THROW(flat_view(build({{1, 4}}, 40000, 40000)), ValueError);
  EXPECT_EQ(build({{0, 4}}, 8, 9).state_count, 0);  // the builder skips a metre without beats
}

}  // namespace
}  // namespace tb::joint
