#include "kit/beat_tracking/classic/detail/beat_hmm_kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr double kPad = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// One target (state 10) per case, its slots in ascending source order, every
// previous score 1: the greater candidate wins, then the nearer source, then
// the first one; padding never wins, and a target without candidates keeps
// its own index and -1.
TEST(BeatHMMKernels, MaxPlusChoosesLikeThePlainStep) {
  const struct {
    const char* what;
    std::vector<std::int32_t> sources;
    std::vector<double> probabilities;
    double best;
    std::int32_t source;
  } cases[] = {
      {"greater wins though farther", {0, 9}, {0.3, 0.1}, 0.3, 0},
      {"equal: the nearer later one", {5, 11}, {0.5, 0.5}, 0.5, 11},
      {"equal and as near: the first", {9, 11}, {0.5, 0.5}, 0.5, 9},
      {"padding after an entry", {3, 0, 0}, {0.2, kPad, kPad}, 0.2, 3},
      {"only padding", {0, 0}, {kPad, kPad}, -1.0, 10},
  };
  const std::vector<double> previous(16, 1.0);
  for (const auto& c : cases) {
    double best = -1;
    std::int32_t source = 10;
    beat_hmm_detail::MaxPlusBlock(c.sources.data(), c.probabilities.data(), c.sources.size(), 1, 1,
                                  previous.data(), 1.0, 0, 10, &best, &source);
    EXPECT_EQ(best, c.best) << c.what;
    EXPECT_EQ(source, c.source) << c.what;
  }
}

// The first of equal greatest values, as the best path takes it; a negative
// zero equals zero.
TEST(BeatHMMKernels, FirstMaximum) {
  const struct {
    std::vector<double> values;
    std::size_t index;
  } cases[] = {
      {{0.5}, 0},
      {{0.1, 0.7, 0.2, 0.7, 0.7}, 1},
      {{0.0, -0.0, 0.0}, 0},
      {{-0.0, 0.0}, 0},
      {std::vector<double>(37, 0.25), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(beat_hmm_detail::FirstMaximum(c.values.data(), c.values.size()), c.index);
  std::vector<double> many(1000, 0.001);
  many[613] = many[901] = 0.5;
  EXPECT_EQ(beat_hmm_detail::FirstMaximum(many.data(), many.size()), 613u);
}
