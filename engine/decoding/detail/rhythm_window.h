#pragma once
// Internals of the rhythm decoding driver, open to its tests.
#include <cstdint>
#include <vector>

#include "tb/decoding.h"

namespace tb::decoding::detail {

// Tempo (BPM, 0..250) around which the per-frame tempo classes are densest.
int densest_tempo(const std::vector<int>& tempo_classes);

// Shortest and longest beat interval in frames for the tempo window around `peak`.
struct IntervalBounds {
  std::int32_t shortest = 0;
  std::int32_t longest = 0;
};
IntervalBounds interval_bounds(int peak);

// Sorted metre patterns from the per-frame beats-per-bar classes; 3/4 is always one.
std::vector<Pattern> metre_patterns(const std::vector<int>& meter_classes);

}  // namespace tb::decoding::detail

namespace tb::decoding::detail {

// The beat grid result of a chosen grid of at least two beats.
Json grid_result(const BeatGrid& chosen, std::span<const Pattern> patterns, double duration);

}  // namespace tb::decoding::detail
