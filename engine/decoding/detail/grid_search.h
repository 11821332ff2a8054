#pragma once
// Internals of the constant-tempo grid search, open to its tests.
#include <vector>

namespace tb::decoding::detail {

// Phase shifts tried around each grid origin, in seconds: -0.020 upwards in steps of
// 0.001 by repeated addition (40 values, none of them exactly 0), then an exact 0.0.
std::vector<double> phase_shifts();

}  // namespace tb::decoding::detail
