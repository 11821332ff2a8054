#pragma once
// A float array on a 64-byte boundary for the decoders' per-step scores, so
// the fills and the shifted adds run on whole cache lines.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

namespace kit_metre_detail {

class ScoreBuffer {
 public:
  explicit ScoreBuffer(std::size_t size) : size_(size) {
    const std::size_t bytes = std::max<std::size_t>((size * sizeof(float) + 63) / 64 * 64, 64);
    data_.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
    if (!data_) throw std::bad_alloc();
  }
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  float& operator[](std::size_t i) { return data_[i]; }
  float operator[](std::size_t i) const { return data_[i]; }
  void fill(float value) { std::fill_n(data_.get(), size_, value); }
  // The index of the first largest value (0 when empty).
  std::size_t argmax() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < size_; ++i)
      if (data_[i] > data_[best]) best = i;
    return best;
  }

 private:
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  std::size_t size_;
  std::unique_ptr<float[], Free> data_;
};

// The lowest finite float: the score of a state no step reaches.
inline constexpr float kUnreached = std::numeric_limits<float>::lowest();

}  // namespace kit_metre_detail
