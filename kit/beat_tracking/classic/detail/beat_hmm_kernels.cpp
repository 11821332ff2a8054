#include "kit/beat_tracking/classic/detail/beat_hmm_kernels.h"

#include <cmath>

namespace beat_hmm_detail {

namespace {

// ClampBin of the observation model without branches: NaN and values not
// above 0 give bin 0, values from `bins` on the last bin.
inline int Bin(double index, double bins, double last) {
  const double c = index > 0 ? index : 0.0;
  return static_cast<int>(c >= bins ? last : c);
}

// The observation model's SilentStretch, both sides worked out.
inline double Silent(double a, double b, double cumulativeA, double cumulativeB) {
  const double forward = 1.000000000001 - cumulativeB + cumulativeA;
  const double wrapped = cumulativeA + 1e-12 - cumulativeB;
  return b == a ? 1.0 : (b > a ? forward : wrapped);
}

}  // namespace

__attribute__((target_clones("avx512f", "avx2", "default"))) void WalkTempi(
    const OnsetTemplate& pattern, const double* __restrict speed, std::size_t n, const double* __restrict gaps,
    std::size_t gapCount, double tail, double start, double cumulativeStart, double* __restrict value,
    double* __restrict m, double* __restrict cumulativeM, double* __restrict out) {
  const double* __restrict density = pattern.density;
  const double* __restrict cumulative = pattern.cumulative;
  const double densityBins = pattern.densityBins, densityLast = pattern.densityBins - 1;
  const double cumulativeBins = pattern.cumulativeBins, cumulativeLast = pattern.cumulativeBins - 1;
  const double densityMin = pattern.densityMin, densityScale = 1 / pattern.densityWidth;
  const double cumulativeMin = pattern.cumulativeMin, cumulativeWidth = pattern.cumulativeWidth;
  const double L = pattern.cycle, inverseL = 1 / L;
  for (std::size_t k = 0; k < n; ++k) {
    value[k] = 1;
    m[k] = start;
    cumulativeM[k] = cumulativeStart;
  }
  for (std::size_t g = 0; g < gapCount; ++g) {
    const double gap = gaps[g];
    for (std::size_t k = 0; k < n; ++k) {
      const double y = m[k] + speed[k] * gap;
      const double p = y - std::floor(y * inverseL) * L;
      const double cumulativeP = cumulative[Bin((p - cumulativeMin) / cumulativeWidth, cumulativeBins, cumulativeLast)];
      const double densityP = density[Bin((p - densityMin) * densityScale, densityBins, densityLast)];
      value[k] *= Silent(m[k], p, cumulativeM[k], cumulativeP) * (densityP + 1e-12);
      m[k] = p;
      cumulativeM[k] = cumulativeP;
    }
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double y = m[k] + speed[k] * tail;
    const double end = y - std::floor(y / L) * L;
    const double cumulativeEnd = cumulative[Bin((end - cumulativeMin) / cumulativeWidth, cumulativeBins, cumulativeLast)];
    out[k] = value[k] * Silent(m[k], end, cumulativeM[k], cumulativeEnd);
  }
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void MaxPlusBlock(
    const std::int32_t* __restrict source, const double* __restrict probability, std::size_t slots,
    std::size_t stride, std::size_t n, const double* __restrict previous, double factor, std::int32_t sourceBase,
    std::int32_t targetBase, double* __restrict best, std::int32_t* __restrict bestSource) {
  for (std::size_t k = 0; k < slots; ++k) {
    const std::int32_t* __restrict from = source + k * stride;
    const double* __restrict weight = probability + k * stride;
    for (std::size_t j = 0; j < n; ++j) {
      const double candidate = weight[j] * factor * previous[from[j]];
      const std::int32_t target = targetBase + std::int32_t(j);
      const std::int32_t s = sourceBase + from[j];
      const std::int32_t distance = s > target ? s - target : target - s;
      const std::int32_t b = bestSource[j];
      const std::int32_t bestDistance = b > target ? b - target : target - b;
      const bool take = (candidate > best[j]) | ((candidate == best[j]) & (distance < bestDistance));
      best[j] = take ? candidate : best[j];
      bestSource[j] = take ? s : b;
    }
  }
}

}  // namespace beat_hmm_detail
