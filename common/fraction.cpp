#include "tb/fraction.h"

#include <cmath>
#include <cstdlib>
#include <numeric>

#include "tb/error.h"

namespace tb {

namespace {

// 128-bit intermediates keep products of 64-bit terms exact.
__extension__ typedef __int128 i128;

std::int64_t checked(i128 v) {
  if (v > INT64_MAX || v < INT64_MIN) throw ValueError("fraction term does not fit in 64 bits");
  return static_cast<std::int64_t>(v);
}

i128 gcd128(i128 a, i128 b) {
  if (a < 0) a = -a;
  if (b < 0) b = -b;
  while (b != 0) {
    const i128 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Reduces n/d (d != 0) in place and moves the sign to the numerator.
void reduce(i128& n, i128& d) {
  if (d < 0) {
    n = -n;
    d = -d;
  }
  const i128 g = gcd128(n, d);
  if (g > 1) {
    n /= g;
    d /= g;
  }
}

// The fraction n/d (d != 0), reduced while the terms may still exceed 64 bits.
Fraction make(i128 n, i128 d) {
  reduce(n, d);
  return Fraction(checked(n), checked(d));
}

i128 abs128(i128 v) { return v < 0 ? -v : v; }

i128 floor_div128(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

Fraction::Fraction(std::int64_t n, std::int64_t d) {
  if (d == 0) throw ValueError("Fraction(" + std::to_string(n) + ", 0)");
  i128 nn = n;
  i128 dd = d;
  reduce(nn, dd);
  num_ = checked(nn);
  den_ = checked(dd);
}

std::string Fraction::text() const { return std::to_string(num_) + "/" + std::to_string(den_); }

Fraction operator+(const Fraction& a, const Fraction& b) {
  return make(static_cast<i128>(a.num_) * b.den_ + static_cast<i128>(b.num_) * a.den_,
              static_cast<i128>(a.den_) * b.den_);
}

Fraction operator-(const Fraction& a, const Fraction& b) { return a + (-b); }

Fraction operator*(const Fraction& a, const Fraction& b) {
  return make(static_cast<i128>(a.num_) * b.num_, static_cast<i128>(a.den_) * b.den_);
}

Fraction operator/(const Fraction& a, const Fraction& b) {
  if (b.num_ == 0) throw ValueError("fraction division by zero");
  return make(static_cast<i128>(a.num_) * b.den_, static_cast<i128>(a.den_) * b.num_);
}

Fraction Fraction::operator-() const { return make(-static_cast<i128>(num_), den_); }

std::strong_ordering operator<=>(const Fraction& a, const Fraction& b) {
  return static_cast<i128>(a.num_) * b.den_ <=> static_cast<i128>(b.num_) * a.den_;
}

Fraction limit_denominator(double value, std::int64_t max_denominator) {
  if (max_denominator < 1 || max_denominator > 0x7fffffff)
    throw ValueError("max_denominator must lie in 1..2147483647, got " + std::to_string(max_denominator));
  if (!std::isfinite(value)) throw ValueError("cannot approximate a non-finite value by a fraction");
  if (std::fabs(value) >= 0x1p62) throw ValueError("value too large for a 64-bit fraction");
  if (value == 0.0) return Fraction();

  // Exact value: mantissa / 2^shift with an odd mantissa (or shift 0).
  int exp = 0;
  const double mant = std::frexp(value, &exp);  // value = mant * 2^exp, 0.5 <= |mant| < 1
  std::int64_t m = static_cast<std::int64_t>(std::ldexp(mant, 53));
  int shift = 53 - exp;
  while (shift > 0 && (m & 1) == 0) {
    m /= 2;
    --shift;
  }
  if (shift <= 0) return Fraction(checked(static_cast<i128>(m) << -shift));
  // Below 2^-37 in magnitude the best approximation with a denominator of at
  // most 2^31 is 0 (the value is under 1 / (2 * max_denominator)); the exact
  // denominator would no longer fit 128-bit arithmetic.
  if (shift > 90) return Fraction();

  const i128 num = m;
  const i128 den = static_cast<i128>(1) << shift;
  if (den <= max_denominator) return make(num, den);

  // Continued-fraction convergents, as the runtime computes them.
  i128 p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  i128 n = num, d = den;
  for (;;) {
    const i128 a = floor_div128(n, d);
    const i128 q2 = q0 + a * q1;
    if (q2 > max_denominator) break;
    const i128 p2 = p0 + a * p1;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    const i128 r = n - a * d;
    n = d;
    d = r;
  }
  const i128 k = (max_denominator - q0) / q1;
  const i128 bp = p0 + k * p1;  // semiconvergent bound1 = bp / bq
  const i128 bq = q0 + k * q1;
  // |p1/q1 - x| <= |bp/bq - x|, compared exactly over the common denominator.
  const i128 err_convergent = abs128(p1 * den - num * q1) * bq;
  const i128 err_bound = abs128(bp * den - num * bq) * q1;
  if (err_convergent <= err_bound) return make(p1, q1);
  return make(bp, bq);
}

}  // namespace tb
