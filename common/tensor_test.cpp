/*
 * Exercises tensors through their public interface: shape arithmetic and text, the refusal of bad
 * shapes and mismatched types, and the independence and alignment of storage.
 */
#include "tb/tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

TEST(Tensor, ShapesCountsAndText) {
  struct Case { tb::Shape shape; std::size_t count; const char* text; };
  // The empty shape holds one element, while a zero extent in any position makes the count zero.
  const Case cases[] = {
      {{}, 1, "()"}, {{0}, 0, "(0,)"}, {{5}, 5, "(5,)"}, {{2, 3}, 6, "(2, 3)"}, {{4, 0, 7}, 0, "(4, 0, 7)"},
  };
  for (const auto& c : cases) {
    tb::Tensor t(tb::DType::i16, c.shape);
    EXPECT_EQ(t.size(), c.count) << c.text;
    EXPECT_EQ(t.bytes(), c.count * 2) << c.text;
    EXPECT_EQ(tb::shape_text(c.shape), c.text);
    for (auto v : t.values<std::int16_t>()) EXPECT_EQ(v, 0);
  }
}

TEST(Tensor, RefusesBadShapesAndWrongTypes) {
  EXPECT_THROW(tb::Tensor(tb::DType::f32, {2, -1}), tb::ValueError);
  const auto big = std::numeric_limits<std::int64_t>::max();
  EXPECT_THROW(tb::Tensor(tb::DType::f64, {big, big}), tb::ValueError);
  // big / 4 is 2^61 - 1, so at 8 bytes each the size still fits in size_t; it is the headroom kept
  // for alignment rounding that refuses it.
  EXPECT_THROW(tb::Tensor(tb::DType::f64, {big / 4}), tb::ValueError);
  tb::Tensor t(tb::DType::f32, {3});
  EXPECT_THROW(t.values<double>(), tb::ValueError);
  EXPECT_THROW(t.reshape({2, 2}), tb::ValueError);
  EXPECT_THROW(t.dim(1), tb::ValueError);
  EXPECT_THROW(tb::Tensor::from<float>({2}, std::vector<float>{1, 2, 3}), tb::ValueError);
}

TEST(Tensor, CopiesAreDeepAndStorageIsAligned) {
  auto a = tb::Tensor::from<float>({2, 2}, std::vector<float>{1, 2, 3, 4});
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.raw()) % 64, 0u);
  tb::Tensor b = a;
  b.values<float>()[0] = 9;
  EXPECT_EQ(a.values<float>()[0], 1);
  // Reshaping a after the copy must leave b with its two dimensions.
  a.reshape({4});
  EXPECT_EQ(a.dim(-1), 4);
  EXPECT_EQ(b.dim(0), 2);
  tb::TensorMap m;
  m.emplace("z", a);
  m.emplace("a", b);
  // "z" went in first, so this shows that iteration follows key order.
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.find(std::string_view("z"))->second.values<float>()[3], 4);
}

}  // namespace
