/*
 * Checks Fraction's arithmetic and limit_denominator against exact expected values. Comparing
 * fractions directly works because construction reduces them to one form with a positive
 * denominator. Refusals are expected as ValueError, both for input out of range and for results
 * that outgrow 64 bits.
 */
#include "tb/fraction.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tb/error.h"

namespace {

using tb::Fraction;

TEST(Fraction, ReducesAndKeepsSignOnNumerator) {
  EXPECT_EQ(Fraction(6, -8).text(), "-3/4");
  EXPECT_EQ(Fraction(2).text(), "2/1");
  EXPECT_EQ(Fraction(0, -5).text(), "0/1");
  EXPECT_EQ(Fraction(1, 8) - Fraction(1), Fraction(-7, 8));
  EXPECT_EQ(-(Fraction(-7, 8)), Fraction(7, 8));
  EXPECT_EQ(Fraction(3, 4) * Fraction(2, 3), Fraction(1, 2));
  EXPECT_EQ(Fraction(1, 2) / Fraction(-1, 4), Fraction(-2));
  // Ordering cross-multiplies: -1 * 4 = -4 is less than -1 * 3 = -3.
  EXPECT_LT(Fraction(-1, 3), Fraction(-1, 4));
  EXPECT_THROW(Fraction(1, 0), tb::ValueError);
  EXPECT_THROW(Fraction(1) / Fraction(0), tb::ValueError);
  // The sum 2^63 is exact in 128 bits and is refused when narrowed, instead of wrapping to a
  // negative number.
  EXPECT_THROW(Fraction(INT64_MAX) + Fraction(1), tb::ValueError);
}

TEST(Fraction, LimitDenominatorMatchesTheRuntime) {
  // Expected values are what the runtime's Fraction(x).limit_denominator(n) gives.
  struct Case {
    double value;
    std::int64_t max_den;
    std::int64_t num, den;
  };
  // For 0.08 with limit 16 the convergents are 0/1 and 1/12, and the next would need denominator
  // 25. The semiconvergent (0 + 1) / (1 + 12) = 1/13 is closer than 1/12, so it wins.
  const Case cases[] = {
      {0.5, 16, 1, 2},
      {3.0, 16, 3, 1},
      {-0.125, 16, -1, 8},
      {0.1, 16, 1, 10},
      {1.0 / 3.0, 16, 1, 3},
      {-1.0 / 3.0, 16, -1, 3},
      {3.141592653589793, 16, 22, 7},
      {3.141592653589793, 1000, 355, 113},
      {0.33, 16, 1, 3},
      {0.67, 16, 2, 3},
      {0.08, 16, 1, 13},
      {1.0 / 17.0, 16, 1, 16},
      {0.03, 16, 0, 1},
      {0.5 / 16.0, 16, 0, 1},     // exact tie between 0/1 and 1/16: the convergent 0 wins
      {1.5 / 16.0, 16, 1, 11},    // 3/32
      {0.99, 16, 1, 1},
      {2.4999999, 16, 5, 2},
      {-2.4999999, 16, -5, 2},
      {1e-12, 16, 0, 1},
      {-1e-300, 16, 0, 1},
      {5e-324, 16, 0, 1},
      {12345.678, 16, 197531, 16},
      {0.1, 1, 0, 1},
      {0.7, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const Fraction f = tb::limit_denominator(c.value, c.max_den);
    EXPECT_EQ(f, Fraction(c.num, c.den)) << c.value << " limit " << c.max_den << " gave " << f.text();
  }
}

TEST(Fraction, LimitDenominatorRefusesWhatItCannotHold) {
  EXPECT_THROW(tb::limit_denominator(NAN, 16), tb::ValueError);
  EXPECT_THROW(tb::limit_denominator(INFINITY, 16), tb::ValueError);
  EXPECT_THROW(tb::limit_denominator(1e19, 16), tb::ValueError);
  EXPECT_THROW(tb::limit_denominator(0.5, 0), tb::ValueError);
  // 2^61 lies below the 2^62 cutoff and is a whole number, so it comes back exactly, whatever the
  // denominator limit.
  EXPECT_EQ(tb::limit_denominator(0x1p61, 16), Fraction(std::int64_t{1} << 61));
}

}  // namespace
