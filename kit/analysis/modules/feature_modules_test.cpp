/*
 * Checks the averaging, DCT, flux and RMS modules against values worked out by hand. A test sets
 * the public sizes and parameters first and, where a signal is needed, passes it through RunModule
 * and compares the returned rows of values. The last RMS case calls ProcessBlock directly instead,
 * because it has to limit the output room and read the produced and consumed counts.
 */
#include "kit/analysis/modules/feature_modules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/analysis/modules/testing/support.h"

namespace {

using module_test::RunModule;

TEST(SpectrumAverager, TriangularAverageAndItsTiming) {
  CMetroModuleSpectrumAverager averager;
  averager.N = 2;
  averager.SetTimingInfo(1.0, 0.1);
  // Frames are pairs, so weights 1/4, 1/2, 1/4 give (1 + 2 x 2 + 4) / 4 = 2.25, then (2 + 2 x 4 +
  // 8) / 4 = 4.5. Four frames hold two full windows of three.
  const auto out = RunModule(averager, {1, 1, 2, 2, 4, 4, 8, 8}, 1, 1, false);
  EXPECT_EQ(out[0], (std::vector<float>{2.25f, 2.25f, 4.5f, 4.5f}));
  // The middle frame of three; a second Prepare keeps it there.
  EXPECT_DOUBLE_EQ(averager.outputTimeOffset, 1.1);
  averager.Prepare();
  EXPECT_DOUBLE_EQ(averager.outputTimeOffset, 1.1);
}

TEST(SpectrumAverager, WindowsAndWeights) {
  struct Case {
    std::int32_t algorithm;
    float parameter;
    std::vector<float> weights;
    std::int32_t window;
  };
  // Lengths are made odd and at least 3: 1 becomes 3 and 4 becomes 5. Hann over 5 is 0, 0.5, 1,
  // 0.5, 0 divided by its sum of 2. Stacking and the low-pass leave the weights empty.
  const std::vector<Case> cases = {
      {2, 1, {0.25f, 0.5f, 0.25f}, 3},
      {2, 4, {1 / 9.f, 2 / 9.f, 3 / 9.f, 2 / 9.f, 1 / 9.f}, 5},
      {3, 3, {0, 1, 0}, 3},
      {3, 5, {0, 0.25f, 0.5f, 0.25f, 0}, 5},
      {4, 3, {}, 3},
      {1, 0.5f, {}, 1},
  };
  for (const Case& c : cases) {
    CMetroModuleSpectrumAverager averager;
    averager.SetProcessingAlg(c.algorithm, c.parameter);
    EXPECT_EQ(averager.winLength, c.window) << c.algorithm << " " << c.parameter;
    ASSERT_EQ(averager.Weights().size(), c.weights.size());
    for (std::size_t i = 0; i < c.weights.size(); ++i) EXPECT_NEAR(averager.Weights()[i], c.weights[i], 1e-6);
  }
}

TEST(SpectrumAverager, LowPassAndStacking) {
  struct Case {
    std::int32_t algorithm;
    float parameter;
    std::vector<float> expected;
  };
  // The low-pass state starts at 0, so with coefficient 0.5 the first values 1, 3, 5 become 0.5,
  // then 0.5 + 0.5 x 2.5 = 1.75, then 1.75 + 0.5 x 3.25 = 3.375.
  const std::vector<Case> cases = {
      {1, 1.0f, {1, 2, 3, 4, 5, 6}},
      {1, 0.0f, {0, 0, 0, 0, 0, 0}},
      {1, 0.5f, {0.5f, 1, 1.75f, 2.5f, 3.375f, 4.25f}},
      // Three frames side by side per step, one frame on.
      {4, 3.0f, {1, 2, 3, 4, 5, 6, 3, 4, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    CMetroModuleSpectrumAverager averager;
    averager.N = 2;
    averager.processingAlg = c.algorithm;
    averager.paramAlg1 = c.parameter;
    const std::vector<float> signal = c.algorithm == 4 ? std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}
                                                       : std::vector<float>{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(RunModule(averager, signal, 1, 1, false)[0], c.expected) << c.algorithm << " " << c.parameter;
  }
}

TEST(FeatureModules, DctOfAConstantFrame) {
  CMetroModuleDCT dct;
  dct.M = dct.N = 4;
  const auto out = RunModule(dct, {2, 2, 2, 2}, 1, 1, false);
  ASSERT_EQ(out[0].size(), 4u);
  // The orthonormal first row is sqrt(1/4) throughout, so 0.5 x 8 = 4; the cosines of the other
  // rows cancel over a constant frame.
  EXPECT_NEAR(out[0][0], 4.0f, 1e-5);
  for (int j = 1; j < 4; ++j) EXPECT_NEAR(out[0][j], 0.0f, 1e-5) << j;
}

TEST(FeatureModules, MultiFluxPerRange) {
  CMetroModuleMultiFlux flux;
  flux.F = 4;
  flux.AddDimSpecRange(0, 4);  // the whole frame against the next one
  flux.AddDimSpecRange(0, 1);  // bins 0 and 1 of the first frame, which do not change
  flux.SetInputTimingInfo(0.5, 0.01);
  EXPECT_DOUBLE_EQ(flux.outputTimeOffset, 0.51);
  const auto out = RunModule(flux, {1, 1, 3, 4, 2, 2, 2, 6}, 1, 2, false);
  EXPECT_EQ(out[0], (std::vector<float>{1.0f}));  // rises 1, 1 and 2 over 4 bins (the fall ignored)
  EXPECT_EQ(out[1], (std::vector<float>{0.0f}));
}

TEST(FeatureModules, RmsOfSilenceAndOfAFullScaleSquare) {
  struct Case {
    float amplitude;
    double expectedDb;
  };
  // In silence the level settles where the added 1e-10 equals coefficient x level, about -136 dB.
  // A square of amplitude 1 has a constant x^2, so it settles at 1e7, which is 0 dB.
  for (const Case& c : {Case{0, 10 * std::log10(1e-10 / (1 - std::exp(-18.4 / 44100)) * 1e-7)}, Case{1, 0}}) {
    CMetroModuleRMS rms(44100);
    std::vector<float> signal(44100);
    for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = (i / 50) % 2 == 0 ? c.amplitude : -c.amplitude;
    const auto out = RunModule(rms, signal, 1, 1, false);
    ASSERT_EQ(out[0].size(), 100u);
    EXPECT_NEAR(out[0].back(), c.expectedDb, 0.05) << c.amplitude;
  }
  // Room for one value: the samples up to the one that completed the period.
  CMetroModuleRMS rms(44100);
  rms.Prepare();
  std::vector<float> input(1000, 0.5f);
  float out[2] = {0, 0};
  std::int64_t produced = -1, consumed = -1;
  // 1000 samples hold two whole periods of 441, so the capacity of 1 is what stops the call. The
  // counts start at -1 to show that both get written.
  rms.ProcessBlock(input.data(), 1, 1000, out, 2, 1, 1000, false, produced, consumed);
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(consumed, 441);
}

}  // namespace
