/*
 * Builds small matrices from value lists to check the element layout, the bounds errors and the
 * cosine distance at its characteristic values.
 */
#include "kit/dsp/float_matrix.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Fills row by row through the checked operator: a surplus value throws, and missing ones stay 0.
CFloatMatrix Of(std::size_t rows, std::size_t cols, std::initializer_list<double> values) {
  CFloatMatrix m(rows, cols, true);
  std::size_t i = 0;
  for (double v : values) {
    m(i / cols, i % cols) = v;
    ++i;
  }
  return m;
}

TEST(FloatMatrix, RowMajorCheckedAccess) {
  CFloatMatrix m = Of(2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(m.NumRows(), 2u);
  EXPECT_EQ(m.NumCols(), 3u);
  EXPECT_EQ(m(1, 0), 4);
  EXPECT_EQ(m.Elements()[5], 6);
  EXPECT_THROW(m(2, 0), std::out_of_range);
  EXPECT_THROW(m(0, 3), std::out_of_range);
  const CFloatMatrix copy = m;
  EXPECT_EQ(copy(0, 2), 3);
}

TEST(FloatMatrix, CosineDistance) {
  const CFloatMatrix a = Of(2, 2, {1, 2, 3, 4});
  const struct {
    const char* what;
    CFloatMatrix other;
    double expected;
  } cases[] = {
      {"itself", a, 0},
      {"scaled", Of(2, 2, {2, 4, 6, 8}), 0},
      {"negated", Of(2, 2, {-1, -2, -3, -4}), 2},
      {"orthogonal", Of(2, 2, {2, -1, 0, 0}), 1},
      {"all zeros", CFloatMatrix(2, 2, true), 1},
  };
  // The orthogonal case has the dot product 1 * 2 + 2 * -1 = 0, hence distance 1.
  for (const auto& c : cases) EXPECT_NEAR(a.cosineDistance(c.other), c.expected, 1e-12) << c.what;
  EXPECT_EQ(CFloatMatrix(2, 2).cosineDistance(CFloatMatrix(2, 2)), 1);
  // Five elements against four; a 1 x 4 matrix would not throw, because the shape is not compared.
  EXPECT_THROW(a.cosineDistance(CFloatMatrix(1, 4 + 1)), std::invalid_argument);
}

}  // namespace
