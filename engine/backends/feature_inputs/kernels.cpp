#include "detail/kernels.h"

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace tb::feature_inputs::detail {
namespace {

using V16f = float __attribute__((vector_size(64)));
using V8d = double __attribute__((vector_size(64)));
using V8l = std::int64_t __attribute__((vector_size(64)));
using V8f = float __attribute__((vector_size(32)));
using V16i = std::int32_t __attribute__((vector_size(64)));
using V16u = std::uint32_t __attribute__((vector_size(64)));

// Each helper that takes or returns a vector is inlined into every clone: called out of
// line, it would be compiled for the baseline, whose calling convention passes 512-bit
// vectors in memory while an AVX-512 clone expects them in registers (so an unoptimised
// build read zeros).
template <typename V>
[[gnu::always_inline]] inline V load(const void* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename To, typename From>
[[gnu::always_inline]] inline To reinterpret(const From& v) {
  static_assert(sizeof(To) == sizeof(From));
  To out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}
template <typename V>
[[gnu::always_inline]] inline void store(void* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// log(u) for u >= 1 in every lane, within about 1e-15 relative: u = m * 2^e with m in
// [sqrt(1/2), sqrt(2)), log(m) = 2 atanh(s) with s = (m - 1) / (m + 1), |s| < 0.172.
// The split is done on the bits, in integers: floating-point lane comparisons do not
// stay vector instructions here.
[[gnu::always_inline]] inline V8d log_lanes(V8d u) {
  V8l bits;
  std::memcpy(&bits, &u, sizeof bits);
  V8l mantissa = (bits & 0x000FFFFFFFFFFFFFLL) | 0x3FF0000000000000LL;  // in [1, 2)
  const V8l big = mantissa > 0x3FF6A09E667F3BCDLL;  // above sqrt(2): halve it, one more power of 2
  mantissa -= big & 0x0010000000000000LL;
  // The biased exponent placed in the low bits of 2^52 reads as 2^52 + itself.
  const V8l biased = ((bits >> 52) - big) | 0x4330000000000000LL;
  V8d m, e;
  std::memcpy(&m, &mantissa, sizeof m);
  std::memcpy(&e, &biased, sizeof e);
  e -= 0x1p52 + 1023.0;
  const V8d s = (m - 1.0) / (m + 1.0);
  const V8d z = s * s;
  // 2 atanh(s) = 2 s (1 + z / 3 + z^2 / 5 + ...), to z^8: the rest is below 1e-15 of it.
  V8d series = z * (1.0 / 17.0) + (1.0 / 15.0);
  constexpr double terms[] = {1.0 / 13.0, 1.0 / 11.0, 1.0 / 9.0, 1.0 / 7.0, 1.0 / 5.0, 1.0 / 3.0, 1.0};
  for (const double t : terms) series = series * z + t;
  constexpr double ln2_hi = 0x1.62e42fefa3800p-1, ln2_lo = 0x1.ef35793c76730p-45;
  return e * ln2_hi + (e * ln2_lo + 2.0 * s * series);
}

// log1p of 8 values >= 0 and finite, in double, rounded to float.
[[gnu::always_inline]] inline V8f log1p_lanes(V8f x) {
  const V8d xd = __builtin_convertvector(x, V8d);
  const V8d u = xd + 1.0;
  // 1 + x is exact in double unless x < 2^-29, and then u is within 2^-29 of 1:
  // adding what the sum lost is log1p to first order.
  return __builtin_convertvector(log_lanes(u) + (xd - (u - 1.0)), V8f);
}

// Index vectors that swap the off-diagonal d x d blocks of a pair of rows d apart.
template <int d, int... x>
constexpr V16i keep_mask(std::integer_sequence<int, x...>) {
  return V16i{((x & d) ? 16 + x - d : x)...};
}
template <int d, int... x>
constexpr V16i swap_mask(std::integer_sequence<int, x...>) {
  return V16i{((x & d) ? 16 + x : x + d)...};
}

template <int d>
[[gnu::always_inline]] inline void transpose_stage(V16f (&r)[16]) {
  constexpr V16i keep = keep_mask<d>(std::make_integer_sequence<int, 16>()),
                 swap = swap_mask<d>(std::make_integer_sequence<int, 16>());
  for (int a = 0; a < 16; ++a) {
    if (a & d) continue;
    const V16f low = r[a], high = r[a + d];
    r[a] = __builtin_shuffle(low, high, keep);
    r[a + d] = __builtin_shuffle(low, high, swap);
  }
}

// In-place transpose of a 16 x 16 tile held as 16 row vectors.
[[gnu::always_inline]] inline void transpose16(V16f (&r)[16]) {
  transpose_stage<8>(r);
  transpose_stage<4>(r);
  transpose_stage<2>(r);
  transpose_stage<1>(r);
}

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default"))) void power_spectrum(const std::complex<float>* spectrum,
                                                                                   float* power) {
  const float* c = reinterpret_cast<const float*>(spectrum);
  for (std::size_t k = 0; k < BINS; ++k) {
    const float re = c[2 * k], im = c[2 * k + 1];
    const float magnitude = std::sqrt(re * re + im * im);
    power[k] = magnitude * magnitude;
  }
}

__attribute__((target_clones("avx512f", "avx2", "default"))) bool project_block(const float* power,
                                                                                  const MelTables& tables,
                                                                                  float* scratch, float* rows,
                                                                                  std::size_t frames) {
  static_assert(BLOCK == 16 && BINS % 16 == 0 && BANDS % 16 == 0);
  // Bins become rows of BLOCK lanes, one lane per frame, so that every lane sums its own
  // frame in the order of the bins.
  float* transposed = scratch;
  for (std::size_t k = 0; k < BINS; k += 16) {
    V16f tile[16];
    for (std::size_t f = 0; f < BLOCK; ++f) tile[f] = load<V16f>(power + f * BINS + k);
    transpose16(tile);
    for (std::size_t j = 0; j < 16; ++j) store(transposed + (k + j) * BLOCK, tile[j]);
  }
  float mel[BANDS * BLOCK];
  // Four bands at a time, stepping through their bins together, so that four independent
  // sums are in flight; each still adds its own bins in ascending order.
  constexpr std::size_t GROUP = 4;
  static_assert(BANDS % GROUP == 0);
  for (std::size_t m = 0; m < BANDS; m += GROUP) {
    const float* w[GROUP];
    const float* t[GROUP];
    std::size_t length[GROUP];
    std::size_t common = BINS;
    for (std::size_t j = 0; j < GROUP; ++j) {
      w[j] = tables.weights.data() + (m + j) * BINS + tables.first[m + j];
      t[j] = transposed + tables.first[m + j] * BLOCK;
      length[j] = tables.last[m + j] - tables.first[m + j];
      common = std::min(common, length[j]);
    }
    V16f energy[GROUP] = {};
    for (std::size_t i = 0; i < common; ++i)
      for (std::size_t j = 0; j < GROUP; ++j) energy[j] += load<V16f>(t[j] + i * BLOCK) * w[j][i];
    for (std::size_t j = 0; j < GROUP; ++j) {
      for (std::size_t i = common; i < length[j]; ++i) energy[j] += load<V16f>(t[j] + i * BLOCK) * w[j][i];
      store(mel + (m + j) * BLOCK, energy[j]);
    }
  }
  const bool finite = log1p_values(mel, mel, BANDS * BLOCK);
  for (std::size_t m = 0; m < BANDS; m += 16) {
    V16f tile[16];
    for (std::size_t j = 0; j < 16; ++j) tile[j] = load<V16f>(mel + (m + j) * BLOCK);
    transpose16(tile);
    for (std::size_t f = 0; f < frames; ++f) store(rows + f * BANDS + m, tile[f]);
  }
  return finite;
}

__attribute__((target_clones("avx512f", "avx2", "default"))) bool log1p_values(const float* in, float* out,
                                                                                 std::size_t n) {
  bool all_plain = true;
  // Sixteen values a step, as two independent halves, so the long dependency chains overlap.
  for (std::size_t i = 0; i < n; i += 16) {
    const V16f x = load<V16f>(in + i);
    // Non-negative finite floats are exactly the bit patterns up to that of the largest float.
    const V16u raw = reinterpret<V16u>(x);
    const V16i outside = raw > 0x7F7FFFFFu;
    std::uint64_t words[8];
    std::memcpy(words, &outside, sizeof words);
    std::uint64_t any = 0;
    for (const std::uint64_t w : words) any |= w;
    V16f rounded;
    if (any == 0) {
      const V8f low = log1p_lanes(__builtin_shufflevector(x, x, 0, 1, 2, 3, 4, 5, 6, 7));
      const V8f high = log1p_lanes(__builtin_shufflevector(x, x, 8, 9, 10, 11, 12, 13, 14, 15));
      rounded = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    } else {
      for (int l = 0; l < 16; ++l) rounded[l] = std::log1p(x[l]);
      all_plain = false;
    }
    store(out + i, rounded);
  }
  return all_plain;
}

}  // namespace tb::feature_inputs::detail
