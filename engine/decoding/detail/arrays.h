#pragma once
// Small array helpers shared by the decoders.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tb/error.h"
#include "tb/tensor.h"

namespace tb::decoding::detail {

// Index of the first largest value (a strict '>' scan). n must be at least 1.
template <typename T>
std::size_t argmax_first(const T* v, std::size_t n) {
  std::size_t best = 0;
  T top = v[0];
  for (std::size_t i = 1; i < n; ++i)
    if (v[i] > top) {
      top = v[i];
      best = i;
    }
  return best;
}

// Median; the mean of the two middle values for an even count. `values` must not be empty.
inline double median(std::vector<double> values) {
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  const double upper = values[mid];
  if (values.size() % 2 == 1) return upper;
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
  return (lower + upper) / 2.0;
}

// The activation `key` of `result`, which must be a float32 tensor.
inline const Tensor& activation(const TensorMap& result, std::string_view key) {
  const auto it = result.find(key);
  if (it == result.end()) throw ValueError("rhythm activation \"" + std::string(key) + "\" is missing");
  if (it->second.dtype() != DType::f32)
    throw ValueError("rhythm activation \"" + std::string(key) + "\" must be float32, not " +
                     std::string(dtype_name(it->second.dtype())));
  return it->second;
}

// Its values flattened to one per frame.
inline std::span<const float> activation_values(const TensorMap& result, std::string_view key) {
  return activation(result, key).values<float>();
}

// Per-frame class of a (batch, frames, classes) activation: the first largest class of
// batch entry 0 in every frame.
inline std::vector<int> frame_classes(const TensorMap& result, std::string_view key) {
  const Tensor& t = activation(result, key);
  if (t.rank() != 3 || t.dim(0) < 1 || t.dim(2) < 1)
    throw ValueError("rhythm activation \"" + std::string(key) + "\" must be shaped (1, frames, classes), got " +
                     shape_text(t.shape()));
  const auto frames = static_cast<std::size_t>(t.dim(1));
  const auto classes = static_cast<std::size_t>(t.dim(2));
  const float* v = t.values<float>().data();
  std::vector<int> out(frames);
  for (std::size_t f = 0; f < frames; ++f) out[f] = static_cast<int>(argmax_first(v + f * classes, classes));
  return out;
}

}  // namespace tb::decoding::detail
