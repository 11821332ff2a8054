#pragma once
// Signal helpers of the metre estimator's bar-length scores.
#include <cstddef>
#include <vector>

#include "kit/export.h"

namespace metre_detail {

// Zero mean and population standard deviation (divided by N); a constant
// signal becomes all zeros instead of NaN.
CW_EXPORT void NormalizeZeroMeanUnitDeviation(std::vector<float>& signal);
// c[j] = sum over i < length of x[i + j] x[i] for j < length: a plain
// correlation (the filter runs forwards). x holds at least 2 length - 1 values.
CW_EXPORT std::vector<float> Autocorrelation(const std::vector<float>& x, std::size_t length);

}  // namespace metre_detail
