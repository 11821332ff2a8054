/*
 * Exercises joint decoding stage by stage: joint_graph builds the states and transition groups,
 * rhythm_observations turns three activation heads into log values per frame, joint_viterbi finds
 * the state path, and placed_beats turns runs of beat states into timed beats. Small helpers build
 * the tensors and state tables by hand, so expected paths and times can be worked out on paper.
 * The stages must agree on one state numbering, because a path holds indices into the same table
 * that placed_beats later reads. Fixtures are local to each test, so the tests can run in any
 * order.
 */
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tb/decoding.h"

namespace tb::decoding {
namespace {

using Path = std::vector<std::int32_t>;
using joint::StateTable;
using joint::TransitionGroup;

// The shape is (1, frames, 1): a single batch entry and a single channel, as the beat heads have.
Tensor activation(const std::vector<float>& values) {
  return Tensor::from<float>({1, static_cast<std::int64_t>(values.size()), 1}, values);
}

// The vectors may differ in length, which is how a test gets heads with unequal frame counts.
TensorMap beat_heads(const std::vector<float>& beats, const std::vector<float>& regular,
                     const std::vector<float>& down) {
  TensorMap m;
  m.emplace("output_beats", activation(beats));
  m.emplace("output_beats_no_downbeats", activation(regular));
  m.emplace("output_downbeats", activation(down));
  return m;
}

// Observations of `frames` rows, `column` set from `values` at `first`, the rest `rest`.
Tensor observations(std::size_t frames, int column, float rest, std::size_t first = 0, std::vector<float> values = {}) {
  // One row per frame and one column per label, stored row by row, so label c of frame f sits at 3
  // * f + c.
  Tensor t(DType::f32, {static_cast<std::int64_t>(frames), 3});
  auto v = t.values<float>();
  for (std::size_t f = 0; f < frames; ++f) v[3 * f + static_cast<std::size_t>(column)] = rest;
  // Runs after the fill, so these values replace `rest`. Nothing checks the range: first +
  // values.size() must not exceed `frames`.
  for (std::size_t k = 0; k < values.size(); ++k) v[3 * (first + k) + static_cast<std::size_t>(column)] = values[k];
  return t;
}

// Three cells per state: the label comes first (0 no beat, 1 beat, 2 downbeat) and the pattern
// index last.
StateTable table(std::vector<std::int16_t> cells) { return StateTable{std::move(cells)}; }

TEST(JointGraph, IsTheSharedSpaceInItsFlatForm) {
  const Pattern four{4, 4};
  // Four beats of 8 frames take 32 states and four beats of 9 frames take 36, hence 68. The bars
  // end at states 31 and 67, which are the sources of the last group.
  const joint::FlatJointSpace g = joint_graph(8, 9, {&four, 1});
  EXPECT_EQ(g.states.size(), 68u);
  ASSERT_EQ(g.groups.size(), 4u);
  EXPECT_EQ(g.groups.back().sources, (Path{31, 67}));
  // Two sources by two targets. Each source's row is a set of log probabilities: exp(-11.581642)
  // is about 9.336e-06, and keeping the interval gets the remainder, whose log is about
  // -9.336e-06.
  EXPECT_EQ(g.groups[0].weights, (std::vector<float>{-9.335952e-06f, -11.581642f, -11.581642f, -9.335952e-06f}));

  // One bad pattern is enough to refuse the whole list, even next to a good one.
  const std::vector<Pattern> no_beats = {{4, 4}, {0, 4}}, negative = {{-2, 4}};
  EXPECT_THROW(joint_graph(8, 9, no_beats), ValueError);
  EXPECT_THROW(joint_graph(8, 9, negative), ValueError);
}

TEST(RhythmObservations, LogValuesPerLabel) {
  const TensorMap zeros = beat_heads({0, 0}, {0, 0}, {0, 0});
  const Tensor o = rhythm_observations(zeros);
  ASSERT_EQ(o.shape(), (Shape{2, 3}));
  const auto v = o.values<float>();
  // A zero activation is raised to 1e-6 first, so its log stays finite. The no-beat column is the
  // complement of that value, shared over 15 by default.
  EXPECT_EQ(v[0], static_cast<float>(std::log((1.0 - static_cast<double>(1e-6f)) / 15.0)));
  EXPECT_EQ(v[1], std::log(1e-6f));
  EXPECT_EQ(v[2], std::log(1e-6f));

  const TensorMap some = beat_heads({0.25f, 1.0f}, {0.5f, 0.5f}, {0.75f, 2.0f});
  // With 2 as the second argument the divisor is 1, so frame 0 gives log(1 - 0.25) = log(0.75) in
  // column 0. Column 1 comes from output_beats_no_downbeats and column 2 from output_downbeats.
  const Tensor halves = rhythm_observations(some, 2);
  const auto r = halves.values<float>();
  EXPECT_FLOAT_EQ(r[0], std::log(0.75f));
  EXPECT_EQ(r[3], static_cast<float>(std::log(1.0 - static_cast<double>(0.999999f))));  // clipped below 1
  EXPECT_EQ(r[5], std::log(0.999999f));
  EXPECT_FLOAT_EQ(r[4], std::log(0.5f));

  const TensorMap unequal = beat_heads({0, 0}, {0, 0}, {0});
  EXPECT_THROW(rhythm_observations(unequal), ValueError);
  TensorMap missing = beat_heads({0}, {0}, {0});
  missing.erase("output_downbeats");
  EXPECT_THROW(rhythm_observations(missing), ValueError);
  TensorMap wide = beat_heads({0}, {0}, {0});
  // The shape still fits; float64 alone must be refused.
  wide["output_beats"] = Tensor(DType::f64, {1, 1, 1});
  EXPECT_THROW(rhythm_observations(wide), ValueError);
}

TEST(JointViterbi, OneBeatBarsCycleWithThePulse) {
  // (1, 4) at exactly 8 frames: 8 states, one group 7 -> 0 with weight 0. A pulse over
  // frames 3-5 of every 8 puts the downbeat region (phases 0-2) on it.
  const Pattern one{1, 4};
  // Equal bounds leave a single interval, so the path has no tempo to choose, only its phase.
  const joint::FlatJointSpace g = joint_graph(8, 8, {&one, 1});
  ASSERT_EQ(g.states.size(), 8u);
  ASSERT_EQ(g.groups.size(), 1u);
  EXPECT_EQ(g.groups[0].weights, std::vector<float>{0.0f});
  std::vector<float> pulse(64, 0.01f);
  for (std::size_t f = 3; f < 64; f += 8) {
    pulse[f] = 0.5f;
    pulse[f + 1] = 0.9f;
    pulse[f + 2] = 0.5f;
  }
  const Tensor obs = rhythm_observations(beat_heads(pulse, std::vector<float>(64, 0.01f), pulse));
  const Path path = joint_viterbi(obs, g.states, g.groups);
  ASSERT_EQ(path.size(), 64u);
  // The path may start mid-beat: frame 0 is in state 5, so frames 3, 4 and 5 reach states 0, 1 and
  // 2, where the pulse is.
  for (std::size_t t = 0; t < 64; ++t) EXPECT_EQ(path[t], static_cast<std::int32_t>((t + 5) % 8)) << t;

  const BeatGrid beats = placed_beats(obs, g.states, path);
  ASSERT_EQ(beats.size(), 8u);
  for (std::size_t k = 0; k < beats.size(); ++k) {
    // The peak is the middle frame of each pulse, frame 4 and then every 8 frames, at 100 frames
    // per second. Its neighbours are equal, so refinement moves nothing.
    EXPECT_NEAR(beats[k].time_s, 0.04 + 0.08 * static_cast<double>(k), 1e-6);
    EXPECT_TRUE(beats[k].downbeat);
    EXPECT_EQ(beats[k].pattern, 0);
  }
}

TEST(JointViterbi, TiesTakeTheFirstListedSourceAndTheLowestEndState) {
  // Three no-beat states with equal observations and zero weights make every path score the same,
  // so only the tie rules decide the result.
  const StateTable three = table({0, 8, 0, 0, 8, 0, 0, 8, 0});
  struct Case {
    const char* name;
    Path sources;
    std::size_t frames;
    Path expected;
  };
  const Case cases[] = {
      {"equal sources: the first listed", {1, 2}, 2, {1, 0}},
      {"equal sources listed the other way round", {2, 1}, 2, {2, 0}},
      {"equal end states: the lowest", {1, 2}, 1, {0}},
  };
  for (const Case& c : cases) {
    const std::vector<TransitionGroup> groups = {{c.sources, {0}, {0.0f, 0.0f}}};
    EXPECT_EQ(joint_viterbi(observations(c.frames, 0, -1.0f), three, groups), c.expected) << c.name;
  }
  // No frames is valid input and gives an empty path rather than an error.
  EXPECT_TRUE(joint_viterbi(observations(0, 0, 0), three, std::vector<TransitionGroup>{{{1, 2}, {0}, {0, 0}}}).empty());
}

// Stands in for a platform decoder: it counts calls, keeps the address of the observations and
// returns `answer`. An empty answer means it declines.
struct FakeDecoder : NativeRhythmDecoder {
  std::optional<Path> answer;
  int calls = 0;
  const Tensor* seen = nullptr;
  std::optional<Path> rhythm(const Tensor& obs, const StateTable&, std::span<const TransitionGroup>) override {
    ++calls;
    seen = &obs;
    return answer;
  }
};

TEST(JointViterbi, AsksTheNativeDecoderEveryCall) {
  const Pattern one{1, 4};
  const joint::FlatJointSpace g = joint_graph(8, 8, {&one, 1});
  const Tensor obs = observations(20, 2, -1.0f, 5, {-0.1f});
  // An empty provider gives the path to compare the others with.
  const Path own = joint_viterbi(obs, g.states, g.groups, {});

  FakeDecoder fake;
  const NativeDecoderProvider provider = [&fake] { return &fake; };
  EXPECT_EQ(joint_viterbi(obs, g.states, g.groups, provider), own);  // declines: decoded here
  // Staying in state 3 is no legal walk through this graph, so getting it back shows that the
  // answer is not recomputed or compared with the own decoding.
  fake.answer = Path(20, 3);
  EXPECT_EQ(joint_viterbi(obs, g.states, g.groups, provider), Path(20, 3));  // answers: taken as it is
  // The earlier refusal is not remembered: both calls reached the decoder.
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(fake.seen, &obs);
  EXPECT_EQ(joint_viterbi(obs, g.states, g.groups, [] { return nullptr; }), own);
  EXPECT_EQ(joint_viterbi(obs, g.states, g.groups), own);  // this platform has no native decoder
}

TEST(JointViterbi, RefusesWhatItCannotDecode) {
  // A valid two-state input, from which each case below departs in one argument.
  const StateTable good = table({2, 8, 0, 0, 8, 0});
  const std::vector<TransitionGroup> groups = {{{1}, {0}, {0.0f}}};
  const Tensor obs = observations(4, 0, -1.0f);
  struct Case {
    const char* name;
    Tensor obs;
    StateTable states;
    std::vector<TransitionGroup> groups;
  };
  const Case cases[] = {
      {"no states", obs, table({}), groups},
      {"no groups", obs, good, {}},
      {"a group without sources", obs, good, {{{1}, {0}, {0.0f}}, {{}, {}, {}}}},
      {"weights of the wrong size", obs, good, {{{1}, {0}, {0.0f, 0.0f}}}},
      {"a source outside the table", obs, good, {{{2}, {0}, {0.0f}}}},
      {"a negative target", obs, good, {{{1}, {-1}, {0.0f}}}},
      {"a label outside 0..2", obs, table({3, 8, 0, 0, 8, 0}), groups},
      {"a table row cut short", obs, table({2, 8, 0, 0, 8}), groups},
      {"state 0 starts no beat", obs, good, {{{0}, {1}, {0.0f}}}},
      {"observations not frames x 3", Tensor(DType::f32, {4, 2}), good, groups},
      {"observations not float32", Tensor(DType::f64, {4, 3}), good, groups},
  };
  for (const Case& c : cases) EXPECT_THROW(joint_viterbi(c.obs, c.states, c.groups), ValueError) << c.name;
  // The unchanged input decodes, so the exceptions above come from the changes and not from the
  // shared setup.
  EXPECT_EQ(joint_viterbi(obs, good, groups).size(), 4u);
}

TEST(PlacedBeats, PeaksAndRefinement) {
  // State 0: no beat; 1: beat region of pattern 0; 2: downbeat region of pattern 0;
  // 3: beat region of pattern 1.
  const StateTable states = table({0, 8, 0, 1, 8, 0, 2, 8, 0, 1, 8, 1});
  Path path(200, 0);
  path[99] = path[100] = path[101] = 1;
  // Column 1 holds -2.0, -0.1 and -0.5 at frames 99 to 101, so frame 100 is the peak of the run.
  const Tensor obs = observations(200, 1, -5.0f, 99, {-2.0f, -0.1f, -0.5f});
  const BeatGrid refined = placed_beats(obs, states, path);
  ASSERT_EQ(refined.size(), 1u);
  // The log values weight the frames, so the beat moves towards the less likely neighbour.
  EXPECT_NEAR(refined[0].time_s, (100 + (-0.5 + 2.0) / -2.6) / 100, 1e-6);
  // The shift is 1.5 / -2.6 = -0.577 frames, which puts the beat at frame 99.423.
  EXPECT_NEAR(refined[0].time_s, 0.99423, 1e-5);
  EXPECT_FALSE(refined[0].downbeat);

  // Runs at the first and the last frame keep peak / fps.
  const Path edges = {1, 1, 0, 0, 0, 1};
  const BeatGrid at_edges = placed_beats(observations(6, 1, -1.0f, 0, {-0.5f}), states, edges, 50);
  ASSERT_EQ(at_edges.size(), 2u);
  EXPECT_EQ(at_edges[0].time_s, 0.0);
  EXPECT_EQ(at_edges[1].time_s, 5.0 / 50);

  // The flag comes from the run's first frame, the pattern from its last.
  const BeatGrid mixed = placed_beats(observations(4, 2, -1.0f), states, Path{0, 2, 3, 0});
  ASSERT_EQ(mixed.size(), 1u);
  EXPECT_TRUE(mixed[0].downbeat);
  EXPECT_EQ(mixed[0].pattern, 1);
  EXPECT_NEAR(mixed[0].time_s, 0.01, 1e-8);

  // A path that stays in no-beat states places nothing.
  EXPECT_TRUE(placed_beats(observations(3, 0, -1.0f), states, Path{0, 0, 0}).empty());
  EXPECT_TRUE(placed_beats(observations(0, 0, 0), states, Path{}).empty());
}

TEST(PlacedBeats, RefusesAPathThatDoesNotFit) {
  const StateTable states = table({0, 8, 0, 1, 8, 0});
  const Tensor obs = observations(3, 0, -1.0f);
  // In order: a path shorter than the observations, one longer, a state past the two-row table,
  // and a negative state.
  const Path cases[] = {{0, 1}, {0, 1, 0, 0}, {0, 2, 0}, {0, -1, 0}};
  for (const Path& p : cases) EXPECT_THROW(placed_beats(obs, states, p), ValueError);
}

}  // namespace
}  // namespace tb::decoding
