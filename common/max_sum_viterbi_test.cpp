#include "tb/max_sum_viterbi.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tb/error.h"

namespace tb::viterbi {
namespace {

using Path = std::vector<std::int32_t>;

struct Case {
  std::string name;
  std::vector<std::vector<float>> rows;
  std::vector<float> transitions;  // classes x classes, from-major
  EmissionOrder order;
  Path expected;
};

Path run(const Case& c) {
  std::vector<float> flat;
  for (const auto& r : c.rows) flat.insert(flat.end(), r.begin(), r.end());
  const std::size_t classes = c.rows.empty() ? 0 : c.rows[0].size();
  return max_sum_path(flat, c.rows.size(), classes, c.transitions, c.order);
}

TEST(MaxSumViterbi, Paths) {
  constexpr float big = 16777216.0f;  // 2^24: adding 1 rounds away
  const auto after = EmissionOrder::after_transition_max;
  const Case cases[] = {
      {"no segments", {}, {}, after, {}},
      {"one segment, lowest of equal scores", {{1, 3, 3}}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, after, {1}},
      {"zero transitions: each segment its own best",
       {{0, 2, 1}, {5, 1, 5}, {0, 0, 0}}, std::vector<float>(9, 0.0f), after, {1, 0, 0}},
      {"staying outweighs the greedy switch", {{3, 0}, {0, 1}, {0, 1}}, {0, -5, -5, 0}, after, {0, 0, 0}},
      {"equal sources: the lower one", {{1, 1, 0}, {0, 0, 5}}, {-10, -10, 0, -10, -10, 0, -10, -10, -10}, after,
       {0, 2}},
      {"score added after the transition maximum", {{big, big + 2}, {1, 1}}, {1, 1, -1, -1}, after, {0, 0}},
      {"score added before the transition", {{big, big + 2}, {1, 1}}, {1, 1, -1, -1},
       EmissionOrder::before_transition, {1, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c), c.expected) << c.name;
}

TEST(MaxSumViterbi, RefusesMismatchedSizes) {
  const std::vector<float> four(4, 0.0f);
  EXPECT_THROW(max_sum_path(four, 2, 3, four), ValueError);                    // 4 scores, not 2 x 3
  EXPECT_THROW(max_sum_path({}, 1, 0, {}), ValueError);                        // no classes
  EXPECT_THROW(max_sum_path(four, 2, 2, std::vector<float>(3)), ValueError);  // table not 2 x 2
  EXPECT_TRUE(max_sum_path({}, 0, 7, four).empty());                           // nothing to search
}

TEST(QuietSegments, SilenceLeansToTheRestClassAndPrefersNoOtherClass) {
  // Four segments of 3 classes over 1 s at 10 samples a second: 0-0.3 s, 0.3-0.6 s, 0.6-1 s, from 1 s.
  std::vector<float> samples(10, 0.0f);
  for (std::size_t k = 3; k < 6; ++k) samples[k] = 2e-4f;  // -74 dBFS: quiet, not silent
  const std::vector<double> starts = {0.0, 0.3, 0.6, 1.0};
  std::vector<float> scores = {
      -5, -1, -3,  // silent: the classes but 0 take their best, 0 that plus the lead
      -5, -1, -3,  // audible: as it was
      4, -1, -3,   // silent, but the rest class already leads: kept
      -5, -2, -1,  // past the samples: silent
  };
  quiet_segments(scores, 3, starts, samples, 10.0);
  EXPECT_EQ(scores, (std::vector<float>{-0.5f, -1, -1, -5, -1, -3, 4, -1, -1, -0.5f, -1, -1}));

  const std::vector<float> silence(10, 0.0f);
  std::vector<float> two = {0, 1, 0, 1};
  quiet_segments(two, 2, std::vector<double>{0.0, 0.5}, silence, 10.0, 1);  // class 1 is the rest
  EXPECT_EQ(two, (std::vector<float>{0, 1, 0, 1})) << "the rest class leads by more than the lead";
  std::vector<float> untimed = {0, 1, 0, 1};  // a start that is no time reads from the first sample
  quiet_segments(untimed, 2, std::vector<double>{std::nan(""), 0.3}, samples, 10.0);
  EXPECT_EQ(untimed, (std::vector<float>{1.5f, 1, 0, 1}));
  EXPECT_THROW(quiet_segments(two, 2, std::vector<double>{0.0}, samples, 10.0), ValueError);
  EXPECT_THROW(quiet_segments(two, 2, std::vector<double>{0.0, 0.5}, samples, 10.0, 2), ValueError);
}

}  // namespace
}  // namespace tb::viterbi
