#pragma once
// CWDSP's dense matrix of doubles, row-major, with checked element access and
// the cosine distance of two matrices taken as vectors of their elements.
#include <cstddef>
#include <vector>

#include "kit/export.h"

class CW_EXPORT CFloatMatrix {
 public:
  // rows x columns zeros; `zeroed` is accepted for the callers' form (the
  // elements are always zeroed).
  CFloatMatrix(std::size_t rows, std::size_t columns, bool zeroed = true);

  std::size_t NumRows() const { return m_uNumRows; }
  std::size_t NumCols() const { return m_uNumCols; }
  // Element (r, c); throws std::out_of_range outside the matrix.
  double& operator()(std::size_t r, std::size_t c);
  double operator()(std::size_t r, std::size_t c) const;
  const std::vector<double>& Elements() const { return elements_; }

  // 1 - a.b / (|a| |b|) over the elements: 0 for equal directions, 2 for
  // opposite ones. A matrix of all zeros has no direction and lies at
  // distance 1 from everything. Throws std::invalid_argument when the element
  // counts differ.
  double cosineDistance(const CFloatMatrix& other) const;

 private:
  std::size_t m_uNumRows;
  std::size_t m_uNumCols;
  std::vector<double> elements_;
};
