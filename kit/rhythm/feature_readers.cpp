/*
 * Three typed entry points share one template, which looks the name up, takes the first index
 * found, reads that chunk's header and then its data, and copies the values into a vector. A step
 * that reports failure ends in an empty vector.
 */
#include "kit/rhythm/feature_readers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kit/result_model/metro_binary_file.h"

namespace {

template <class T>
std::vector<T> ReadVector(const std::string& path, const std::string& featureName) {
  METROBF::CMETROBinaryFile file;
  const std::vector<std::uint64_t> found = file.featureNameToNum(path.c_str(), featureName.c_str());
  if (found.empty()) return {};
  const auto index = static_cast<unsigned>(found.front());
  METROBF::ChunkHeader header;
  if (file.getChunkHeaderByNumerator(path.c_str(), index, &header) != 0) return {};
  void* data = nullptr;
  // On a return of 0 this function owns the buffer behind data and releases it with std::free.
  if (file.getChunkDataByNumerator(path.c_str(), index, data, sizeof(T), nullptr, 0) != 0) return {};
  // numRows counts the values, but a chunk with a zero dimension holds none.
  const std::uint64_t held = std::uint64_t{header.numRows} * header.numColumns * header.numPlanes;
  std::vector<T> values(static_cast<std::size_t>(std::min<std::uint64_t>(header.numRows, held)));
  // An empty vector's data() may be null, which memcpy must not be given even for a length of 0.
  if (!values.empty()) std::memcpy(values.data(), data, values.size() * sizeof(T));
  std::free(data);
  return values;
}

}  // namespace

std::vector<std::int32_t> read_int_vec_from_mlbf(const std::string& path, const std::string& featureName) {
  return ReadVector<std::int32_t>(path, featureName);
}

std::vector<std::int16_t> read_int16_vec_from_mlbf(const std::string& path, const std::string& featureName) {
  return ReadVector<std::int16_t>(path, featureName);
}

std::vector<float> read_float_vec_from_mlbf(const std::string& path, const std::string& featureName) {
  return ReadVector<float>(path, featureName);
}
