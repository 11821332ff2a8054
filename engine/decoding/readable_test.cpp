/*
 * Checks how readable_beats chooses between a variable-tempo and a constant-tempo grid. Each case
 * gives two evenly spaced grids and their scores, and a fake confidence function hands those
 * scores back. The grids are compared by address, because the function returns a reference to one
 * of its arguments and not a copy.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tb/decoding.h"

namespace tb::decoding {
namespace {

// `count` beats `step` seconds apart (k * step, so every difference is exactly `step`
// for up to three beats), all of pattern `pattern`.
BeatGrid grid(double step, int count, std::int32_t pattern = 1) {
  // Only beat 0 is a downbeat. One pattern for all beats makes the metre vote unanimous.
  BeatGrid g;
  for (int k = 0; k < count; ++k) g.push_back({k * step, k == 0, pattern});
  return g;
}

TEST(ReadableBeats, Choice) {
  struct Case {
    const char* name;
    BeatGrid variable, constant;
    double variable_score, constant_score;
    bool expect_constant;
  };
  // Steps of 0.5 and 1.0 have ratio 2 and a faster tempo of 60 / 0.5 = 120 BPM. At scores of 0.2
  // the fast grid passes max(0.18, 0.15) and wins although the constant grid was selected first;
  // at 0.1 it misses the 0.15 floor.
  const Case cases[] = {
      {"constant at exactly 0.9 of variable", grid(0.5, 3), grid(0.5, 3), 0.5, 0.45, true},
      {"constant just below 0.9 of variable", grid(0.5, 3), grid(0.5, 3), 0.5, 0.449, false},
      {"empty constant, variable scored", grid(0.5, 3), {}, 0.4, 0.0, false},
      {"empty constant, variable scored 0", grid(0.5, 3), {}, 0.0, 0.0, true},
      {"one-beat constant: no half-time test", grid(0.25, 3), grid(0.5, 1), 0.5, 0.5, true},
      {"variable twice as fast, scored 0.15 or more", grid(0.5, 3), grid(1.0, 3), 0.2, 0.2, false},
      {"variable twice as fast, scored below 0.15", grid(0.5, 3), grid(1.0, 3), 0.1, 0.1, true},
      {"constant twice as fast, at 0.9", grid(1.0, 3), grid(0.5, 3), 0.5, 0.45, true},
      {"constant twice as fast, below 0.9", grid(1.0, 3), grid(0.5, 3), 0.5, 0.44, false},
      {"faster grid at 240 BPM is refused", grid(0.25, 3), grid(0.5, 3), 0.5, 0.5, true},
      {"ratio 1.5", grid(0.4, 3), grid(0.6, 3), 0.5, 0.5, true},
      {"ratio 2.2", grid(0.5, 3), grid(1.1, 3), 0.5, 0.5, true},
      {"equal steps", grid(0.5, 3), grid(0.5, 3), 0.5, 0.5, true},
      {"different metres", grid(0.5, 3, 0), grid(1.0, 3, 1), 0.5, 0.5, true},
      {"ratio exactly 1.9", grid(0.5, 3), grid(0.95, 3), 0.5, 0.5, false},
      {"ratio exactly 2.1", grid(0.5, 3), grid(1.05, 3), 0.5, 0.5, false},
      {"faster tempo exactly 50 BPM", grid(1.2, 3), grid(2.4, 3), 0.5, 0.5, false},
      {"faster tempo exactly 200 BPM", grid(0.3, 3), grid(0.6, 3), 0.5, 0.5, false},
  };
  const std::vector<Pattern> patterns = {{3, 4}, {4, 4}};
  for (const Case& c : cases) {
    std::vector<const BeatGrid*> asked;
    // Tells the grids apart by address, so it works only if the originals are passed on.
    const GridConfidence confidence = [&](const BeatGrid& g) {
      asked.push_back(&g);
      return &g == &c.variable ? c.variable_score : c.constant_score;
    };
    const BeatGrid& chosen = readable_beats(c.variable, c.constant, patterns, confidence);
    EXPECT_EQ(&chosen, c.expect_constant ? &c.constant : &c.variable) << c.name;
    // Each grid is scored exactly once, the variable one first, even when a grid is empty.
    EXPECT_EQ(asked, (std::vector<const BeatGrid*>{&c.variable, &c.constant})) << c.name;
  }
}

TEST(ReadableBeats, RefusesAPatternOutsideTheList) {
  const std::vector<Pattern> patterns = {{3, 4}, {4, 4}};
  // Index 2 is one past the end of a two-pattern list. Three beats are needed, since grids of
  // fewer than two return before the patterns are looked up.
  const BeatGrid stray = grid(0.5, 3, 2);
  EXPECT_THROW(readable_beats(stray, grid(1.0, 3), patterns, [](const BeatGrid&) { return 0.5; }), ValueError);
}

}  // namespace
}  // namespace tb::decoding
