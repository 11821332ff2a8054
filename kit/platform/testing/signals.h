#pragma once
// Signal checks shared by the layer tests.
#include <cstddef>

namespace kit::testing {

// Frequency of a sine from its upward zero crossings, with linear
// interpolation between samples; `stride` picks one channel of interleaved
// frames. 0 when fewer than two crossings are found.
inline double zero_crossing_hz(const float* samples, std::size_t frames, std::size_t stride, double rate_hz) {
  double first = -1.0, last = -1.0;
  std::size_t count = 0;
  for (std::size_t i = 1; i < frames; ++i) {
    const float a = samples[(i - 1) * stride], b = samples[i * stride];
    if (a < 0.0f && b >= 0.0f) {
      const double t = (static_cast<double>(i) - 1.0 + a / (a - b)) / rate_hz;
      if (count == 0) first = t;
      last = t;
      ++count;
    }
  }
  return count < 2 ? 0.0 : static_cast<double>(count - 1) / (last - first);
}

}  // namespace kit::testing
