/*
 * Works out template likelihoods for many tempi at once, picks the best predecessor of each state
 * and turns the picks into scores and back pointers. MaxPlusBlock builds up the best candidates
 * that ScoreBlock then weights. No function keeps state: tables, scratch and results belong to the
 * caller, and the restrict qualifiers require that an array written to overlaps no other argument.
 * The order of arithmetic is part of the result, so even replacing a division by a reciprocal can
 * change the last bits.
 */
#include "kit/beat_tracking/classic/detail/beat_hmm_kernels.h"

#include <cmath>
#include <utility>

// Set by the build where the compiler can build the clones (see CMakeLists.txt).
#ifdef TB_KERNEL_CLONES
#define KERNEL_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define KERNEL_CLONES
#endif

namespace beat_hmm_detail {

namespace {

// kTemplateLanes doubles, loaded and stored without alignment.
typedef double Lanes __attribute__((vector_size(kTemplateLanes * sizeof(double))));
// The lowered alignment allows access at any double. Through Lanes itself the compiler may use
// aligned moves, which fault on other addresses.
typedef double UnalignedLanes __attribute__((vector_size(kTemplateLanes * sizeof(double)), aligned(8)));

// Four doubles: the widest vector whose comparisons every instruction set
// here keeps in vector registers.
constexpr std::size_t kQuarterLanes = 4;
typedef double Quarter __attribute__((vector_size(kQuarterLanes * sizeof(double))));
typedef double UnalignedQuarter __attribute__((vector_size(kQuarterLanes * sizeof(double)), aligned(8)));
typedef long long QuarterMask __attribute__((vector_size(kQuarterLanes * sizeof(double))));

[[gnu::always_inline]] inline Quarter LoadQuarter(const double* p) {
  return *reinterpret_cast<const UnalignedQuarter*>(p);
}
// mask ? a : b lane by lane.
[[gnu::always_inline]] inline Quarter Select(QuarterMask mask, Quarter a, Quarter b) {
  // A comparison gives lanes of all ones or all zeros, so the bitwise mix keeps each chosen double
  // whole. The casts reinterpret bits and convert nothing.
  return reinterpret_cast<Quarter>((reinterpret_cast<QuarterMask>(a) & mask) |
                                   (reinterpret_cast<QuarterMask>(b) & ~mask));
}

[[gnu::always_inline]] inline Lanes LoadLanes(const double* p) { return *reinterpret_cast<const UnalignedLanes*>(p); }
[[gnu::always_inline]] inline void StoreLanes(double* p, Lanes v) { *reinterpret_cast<UnalignedLanes*>(p) = v; }

}  // namespace

KERNEL_CLONES void WalkTempi(
    const TemplateGrid& grid, const double* __restrict density, const double* __restrict cumulative,
    std::size_t count, const double* __restrict speed, std::size_t n, const double* __restrict gaps,
    std::size_t gapCount, double tail, double start, const double* __restrict cumulativeStart,
    double* __restrict scratch, std::int32_t* __restrict bins, double* __restrict out, std::size_t outStride) {
  const int densityBins = grid.densityBins, cumulativeBins = grid.cumulativeBins;
  const double densityMin = grid.densityMin, densityScale = 1 / grid.densityWidth;
  const double cumulativeMin = grid.cumulativeMin, cumulativeWidth = grid.cumulativeWidth;
  const double L = grid.cycle, inverseL = 1 / L;
  // Per tempo, the templates' values and running sums as one vector each.
  double* __restrict value = scratch;
  double* __restrict cumulativeM = value + kTemplateLanes * n;
  double* __restrict m = cumulativeM + kTemplateLanes * n;  // phase before the gap
  double* __restrict p = m + n;                             // phase after it
  std::int32_t* __restrict cumulativeBin = bins;
  std::int32_t* __restrict densityBin = bins + n;
  const Lanes startSums = LoadLanes(cumulativeStart);
  const Lanes ones = Lanes{} + 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    StoreLanes(value + k * kTemplateLanes, ones);
    StoreLanes(cumulativeM + k * kTemplateLanes, startSums);
    m[k] = start;
  }
  for (std::size_t g = 0; g < gapCount; ++g) {
    const double gap = gaps[g];
    // Phases and bins, lanes across tempi.
    for (std::size_t k = 0; k < n; ++k) {
      const double y = m[k] + speed[k] * gap;
      // Wraps the phase into one cycle: with L = 4, y = 9.5 gives floor(2.375) = 2 and 9.5 - 8 =
      // 1.5. ClampBin catches a result that rounding leaves just outside the table.
      const double at = y - std::floor(y * inverseL) * L;
      p[k] = at;
      cumulativeBin[k] = ClampBin((at - cumulativeMin) / cumulativeWidth, cumulativeBins);
      densityBin[k] = ClampBin((at - densityMin) * densityScale, densityBins);
    }
    // The templates' values, lanes across templates.
    for (std::size_t k = 0; k < n; ++k) {
      const Lanes c = LoadLanes(cumulativeM + k * kTemplateLanes);
      const Lanes cp = LoadLanes(cumulative + std::size_t(cumulativeBin[k]) * kTemplateLanes);
      const Lanes d = LoadLanes(density + std::size_t(densityBin[k]) * kTemplateLanes);
      // The lanes are templates at one tempo and share both phases, so the scalar test in
      // SilentStretch holds for all of them.
      const Lanes silent = SilentStretch(m[k], p[k], c, cp);
      // The 1e-12 keeps an onset in a zero-density bin from wiping out the product for good.
      StoreLanes(value + k * kTemplateLanes, LoadLanes(value + k * kTemplateLanes) * (silent * (d + 1e-12)));
      StoreLanes(cumulativeM + k * kTemplateLanes, cp);
    }
    // The sums at p have just become the next gap's starting sums, so the phases must change
    // places too. After the swap m holds the latest phase, whatever the number of gaps.
    std::swap(m, p);
  }
  for (std::size_t k = 0; k < n; ++k) {
    // No onset ends the tail, so it contributes a silence factor but no density.
    const double y = m[k] + speed[k] * tail;
    const double end = y - std::floor(y / L) * L;
    p[k] = end;
    cumulativeBin[k] = ClampBin((end - cumulativeMin) / cumulativeWidth, cumulativeBins);
  }
  for (std::size_t k = 0; k < n; ++k) {
    const Lanes c = LoadLanes(cumulativeM + k * kTemplateLanes);
    const Lanes cEnd = LoadLanes(cumulative + std::size_t(cumulativeBin[k]) * kTemplateLanes);
    const Lanes result = LoadLanes(value + k * kTemplateLanes) * SilentStretch(m[k], p[k], c, cEnd);
    for (std::size_t t = 0; t < count; ++t) out[t * outStride + k] = result[t];
  }
}

KERNEL_CLONES void MaxPlusBlock(
    const std::int32_t* __restrict source, const double* __restrict probability, std::size_t slots,
    std::size_t stride, std::size_t n, const double* __restrict previous, double factor, std::int32_t sourceBase,
    std::int32_t targetBase, double* __restrict best, std::int32_t* __restrict bestSource) {
  for (std::size_t k = 0; k < slots; ++k) {
    const std::int32_t* __restrict from = source + k * stride;
    const double* __restrict weight = probability + k * stride;
    for (std::size_t j = 0; j < n; ++j) {
      // previous is indexed within the source pattern; sourceBase enters only the stored index.
      // Padding is read as well, so its source must be a valid index even though its NaN fails
      // both comparisons.
      const double candidate = weight[j] * factor * previous[from[j]];
      const std::int32_t target = targetBase + std::int32_t(j);
      const std::int32_t s = sourceBase + from[j];
      const std::int32_t distance = s > target ? s - target : target - s;
      const std::int32_t b = bestSource[j];
      const std::int32_t bestDistance = b > target ? b - target : target - b;
      // Bitwise operators avoid a branch that could hinder vectorising. For target 10 holding 0.5
      // from source 5, an equal 0.5 from 11 wins, distance 1 against 5; a later source only as
      // near does not.
      const bool take = (candidate > best[j]) | ((candidate == best[j]) & (distance < bestDistance));
      best[j] = take ? candidate : best[j];
      // best and bestSource carry over between calls, so several source patterns can compete for
      // one target. The caller has to set both before the first.
      bestSource[j] = take ? s : b;
    }
  }
}

KERNEL_CLONES void ScoreBlock(
    const double* __restrict likelihood, const double* __restrict best, const std::int32_t* __restrict bestSource,
    const double* __restrict weight, std::size_t n, double* __restrict now, std::uint16_t* __restrict back) {
  for (std::size_t k = 0; k < n; ++k) {
    // A negative best, such as a starting -1 that no candidate beat, scores 0.
    now[k] = likelihood[k] * (best[k] < 0 ? 0.0 : best[k]) * weight[k];
    // 16 bits hold sources 0 to 65535; a higher one would wrap.
    back[k] = static_cast<std::uint16_t>(bestSource[k]);
  }
}

KERNEL_CLONES void DivideAll(double* __restrict values, std::size_t n, double divisor) {
  for (std::size_t k = 0; k < n; ++k) values[k] /= divisor;
}

KERNEL_CLONES std::size_t FirstMaximum(
    const double* __restrict values, std::size_t n) {
  // The greatest value, four lanes at a time (the order in which a maximum is
  // taken does not matter), then the first index that holds it.
  double greatest = values[0];
  std::size_t k = 0;
  // For n = 10 the vectors cover 0 to 7 and the scalar loop takes 8 and 9; below four values the
  // scalar loop does it all.
  if (n >= kQuarterLanes) {
    Quarter lanes = LoadQuarter(values);
    for (k = kQuarterLanes; k + kQuarterLanes <= n; k += kQuarterLanes) {
      const Quarter v = LoadQuarter(values + k);
      lanes = Select(v > lanes, v, lanes);
    }
    for (std::size_t t = 0; t < kQuarterLanes; ++t) greatest = lanes[t] > greatest ? lanes[t] : greatest;
  }
  for (; k < n; ++k) greatest = values[k] > greatest ? values[k] : greatest;
  // The search ends inside the array because greatest is a copy of one of the values. That rests
  // on n > 0 and no NaN, which equals nothing, not even itself.
  k = 0;
  while (values[k] != greatest) ++k;
  return k;
}

}  // namespace beat_hmm_detail
