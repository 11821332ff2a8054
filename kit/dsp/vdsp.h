#pragma once
// Element-wise vector steps of the kit's signal processing, each named after
// its effect: plain loops the compiler vectorises. `out` may be the same
// array as an input. Counts are elements; nothing happens for n <= 0.
#include <cmath>
#include <cstdint>

namespace vdsp {

using Length = std::int64_t;

inline void Fill(float* out, float value, Length n) {
  for (Length i = 0; i < n; ++i) out[i] = value;
}

// out = a * a
inline void Square(const float* a, float* out, Length n) {
  for (Length i = 0; i < n; ++i) out[i] = a[i] * a[i];
}

// out = a * b
inline void Multiply(const float* a, const float* b, float* out, Length n) {
  for (Length i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

// out = a * s
inline void Scale(const float* a, float s, float* out, Length n) {
  for (Length i = 0; i < n; ++i) out[i] = a[i] * s;
}

// out = a + s
inline void AddScalar(const float* a, float s, float* out, Length n) {
  for (Length i = 0; i < n; ++i) out[i] = a[i] + s;
}

// Natural logarithm, exponential and square root in single precision.
inline void Log(const float* a, float* out, Length n) {
  for (Length i = 0; i < n; ++i) out[i] = std::log(a[i]);
}

inline void Exp(const float* a, float* out, Length n) {
  for (Length i = 0; i < n; ++i) out[i] = std::exp(a[i]);
}

inline void Sqrt(const float* a, float* out, Length n) {
  for (Length i = 0; i < n; ++i) out[i] = std::sqrt(a[i]);
}

// Dot's eight running sums (every eighth product each), added pairwise by
// Total.
struct LaneSums {
  float lane[8] = {};
  float Total() const {
    return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
  }
};

// sum of a * b in single precision, in eight running sums, so the loop
// vectorises.
inline float Dot(const float* a, const float* b, Length n) {
  LaneSums sums;
  float* lane = sums.lane;
  Length i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) lane[k] += a[i + k] * b[i + k];
  }
  // At most seven left; the bound on k says so to the compiler too.
  for (int k = 0; k < 8 && i < n; ++i, ++k) lane[k] += a[i] * b[i];
  return sums.Total();
}

// ln(1 + lambda x) in place, the compression of the spectral modules; the
// multiplication is skipped when lambda is exactly 1.
inline void LogCompress(float* x, float lambda, Length n) {
  if (lambda != 1.0f) Scale(x, lambda, x, n);
  AddScalar(x, 1.0f, x, n);
  Log(x, x, n);
}

}  // namespace vdsp
