// The private units under the resampler and the pitch shifter.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sound_utils_parallel.h"
#include "sound_utils_vecmath.h"

namespace detail = tb::sound_utils::detail;

namespace {

// The exact value rounded to float, or one of its two neighbours.
bool within_one_ulp(float got, double exact) {
  // For an exact 1.0 the accepted neighbours are 1 + 2^-23 and 1 - 2^-24. NaN equals nothing and
  // so fails, while 0.0 and -0.0 count as equal; a test that cares about the sign of zero must
  // check it separately.
  const float want = static_cast<float>(exact);
  return got == want || got == std::nextafter(want, std::numeric_limits<float>::infinity()) ||
         got == std::nextafter(want, -std::numeric_limits<float>::infinity());
}

TEST(VectorMaths, SinCosAgainstTheScalarFunctions) {
  std::vector<float> x = {0.0f, -0.0f, 1e-30f, -1e-30f, 0.5f, 0.7853982f, 1.5707964f, -1.5707964f, 3.1415927f,
                          -3.1415927f, 4.712389f, 100.25f, -12345.678f, 3.2e6f, -3.2e6f,
                          // beyond the vector reduction's range: the scalar path
                          6.8e7f, -1e30f, 3.4e38f};
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> spread(-30.0f, 26.0f);
  // The exponent is drawn evenly, not the value, so that sizes from 2^-30 to 2^26 are covered
  // alike; drawing the value itself would hardly ever give a small one.
  for (int i = 0; i < 4000; ++i) x.push_back((i % 2 ? -1.0f : 1.0f) * std::exp2(spread(rng)));
  std::vector<float> s(x.size()), c(x.size());
  detail::sin_cos(x.data(), x.size(), s.data(), c.data());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // A float converts to double exactly, so the reference is computed for the very same argument.
    ASSERT_TRUE(within_one_ulp(s[i], std::sin(static_cast<double>(x[i])))) << "sin " << x[i] << " = " << s[i];
    ASSERT_TRUE(within_one_ulp(c[i], std::cos(static_cast<double>(x[i])))) << "cos " << x[i] << " = " << c[i];
  }
}

TEST(VectorMaths, PolarAgainstTheScalarFunctions) {
  // The order matters: entries 0 to 9 are the zeros and axis points whose angles are compared
  // exactly below, and entry 10 is the 3-4-5 triangle. New cases belong at the end.
  std::vector<std::complex<float>> v = {
      {0.0f, 0.0f}, {-0.0f, 0.0f}, {0.0f, -0.0f}, {-0.0f, -0.0f}, {1.0f, 0.0f},   {-1.0f, 0.0f},
      {-1.0f, -0.0f}, {0.0f, 1.0f}, {0.0f, -1.0f}, {-0.0f, 2.0f}, {3.0f, 4.0f},   {-3.0f, -4.0f},
      {1e-30f, -1e-30f}, {2.5f, 2.5f}, {-2.5f, 2.5f}, {1e20f, 1.0f}, {1.0f, 1e20f}, {-7.0f, 1e-3f},
  };
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> spread(-40.0f, 40.0f), unit(-1.0f, 1.0f);
  // Dividing the exponent by 4 gives scales from 2^-10 to 2^10, drawn separately for each part, so
  // that lopsided ratios occur too.
  for (int i = 0; i < 4000; ++i)
    v.emplace_back(unit(rng) * std::exp2(spread(rng) / 4), unit(rng) * std::exp2(spread(rng) / 4));
  std::vector<float> magnitude(v.size()), angle(v.size());
  detail::polar(v.data(), v.size(), magnitude.data(), angle.data());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double re = v[i].real(), im = v[i].imag();
    ASSERT_TRUE(within_one_ulp(magnitude[i], std::hypot(re, im))) << v[i] << " -> " << magnitude[i];
    ASSERT_TRUE(within_one_ulp(angle[i], std::atan2(im, re))) << v[i] << " -> " << angle[i];
  }
  // Zeros and the axes exactly as the C library has them, signs included.
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(angle[i], std::atan2(v[i].imag(), v[i].real())) << v[i];
    // The comparison above cannot tell 0.0 from -0.0, hence the separate look at the sign bit.
    EXPECT_EQ(std::signbit(angle[i]), std::signbit(std::atan2(v[i].imag(), v[i].real()))) << v[i];
  }
  EXPECT_EQ(magnitude[10], 5.0f);
}

TEST(ForEachItem, EveryItemOnceAndFailuresReachTheCaller) {
  for (std::size_t workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    // Counters are atomic because several workers may run the callback at once. 257 items divide
    // evenly among neither 3 nor 8 workers, so uneven shares are covered.
    std::vector<std::atomic<int>> seen(257);
    detail::for_each_item(seen.size(), workers, [&](std::size_t worker, std::size_t item) {
      // A failed assertion returns from the callback only; the item then stays uncounted and fails
      // the check after the call as well.
      ASSERT_LT(worker, workers);
      ++seen[item];
    });
    for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    // Whichever thread meets the bad item, its error comes out here.
    EXPECT_THROW(detail::for_each_item(100, workers,
                                       [](std::size_t, std::size_t item) {
                                         if (item == 57) throw std::runtime_error("item 57");
                                       }),
                 std::runtime_error);
  }
  int calls = 0;
  // A plain int is enough here, since the callback is expected not to run at all.
  detail::for_each_item(0, 4, [&](std::size_t, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
