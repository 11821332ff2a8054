#pragma once
// Exact rational numbers with 64-bit terms, and the runtime's best rational
// approximation of a double with a bounded denominator (continued fractions;
// on an exact tie between the two candidates the convergent wins).
//
// A Fraction is always reduced, with a positive denominator. Arithmetic that
// would overflow 64 bits throws tb::ValueError instead of wrapping. Values are
// plain data: safe to copy and use from any thread.
#include <compare>
#include <cstdint>
#include <string>

namespace tb {

class Fraction {
 public:
  // 0/1.
  constexpr Fraction() = default;
  // n/1.
  constexpr Fraction(std::int64_t n) : num_(n) {}  // NOLINT: implicit like an integer
  // n/d reduced; throws ValueError for d == 0 (or when the sign cannot be moved
  // to the numerator in 64 bits).
  Fraction(std::int64_t n, std::int64_t d);

  std::int64_t numerator() const { return num_; }
  std::int64_t denominator() const { return den_; }

  // "n/d" of the reduced value, sign on the numerator: -3/4, 2/1, 0/1.
  std::string text() const;

  friend Fraction operator+(const Fraction& a, const Fraction& b);
  friend Fraction operator-(const Fraction& a, const Fraction& b);
  friend Fraction operator*(const Fraction& a, const Fraction& b);
  // Throws ValueError when b is zero.
  friend Fraction operator/(const Fraction& a, const Fraction& b);
  Fraction operator-() const;

  friend bool operator==(const Fraction&, const Fraction&) = default;
  friend std::strong_ordering operator<=>(const Fraction& a, const Fraction& b);

 private:
  std::int64_t num_ = 0;
  std::int64_t den_ = 1;
};

// The fraction p/q with 1 <= q <= max_denominator closest to the exact binary
// value of `value`; on an exact tie the continued-fraction convergent is taken.
// A value whose exact denominator already fits comes back exactly
// (0.5 -> 1/2, 3.0 -> 3/1). max_denominator must lie in 1 .. 2^31 - 1.
// Throws ValueError for non-finite values, a bad bound or |value| >= 2^62.
Fraction limit_denominator(double value, std::int64_t max_denominator);

}  // namespace tb
