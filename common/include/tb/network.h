#pragma once
// The network runner: loads an ONNX graph and runs it on the CPU. It is the one
// place in the project that touches a network library (OpenCV's dnn module
// today), so swapping the library touches network.cpp only.
//
// Tensors
// - Inputs and outputs are tb::Tensor values: row-major, contiguous, float32.
//   Inputs of another element type are refused (tb::ValueError); convert first.
// - A graph's inputs and outputs are found by their ONNX names. Free (symbolic)
//   axes take the extents of the tensors handed in, call by call.
// - Outputs come back with the library's shape, which has at least two axes: a
//   graph output of shape (n) reads as (n, 1). Callers that know the graph's
//   contract ask for the outputs by name with the shape they expect (run with
//   OutputRequest), or reshape (Tensor::reshape keeps the data).
//
// Threads
// - The library's intra-operation thread count is process-wide: thread_count()
//   and set_thread_count() read and change it for every network in the
//   process, and ThreadCountScope changes it for one block. Callers that change
//   it must not run concurrently with each other.
// - A tiny call (a few million multiply-adds at most: bounded by the graph's
//   size times the input's, or, for a single-input graph whose bound is not
//   far above, as the library counts them for the input's shape) runs wholly
//   on the calling thread: the library's threads would cost more than they
//   save.
// - One Network runs on one thread at a time (its run() keeps scratch state).
//   Load one Network per thread to run a graph on several threads at once;
//   separate Networks are independent.
//
// Errors
// - NetworkError (a tb::RuntimeError): the bytes are not a graph the runner
//   can load, or the library failed while running it. The message starts with
//   what was being done and ends with the library's reason.
// - tb::ValueError: a caller error found before the library runs (wrong element
//   type, an unknown or missing input name, a bad thread count).
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tb/error.h"
#include "tb/tensor.h"

namespace tb::network {

class NetworkError : public tb::RuntimeError {
 public:
  using tb::RuntimeError::RuntimeError;
};

// The process-wide intra-operation thread count (at least 1).
int thread_count();
// Sets it for the whole process. Throws tb::ValueError unless threads >= 1.
void set_thread_count(int threads);

// Sets the process-wide thread count for the life of the object and puts the
// previous count back when it goes, also when an exception leaves the block.
class ThreadCountScope {
 public:
  explicit ThreadCountScope(int threads);
  ~ThreadCountScope();
  ThreadCountScope(const ThreadCountScope&) = delete;
  ThreadCountScope& operator=(const ThreadCountScope&) = delete;
  int previous() const { return previous_; }

 private:
  int previous_;
};

class Network {
 public:
  // Parses an ONNX graph held in memory: the caller reads (and, where it keeps
  // a digest, checks) the bytes once, and exactly those bytes are loaded.
  // Throws NetworkError "cannot load the network: <reason>".
  explicit Network(std::string_view onnx_bytes);
  // Reads `path` whole and loads it as above. Throws NetworkError naming the
  // path when it cannot be read or parsed.
  static Network from_file(const std::filesystem::path& path);

  ~Network();
  Network(Network&&) noexcept;
  Network& operator=(Network&&) noexcept;
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Names of the graph's inputs (weights excluded) and outputs, in graph order.
  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;

  // One output asked for by name, and the shape the caller expects it in.
  struct OutputRequest {
    std::string name;
    Shape shape;
  };

  // Runs the graph with `inputs` keyed by input name and returns every output
  // keyed by output name. Every input of the graph must be given. Throws
  // tb::ValueError for a missing or unknown input name or a non-float32
  // tensor, NetworkError when the library fails.
  TensorMap run(const TensorMap& inputs);

  // For a graph with one input and one output: feeds `input` to the graph's
  // input and returns its output. Throws NetworkError unless the graph has
  // exactly one input and one output, and what run() throws.
  Tensor run(const Tensor& input);

  // Runs the graph for the requested outputs only and returns them in request
  // order. Each comes back in its requested shape when the element counts agree,
  // and in the library's shape otherwise, so a caller that checks shapes still
  // sees the difference. Throws tb::ValueError for a name that is not an output
  // of the graph, and what run() throws.
  std::vector<Tensor> run(const TensorMap& inputs, std::span<const OutputRequest> outputs);

 private:
  std::vector<Tensor> run_named(const std::vector<std::pair<std::string, const Tensor*>>& inputs,
                                const std::vector<std::string>& outputs);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tb::network
