/*
 * Builds zero-filled, 64-byte-aligned tensor storage and the shape arithmetic behind it.
 * Construction first turns the shape into an element count, which refuses negative extents and
 * overflow, and only then sizes and allocates the buffer. A copy runs through that same
 * constructor and then copies the bytes, so it owns its own storage. Reshaping swaps the shape
 * alone and leaves the data in place.
 */
#include "tb/tensor.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace tb {
namespace {
constexpr std::size_t kAlignment = 64;
}

std::size_t dtype_size(DType t) {
  switch (t) {
    case DType::f32: return 4;
    case DType::f64: return 8;
    case DType::i8: return 1;
    case DType::u8: return 1;
    case DType::i16: return 2;
    case DType::i32: return 4;
    case DType::i64: return 8;
    case DType::boolean: return sizeof(bool);
  }
  return 0;
}

std::string_view dtype_name(DType t) {
  switch (t) {
    case DType::f32: return "float32";
    case DType::f64: return "float64";
    case DType::i8: return "int8";
    case DType::u8: return "uint8";
    case DType::i16: return "int16";
    case DType::i32: return "int32";
    case DType::i64: return "int64";
    case DType::boolean: return "bool";
  }
  return "?";
}

std::size_t element_count(const Shape& shape) {
  // Starting at 1 gives the empty shape one element, as for a scalar.
  std::size_t n = 1;
  for (std::int64_t d : shape) {
    if (d < 0) throw ValueError("negative tensor extent in shape " + shape_text(shape));
    const auto u = static_cast<std::size_t>(d);
    // Asks by division whether n * u would wrap, before multiplying; a zero extent skips the test
    // because it cannot be a divisor.
    if (u != 0 && n > std::numeric_limits<std::size_t>::max() / u)
      throw ValueError("tensor shape " + shape_text(shape) + " is too large");
    n *= u;
  }
  return n;
}

std::string shape_text(const Shape& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  if (shape.size() == 1) s += ",";
  return s + ")";
}

void Tensor::AlignedFree::operator()(std::byte* p) const noexcept { std::free(p); }

Tensor::Tensor() : Tensor(DType::f32, Shape{0}) {}

// count_ reads the member shape_, since the parameter has been moved from; shape_ must therefore
// be declared before count_.
Tensor::Tensor(DType dtype, Shape shape) : dtype_(dtype), shape_(std::move(shape)), count_(element_count(shape_)) {
  const std::size_t element = dtype_size(dtype_);
  // Holding back kAlignment elements leaves room for the round-up below, which could otherwise
  // wrap.
  if (count_ > std::numeric_limits<std::size_t>::max() / element - kAlignment)
    throw ValueError("tensor shape " + shape_text(shape_) + " is too large");
  const std::size_t n = bytes();
  if (n == 0) return;
  // aligned_alloc wants a multiple of the alignment: 100 bytes become 128.
  const std::size_t rounded = (n + kAlignment - 1) / kAlignment * kAlignment;
  auto* p = static_cast<std::byte*>(std::aligned_alloc(kAlignment, rounded));
  if (!p) throw std::bad_alloc();
  std::memset(p, 0, rounded);
  data_.reset(p);
}

Tensor::Tensor(const Tensor& other) : Tensor(other.dtype_, other.shape_) {
  if (bytes()) std::memcpy(raw(), other.raw(), bytes());
}

Tensor& Tensor::operator=(const Tensor& other) {
  if (this != &other) {
    // The copy comes first, so a failed allocation leaves this tensor unchanged.
    Tensor copy(other);
    *this = std::move(copy);
  }
  return *this;
}

std::int64_t Tensor::dim(int axis) const {
  const int r = static_cast<int>(shape_.size());
  // Negative axes count from the end: -1 at rank 2 is axis 1.
  const int a = axis < 0 ? axis + r : axis;
  if (a < 0 || a >= r)
    throw ValueError("axis " + std::to_string(axis) + " out of range for shape " + shape_text(shape_));
  return shape_[static_cast<std::size_t>(a)];
}

void Tensor::reshape(Shape shape) {
  // Checked before the assignment, so a refused reshape keeps the old shape.
  if (element_count(shape) != count_)
    throw ValueError("cannot reshape " + shape_text(shape_) + " to " + shape_text(shape));
  shape_ = std::move(shape);
}

void Tensor::check_type(DType wanted) const {
  if (wanted != dtype_)
    throw ValueError("tensor holds " + std::string(dtype_name(dtype_)) + ", not " + std::string(dtype_name(wanted)));
}

}  // namespace tb
