/*
 * Checks the 2D DCT and DFT features against results that can be known without the class: input
 * padded or cut by hand, the closed form for constant input, and the cosine sum written out. Input
 * runs frame after frame, each frame holding its band values, while the resulting matrices are
 * indexed by band frequency first and time frequency second. The basis cache is observed through
 * its size, which depends on the column counts requested so far.
 */
#include "kit/metre/loop_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace {

constexpr int kBands = 4;

// The pattern repeats every 7 values, which is no multiple of the band count, so neighbouring
// frames differ. With start 1, element 9 is 1 + 0.25 * 2 + 0.1 * 2 = 1.7.
std::vector<float> Frames(int count, float start) {
  std::vector<float> f;
  for (int i = 0; i < count * kBands; ++i) f.push_back(start + 0.25f * static_cast<float>(i % 7) + 0.1f * (i / kBands));
  return f;
}

void ExpectEqualMatrices(const CFloatMatrix& a, const CFloatMatrix& b, const char* what) {
  // A size mismatch leaves the helper here, before the loop could index past the shorter matrix.
  ASSERT_EQ(a.Elements().size(), b.Elements().size()) << what;
  for (std::size_t i = 0; i < a.Elements().size(); ++i) EXPECT_NEAR(a.Elements()[i], b.Elements()[i], 1e-4) << what << i;
}

TEST(LoopFeatures, ShortSegmentsArePaddedInFrontLongOnesCut) {
  CLoopSimilarityFeatures features(kBands);
  const std::vector<float> segment = Frames(15, 1);
  // Five zero frames plus the 15 real ones give 80 values, exactly the 20 columns requested.
  std::vector<float> padded(5 * kBands, 0.0f);
  padded.insert(padded.end(), segment.begin(), segment.end());
  ExpectEqualMatrices(features.calculate2DDCT(segment, 20), features.calculate2DDCT(padded, 20), "15 of 20 frames");
  ExpectEqualMatrices(features.calculate2DDFT(segment, 20), features.calculate2DDFT(padded, 20), "15 of 20, DFT");

  const std::vector<float> longer = Frames(25, 2);
  const std::vector<float> first20(longer.begin(), longer.begin() + 20 * kBands);
  ExpectEqualMatrices(features.calculate2DDCT(longer, 20), features.calculate2DDCT(first20, 20), "25 frames at 20");
}

TEST(LoopFeatures, BasisIsBuiltOncePerColumnCount) {
  CLoopSimilarityFeatures features(kBands);
  features.calculate2DDCT(Frames(20, 1), 20);
  // Different values at the same column count must reuse the basis; only the change to 10 columns
  // below adds an entry.
  features.calculate2DDCT(Frames(20, 3), 20);
  EXPECT_EQ(features.dctBasisCacheSize(), 1u);
  features.calculate2DDCT(Frames(10, 1), 10);
  EXPECT_EQ(features.dctBasisCacheSize(), 2u);
  EXPECT_EQ(features.dftBasisCacheSize(), 0u);
  EXPECT_EQ(features.calculate2DDCT(Frames(3, 1), 0).Elements().size(), 0u);
  EXPECT_TRUE(CLoopSimilarityFeatures::calculate2DDCTBasisFunction(0, 4, 1, 1).empty());
  EXPECT_TRUE(CLoopSimilarityFeatures::calculate2DDFTBasisFunction(4, -1, 1, 1).first.empty());
}

TEST(LoopFeatures, AllOnesHaveOnlyADcTerm) {
  CLoopSimilarityFeatures features(97);
  const int c = 6;
  const std::vector<float> ones(97 * c, 1.0f);
  const CFloatMatrix dct = features.calculate2DDCT(ones, c);
  const CFloatMatrix dft = features.calculate2DDFT(ones, c);
  // Each DCT dimension doubles its sum, so the DC term is 4 * 97 * 6 = 2328, against the plain sum
  // of 582 for the DFT.
  EXPECT_NEAR(dct(0, 0), 4.0 * 97 * c, 1e-2);
  EXPECT_NEAR(dft(0, 0), 97.0 * c, 1e-2);
  for (std::size_t m = 0; m < 97; ++m) {
    for (std::size_t x = 0; x < static_cast<std::size_t>(c); ++x) {
      if (m == 0 && x == 0) continue;
      EXPECT_NEAR(dct(m, x), 0, 2e-3) << m << "," << x;
      EXPECT_NEAR(dft(m, x), 0, 2e-3) << m << "," << x;
    }
  }
}

TEST(LoopFeatures, DctMatchesTheDirectSum) {
  const int bands = 5, c = 7;
  CLoopSimilarityFeatures features(bands);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1, 1);
  std::vector<float> f(bands * c);
  for (float& v : f) v = value(rng);
  const CFloatMatrix dct = features.calculate2DDCT(f, c);
  for (int m = 0; m < bands; ++m) {
    for (int x = 0; x < c; ++x) {
      double sum = 0;
      for (int i = 0; i < c; ++i) {
        for (int j = 0; j < bands; ++j) {
          // Frame i pairs with column x and band j with row m; the unequal sizes 5 and 7 expose a
          // swap of the two.
          sum += f[i * bands + j] * std::cos(std::numbers::pi * x * (2 * i + 1) / (2.0 * c)) *
                 std::cos(std::numbers::pi * m * (2 * j + 1) / (2.0 * bands));
        }
      }
      EXPECT_NEAR(dct(static_cast<std::size_t>(m), static_cast<std::size_t>(x)), 4 * sum, 1e-4) << m << "," << x;
    }
  }
}

TEST(LoopFeatures, CosineDifference) {
  const std::vector<float> a = {1, 2, 3};
  // The measure is one minus the cosine. The orthogonal case has the dot product 1 * 3 + 2 * 0 + 3
  // * -1 = 0 and so gives 1.
  const struct {
    const char* what;
    std::vector<float> b;
    float expected;
  } cases[] = {{"itself", a, 0}, {"negation", {-1, -2, -3}, 2}, {"orthogonal", {3, 0, -1}, 1}};
  for (const auto& c : cases) {
    EXPECT_NEAR(CLoopSimilarityFeatures::calculateCosineDifference(a, c.b), c.expected, 1e-6) << c.what;
  }
}

}  // namespace
