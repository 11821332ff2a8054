#pragma once
// Sum of a contiguous run of values in the numerical array library's order: eight
// partial sums over blocks of up to 128 values, halves of larger runs summed
// recursively. Sums formed this way round as that library's do, so near-ties
// between such sums fall the same way.
#include <cstddef>
#include <span>

namespace tb {

template <typename T>
T pairwise_sum(const T* a, std::size_t n) {
  if (n < 8) {
    T r = 0;
    for (std::size_t i = 0; i < n; ++i) r += a[i];
    return r;
  }
  if (n <= 128) {
    T r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) res += a[i];
    return res;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

// A whole-array sum: the reduction starts from 0.
template <typename T>
T array_sum(std::span<const T> values) {
  return T(0) + pairwise_sum(values.data(), values.size());
}

}  // namespace tb
