// The network runner over OpenCV's dnn module.
#include "tb/network.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>


namespace tb::network {
namespace {

// The graph's own input and output names, in graph order, read straight from
// the ONNX bytes: the library does not hand them out, and without them a call
// that leaves out an input would silently reuse the previous call's tensor.
struct GraphNames {
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

// Just enough of the protocol-buffer wire format to walk ModelProto.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ >= bytes_.size(); }

  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (done()) throw NetworkError("cannot load the network: truncated graph");
      const auto byte = static_cast<unsigned char>(bytes_[pos_++]);
      value |= std::uint64_t{byte & 0x7Fu} << shift;
      if ((byte & 0x80u) == 0) return value;
    }
    throw NetworkError("cannot load the network: malformed graph");
  }
  // Reads one field: its number, and the payload when it is length-delimited.
  std::pair<std::uint64_t, std::string_view> field() {
    const std::uint64_t key = varint();
    const std::uint64_t number = key >> 3;
    switch (key & 7u) {
      case 0: varint(); return {number, {}};
      case 1: skip(8); return {number, {}};
      case 5: skip(4); return {number, {}};
      case 2: {
        const std::uint64_t length = varint();
        const auto start = pos_;
        skip(length);
        return {number, bytes_.substr(start, static_cast<std::size_t>(length))};
      }
      default: throw NetworkError("cannot load the network: malformed graph");
    }
  }

 private:
  void skip(std::uint64_t count) {
    if (count > bytes_.size() - pos_) throw NetworkError("cannot load the network: truncated graph");
    pos_ += static_cast<std::size_t>(count);
  }
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Field `wanted` (a string) of one message.
std::string string_field(std::string_view message, std::uint64_t wanted) {
  WireReader reader(message);
  std::string value;
  while (!reader.done()) {
    const auto [number, payload] = reader.field();
    if (number == wanted) value = std::string(payload);
  }
  return value;
}

GraphNames graph_names(std::string_view model) {
  constexpr std::uint64_t MODEL_GRAPH = 7, GRAPH_INITIALIZER = 5, GRAPH_INPUT = 11, GRAPH_OUTPUT = 12;
  constexpr std::uint64_t TENSOR_NAME = 8, VALUE_INFO_NAME = 1;
  std::string_view graph;
  WireReader model_reader(model);
  while (!model_reader.done()) {
    const auto [number, payload] = model_reader.field();
    if (number == MODEL_GRAPH) graph = payload;
  }
  GraphNames names;
  std::vector<std::string> declared;
  std::set<std::string, std::less<>> initializers;
  WireReader graph_reader(graph);
  while (!graph_reader.done()) {
    const auto [number, payload] = graph_reader.field();
    if (number == GRAPH_INITIALIZER) initializers.insert(string_field(payload, TENSOR_NAME));
    if (number == GRAPH_INPUT) declared.push_back(string_field(payload, VALUE_INFO_NAME));
    if (number == GRAPH_OUTPUT) names.outputs.push_back(string_field(payload, VALUE_INFO_NAME));
  }
  // Older exporters list the weights among the inputs too; they are not fed.
  for (auto& name : declared)
    if (!initializers.contains(name)) names.inputs.push_back(std::move(name));
  return names;
}

std::vector<std::pair<std::string, const Tensor*>> named_inputs(const TensorMap& inputs) {
  std::vector<std::pair<std::string, const Tensor*>> named;
  for (const auto& [name, tensor] : inputs) named.emplace_back(name, &tensor);
  return named;
}

// Element count of a requested shape; none for one that names no tensor (a
// negative extent or an overflow).
std::optional<std::size_t> requested_count(const Shape& shape) {
  try {
    return element_count(shape);
  } catch (const tb::ValueError&) {
    return std::nullopt;
  }
}

std::string reason(const cv::Exception& e) { return e.err.empty() ? std::string(e.what()) : e.err; }

cv::Mat to_mat(const std::string& name, const Tensor& tensor) {
  if (tensor.dtype() != DType::f32)
    throw tb::ValueError("network input '" + name + "' must be float32, got " +
                         std::string(dtype_name(tensor.dtype())));
  std::vector<int> sizes;
  for (const auto extent : tensor.shape()) {
    if (extent > std::numeric_limits<int>::max())
      throw tb::ValueError("network input '" + name + "' is too large: " + shape_text(tensor.shape()));
    sizes.push_back(static_cast<int>(extent));
  }
  if (sizes.empty()) sizes.push_back(1);
  // The library only reads an input during run(), so it may borrow the storage.
  return cv::Mat(static_cast<int>(sizes.size()), sizes.data(), CV_32F, const_cast<void*>(tensor.raw()));
}

Tensor to_tensor(const cv::Mat& mat) {
  if (mat.depth() != CV_32F || mat.channels() != 1)
    throw NetworkError("the network produced an output that is not float32");
  const cv::Mat dense = mat.isContinuous() ? mat : mat.clone();
  Shape shape;
  for (int d = 0; d < dense.dims; ++d) shape.push_back(dense.size[d]);
  Tensor out(DType::f32, std::move(shape));
  if (out.bytes() > 0) std::memcpy(out.raw(), dense.ptr(), out.bytes());
  return out;
}

}  // namespace

int thread_count() { return std::max(1, cv::getNumThreads()); }

void set_thread_count(int threads) {
  if (threads < 1) throw tb::ValueError("thread count must be at least 1, got " + std::to_string(threads));
  cv::setNumThreads(threads);
}

ThreadCountScope::ThreadCountScope(int threads) : previous_(thread_count()) { set_thread_count(threads); }
ThreadCountScope::~ThreadCountScope() { cv::setNumThreads(previous_); }

// Calls up to this many multiply-adds run on the calling thread: handing them
// to the library's threads costs more than the arithmetic. A graph's bytes
// over four bound its weights, and a graph that applies each weight at most
// once per input value does no more than weights x input values. Convolutions
// apply each weight at only some positions, so that bound can be hundreds of
// times the work: for a single-input graph whose bound lies within
// ASK_LIBRARY_BELOW of the limit, the library counts the call's operations
// from the input's shape (two per multiply-add). Larger graphs are not asked:
// their calls are large anyway, and the library's count does not hold for
// every graph it can run.
constexpr double TINY_CALL_WORK = 4.0 * 1024 * 1024;
constexpr double ASK_LIBRARY_BELOW = 256 * TINY_CALL_WORK;

struct Network::Impl {
  cv::dnn::Net net;
  GraphNames names;
  double weights = 0;
  std::map<cv::dnn::MatShape, bool> tiny;  // single-input graphs, by the input's shape

  bool Tiny(const std::vector<std::pair<std::string, const Tensor*>>& inputs) {
    double values = 0;
    for (const auto& [name, tensor] : inputs) values += static_cast<double>(tensor->size());
    const double bound = weights * values;
    if (bound <= TINY_CALL_WORK) return true;
    if (bound > ASK_LIBRARY_BELOW || inputs.size() != 1) return false;
    cv::dnn::MatShape shape;
    for (const auto extent : inputs.front().second->shape()) shape.push_back(static_cast<int>(extent));
    if (shape.empty()) shape.push_back(1);
    const auto known = tiny.find(shape);
    if (known != tiny.end()) return known->second;
    double work = bound;
    {
      // The library reports a count it cannot make on standard error before it
      // throws; the bound then stands, quietly. The log level is the process's:
      // networks on other threads must not interleave their swaps, or one of
      // them would restore the silence for good.
      static std::mutex quiet;
      const std::lock_guard lock(quiet);
      const auto level = cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
      try {
        work = std::min(work, static_cast<double>(net.getFLOPS(shape)) / 2);
      } catch (const cv::Exception&) {
      }
      cv::utils::logging::setLogLevel(level);
    }
    return tiny.emplace(std::move(shape), work <= TINY_CALL_WORK).first->second;
  }
};

Network::Network(std::string_view onnx_bytes) : impl_(std::make_unique<Impl>()) {
  if (onnx_bytes.empty()) throw NetworkError("cannot load the network: the graph is empty");
  impl_->names = graph_names(onnx_bytes);
  impl_->weights = static_cast<double>(onnx_bytes.size()) / 4.0;
  if (impl_->names.inputs.empty() || impl_->names.outputs.empty())
    throw NetworkError("cannot load the network: the graph has no inputs or no outputs");
  try {
    impl_->net = cv::dnn::readNetFromONNX(onnx_bytes.data(), onnx_bytes.size());
    impl_->net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    impl_->net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  } catch (const cv::Exception& e) {
    throw NetworkError("cannot load the network: " + reason(e));
  }
}

Network Network::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    const int error = errno;
    throw NetworkError("cannot read the network " + path.string() + ": " + std::strerror(error ? error : EIO));
  }
  try {
    return Network(bytes);
  } catch (const NetworkError& e) {
    throw NetworkError(path.string() + ": " + e.what());
  }
}

Network::~Network() = default;
Network::Network(Network&&) noexcept = default;
Network& Network::operator=(Network&&) noexcept = default;

const std::vector<std::string>& Network::input_names() const { return impl_->names.inputs; }
const std::vector<std::string>& Network::output_names() const { return impl_->names.outputs; }

TensorMap Network::run(const TensorMap& inputs) {
  const auto& names = impl_->names.outputs;
  std::vector<Tensor> outs = run_named(named_inputs(inputs), names);
  TensorMap result;
  for (std::size_t i = 0; i < outs.size(); ++i) result.emplace(names[i], std::move(outs[i]));
  return result;
}

std::vector<Tensor> Network::run(const TensorMap& inputs, std::span<const OutputRequest> outputs) {
  std::vector<std::string> names;
  for (const auto& request : outputs) {
    const auto& known = impl_->names.outputs;
    if (std::find(known.begin(), known.end(), request.name) == known.end())
      throw tb::ValueError("the network has no output named '" + request.name + "'");
    names.push_back(request.name);
  }
  std::vector<Tensor> outs = run_named(named_inputs(inputs), names);
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // The library drops or adds unit axes; the caller knows the graph's real shape.
    const Shape& wanted = outputs[i].shape;
    if (requested_count(wanted) == outs[i].size()) outs[i].reshape(wanted);
  }
  return outs;
}

Tensor Network::run(const Tensor& input) {
  const auto& names = impl_->names;
  if (names.inputs.size() != 1 || names.outputs.size() != 1)
    throw NetworkError("the network has " + std::to_string(names.inputs.size()) + " inputs and " +
                       std::to_string(names.outputs.size()) + " outputs, not one of each");
  return std::move(run_named({{names.inputs.front(), &input}}, names.outputs).front());
}

std::vector<Tensor> Network::run_named(const std::vector<std::pair<std::string, const Tensor*>>& inputs,
                                       const std::vector<std::string>& outputs) {
  const auto& names = impl_->names;
  for (const auto& [name, tensor] : inputs) {
    if (std::find(names.inputs.begin(), names.inputs.end(), name) == names.inputs.end())
      throw tb::ValueError("the network has no input named '" + name + "'");
  }
  for (const auto& name : names.inputs) {
    const auto given = [&](const auto& entry) { return entry.first == name; };
    if (std::find_if(inputs.begin(), inputs.end(), given) == inputs.end())
      throw tb::ValueError("network input '" + name + "' is missing");
  }
  std::vector<cv::Mat> outs;
  std::optional<cv::Exception> failure;
  const auto forward = [&] {
    try {
      for (const auto& [name, tensor] : inputs) impl_->net.setInput(to_mat(name, *tensor), name);
      impl_->net.forward(outs, outputs);
    } catch (const cv::Exception& e) {
      failure = e;
    }
  };
  if (impl_->Tiny(inputs)) {
    // The library runs the loops nested in one of its parallel loops on the
    // thread that runs that loop; a loop of one step runs on the caller.
    cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) { forward(); });
  } else {
    forward();
  }
  if (failure) throw NetworkError("the network failed: " + reason(*failure));
  if (outs.size() != outputs.size()) throw NetworkError("the network returned too few outputs");
  std::vector<Tensor> result;
  for (const auto& mat : outs) result.push_back(to_tensor(mat));
  return result;
}

}  // namespace tb::network
