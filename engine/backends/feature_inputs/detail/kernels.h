#pragma once
// The rhythm front end's inner loops, vectorised for the machine at run time (AVX-512,
// AVX2 or the x86-64 baseline). Every variant does the same float and double
// operations in the same order, so results do not depend on the machine.
#include <complex>
#include <cstddef>

#include "detail/mel.h"

namespace tb::feature_inputs::detail {

inline constexpr std::size_t BLOCK = 16;  // frames projected together, one per vector lane

// power[k] = |spectrum[k]|^2 for the BINS kept bins: the magnitude in single precision,
// then squared in single precision.
void power_spectrum(const std::complex<float>* spectrum, float* power);

// Rhythm features of up to BLOCK frames: rows[f * BANDS + m] = log1p(e) for f < frames,
// where e is the sum of power[f * BINS + k] * weights[m][k] over the band's bins in
// ascending k, in single precision (the zero weights outside the band would add
// nothing). `power` holds BLOCK rows (those past `frames` are read, never used);
// `scratch` holds BINS * BLOCK floats. Returns false when an energy was not finite
// (the song was not, or overflowed the single-precision spectrum).
bool project_block(const float* power, const MelTables& tables, float* scratch, float* rows, std::size_t frames);

// out[i] = log(1 + in[i]) for in[i] >= 0, computed in double and rounded to float (so
// accurate for small values); other values go through the library's log1p. n is a
// multiple of 16. Returns false when some in[i] was negative, infinite or NaN.
bool log1p_values(const float* in, float* out, std::size_t n);

}  // namespace tb::feature_inputs::detail
