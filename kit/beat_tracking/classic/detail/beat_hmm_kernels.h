#pragma once
// The beat HMM's two inner loops, written so that the compiler vectorises them
// (one build per instruction set, picked when the library loads). Every lane
// does the scalar operations of the plain loops in the same order, so the
// results are the same to the bit. Compiled without floating-point traps so
// that both sides of a choice may be worked out and one selected.
#include <cstddef>
#include <cstdint>

namespace beat_hmm_detail {

// One onset template (density and running sum, bin b of each from min + b x
// width) and one start phase, every tempo at once: lane k
// walks the window's gaps at speed[k] beats per second from `start` and out[k]
// receives its likelihood (see CMetroBeatHMMObservationMultiplePatterns).
// value, m and cumulativeM are scratch of n doubles.
struct OnsetTemplate {
  const double* density;
  int densityBins;
  double densityMin, densityWidth;
  const double* cumulative;
  int cumulativeBins;
  double cumulativeMin, cumulativeWidth;
  double cycle;  // beats
};
void WalkTempi(const OnsetTemplate& pattern, const double* speed, std::size_t n, const double* gaps,
               std::size_t gapCount, double tail, double start, double cumulativeStart, double* value, double* m,
               double* cumulativeM, double* out);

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

}  // namespace beat_hmm_detail
