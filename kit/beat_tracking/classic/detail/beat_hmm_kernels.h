#pragma once
// The beat HMM's two inner loops, written so that the compiler vectorises them
// (one build per instruction set, picked when the library loads). Every lane
// does the scalar operations of the plain loops in the same order, so the
// results are the same to the bit. Compiled without floating-point traps so
// that both sides of a choice may be worked out and one selected.
#include <cstddef>
#include <cstdint>

namespace beat_hmm_detail {

// Bin of `index` in a table of `bins` bins: NaN and values not above 0 give
// the first bin, values from `bins` on the last.
inline int ClampBin(double index, int bins) {
  const double c = index > 0 ? index : 0.0;
  return c >= bins ? bins - 1 : static_cast<int>(c);
}

// Probability that the stretch from phase a to phase b (wrapping past the
// cycle's end when b < a) holds no onset, given the running sums at a and b:
// of one template (double) or of several side by side (a vector of doubles).
// Inlined into every clone: out of line it would be built for the baseline, whose
// calling convention passes 512-bit vectors in memory, not in the clone's registers.
template <typename V>
[[gnu::always_inline]] inline V SilentStretch(double a, double b, V cumulativeA, V cumulativeB) {
  if (b == a) return V{} + 1.0;
  if (b > a) return 1.000000000001 - cumulativeB + cumulativeA;
  return cumulativeA + 1e-12 - cumulativeB;
}

// Where the bins of an onset template lie: bin b of the density from
// densityMin + b x densityWidth, likewise for the running sum; the template
// spans `cycle` beats.
struct TemplateGrid {
  int densityBins;
  double densityMin, densityWidth;
  int cumulativeBins;
  double cumulativeMin, cumulativeWidth;
  double cycle;
  bool operator==(const TemplateGrid&) const = default;
};

// Up to kTemplateLanes templates walk together: their tables side by side,
// bin b of template t at b x kTemplateLanes + t (unused lanes hold 1).
inline constexpr std::size_t kTemplateLanes = 8;

// `count` templates on one grid and one start phase, every tempo: lane k walks
// the window's gaps at speed[k] beats per second from `start` (the phases and
// bins are the same for every template, so they are worked out once per
// tempo) and out[t x outStride + k] receives template t's likelihood (see
// CMetroBeatHMMObservationMultiplePatterns). cumulativeStart holds the
// templates' running sums at `start`, kTemplateLanes of them. Scratch:
// (2 x kTemplateLanes + 2) x n doubles and 2 x n ints.
void WalkTempi(const TemplateGrid& grid, const double* density, const double* cumulative, std::size_t count,
               const double* speed, std::size_t n, const double* gaps, std::size_t gapCount, double tail,
               double start, const double* cumulativeStart, double* scratch, std::int32_t* bins, double* out,
               std::size_t outStride);

// The Viterbi choice for targets [0, n) of one block against one source
// pattern: slot k of target j is (source[k * stride + j], probability[k *
// stride + j]), slots of a target in ascending source order (NaN probabilities
// pad short rows and never win). Candidate = probability x factor x
// previous[source]; a candidate replaces (best[j], bestSource[j]) when it is
// greater, or equal and its source sourceBase + source lies nearer the target
// targetBase + j.
void MaxPlusBlock(const std::int32_t* source, const double* probability, std::size_t slots, std::size_t stride,
                  std::size_t n, const double* previous, double factor, std::int32_t sourceBase,
                  std::int32_t targetBase, double* best, std::int32_t* bestSource);

// The new scores of a block from its choices: now[k] = likelihood[k] x
// max(best[k], 0) x weight[k], back[k] = bestSource[k].
void ScoreBlock(const double* likelihood, const double* best, const std::int32_t* bestSource, const double* weight,
                std::size_t n, double* now, std::uint16_t* back);

// values[k] /= divisor for k in [0, n).
void DivideAll(double* values, std::size_t n, double divisor);

// Index of the first greatest of values[0, n) (n > 0; no NaN).
std::size_t FirstMaximum(const double* values, std::size_t n);

}  // namespace beat_hmm_detail
