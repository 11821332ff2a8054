#pragma once
// An n-dimensional array of one element type, stored contiguously in row-major
// order: the type that carries network inputs and outputs and decoder
// activations between units. Value semantics: copies copy the data.
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tb/error.h"

namespace tb {

enum class DType : std::uint8_t { f32, f64, i8, u8, i16, i32, i64, boolean };

// Bytes per element of `t`.
std::size_t dtype_size(DType t);
// "float32", "float64", "int8", "uint8", "int16", "int32", "int64", "bool".
std::string_view dtype_name(DType t);

template <typename T>
constexpr DType dtype_of() {
  if constexpr (std::is_same_v<T, float>) return DType::f32;
  else if constexpr (std::is_same_v<T, double>) return DType::f64;
  else if constexpr (std::is_same_v<T, std::int8_t>) return DType::i8;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return DType::u8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return DType::i16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return DType::i32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return DType::i64;
  else if constexpr (std::is_same_v<T, bool>) return DType::boolean;
  else static_assert(sizeof(T) == 0, "no tensor element type for T");
}

using Shape = std::vector<std::int64_t>;

// Element count of `shape`: 1 for a scalar (empty shape). Throws ValueError for a
// negative extent or a count that does not fit in size_t.
std::size_t element_count(const Shape& shape);
// "(2, 3)"-style text, "()" for a scalar, "(5,)" for one dimension.
std::string shape_text(const Shape& shape);

class Tensor {
 public:
  // An empty float32 tensor of shape (0,).
  Tensor();
  // Zero-filled tensor. Throws ValueError for a bad shape.
  Tensor(DType dtype, Shape shape);

  template <typename T>
  static Tensor from(Shape shape, std::span<const T> values) {
    Tensor t(dtype_of<T>(), std::move(shape));
    if (values.size() != t.size())
      throw ValueError("tensor of shape " + shape_text(t.shape_) + " needs " + std::to_string(t.size()) +
                       " values, got " + std::to_string(values.size()));
    if (!values.empty()) std::memcpy(t.raw(), values.data(), t.bytes());
    return t;
  }
  template <typename T>
  static Tensor from(Shape shape, const std::vector<T>& values) {
    return from<T>(std::move(shape), std::span<const T>(values.data(), values.size()));
  }

  Tensor(const Tensor& other);
  Tensor& operator=(const Tensor& other);
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;
  ~Tensor() = default;

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  // Extent of dimension `axis`; negative axes count from the end. Throws ValueError when out of range.
  std::int64_t dim(int axis) const;
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return count_ * dtype_size(dtype_); }

  // Raw storage, 64-byte aligned; nullptr only when bytes() == 0.
  void* raw() { return data_.get(); }
  const void* raw() const { return data_.get(); }

  // Typed views. Throw ValueError when T is not the element type.
  template <typename T>
  std::span<T> values() {
    check_type(dtype_of<T>());
    return {static_cast<T*>(raw()), count_};
  }
  template <typename T>
  std::span<const T> values() const {
    check_type(dtype_of<T>());
    return {static_cast<const T*>(raw()), count_};
  }

  // Same data under another shape with the same element count (ValueError otherwise).
  void reshape(Shape shape);

 private:
  struct AlignedFree {
    void operator()(std::byte* p) const noexcept;
  };
  void check_type(DType wanted) const;

  DType dtype_ = DType::f32;
  Shape shape_;
  std::size_t count_ = 0;
  std::unique_ptr<std::byte[], AlignedFree> data_;
};

// Named tensors, ordered by name.
using TensorMap = std::map<std::string, Tensor, std::less<>>;

}  // namespace tb
