#pragma once
// Small builders and checks the beat-list toolbox's tests share.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "kit/result_model/metro_nodes.h"

namespace beat_list_test {

// Beats at the given times, confidence 0.5 and onset weight 0.7, so that
// copied beats can be told from made ones (-1 and 1).
inline std::vector<MetroBeat> Beats(std::initializer_list<double> times) {
  std::vector<MetroBeat> beats;
  for (double t : times) beats.emplace_back(t, 0.5, 0.7);
  return beats;
}

// `count` beats `interval` apart from `first`, fields as Beats gives them.
inline std::vector<MetroBeat> Evenly(double first, double interval, int count) {
  std::vector<MetroBeat> beats;
  for (int i = 0; i < count; ++i) beats.emplace_back(first + i * interval, 0.5, 0.7);
  return beats;
}

inline std::vector<double> Times(const std::vector<MetroBeat>& beats) {
  std::vector<double> times;
  for (const MetroBeat& b : beats) times.push_back(b.time);
  return times;
}

inline void ExpectTimes(const std::vector<MetroBeat>& beats, const std::vector<double>& expected, const char* what) {
  ASSERT_EQ(beats.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(beats[i].time, expected[i], 1e-9) << what << " #" << i;
}

}  // namespace beat_list_test
