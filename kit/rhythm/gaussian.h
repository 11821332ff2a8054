#pragma once
// Fixed-bin histograms over a real interval, used as counters and as sampled
// functions, with Gaussian templates; and two process-wide Gaussian tables
// that replace exp() in the beat HMM's prior and phase observer.
//
// Bin i covers [min + i x binWidth, min + (i + 1) x binWidth); values outside
// [min, max) count in the first or last bin. A histogram belongs to one owner
// (no locking). The tables are built once, on first use by any thread, and
// only read afterwards: GaussianTable and GaussianTableNormalized may be
// called from any thread.
#include <iosfwd>
#include <vector>

#include "kit/export.h"

class CW_EXPORT Histogramm {
 public:
  double min = 0;
  double max = 0;
  int numBins = 0;
  std::vector<double> bins;  // numBins values
  double binWidth;           // (max - min) / numBins; not a number without bins
  bool logSpace = false;     // the bins hold natural logarithms

  Histogramm();
  // A negative bin count gives no bins.
  Histogramm(double min, double max, int numBins);
  virtual ~Histogramm();
  Histogramm(const Histogramm&) = default;
  Histogramm& operator=(const Histogramm&) = default;

  // New range and bins (all 0); logSpace stays.
  void Setup(double min, double max, int numBins);
  // Switching on takes the log of every bin, switching off the exponential.
  void SetLogSpace(bool on);
  void InitializeBins(double value);
  void SetBinValue(double value, std::size_t index);  // index < numBins
  void AddValue(double x);
  void AddWeightedValue(double x, double weight);
  void SetWeightedValue(double x, double weight);
  double SumAllBins() const;
  // Scales the bins to sum to `target`; nothing when they sum to 0.
  void NormalizeSum(double target);
  // Scales the bins so that the largest is 1; nothing when it is 0.
  void NormalizeMax();
  void Cummulate();  // running sums in place
  // Every bin becomes (largest + offset) - bin.
  void Invert(double offset);
  // Rotates the bins by trunc(numBins x amount / (max - min)) places (positive
  // towards higher bins), modulo the bin count.
  void CircularShift(double amount);
  // "Histogramm:" and one "[lo, hi) : value" line per bin (only bins above 0
  // when `onlyPositive`), then an empty line; on standard output or `os`.
  void Trace(bool onlyPositive) const;
  void Trace(bool onlyPositive, std::ostream& os) const;

  // A zero-mean Gaussian of deviation sigma sampled at the lower edges of n + 2
  // bins of width 2 k sigma / n over [-k sigma - step, k sigma + step); the two
  // end bins hold 0. `normalise` gives the normal density. No bins for n < 1.
  static Histogramm RegularHistogrammForGaussian(double sigma, int n, double k, bool normalise);
  // Sum of weights[m] x exp(-0.5 (x - means[m])^2 / sigma^2) at each bin's lower
  // edge (means without a weight count 0); `normalise` scales the bins to sum to 1.
  static Histogramm RegularHistogrammForGaussianMixture(double min, double max, int numBins, double sigma,
                                                        const std::vector<double>& means,
                                                        const std::vector<double>& weights, bool normalise);

 private:
  int BinOf(double x) const;
};

// exp(-((x - mean) x precision)^2 / 2) from a 50002-bin table over +-5 standard
// deviations (resolution 0.0002); 0 beyond about 5 deviations.
CW_EXPORT double GaussianTable(double x, double precision, double mean);
// The normal density of deviation 1 / precision at x, from the same grid.
CW_EXPORT double GaussianTableNormalized(double x, double precision, double mean);
