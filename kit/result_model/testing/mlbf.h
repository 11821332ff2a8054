#pragma once
// Tiny parameter files for tests: one feature vector per call, stored under
// exactly `name` (the file keeps one character less than it is given, so one
// is added).
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "kit/result_model/metro_binary_file.h"

namespace kit_mlbf_testing {

template <class T>
int AppendVector(const std::string& path, const std::string& name, const std::vector<T>& values) {
  METROBF::Datatypes type = std::is_floating_point_v<T> ? METROBF::eFloat32
                            : sizeof(T) == 2             ? METROBF::eInt16
                                                         : METROBF::eInt32;
  METROBF::CMETROBinaryFile file;
  const std::string stored = name + "~";
  return file.appendFeature(path.c_str(), values.data(), static_cast<unsigned>(values.size()), 1, 1, 0x74736574,
                            type, 0, 0, 0.0f, stored.c_str(), stored.c_str());
}

}  // namespace kit_mlbf_testing
