#pragma once
// A float array on 64-byte boundaries, cleared when sized: the per-frame
// buffers of the spectral modules, made once in Prepare.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace metro_modules {

class AlignedFloats {
 public:
  AlignedFloats() = default;

  // n cleared floats (none for n <= 0); the old contents go.
  void Resize(std::ptrdiff_t n) {
    data_.reset();
    size_ = 0;
    if (n <= 0) return;
    const std::size_t bytes = (static_cast<std::size_t>(n) * sizeof(float) + 63) / 64 * 64;
    void* p = std::aligned_alloc(64, bytes);
    if (p == nullptr) throw std::bad_alloc();
    data_.reset(static_cast<float*>(p));
    size_ = n;
    std::fill(data_.get(), data_.get() + n, 0.0f);
  }
  void Free() { Resize(0); }

  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::ptrdiff_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float& operator[](std::ptrdiff_t i) { return data_[i]; }
  float operator[](std::ptrdiff_t i) const { return data_[i]; }

 private:
  struct Deleter {
    void operator()(float* p) const { std::free(p); }
  };
  std::unique_ptr<float[], Deleter> data_;
  std::ptrdiff_t size_ = 0;
};

}  // namespace metro_modules
