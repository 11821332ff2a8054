// Array forms of the phase vocoder's vectorised maths.
#include "sound_utils_vecmath.h"

#include <algorithm>

namespace tb::sound_utils::detail {

__attribute__((target_clones("avx512f", "avx2", "default"))) void sin_cos(const float* x, std::size_t n, float* sin_x,
                                                                          float* cos_x) {
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t m = std::min<std::size_t>(8, n - i);
    V8f xf = {};
    for (std::size_t l = 0; l < m; ++l) xf[l] = x[i + l];
    V8d s, c;
    sin_cos_lanes(__builtin_convertvector(xf, V8d), s, c);
    const V8f sf = __builtin_convertvector(s, V8f), cf = __builtin_convertvector(c, V8f);
    for (std::size_t l = 0; l < m; ++l) {
      sin_x[i + l] = sf[l];
      cos_x[i + l] = cf[l];
    }
  }
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void polar(const std::complex<float>* values,
                                                                        std::size_t n, float* magnitude,
                                                                        float* angle) {
  const float* v = reinterpret_cast<const float*>(values);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::size_t m = std::min<std::size_t>(8, n - i);
    V8d re = {}, im = {};
    for (std::size_t l = 0; l < m; ++l) {
      re[l] = v[2 * (i + l)];
      im[l] = v[2 * (i + l) + 1];
    }
    // Squares of floats are exact in double: one rounding for the sum, one
    // for the root (this unit is built without errno for the root, so it
    // stays a vector instruction), then one to float.
    const V8d sum = re * re + im * im;
    V8d root;
    for (int l = 0; l < 8; ++l) root[l] = std::sqrt(sum[l]);
    V8d a;
    atan2_lanes(im, re, a);
    const V8f mf = __builtin_convertvector(root, V8f), af = __builtin_convertvector(a, V8f);
    if (m == 8) {
      *reinterpret_cast<V8fMem*>(magnitude + i) = mf;
      *reinterpret_cast<V8fMem*>(angle + i) = af;
    } else {
      for (std::size_t l = 0; l < m; ++l) {
        magnitude[i + l] = mf[l];
        angle[i + l] = af[l];
      }
    }
  }
}

}  // namespace tb::sound_utils::detail
