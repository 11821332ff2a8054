/*
 * Turns a segment of band spectra into a matrix of two-dimensional DCT coefficients or DFT
 * magnitudes, and measures how far two vectors differ in direction. Each transform fetches the
 * basis for its column count, built on first use and then kept, fits the segment to that many
 * frames, and takes one dot product per coefficient. Segments and basis functions share one
 * layout, frame after frame, so a dot product is a plain walk over equal indexes. Both transforms
 * may add to the object's caches, and the DCT also writes to a shared scratch vector.
 */
#include "kit/metre/loop_features.h"

#include <cmath>
#include <numbers>

namespace {

// Frame factor cos(pi X (2i+1) / 2c) and band factor cos(pi m (2j+1) / 2P):
// odd numbers and reciprocals in single precision, cosines in double.
double DctFactor(int index, int frequency, int count) {
  // For count 2 and frequency 1 the two indexes give cos(pi / 4) and cos(3 pi / 4), about 0.707
  // and -0.707; frequency 0 gives 1 for every index.
  const float odd = 2.0f * static_cast<float>(index) + 1.0f;
  const float reciprocal = 1.0f / (2.0f * static_cast<float>(count));
  return std::cos(std::numbers::pi * frequency * static_cast<double>(odd) * static_cast<double>(reciprocal));
}

}  // namespace

std::vector<float> CLoopSimilarityFeatures::calculate2DDCTBasisFunction(int rows, int columns, int m, int X) {
  // Checked before the casts below, which would turn a negative count into a huge size.
  if (rows <= 0 || columns <= 0) return {};
  std::vector<float> basis(static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    // The function is a product of a frame factor and a band factor, so the frame factor is
    // computed once per column.
    const double frame = DctFactor(i, X, columns);
    for (int j = 0; j < rows; ++j) {
      basis[static_cast<std::size_t>(i) * rows + j] = static_cast<float>(frame * DctFactor(j, m, rows));
    }
  }
  return basis;
}

std::pair<std::vector<float>, std::vector<float>> CLoopSimilarityFeatures::calculate2DDFTBasisFunction(int rows,
                                                                                                       int columns,
                                                                                                       int m, int X) {
  if (rows <= 0 || columns <= 0) return {};
  const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
  std::pair<std::vector<float>, std::vector<float>> basis{std::vector<float>(n), std::vector<float>(n)};
  for (int i = 0; i < columns; ++i) {
    for (int j = 0; j < rows; ++j) {
      // X counts cycles over the columns and m cycles over the rows. The casts come before the
      // products, so the divisions are not integer ones: for 2 rows, m = 1, X = 0 and j = 1 the
      // angle is pi.
      const double angle =
          2 * std::numbers::pi * (static_cast<double>(X) * i / columns + static_cast<double>(m) * j / rows);
      basis.first[static_cast<std::size_t>(i) * rows + j] = static_cast<float>(std::cos(angle));
      basis.second[static_cast<std::size_t>(i) * rows + j] = static_cast<float>(std::sin(angle));
    }
  }
  return basis;
}

// Gives 0 for the same direction, 1 for perpendicular vectors and 2 for opposite ones. The length
// of a decides what counts, so swapping the arguments can change the result: {1} against {1, 1}
// gives 0, while {1, 1} against {1} gives 1 - 1 / sqrt(2), about 0.293. If either side is all
// zeros, the quotient is 0 / 0 and the result is NaN.
float CLoopSimilarityFeatures::calculateCosineDifference(std::vector<float> a, std::vector<float> b) {
  float dot = 0, a2 = 0, b2 = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const float bk = k < b.size() ? b[k] : 0.0f;
    dot += a[k] * bk;
    a2 += a[k] * a[k];
    b2 += bk * bk;
  }
  return 1.0f - dot / std::sqrt(a2 * b2);
}

void CLoopSimilarityFeatures::PadToColumns(std::vector<float>& features, int columns) const {
  const std::size_t want = static_cast<std::size_t>(numBands_) * static_cast<std::size_t>(columns);
  // Fewer whole frames than `columns` means fewer values than `want`, so the subtraction below
  // cannot wrap around. numBands_ must be above 0 here; both callers return earlier otherwise. At
  // 97 bands, 18 frames for 20 columns get 1940 - 1746 = 194 zeros in front.
  if (features.size() / static_cast<std::size_t>(numBands_) < static_cast<std::size_t>(columns)) {
    features.insert(features.begin(), want - features.size(), 0.0f);
  }
  features.resize(want);  // a longer segment keeps its first `columns` frames
}

// The reference points into a std::map, so it stays valid while other column counts are added,
// until releaseDCTBasis is called for this one.
const std::vector<std::vector<float>>& CLoopSimilarityFeatures::DctBasis(int columns) {
  auto found = dctBasisCache_.find(columns);
  if (found != dctBasisCache_.end()) return found->second;
  std::vector<std::vector<float>> basisList;
  basisList.reserve(static_cast<std::size_t>(numBands_) * static_cast<std::size_t>(columns));
  // X varies fastest, so function (m, X) sits at m x columns + X, the index calculate2DDCT uses.
  for (int m = 0; m < numBands_; ++m) {
    for (int X = 0; X < columns; ++X) basisList.push_back(calculate2DDCTBasisFunction(numBands_, columns, m, X));
  }
  return dctBasisCache_.emplace(columns, std::move(basisList)).first->second;
}

// Same order and caching as DctBasis, but with two vectors per function, so twice the memory:
// about 30 MB for 20 columns at 97 bands. No method of the class releases an entry.
const std::vector<std::pair<std::vector<float>, std::vector<float>>>& CLoopSimilarityFeatures::DftBasis(int columns) {
  auto found = dftBasisCache_.find(columns);
  if (found != dftBasisCache_.end()) return found->second;
  std::vector<std::pair<std::vector<float>, std::vector<float>>> basisList;
  basisList.reserve(static_cast<std::size_t>(numBands_) * static_cast<std::size_t>(columns));
  for (int m = 0; m < numBands_; ++m) {
    for (int X = 0; X < columns; ++X) basisList.push_back(calculate2DDFTBasisFunction(numBands_, columns, m, X));
  }
  return dftBasisCache_.emplace(columns, std::move(basisList)).first->second;
}

CFloatMatrix CLoopSimilarityFeatures::calculate2DDCT(std::vector<float> features, int columns) {
  const int c = columns > 0 ? columns : 0;
  CFloatMatrix out(static_cast<std::size_t>(numBands_), static_cast<std::size_t>(c), true);
  if (numBands_ <= 0 || c <= 0) return out;
  const auto& basis = DctBasis(c);
  PadToColumns(features, c);
  const std::size_t n = features.size();
  // The scratch vector only grows and may be longer than this segment, so the loops below stop at
  // n and leave older values beyond it unread.
  if (dctScratch_.size() < n) dctScratch_.resize(n);
  for (int m = 0; m < numBands_; ++m) {
    for (int X = 0; X < c; ++X) {
      const std::vector<float>& b = basis[static_cast<std::size_t>(m) * c + X];
      float sum = 0;
      for (std::size_t k = 0; k < n; ++k) dctScratch_[k] = features[k] * b[k];
      for (std::size_t k = 0; k < n; ++k) sum += dctScratch_[k];
      out(static_cast<std::size_t>(m), static_cast<std::size_t>(X)) = 4.0 * static_cast<double>(sum);
    }
  }
  return out;
}

CFloatMatrix CLoopSimilarityFeatures::calculate2DDFT(std::vector<float> features, int columns) {
  const int c = columns > 0 ? columns : 0;
  CFloatMatrix out(static_cast<std::size_t>(numBands_), static_cast<std::size_t>(c), true);
  if (numBands_ <= 0 || c <= 0) return out;
  const auto& basis = DftBasis(c);
  PadToColumns(features, c);
  for (int m = 0; m < numBands_; ++m) {
    for (int X = 0; X < c; ++X) {
      const auto& [cosPart, sinPart] = basis[static_cast<std::size_t>(m) * c + X];
      float re = 0, im = 0;
      for (std::size_t k = 0; k < features.size(); ++k) {
        re += features[k] * cosPart[k];
        im += features[k] * sinPart[k];
      }
      // The magnitude drops the phase, so the sign convention of the sine part does not matter.
      // The sums are kept in single precision and widened before squaring.
      out(static_cast<std::size_t>(m), static_cast<std::size_t>(X)) = std::sqrt(static_cast<double>(re) * re +
                                                                                 static_cast<double>(im) * im);
    }
  }
  return out;
}
