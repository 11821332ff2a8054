#pragma once
// The graph layer: a small program format of our own, compiled into a byte
// image that can be saved and reloaded, and an execution context over an
// image. It stands where the platform's CPU graph compiler would be.
//
// A program is text, one statement a line, "#" starts a comment:
//   input  NAME d0 [d1 [d2 [d3]]]      caller tensor, read
//   output NAME d0 [d1 [d2 [d3]]]      caller tensor, written
//   tensor NAME d0 ...                 intermediate, lives in the workspace
//   const  NAME d0 ... = v0 v1 ...     constant; a single value fills it
//   copy DST SRC | add DST A B | scale DST SRC K | tanh DST SRC
//   matmul DST A B                     B is [.., k, n]; A holds m × k values,
//                                      DST m × n
// Element-wise operations need equal element counts. Statements run in order.
// Inputs and outputs keep their declaration order; an execution takes its
// arguments as (pointer, bytes): every output, then every input.
//
// The image starts with a header (magic, version, the source's size and
// SHA-256) followed by the source, so a damaged image or one made from another
// source is recognised.
//
// Threads: a Context is used by one thread at a time; execute allocates
// nothing.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/machine_learning/periphery/graph_argument.h"

namespace CWMachineLearning::graph {

class GraphError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws GraphError naming the line of the first fault.
std::vector<std::uint8_t> compile(std::string_view source);
// The text of a program file; throws GraphError when it cannot be read.
std::string readProgram(const std::filesystem::path& program);
// Reads and compiles a program file; throws GraphError.
std::vector<std::uint8_t> compileFile(const std::filesystem::path& program);
// Whether `image` is an intact image of exactly `source`.
bool imageMatchesSource(std::span<const std::uint8_t> image, std::string_view source);

class Context {
 public:
  // Throws GraphError for an image that is damaged or does not compile.
  explicit Context(std::span<const std::uint8_t> image);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::vector<std::string>& inputNames() const { return input_names_; }
  const std::vector<std::string>& outputNames() const { return output_names_; }
  // Extents of an input or output; throws GraphError for another name.
  const std::vector<std::int64_t>& shape(std::string_view name) const;
  std::size_t workspaceSize() const { return workspace_bytes_; }

  // Runs the program. False, with nothing run, when the argument count is not
  // outputs + inputs, an argument is null or smaller than its tensor, or the
  // workspace is missing or too small.
  bool execute(std::span<const Argument> arguments, void* workspace, std::size_t workspace_size);

 private:
  struct Tensor;
  struct Step;
  void parse(std::string_view source);

  std::vector<Tensor> tensors_;
  std::vector<Step> steps_;
  std::vector<std::size_t> outputs_, inputs_;  // tensor indices
  std::vector<std::string> input_names_, output_names_;
  std::vector<float*> slots_;  // per tensor, set by each execution
  std::size_t workspace_bytes_ = 0;
};

}  // namespace CWMachineLearning::graph
