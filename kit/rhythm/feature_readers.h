#pragma once
// Readers of one named feature vector from a tagged binary feature file
// (".mlbf"): the decoders' only way to their parameter files. The name is the
// stored form (one character short of the text appended, see
// kit/result_model/metro_binary_file.h). The first feature of that name is
// read; the vector holds its first numRows elements, or fewer when the chunk
// holds fewer. Empty when the file cannot be read or has no such feature.
// The file object writes its own "ERROR: ..." lines to standard output.
// Safe from any thread (a fresh file object per call).
#include <cstdint>
#include <string>
#include <vector>

#include "kit/export.h"

CW_EXPORT std::vector<std::int32_t> read_int_vec_from_mlbf(const std::string& path, const std::string& featureName);
CW_EXPORT std::vector<std::int16_t> read_int16_vec_from_mlbf(const std::string& path,
                                                             const std::string& featureName);
CW_EXPORT std::vector<float> read_float_vec_from_mlbf(const std::string& path, const std::string& featureName);
