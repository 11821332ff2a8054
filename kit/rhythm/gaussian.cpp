/*
 * Maps real values to bin indexes, keeps a weight per bin, and rescales, accumulates, inverts or
 * rotates the bins in place. Setup fixes the range and width that the index computation depends
 * on, and counting clamps that index so outside values land in an end bin. The static builders
 * fill histograms with sampled Gaussians; the table functions at the end each keep one and replace
 * an exponential by a clamped read.
 */
#include "kit/rhythm/gaussian.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "kit/rhythm/tracker_utils.h"

Histogramm::Histogramm() : binWidth(std::numeric_limits<double>::quiet_NaN()) {}

Histogramm::Histogramm(double minimum, double maximum, int count) : binWidth(0) { Setup(minimum, maximum, count); }

Histogramm::~Histogramm() = default;

void Histogramm::Setup(double minimum, double maximum, int count) {
  min = minimum;
  max = maximum;
  numBins = std::max(count, 0);
  binWidth = (max - min) / numBins;
  bins.assign(static_cast<std::size_t>(numBins), 0.0);
}

void Histogramm::SetLogSpace(bool on) {
  if (on == logSpace) return;
  logSpace = on;
  // A bin of 0 becomes minus infinity and returns as exactly 0, so empty bins survive the round
  // trip.
  for (double& b : bins) b = on ? std::log(b) : std::exp(b);
}

void Histogramm::InitializeBins(double value) { std::fill(bins.begin(), bins.end(), value); }

void Histogramm::SetBinValue(double value, std::size_t index) { bins[index] = value; }

int Histogramm::BinOf(double x) const {
  // The quotient can be far beyond int, so it saturates before the clamp. With 5 bins over 0 to
  // 10, 3.9 gives 1.95 and bin 1, while 10 gives 5 and is clamped to 4. The clamp needs at least
  // one bin, which the callers check.
  const int j = saturating_trunc((x - min) / binWidth);
  return std::clamp(j, 0, numBins - 1);
}

void Histogramm::AddValue(double x) { AddWeightedValue(x, 1.0); }

void Histogramm::AddWeightedValue(double x, double weight) {
  if (numBins > 0) bins[static_cast<std::size_t>(BinOf(x))] += weight;
}

void Histogramm::SetWeightedValue(double x, double weight) {
  if (numBins > 0) bins[static_cast<std::size_t>(BinOf(x))] = weight;
}

double Histogramm::SumAllBins() const {
  double sum = 0;
  for (double b : bins) sum += b;
  return sum;
}

void Histogramm::NormalizeSum(double target) {
  const double sum = SumAllBins();
  // Signed bins can cancel, such as -1 and 1, so a sum of 0 does not mean that the bins are empty.
  if (sum == 0) return;
  const double scale = target * (1.0 / sum);
  for (double& b : bins) b *= scale;
}

void Histogramm::NormalizeMax() {
  if (bins.empty()) return;
  const double largest = *std::max_element(bins.begin(), bins.end());
  // A histogram without a positive or negative peak has nothing to scale by.
  if (largest == 0) return;
  const double scale = 1.0 / largest;
  for (double& b : bins) b *= scale;
}

void Histogramm::Cummulate() {
  // Going upwards, each step adds a sum that is already finished: 1, 2, 3 becomes 1, 3, 6.
  for (std::size_t i = 1; i < bins.size(); ++i) bins[i] += bins[i - 1];
}

void Histogramm::Invert(double offset) {
  if (bins.empty()) return;
  const double top = *std::max_element(bins.begin(), bins.end()) + offset;
  for (double& b : bins) b = top - b;
}

void Histogramm::CircularShift(double amount) {
  const int s = saturating_trunc(numBins * amount / (max - min));
  if (s == 0 || numBins == 0) return;
  // A proper modulo: shifts of a whole length or more wrap around.
  const long long n = numBins;
  // The % operator keeps the sign of its left side, so n is added and the result reduced again:
  // with 5 bins, -6 % 5 is -1 and the step is 4.
  const long long step = ((static_cast<long long>(s) % n) + n) % n;
  std::vector<double> shifted(bins.size());
  // A second vector is needed, since writing in place would overwrite bins not yet moved.
  for (long long i = 0; i < n; ++i) shifted[static_cast<std::size_t>((i + step) % n)] = bins[static_cast<std::size_t>(i)];
  bins = std::move(shifted);
}

void Histogramm::Trace(bool onlyPositive) const { Trace(onlyPositive, std::cout); }

void Histogramm::Trace(bool onlyPositive, std::ostream& os) const {
  os << "Histogramm:" << std::endl;
  for (int i = 0; i < numBins; ++i) {
    const double v = bins[static_cast<std::size_t>(i)];
    if (onlyPositive && v <= 0) continue;
    os << "[" << min + binWidth * i << ", " << min + binWidth * (i + 1) << ") : " << v << std::endl;
  }
  os << std::endl;
}

Histogramm Histogramm::RegularHistogrammForGaussian(double sigma, int n, double k, bool normalise) {
  if (n < 1) return Histogramm(0, 0, 0);
  const double step = 2 * k * sigma / n;
  // One extra bin at each side makes room for the zero ends. With sigma 1, n 4 and k 2 the step is
  // 1 and the range -3 to 3 holds 6 bins.
  Histogramm h(-k * sigma - step, k * sigma + step, n + 2);
  for (int j = 0; j <= n + 1; ++j) {
    const double x = h.min + j * step;
    h.bins[static_cast<std::size_t>(j)] = std::exp(-(x * x) / (2 * sigma * sigma));
  }
  if (normalise) {
    const double scale = 0.3989422804014327 / sigma;
    for (double& b : h.bins) b *= scale;
  }
  // Lookup clamps far indexes to these two bins, so their zeros are what make the tables return 0
  // outside their range.
  h.bins.front() = 0;
  h.bins.back() = 0;
  return h;
}

Histogramm Histogramm::RegularHistogrammForGaussianMixture(double minimum, double maximum, int count, double sigma,
                                                           const std::vector<double>& means,
                                                           const std::vector<double>& weights, bool normalise) {
  Histogramm h(minimum, maximum, count);
  if (h.numBins == 0) return h;
  const std::size_t terms = std::min(means.size(), weights.size());
  for (int j = 0; j < h.numBins; ++j) {
    // The division is by a positive count, because a count of 0 or less has already returned.
    const double x = minimum + (maximum - minimum) * j / count;
    double sum = 0;
    for (std::size_t m = 0; m < terms; ++m) {
      const double d = x - means[m];
      sum += weights[m] * std::exp(-0.5 * d * d / (sigma * sigma));
    }
    h.bins[static_cast<std::size_t>(j)] = sum;
  }
  if (normalise) {
    const double total = h.SumAllBins();
    // Without terms, or with means so far away that every exponential underflows, the bins stay 0
    // instead of becoming NaN.
    if (total != 0) {
      const double scale = 1.0 / total;
      for (double& b : h.bins) b *= scale;
    }
  }
  return h;
}

namespace {

double Lookup(const Histogramm& table, double x, double precision, double mean) {
  // The Gaussian is symmetric, so the minus sign only decides which neighbouring grid point is
  // read when z lies between two.
  const double z = -(x - mean) * precision;
  const int j = saturating_trunc((z - table.min) / table.binWidth);
  return table.bins[static_cast<std::size_t>(std::clamp(j, 0, table.numBins - 1))];
}

}  // namespace

double GaussianTable(double x, double precision, double mean) {
  static const Histogramm table = Histogramm::RegularHistogrammForGaussian(1.0, 50000, 5.0, false);
  return Lookup(table, x, precision, mean);
}

double GaussianTableNormalized(double x, double precision, double mean) {
  static const Histogramm table = Histogramm::RegularHistogrammForGaussian(1.0, 50000, 5.0, true);
  // The table is for deviation 1, so the density is scaled by precision: at the mean with
  // precision 2.5 it is about 0.3989 x 2.5 = 0.997.
  return Lookup(table, x, precision, mean) * precision;
}
