#pragma once
// Eight-lane vector types and the pitch shifter's vectorised maths, in GCC's
// generic vectors, so that one source compiles to whatever vector width each
// target clone of a caller has. Private to sound_utils.
//
// The maths is evaluated in double and meant to be rounded to float by the
// caller, which then gets the float result of the exact value in all but rare
// near-halfway cases (one unit in the last place off at most).
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

namespace tb::sound_utils::detail {

using V8f = float __attribute__((vector_size(32)));
using V8d = double __attribute__((vector_size(64)));
using V8l = std::int64_t __attribute__((vector_size(64)));
// Views for loads and stores at any element-aligned address.
using V8fMem = float __attribute__((vector_size(32), aligned(4), may_alias));
using V8dMem = double __attribute__((vector_size(64), aligned(8), may_alias));

// Below this |x| the reduction by pi / 2 in sin_cos_lanes is exact enough;
// lanes beyond it (and NaN) go through the scalar functions.
inline constexpr double kSinCosLimit = 0x1p26;

// out = c[0] + z * (c[1] + z * (... + z * c[n - 1])), by Horner's rule.
template <std::size_t N>
[[gnu::always_inline]] inline void horner(const V8d& z, const double (&c)[N], V8d& out) {
  out = z * c[N - 1] + c[N - 2];
  for (std::size_t i = N - 2; i-- > 0;) out = z * out + c[i];
}

// sin and cos of every lane, within about 2e-16.
[[gnu::always_inline]] inline void sin_cos_lanes(const V8d& x, V8d& sin_x, V8d& cos_x) {
  bool reducible = true;
  for (int l = 0; l < 8; ++l) reducible = reducible && std::fabs(x[l]) < kSinCosLimit;
  if (!reducible) {
    for (int l = 0; l < 8; ++l) {
      sin_x[l] = std::sin(x[l]);
      cos_x[l] = std::cos(x[l]);
    }
    return;
  }
  // x = r + k * pi / 2 with |r| <= pi / 4. pi / 2 is split in three parts, the
  // first two of 26 bits, so that k times either is exact for |k| < 2^27.
  constexpr double two_over_pi = 0x1.45f306dc9c883p-1;
  constexpr double pi_2a = 0x1.921fb58p+0, pi_2b = -0x1.dde974p-27, pi_2c = 0x1.1a62633145c07p-54;
  constexpr double round = 0x1.8p52;  // adding and taking it off rounds to the nearest integer
  const V8d k = (x * two_over_pi + round) - round;
  const V8d r = ((x - k * pi_2a) - k * pi_2b) - k * pi_2c;
  const V8d z = r * r;
  // Taylor series to r^17 and r^16: the first terms left out are below 1e-17 for |r| <= pi / 4.
  // The coefficients are (-1)^n / (2n + 1)! and (-1)^n / (2n)! for n = 1 .. 8.
  constexpr double sin_terms[] = {-1.0 / 6.0, 1.0 / 120.0, -1.0 / 5040.0, 1.0 / 362880.0, -1.0 / 39916800.0,
                                  1.0 / 6227020800.0, -1.0 / 1307674368000.0, 1.0 / 355687428096000.0};
  constexpr double cos_terms[] = {-1.0 / 2.0, 1.0 / 24.0, -1.0 / 720.0, 1.0 / 40320.0, -1.0 / 3628800.0,
                                  1.0 / 479001600.0, -1.0 / 87178291200.0, 1.0 / 20922789888000.0};
  V8d s, c;
  horner(z, sin_terms, s);
  horner(z, cos_terms, c);
  s = r + r * z * s;
  c = 1.0 + z * c;
  // Quadrant k mod 4: odd quadrants swap sin and cos, and the signs follow.
  const V8l q = __builtin_convertvector(k, V8l);
  const V8l odd = (q & 1) != 0;
  const V8d sin_r = odd ? c : s;
  const V8d cos_r = odd ? s : c;
  sin_x = (q & 2) != 0 ? -sin_r : sin_r;
  cos_x = ((q + 1) & 2) != 0 ? -cos_r : cos_r;
}

// atan2(y, x) of every lane (finite y and x) within about 1e-12, with the
// signed-zero cases as the C library has them: atan2(+-0, -0) = +-pi and
// atan2(+-0, +0) = +-0.
[[gnu::always_inline]] inline void atan2_lanes(const V8d& y, const V8d& x, V8d& angle) {
  constexpr std::int64_t magnitude_bits = 0x7fffffffffffffff;
  constexpr double pi = 0x1.921fb54442d18p+1, pi_2 = 0x1.921fb54442d18p+0, pi_4 = 0x1.921fb54442d18p-1;
  constexpr double tan_pi_8 = 0x1.a827999fcef34p-2;
  const V8l x_bits = __builtin_bit_cast(V8l, x), y_bits = __builtin_bit_cast(V8l, y);
  const V8d ax = __builtin_bit_cast(V8d, x_bits & magnitude_bits), ay = __builtin_bit_cast(V8d, y_bits & magnitude_bits);
  // t = min / max in [0, 1] (0 when both are zero), then |u| <= tan(pi / 8).
  const V8l swap = ay > ax;
  const V8d num = swap ? ax : ay, den = swap ? ay : ax;
  const V8d t = num / (den == 0.0 ? 1.0 : den);
  const V8l far = t > tan_pi_8;
  const V8d u = far ? (t - 1.0) / (t + 1.0) : t;
  const V8d z = u * u;
  // Taylor series of atan to u^27: the first term left out is below 7e-13 * |u|.
  // The coefficients are (-1)^n / (2n + 1) for n = 1 .. 13.
  constexpr double atan_terms[] = {-1.0 / 3.0,  1.0 / 5.0,  -1.0 / 7.0,  1.0 / 9.0,  -1.0 / 11.0, 1.0 / 13.0, -1.0 / 15.0,
                                   1.0 / 17.0, -1.0 / 19.0, 1.0 / 21.0, -1.0 / 23.0, 1.0 / 25.0, -1.0 / 27.0};
  V8d p;
  horner(z, atan_terms, p);
  V8d a = (far ? pi_4 : 0.0) + (u + u * z * p);
  a = swap ? pi_2 - a : a;
  a = x_bits < 0 ? pi - a : a;
  angle = y_bits < 0 ? -a : a;
}

// sin and cos of n float arguments, rounded to float.
void sin_cos(const float* x, std::size_t n, float* sin_x, float* cos_x);

// Magnitudes (hypot) and angles (atan2, in [-pi, pi]) of n complex values,
// rounded to float.
void polar(const std::complex<float>* values, std::size_t n, float* magnitude, float* angle);

}  // namespace tb::sound_utils::detail
