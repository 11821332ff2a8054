/*
 * Compares a real FFT on split real and imaginary halves with a direct DFT in double precision,
 * and then its forms with one another. Samples are packed into a Split buffer, the plan transforms
 * them there or straight from the sample array, and the result is read as n / 2 packed bins. The
 * forward transform carries a factor of 2 and forward plus inverse a factor of 2n, so the expected
 * values are scaled, not the output. The polar helpers run on hand-made bins, with no transform
 * before them.
 */
#include "kit/dsp/clibfft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace {

// A fixed seed repeats the same samples on every run with a given standard library, so a failure
// can be reproduced.
std::vector<float> Noise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> x(n);
  for (float& v : x) v = uniform(random);
  return x;
}

// One bin of the unscaled sum of x[t] * e^(-2 pi i k t / n). For n = 4 and k = 1 the factors are
// 1, -i, -1 and i, so {0, 1, 0, 0} gives -i.
std::complex<double> Dft(const std::vector<float>& x, std::size_t k) {
  const double n = static_cast<double>(x.size());
  std::complex<double> sum = 0;
  for (std::size_t t = 0; t < x.size(); ++t) {
    sum += static_cast<double>(x[t]) * std::polar(1.0, -2.0 * std::numbers::pi * double(k) * double(t) / n);
  }
  return sum;
}

// A split buffer of n floats: real half, then imaginary half.
struct Split {
  explicit Split(std::size_t n) : floats(n) {}
  // The pointers lead into floats, so a view must not outlive its Split. With n = 8, realp covers
  // floats 0 to 3 and imagp floats 4 to 7.
  DSPSplitComplex view() { return {floats.data(), floats.data() + floats.size() / 2}; }
  std::vector<float> floats;
};

TEST(CLibFFT, ForwardIsTwiceTheDftPackedWithNyquistBesideDc) {
  // Order 1 is the edge case: its two samples give only DC and Nyquist, and the loop over the
  // other bins does not run.
  for (unsigned order : {1u, 2u, 5u, 11u}) {
    SCOPED_TRACE(order);
    const std::size_t n = std::size_t{1} << order;
    const std::vector<float> x = Noise(n, order);
    Split split(n);
    DSPSplitComplex d = split.view();
    CopySamplesToData(x.data(), &d, static_cast<long>(n));
    // Neighbouring samples go to opposite halves: x[0] opens the real half and x[1] the imaginary
    // one.
    EXPECT_EQ(d.realp[0], x[0]);
    EXPECT_EQ(d.imagp[0], x[1]);
    CLibFFT fft(order);
    fft.FwdFFT_R_IP(&d, order);
    // The allowed error grows with the length: 2e-5 for 2 samples, about 0.02 for 2048.
    const double tolerance = 1e-5 * double(n);
    EXPECT_NEAR(d.realp[0], 2 * Dft(x, 0).real(), tolerance);
    // For a real signal the DC and Nyquist bins have no imaginary part, which is why both fit into
    // element 0.
    EXPECT_NEAR(d.imagp[0], 2 * Dft(x, n / 2).real(), tolerance);
    for (std::size_t k = 1; k < n / 2; ++k) {
      const std::complex<double> expected = 2.0 * Dft(x, k);
      EXPECT_NEAR(d.realp[k], expected.real(), tolerance) << k;
      EXPECT_NEAR(d.imagp[k], expected.imag(), tolerance) << k;
    }
  }
}

// From the samples straight: the same packed spectrum and magnitudes to the
// bit, whether the samples are aligned as the plan's own buffer or one float
// off, and the samples untouched.
TEST(CLibFFT, ForwardFromSamplesMatchesTheInPlaceForm) {
  for (unsigned order : {1u, 5u, 11u}) {
    for (std::size_t offset : {0u, 1u}) {
      SCOPED_TRACE(testing::Message() << "order " << order << ", offset " << offset);
      const std::size_t n = std::size_t{1} << order;
      // The extra float leaves room for n samples when they begin at index 1.
      std::vector<float> storage(n + 1);
      float* x = storage.data() + offset;
      const std::vector<float> noise = Noise(n, order + 50);
      std::copy(noise.begin(), noise.end(), x);
      CLibFFT fft(order);
      Split inPlace(n), direct(n);
      DSPSplitComplex a = inPlace.view(), b = direct.view();
      CopySamplesToData(x, &a, static_cast<long>(n));
      fft.FwdFFT_R_IP(&a, order);
      fft.FwdFFT_R(x, &b, order);
      // Exact equality over the whole buffer covers both halves, Nyquist slot included.
      EXPECT_EQ(direct.floats, inPlace.floats);
      const int bins = static_cast<int>(n / 2);
      for (const bool squared : {false, true}) {
        // The last element of fused is a guard: no magnitude is negative, so a write past the
        // requested bins would replace the -1.
        std::vector<float> expected(n / 2), fused(n / 2 + 1, -1.0f);
        (squared ? SquaredMagnitude : Magnitude)(&a, expected.data(), bins, 1);
        fft.FwdFFT_R_Magnitudes(x, fused.data(), bins, squared, order);
        EXPECT_EQ(std::vector<float>(fused.begin(), fused.end() - 1), expected) << "squared " << squared;
        EXPECT_EQ(fused.back(), -1.0f) << "nothing beyond the bins asked for";
      }
      EXPECT_TRUE(std::equal(noise.begin(), noise.end(), x));
    }
  }
}

TEST(CLibFFT, InverseOfForwardIsTwoNTimesTheSignal) {
  const unsigned order = 10;
  const std::size_t n = 1024;
  const std::vector<float> x = Noise(n, 7);
  Split split(n);
  DSPSplitComplex d = split.view();
  CopySamplesToData(x.data(), &d, static_cast<long>(n));
  CLibFFT fft(order);
  fft.FwdFFT_R_IP(&d, order);
  fft.InvFFT_R_IP(&d, order);
  std::vector<float> y(n);
  CopyDataToSamples(&d, y.data(), static_cast<long>(n));
  // The results come close to 2048 in size, where neighbouring floats lie about 1.2e-4 apart, so
  // 2e-3 allows some 16 steps of rounding.
  for (std::size_t t = 0; t < n; ++t) EXPECT_NEAR(y[t], 2.0 * n * x[t], 2e-3) << t;
}

TEST(CLibFFT, SmallerOrdersRunAndOthersLeaveTheDataAlone) {
  CLibFFT fft(4);
  // A constant of 8 samples with the object of 16: DC 2 * 8, nothing else.
  std::vector<float> x(8, 1.0f);
  Split split(8);
  DSPSplitComplex d = split.view();
  CopySamplesToData(x.data(), &d, 8);
  fft.FwdFFT_R_IP(&d, 3);
  EXPECT_FLOAT_EQ(d.realp[0], 16.0f);
  for (int k = 1; k < 4; ++k) EXPECT_NEAR(std::abs(std::complex<float>(d.realp[k], d.imagp[k])), 0.0f, 1e-6);
  // The Nyquist value is the alternating sum 1 - 1 + 1 - ..., which cancels for a constant.
  EXPECT_FLOAT_EQ(d.imagp[0], 0.0f);

  // The spectrum just computed is the reference. Order 5 would need 32 floats where this buffer
  // has 8, so the call has to return before it touches any data.
  const std::vector<float> before = split.floats;
  fft.FwdFFT_R_IP(&d, 5);  // beyond the object's size
  fft.InvFFT_R_IP(&d, 0);
  EXPECT_EQ(split.floats, before);
  CLibFFT none(0);
  none.FwdFFT_R_IP(&d, 0);
  EXPECT_EQ(split.floats, before);
}

TEST(CLibFFT, PolarFormOfThePackedSpectrum) {
  // Element 0 is bin 0 alone: its magnitude ignores the Nyquist value beside it.
  std::vector<float> re = {-3.0f, 3.0f, 0.0f, -1.0f};
  // Bin 1 is a 3-4-5 triangle, bin 2 lies on the negative imaginary axis and bin 3 on the negative
  // real axis, which gives the angles atan2(4, 3), -pi/2 and pi.
  std::vector<float> im = {5.0f, 4.0f, -2.0f, 0.0f};
  DSPSplitComplex d{re.data(), im.data()};
  std::vector<float> magnitude(4), phase(4), power(8, -1.0f);
  Magnitude(&d, magnitude.data(), 4, 1);
  Phase(&d, phase.data(), 4, 1);
  // Stride 2 writes to the even slots and leaves the -1 between them. Bin 0 gives 9, not 9 + 25 =
  // 34.
  SquaredMagnitude(&d, power.data(), 4, 2);
  EXPECT_EQ(power, (std::vector<float>{9, -1, 25, -1, 4, -1, 1, -1}));
  const std::vector<float> expectedMagnitude = {3.0f, 5.0f, 2.0f, 1.0f};
  const std::vector<float> expectedPhase = {float(std::numbers::pi), std::atan2(4.0f, 3.0f),
                                            -float(std::numbers::pi) / 2, float(std::numbers::pi)};
  for (int k = 0; k < 4; ++k) {
    EXPECT_FLOAT_EQ(magnitude[k], expectedMagnitude[k]) << k;
    EXPECT_FLOAT_EQ(phase[k], expectedPhase[k]) << k;
  }

  // Back in place: every bin returns, the Nyquist slot becomes 0.
  std::vector<float> polarRe = magnitude, polarIm = phase;
  DSPSplitComplex polar{polarRe.data(), polarIm.data()};
  // Source and destination are the same view. The count is 8 for these 4 bins, whereas Magnitude
  // and Phase were given 4.
  Rectangular(&polar, &polar, nullptr, 8);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(polarRe[k], re[k], 1e-5) << k;
  EXPECT_EQ(polarIm[0], 0.0f);
  for (int k = 1; k < 4; ++k) EXPECT_NEAR(polarIm[k], im[k], 1e-5) << k;
}

}  // namespace
