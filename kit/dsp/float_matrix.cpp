/*
 * Keeps the elements in one flat vector, behind a bounds check that both accessors share, and
 * compares matrices by direction.
 */
#include "kit/dsp/float_matrix.h"

#include <cmath>
#include <stdexcept>

CFloatMatrix::CFloatMatrix(std::size_t rows, std::size_t columns, bool /*zeroed*/)
    : m_uNumRows(rows), m_uNumCols(columns), elements_(rows * columns, 0.0) {}

double& CFloatMatrix::operator()(std::size_t r, std::size_t c) {
  if (!(r < m_uNumRows && c < m_uNumCols)) throw std::out_of_range("CFloatMatrix: r < m_uNumRows && c < m_uNumCols");
  // In a 2 x 3 matrix, (1, 0) is element 3; an unchecked (0, 3) would land there too.
  return elements_[r * m_uNumCols + c];
}

double CFloatMatrix::operator()(std::size_t r, std::size_t c) const {
  return const_cast<CFloatMatrix&>(*this)(r, c);
}

double CFloatMatrix::cosineDistance(const CFloatMatrix& other) const {
  // Only the counts have to agree, so 2 x 3 against 3 x 2 is accepted.
  if (elements_.size() != other.elements_.size()) {
    throw std::invalid_argument("CFloatMatrix::cosineDistance: matrices of different sizes");
  }
  double dot = 0, a2 = 0, b2 = 0;
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    dot += elements_[i] * other.elements_[i];
    a2 += elements_[i] * elements_[i];
    b2 += other.elements_[i] * other.elements_[i];
  }
  // Avoids 0 / 0, which would give NaN.
  if (a2 == 0 || b2 == 0) return 1.0;
  return 1.0 - dot / std::sqrt(a2 * b2);
}
