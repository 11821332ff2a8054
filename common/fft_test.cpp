/*
 * Checks the transform against a slow direct sum, then that the inverse restores the input, that
 * the windowed overload equals multiplying first, that length zero throws and that threads can
 * plan at the same time. Random inputs are seeded from the length, so a failure repeats on the
 * next run.
 */
#include "tb/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "tb/error.h"

namespace {

// Direct DFT in long double as the reference.
std::vector<std::complex<double>> dft(const std::vector<double>& x) {
  const std::size_t n = x.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (std::size_t k = 0; k < out.size(); ++k) {
    long double re = 0, im = 0;
    for (std::size_t t = 0; t < n; ++t) {
      // Reducing k * t modulo n keeps the angle within one turn, where sine and cosine lose less
      // precision. For n = 2048, k = 1024 and t = 2047 the remainder is 1024, an angle of -pi.
      const long double a = -2.0L * std::numbers::pi_v<long double> * static_cast<long double>((k * t) % n) / n;
      re += x[t] * std::cos(a);
      im += x[t] * std::sin(a);
    }
    out[k] = {static_cast<double>(re), static_cast<double>(im)};
  }
  return out;
}

template <typename Real>
void check_against_dft(std::size_t n, double tolerance) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> x(n);
  // Rounding to Real first gives the reference exactly the samples the transform sees, so input
  // rounding does not count as error.
  for (auto& v : x) v = static_cast<Real>(u(rng));
  std::vector<Real> in(x.begin(), x.end());
  tb::fft::RealFft<Real> fft(n);
  ASSERT_EQ(fft.bins(), n / 2 + 1);
  // A guard past the end catches writes beyond bins().
  std::vector<std::complex<Real>> spectrum(fft.bins() + 1, std::complex<Real>(7, 7));
  fft.forward(in.data(), spectrum.data());
  EXPECT_EQ(spectrum.back(), std::complex<Real>(7, 7));
  const auto expected = dft(x);
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(spectrum[k].real(), expected[k].real(), tolerance) << "n=" << n << " k=" << k;
    EXPECT_NEAR(spectrum[k].imag(), expected[k].imag(), tolerance) << "n=" << n << " k=" << k;
  }
  // The extra element guards the inverse's output in the same way.
  std::vector<Real> back(n + 1, Real(7));
  fft.inverse(spectrum.data(), back.data());
  EXPECT_EQ(back.back(), Real(7));
  for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(back[t], in[t], tolerance) << "n=" << n << " t=" << t;
}

TEST(RealFft, MatchesDirectTransformAndInverts) {
  for (std::size_t n : {1u, 2u, 7u, 16u, 2048u}) {
    check_against_dft<double>(n, 1e-9);
    // Single-precision rounding error grows with the length, so the longest size gets a wider
    // tolerance.
    check_against_dft<float>(n, n >= 2048 ? 2e-3 : 1e-4);
  }
}

TEST(RealFft, WindowedForwardIsTheTransformOfTheProduct) {
  for (const std::size_t n : {7u, 2048u}) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> in(n), window(n), product(n);
    for (std::size_t t = 0; t < n; ++t) {
      in[t] = u(rng);
      window[t] = u(rng);
      product[t] = in[t] * window[t];
    }
    tb::fft::RealFft<float> fft(n);
    std::vector<std::complex<float>> windowed(fft.bins()), plain(fft.bins());
    fft.forward(in.data(), window.data(), windowed.data());
    fft.forward(product.data(), plain.data());
    // Exact equality is fair here: both paths form the same float products and execute the same
    // plan.
    EXPECT_EQ(windowed, plain) << "n=" << n;
  }
}

TEST(RealFft, ZeroSizeIsRefused) {
  EXPECT_THROW(tb::fft::RealFft<float>(0), tb::ValueError);
}

TEST(RealFft, ConcurrentPlanningAndUse) {
  // Plans made on many threads at once must all be valid.
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&ok, i] {
      for (int round = 0; round < 20; ++round) {
        // Lengths overlap between threads, so equal sizes can be planned together: thread 0 in
        // round 1 and thread 1 in round 0 both use 66.
        const std::size_t n = 64 + 2 * static_cast<std::size_t>(round + i);
        tb::fft::RealFft<float> fft(n);
        std::vector<float> x(n, 0.0f), y(n);
        x[1] = 1.0f;
        std::vector<std::complex<float>> s(fft.bins());
        fft.forward(x.data(), s.data());
        fft.inverse(s.data(), y.data());
        // The unit impulse must return to index 1 alone. An early return leaves this thread's
        // entry at 0, which the main thread reports after joining.
        if (std::abs(y[1] - 1.0f) > 1e-5f || std::abs(y[0]) > 1e-5f) return;
      }
      // Each thread writes only its own int, so the vector needs no lock.
      ok[static_cast<std::size_t>(i)] = 1;
    });
  }
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
