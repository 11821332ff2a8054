/*
 * Checks how rhythm activations turn into beats, downbeats, tempo and time signature. Some tests
 * feed per-frame class lists or a hand-made beat grid straight to the detail helpers that choose
 * the tempo window, the bar patterns and the final result. Others run decode_rhythm as a whole, on
 * synthetic pulse trains whose right answer follows from their settings, or with a ready-made
 * state path supplied through FixedPath. Times are in seconds and activations run at 100 frames
 * per second, so one frame is 0.01 s.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detail/rhythm_window.h"
#include "tb/decoding.h"
#include "tb/rhythm_synthetic.h"

namespace tb::decoding {
namespace {

// Expands {value, count} runs into one class per frame, in run order: {{4, 2}, {6, 1}} gives 4, 4,
// 6.
std::vector<int> repeated(std::initializer_list<std::pair<int, int>> runs) {
  std::vector<int> out;
  for (auto [value, count] : runs) out.insert(out.end(), static_cast<std::size_t>(count), value);
  return out;
}

// The bounds are beat intervals in frames, so the fastest tempo sets the shortest one. The window
// runs from two thirds to one and a half times the peak: 120 gives 80..180 BPM, and 6000 / 180 =
// 33.3 and 6000 / 80 = 75 become 33 and 75. For 200 the upper end of 300 is capped at 250, hence
// 24. The default 24..150 corresponds to 250 down to 40 BPM.
TEST(DecodeRhythm, TempoWindow) {
  struct Case {
    const char* name;
    std::vector<int> classes;
    int peak;
    std::int32_t shortest, longest;
  };
  const Case cases[] = {
      {"120 BPM: 80..180", repeated({{120, 100}}), 120, 33, 75},
      {"60 BPM: 40..90", repeated({{60, 100}}), 60, 66, 150},
      {"200 BPM: 133..250", repeated({{200, 100}}), 200, 24, 45},
      {"no tempo above 0", repeated({{0, 100}}), 0, 24, 150},
      {"a peak of 40 keeps the default window", repeated({{40, 100}}), 40, 24, 150},
      {"a peak of 250 keeps the default window", repeated({{250, 100}}), 250, 24, 150},
      {"classes above 250 count as 250", repeated({{299, 100}}), 250, 24, 150},
      // 3 scores 10.5; 20 scores about 10.13, below 10.5 but above its integer part.
      {"a later tempo need only beat the integer part", repeated({{3, 21}, {20, 48}}), 20, 24, 150},
  };
  for (const Case& c : cases) {
    const int peak = detail::densest_tempo(c.classes);
    EXPECT_EQ(peak, c.peak) << c.name;
    const detail::IntervalBounds bounds = detail::interval_bounds(peak);
    EXPECT_EQ(bounds.shortest, c.shortest) << c.name;
    EXPECT_EQ(bounds.longest, c.longest) << c.name;
  }
}

// A metre class needs more than a tenth of the frames: 10 of 100 fails, 11 passes. 3/4 is expected
// even without a frame of class 3, while 4/4 needs its own frames or a list in which no class
// counts. The order is compared too, because the beats of a grid refer to a pattern by its index.
TEST(DecodeRhythm, MetrePatterns) {
  using Patterns = std::vector<Pattern>;
  struct Case {
    const char* name;
    std::vector<int> classes;
    Patterns expected;
  };
  const Case cases[] = {
      {"four beats: 3 is added", repeated({{4, 100}}), {{3, 4}, {4, 4}}},
      {"four and six beats", repeated({{4, 50}, {6, 50}}), {{3, 4}, {4, 4}, {6, 8}}},
      {"exactly a tenth is not enough", repeated({{4, 90}, {5, 10}}), {{3, 4}, {4, 4}}},
      {"one frame more is", repeated({{4, 89}, {5, 11}}), {{3, 4}, {4, 4}, {5, 4}}},
      {"classes 0 and 1 never count", repeated({{0, 50}, {1, 50}}), {{3, 4}, {4, 4}}},
      {"classes above 12 count as 12", repeated({{20, 100}}), {{3, 4}, {12, 4}}},
      {"three beats alone", repeated({{3, 100}}), {{3, 4}}},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::metre_patterns(c.classes), c.expected) << c.name;
}

// The default train has a pulse every 50 frames, or 0.5 s, which is 120 BPM; its tempo class and
// four-beat metre agree with that.
TensorMap pulses_120(std::size_t frames) {
  synthetic::PulseTrain train;
  train.frames = frames;
  return synthetic::rhythm_activations(train);
}

TEST(DecodeRhythm, SyntheticFourFourAt120) {
  const TensorMap acts = pulses_120(3000);
  const Json result = decode_rhythm(acts, 30.0);
  std::vector<std::string> keys;
  for (const auto& [k, v] : result.items()) keys.push_back(k);
  // Compares the keys in order, not as a set, so a result that sorts its keys fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"beats", "downbeats", "db_time", "Tempo", "time_signatures"}));

  const Json& beats = result["beats"];
  // Pulse centres lie at frames 25, 75 and so on up to 2975: 60 beats in 30 s and, at four per
  // bar, 15 downbeats. ASSERT stops the test before the indexing below could run past a short
  // list.
  ASSERT_EQ(beats.size(), 60u);
  // A tolerance of 0.011 allows a shift of one frame plus rounding.
  EXPECT_NEAR(beats[0]["t"].get<double>(), 0.25, 0.011);
  for (std::size_t k = 1; k < beats.size(); ++k)
    EXPECT_NEAR(beats[k]["t"].get<double>() - beats[k - 1]["t"].get<double>(), 0.5, 0.011) << k;
  const Json& downbeats = result["downbeats"];
  ASSERT_EQ(downbeats.size(), 15u);
  // Compared without a tolerance: a downbeat has to carry the identical time of its beat, not a
  // separate estimate.
  for (std::size_t k = 0; k < downbeats.size(); ++k) EXPECT_EQ(downbeats[k]["t"], beats[4 * k]["t"]) << k;
  EXPECT_EQ(result["db_time"], beats[0]["t"]);
  // The type is checked apart from the value because 0.0 would also compare equal to 0, yet be
  // written differently as JSON.
  EXPECT_TRUE(result["Tempo"][0]["t"].is_number_integer());
  EXPECT_EQ(result["Tempo"][0]["t"], 0);
  EXPECT_NEAR(result["Tempo"][0]["tempo"].get<double>(), 120.0, 0.5);
  EXPECT_TRUE(result["time_signatures"][0]["t"].is_number_integer());
  EXPECT_EQ(result["time_signatures"][0]["signature"], "4/4");

}

// The cut-off for beats as a function, so that the search below tests the rounded difference
// itself.
double just_below(double duration) { return duration - 0.0001; }

// A duration d with d - 0.0001 == t exactly.
double duration_ending_at(double t) {
  // The sum is rounded, so taking 0.0001 off again may miss t slightly. The loops move d by one
  // representable double at a time, first down, then up. 0.0 and 100.0 only give the direction, so
  // the result has to lie between them.
  double d = t + 0.0001;
  while (just_below(d) > t) d = std::nextafter(d, 0.0);
  while (just_below(d) < t) d = std::nextafter(d, 100.0);
  return d;
}

TEST(DecodeRhythm, ResultOfAChosenGrid) {
  const std::vector<Pattern> patterns = {{3, 4}, {4, 4}};
  std::vector<double> times(8);
  for (std::size_t k = 0; k < times.size(); ++k) times[k] = 0.5 + 0.5 * static_cast<double>(k);  // 0.5 .. 4.0
  // downbeats holds beat indices; patterns_of holds one index into patterns per beat, 0 for 3/4
  // and 1 for 4/4.
  const auto make = [&](std::vector<int> downbeats, std::vector<std::int32_t> patterns_of) {
    BeatGrid g;
    for (std::size_t k = 0; k < times.size(); ++k)
      g.push_back({times[k], std::find(downbeats.begin(), downbeats.end(), k) != downbeats.end(), patterns_of[k]});
    return g;
  };
  // Five votes to three for 4/4, then four votes each.
  const std::vector<std::int32_t> mostly_four = {1, 1, 1, 1, 1, 0, 0, 0}, tied = {0, 1, 0, 1, 0, 1, 0, 1};
  struct Case {
    const char* name;
    BeatGrid grid;
    double duration;
    std::size_t beats, downbeats;
    double db_time;
    const char* signature;
  };
  // Without an exact hit on 3.5 the boundary case below would test a time beside the cut-off.
  ASSERT_EQ(just_below(duration_ending_at(3.5)), 3.5);
  // Beats must lie below duration - 0.0001, downbeats may reach duration + 0.05. At 3.97 the beat
  // at 4.0 is past 3.9699 and leaves the beats, but stays a downbeat because the limit there is
  // 4.02. At 3.94 that limit is 3.99, so it leaves both lists.
  const Case cases[] = {
      {"everything inside", make({0, 4}, mostly_four), 10.0, 8, 2, 0.5, "4/4"},
      {"a beat at exactly duration - 0.0001 is left out", make({0, 4}, mostly_four), duration_ending_at(3.5), 6, 2,
       0.5, "4/4"},
      {"a downbeat at exactly duration + 0.05 stays", make({0, 7}, mostly_four), 4.0 - 0.05, 7, 2, 0.5, "4/4"},
      {"a downbeat 0.03 s past the end is in downbeats only", make({0, 7}, mostly_four), 3.97, 7, 2, 0.5, "4/4"},
      {"one 0.06 s past the end is not", make({0, 7}, mostly_four), 3.94, 7, 1, 0.5, "4/4"},
      {"no downbeat: db_time is the first beat", make({}, mostly_four), 10.0, 8, 0, 0.5, "4/4"},
      {"db_time is not bounded by the duration", make({7}, mostly_four), 2.0, 3, 0, 4.0, "4/4"},
      {"equal votes: the first pattern", make({0}, tied), 10.0, 8, 1, 0.5, "3/4"},
  };
  for (const Case& c : cases) {
    const Json r = detail::grid_result(c.grid, patterns, c.duration);
    EXPECT_EQ(r["beats"].size(), c.beats) << c.name;
    EXPECT_EQ(r["downbeats"].size(), c.downbeats) << c.name;
    EXPECT_EQ(r["db_time"].get<double>(), c.db_time) << c.name;
    EXPECT_EQ(r["time_signatures"][0]["signature"], c.signature) << c.name;
    // The tempo comes from every beat of the grid, also those past the duration.
    EXPECT_DOUBLE_EQ(r["Tempo"][0]["tempo"].get<double>(), 120.0) << c.name;
  }
  // The median of an even number of steps is the mean of the middle two.
  const BeatGrid uneven = {{0.0, true, 0}, {0.4, false, 0}, {1.0, false, 0}, {1.6, false, 0}, {2.0, false, 0}};
  // The steps are 0.4, 0.6, 0.6 and 0.4, so the middle two average 0.5 s, or 120 BPM. Either one
  // alone would give 150 or 100.
  EXPECT_DOUBLE_EQ(detail::grid_result(uneven, patterns, 10.0)["Tempo"][0]["tempo"].get<double>(), 120.0);
}

TEST(DecodeRhythm, TooFewBeatsFail) {
  synthetic::PulseTrain silence;
  silence.frames = 100;
  silence.period_frames = 1e9;  // one pulse, far away
  // The first centre already lies past frame 100, so no pulse is drawn and the beat activations
  // stay at zero.
  silence.first_frame = 1e6;
  silence.floor = 0.0f;
  silence.noise = 0.0f;
  // Catching by hand lets the test compare the message as well as the type.
  try {
    decode_rhythm(synthetic::rhythm_activations(silence), 1.0);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Could not detect a beat grid in this audio.");
  }
}

// Hands decode_rhythm a fixed path, as a native decoder would.
struct FixedPath : NativeRhythmDecoder {
  // One joint state per frame, returned as a copy whatever the observations and the graph are.
  std::vector<std::int32_t> path;
  std::optional<std::vector<std::int32_t>> rhythm(const Tensor&, const joint::StateTable&,
                                                  std::span<const joint::TransitionGroup>) override {
    return path;
  }
};

TEST(DecodeRhythm, AChosenGridOfOneBeatFallsBackToTheVariableGrid) {
  // Silent activations over 0.3 s: the constant grid holds one beat and confidence 0,
  // so it is chosen; the result comes from the two beats of the joint path instead.
  // States: 0-2 open a 3/4 bar at 24 frames per beat, 3 is no beat, 24-26 start its
  // second beat, 33147-33149 open a 4/4 bar.
  synthetic::PulseTrain silence;
  silence.frames = 30;
  silence.first_frame = 1e6;
  silence.floor = 0.0f;
  silence.noise = 0.0f;
  silence.tempo_class = -1;  // no tempo class stands out
  silence.beats_per_bar = -1;
  const TensorMap acts = synthetic::rhythm_activations(silence);
  struct Case {
    const char* name;
    std::vector<std::int32_t> second_beat;
    std::size_t downbeats;
    const char* signature;
  };
  // With one state per frame for each interval from 24 to 150, a beat of the bar takes 24 + ... +
  // 150 = 11049 states; the three beats of 3/4 take 33147, which is where 4/4 begins. In the
  // second case both beats open a bar, giving two downbeats and one vote per pattern.
  const Case cases[] = {
      {"two beats of 3/4", {24, 25, 26}, 1, "3/4"},
      {"one beat each of 3/4 and 4/4: the first pattern", {33147, 33148, 33149}, 2, "3/4"},
  };
  for (const Case& c : cases) {
    FixedPath native;
    // No beat anywhere, then two beats of three frames each, at frames 0-2 and 10-12.
    native.path.assign(30, 3);
    for (int f = 0; f < 3; ++f) {
      native.path[static_cast<std::size_t>(f)] = f;
      native.path[static_cast<std::size_t>(10 + f)] = c.second_beat[static_cast<std::size_t>(f)];
    }
    // The callback lends a pointer to native, which therefore has to outlive the call.
    const Json result = decode_rhythm(acts, 0.3, [&native] { return &native; });
    ASSERT_EQ(result["beats"].size(), 2u) << c.name;
    EXPECT_EQ(result["beats"][0]["t"], 0.0) << c.name;
    EXPECT_NEAR(result["beats"][1]["t"].get<double>(), 0.1, 1e-6) << c.name;
    EXPECT_EQ(result["db_time"], 0.0) << c.name;
    EXPECT_EQ(result["downbeats"].size(), c.downbeats) << c.name;
    // The single step of 0.1 s gives 60 / 0.1 = 600 BPM; the tempo is measured from the beats and
    // not held to the tempo window.
    EXPECT_NEAR(result["Tempo"][0]["tempo"].get<double>(), 600.0, 0.01) << c.name;
    EXPECT_EQ(result["time_signatures"][0]["signature"], c.signature) << c.name;
  }
}

TEST(DecodeRhythm, RefusesActivationsOfTheWrongShape) {
  const TensorMap good = pulses_120(200);
  struct Case {
    const char* key;
    Tensor replacement;
  };
  // Against 200 frames, the replacements have in turn a second channel, too few dimensions, one
  // frame less, no metre classes, the wrong element type and a batch of two.
  const Case cases[] = {
      {"output_beats", Tensor(DType::f32, {1, 200, 2})},
      {"output_downbeats", Tensor(DType::f32, {200})},
      {"output_tempo", Tensor(DType::f32, {1, 199, 300})},
      {"output_bpb", Tensor(DType::f32, {1, 200, 0})},
      {"output_beats_no_downbeats", Tensor(DType::f64, {1, 200, 1})},
      {"output_tempo", Tensor(DType::f32, {2, 200, 300})},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps the other four activations valid, so the replaced one is the
    // only cause for a throw.
    TensorMap bad = good;
    bad[c.key] = c.replacement;
    EXPECT_THROW(decode_rhythm(bad, 2.0), ValueError) << c.key << " " << shape_text(c.replacement.shape());
  }
  TensorMap missing = good;
  missing.erase("output_bpb");
  EXPECT_THROW(decode_rhythm(missing, 2.0), ValueError);
}

}  // namespace
}  // namespace tb::decoding
