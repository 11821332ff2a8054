/*
 * Checks the constant-tempo search stage by stage on synthetic activations: candidate tempi, phase
 * shifts, grid times, and the finished beat grid with its bar positions. The helpers build
 * activations with a chosen tempo class per frame or a bare pulse train, and fold a flat candidate
 * list back into windows so that expectations stay short. Several expected values are exact
 * doubles, because the rounding left by repeated addition decides how many candidates or phases
 * there are. The last test covers inputs that must raise ValueError.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detail/grid_search.h"
#include "tb/decoding.h"
#include "tb/rhythm_synthetic.h"

namespace tb::decoding {
namespace {

// Activations whose every frame carries one of `classes` as its tempo class.
TensorMap tempo_frames(const std::vector<int>& classes) {
  synthetic::PulseTrain train;
  // One frame per entry, so the beat activations and the tempo tensor cover the same frames.
  train.frames = classes.size();
  TensorMap m = synthetic::rhythm_activations(train);
  Tensor tempo(DType::f32, {1, static_cast<std::int64_t>(classes.size()), 300});
  auto v = tempo.values<float>();
  // Frame f owns the 300 values from f * 300, so class 120 in frame 2 is element 720. Classes must
  // lie in 0..299; a larger one would mark a later frame.
  for (std::size_t f = 0; f < classes.size(); ++f) v[f * 300 + static_cast<std::size_t>(classes[f])] = 1.0f;
  m["output_tempo"] = std::move(tempo);
  return m;
}

// Expands (tempo, count) pairs in order: {{120, 3}, {126, 2}} becomes 120, 120, 120, 126, 126.
std::vector<int> repeated(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<int> out;
  for (auto [tempo, count] : runs) out.insert(out.end(), static_cast<std::size_t>(count), tempo);
  return out;
}

// The windows behind a candidate list: the start of every run of rising values.
std::vector<std::pair<double, double>> windows_of(const std::vector<double>& candidates) {
  std::vector<std::pair<double, double>> out;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    // Neighbours inside a window are about 0.1 apart, so a drop (252.99 to 117) or a jump above
    // 0.5 (62.9 to 246) opens a new one. The k == 0 test comes first: it avoids reading
    // candidates[-1] and guarantees that out.back() exists.
    if (k == 0 || candidates[k] < candidates[k - 1] || candidates[k] - candidates[k - 1] > 0.5)
      out.push_back({candidates[k], candidates[k]});
    out.back().second = candidates[k];
  }
  return out;
}

TEST(ConstantTempi, CandidateWindows) {
  using Windows = std::vector<std::pair<double, double>>;
  struct Case {
    const char* name;
    std::vector<int> classes;
    BeatGrid variable;
    Windows expected;  // first and last candidate of each window
  };
  // Beats 0.5 s apart mean 60 / 0.5 = 120 BPM, which accounts for the extra [117, 123] window in
  // the last case.
  const BeatGrid half_second = {{0.0, true, 0}, {0.5, false, 0}, {1.0, false, 0}};
  // A window reaches 3 either side of its peak, and windows that touch merge: 120 and 126 meet at
  // 123 and give [117, 129], while 120 and 127 leave a gap between 123 and 124.
  const Case cases[] = {
      {"one tempo; 249 widens 250's window", repeated({{120, 10}}), {},
       {{117, 122.99999999999966}, {246, 252.9999999999996}}},
      {"no tempo above 0: 250, 249 and 248 share one window", repeated({{0, 10}}), {}, {{245, 252.99999999999955}}},
      {"the 61st step of [57, 63] lands just past 63", repeated({{60, 10}}), {},
       {{57, 62.900000000000084}, {246, 252.9999999999996}}},
      {"peaks 6 apart share a window", repeated({{120, 3}, {126, 2}, {60, 1}}), {},
       {{117, 128.99999999999932}, {57, 62.900000000000084}}},
      {"peaks 7 apart do not", repeated({{120, 3}, {127, 2}, {60, 1}}), {},
       {{117, 122.99999999999966}, {124, 129.99999999999966}, {57, 62.900000000000084}}},
      {"beat intervals add their own windows after the classes'", repeated({{60, 10}}), half_second,
       {{57, 62.900000000000084}, {246, 252.9999999999996}, {117, 122.99999999999966}}},
  };
  for (const Case& c : cases) {
    const Windows got = windows_of(constant_tempi(tempo_frames(c.classes), c.variable));
    // A fatal assertion, since the loop below indexes both lists by the same k.
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t k = 0; k < got.size(); ++k) {
      // Compared exactly on purpose: the accumulated rounding is part of the result, so 123.0
      // would fail where 122.99999999999966 is expected.
      EXPECT_EQ(got[k].first, c.expected[k].first) << c.name << " window " << k;
      EXPECT_EQ(got[k].second, c.expected[k].second) << c.name << " window " << k;
    }
  }
}

TEST(ConstantTempi, CandidateCountsAndTinyTempi) {
  const std::vector<double> at_120 = constant_tempi(tempo_frames(repeated({{120, 5}})), {});
  // Index 60 is the last candidate of the first window and index 61 opens the next, so the two
  // checks together fix the window's length.
  EXPECT_EQ(at_120[60], 122.99999999999966);  // 61 candidates in [117, 123]
  EXPECT_EQ(at_120[61], 246.0);
  const std::vector<double> at_60 = constant_tempi(tempo_frames(repeated({{60, 5}})), {});
  EXPECT_EQ(at_60[59], 62.900000000000084);  // 60 in [57, 63]
  EXPECT_EQ(at_60[60], 246.0);
  EXPECT_EQ(constant_tempi(tempo_frames(repeated({{0, 5}})), {}).size(), 81u);  // [245, 253]

  // A peak of 1: [-2, 4] keeps only positive values, the first a rounding remainder.
  const std::vector<double> at_1 = constant_tempi(tempo_frames(repeated({{1, 5}})), {});
  EXPECT_GT(at_1[0], 0.0);
  EXPECT_LT(at_1[0], 1e-15);
  EXPECT_NEAR(at_1[39], 3.9, 1e-9);
  EXPECT_EQ(at_1[40], 246.0);  // 40 candidates
}

TEST(ConstantBeats, PhaseShifts) {
  // Index 20 is where twenty steps of 0.001 from -0.020 should reach zero but leave a tiny
  // remainder; the exact zero is appended as the 41st value.
  const std::vector<double> shifts = detail::phase_shifts();
  ASSERT_EQ(shifts.size(), 41u);
  EXPECT_EQ(shifts[0], -0.020);
  EXPECT_NE(shifts[20], 0.0);
  EXPECT_NEAR(shifts[20], 1.04e-17, 1e-19);
  EXPECT_NEAR(shifts[39], 0.019, 1e-12);
  EXPECT_EQ(shifts[40], 0.0);
}

// Single-frame beats every 50 frames (120 BPM) over 30 s; every `bar`-th is a downbeat.
TensorMap pulse_train(int first_frame, int bar) {
  synthetic::PulseTrain train;
  train.frames = 3000;
  train.first_frame = first_frame;
  train.pulse_frames = 1;
  train.beats_per_bar = bar;
  train.noise = 0.0f;
  return synthetic::rhythm_activations(train);
}

TEST(ConstantBeats, GridTimesRunFromTheStartToTheEnd) {
  struct Case {
    double tempo, phase_s, duration;
    std::size_t frames;
    std::vector<double> times;
  };
  // At 100 frames per second a frame is 0.01 s. Walking back from 1.995 s at 60 BPM reaches -0.005
  // s, less than a frame early, so the beat is kept at 0. From 1.99 s it reaches -0.01 s, a full
  // frame, and is dropped, as is -0.02 s in the third case.
  const Case cases[] = {
      {60, 1.2, 4.2, 500, {0.2, 1.2, 2.2, 3.2, 4.2}},
      {60, 1.2, 4.2, 420, {0.2, 1.2, 2.2, 3.2}},  // frame 420 is past the activations
      {120, -0.02, 1.5, 300, {0.48, 0.98, 1.48}},
      // A grid a few milliseconds before the start keeps that beat, at 0 s: the song's first.
      {60, 1.995, 2.5, 300, {0.0, 0.995, 1.995}},
      {60, -0.004, 2.0, 300, {0.0, 0.996, 1.996}},
      {60, 1.99, 2.5, 300, {0.99, 1.99}},
      {60, -0.004, 2.0, 0, {}},
  };
  for (const Case& c : cases) {
    const std::vector<double> times = detail::grid_times(c.tempo, c.phase_s, c.duration, c.frames);
    ASSERT_EQ(times.size(), c.times.size()) << c.phase_s;
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], c.times[i], 1e-12) << c.phase_s;
  }
}

TEST(ConstantBeats, GridSearchAndBarPositions) {
  struct Case {
    const char* name;
    int first_frame, bar;
    std::size_t strongest_downbeat;  // frame raised above the other downbeats: the anchor
    double first_beat;
    std::int32_t pattern;
  };
  const Case cases[] = {
      // Anchored at 2.0 s the grid fits the same pulses, but only one through exactly
      // 0.0 earns the bonus.
      {"a grid through time zero wins through the bonus", 0, 4, 200, 0.0, 1},
      // Anchored off the grid at 0.1 s, the best origin is 0.0 shifted back by 0.02 s:
      // the walk back from that phase adds nothing.
      {"three-beat bars behind a negative phase", 48, 3, 10, 0.48, 0},
  };
  const std::vector<Pattern> patterns = {{3, 4}, {4, 4}};
  for (const Case& c : cases) {
    TensorMap m = pulse_train(c.first_frame, c.bar);
    // Raising one frame fixes the anchor, so each case controls where the search starts
    // independently of where the pulses lie.
    m["output_downbeats"].values<float>()[c.strongest_downbeat] = 0.95f;
    const BeatGrid grid = constant_beats(m, {}, patterns, 30.0);
    // 30 s at 120 BPM holds 60 beats in both cases: 0.0 to 29.5 s, and 0.48 to 29.98 s.
    ASSERT_EQ(grid.size(), 60u) << c.name;
    if (c.first_beat == 0.0) {
      EXPECT_EQ(grid[0].time_s, 0.0) << c.name;  // exactly the phase
    }
    for (std::size_t k = 0; k < grid.size(); ++k) {
      EXPECT_NEAR(grid[k].time_s, c.first_beat + 0.5 * static_cast<double>(k), 1e-9) << c.name << " " << k;
      EXPECT_EQ(grid[k].downbeat, k % static_cast<std::size_t>(c.bar) == 0) << c.name << " " << k;
      EXPECT_EQ(grid[k].pattern, c.pattern) << c.name << " " << k;
    }
  }
}

TEST(ConstantBeats, RefusesWhatItCannotSearch) {
  const std::vector<Pattern> patterns = {{3, 4}, {4, 4}}, none = {}, empty_bar = {{0, 4}};
  const TensorMap m = pulse_train(0, 4);
  EXPECT_THROW(constant_beats(m, {}, none, 30.0), ValueError);
  EXPECT_THROW(constant_beats(m, {}, empty_bar, 30.0), ValueError);
  TensorMap no_tempo = m;
  no_tempo.erase("output_tempo");
  EXPECT_THROW(constant_beats(no_tempo, {}, patterns, 30.0), ValueError);
  TensorMap unequal = m;
  unequal["output_downbeats"] = Tensor(DType::f32, {1, 10, 1});
  EXPECT_THROW(constant_beats(unequal, {}, patterns, 30.0), ValueError);
  // All three lengths are zero and therefore equal, so this case reaches the refusal of empty
  // activations and not the one for unequal lengths.
  TensorMap no_frames = m;
  for (const char* k : {"output_beats", "output_downbeats", "output_beats_no_downbeats"})
    no_frames[k] = Tensor(DType::f32, {1, 0, 1});
  EXPECT_THROW(constant_beats(no_frames, {}, patterns, 30.0), ValueError);
}

}  // namespace
}  // namespace tb::decoding
