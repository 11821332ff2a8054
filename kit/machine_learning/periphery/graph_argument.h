#pragma once
#include <cstddef>

namespace CWMachineLearning::graph {

// One argument of a graph execution: a tensor's buffer and its size in bytes.
struct Argument {
  void* data = nullptr;
  std::size_t size = 0;
};

}  // namespace CWMachineLearning::graph
