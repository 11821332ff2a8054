#pragma once
// Similarity features of the loop extraction: two-dimensional DCT and DFT of
// a segment of semitone-band spectra (frames x bands), by precomputed basis
// functions cached per frame count, and the cosine difference of two float
// vectors.
//
// A segment is frame after frame of `numBands` values (lowest band first):
// frame i, band j at index i x numBands + j. A segment shorter than the
// column count is padded with zero frames at the front; only the first
// `columns` frames of a longer one take part. One object per analysis; not
// thread-safe. Building the basis for c columns costs (numBands x c)^2 floats
// (about 15 MB for c = 20 at 97 bands), once per column count.
#include <map>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/dsp/float_matrix.h"

class CW_EXPORT CLoopSimilarityFeatures {
 public:
  explicit CLoopSimilarityFeatures(int numBands = 97) : numBands_(numBands) {}

  // numBands x columns coefficients C(m, X) = 4 sum f(i, j) cos(pi X (2i+1) /
  // 2c) cos(pi m (2j+1) / 2P): the unscaled DCT-II with the factor 2 of each
  // dimension. No coefficient (all 0) for no bands or columns not above 0.
  CFloatMatrix calculate2DDCT(std::vector<float> features, int columns);
  // numBands x columns DFT magnitudes, without a scale factor.
  CFloatMatrix calculate2DDFT(std::vector<float> features, int columns);

  // Basis function (m, X) of a rows x columns block: element i x rows + j for
  // frame i < columns and band j < rows. Empty when either count is not above 0.
  static std::vector<float> calculate2DDCTBasisFunction(int rows, int columns, int m, int X);
  // Cosine and sine parts of the DFT basis function (m, X).
  static std::pair<std::vector<float>, std::vector<float>> calculate2DDFTBasisFunction(int rows, int columns, int m,
                                                                                      int X);
  // 1 - a.b / (|a| |b|) in single precision over the length of a (missing
  // elements of a shorter b count as 0).
  static float calculateCosineDifference(std::vector<float> a, std::vector<float> b);

  int numBands() const { return numBands_; }
  std::size_t dctBasisCacheSize() const { return dctBasisCache_.size(); }
  // Frees the DCT basis for `columns` (built again when asked for).
  void releaseDCTBasis(int columns) { dctBasisCache_.erase(columns); }
  std::size_t dftBasisCacheSize() const { return dftBasisCache_.size(); }

 private:
  // Frames of exactly numBands x columns values: zero frames in front of a
  // short segment.
  void PadToColumns(std::vector<float>& features, int columns) const;
  const std::vector<std::vector<float>>& DctBasis(int columns);
  const std::vector<std::pair<std::vector<float>, std::vector<float>>>& DftBasis(int columns);

  int numBands_;
  std::vector<float> dctScratch_;
  std::map<int, std::vector<std::vector<float>>> dctBasisCache_;
  std::map<int, std::vector<std::pair<std::vector<float>, std::vector<float>>>> dftBasisCache_;
};
