#pragma once
// Internals of the constant-tempo grid search, open to its tests.
#include <vector>

namespace tb::decoding::detail {

// Phase shifts tried around each grid origin, in seconds: -0.020 upwards in steps of
// 0.001 by repeated addition (40 values, none of them exactly 0), then an exact 0.0.
std::vector<double> phase_shifts();

// The grid's times: from `phase_s` back to the start and on to `duration`, one beat every
// 60 / `tempo` s by repeated subtraction and addition, those inside the `frames`
// activation frames kept (a beat less than a frame before the start kept at 0 s), ascending.
std::vector<double> grid_times(double tempo, double phase_s, double duration, std::size_t frames);

}  // namespace tb::decoding::detail
