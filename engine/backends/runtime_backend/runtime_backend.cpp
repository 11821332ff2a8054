/*
 * Loads a chord and a rhythm network described by a JSON manifest and runs them with their tensors
 * held to the shapes and types the manifest states. models() accepts the manifest, chooses an
 * adapter and builds two CompiledModel objects, whose constructor checks the file's path and
 * digest and keeps the bytes. The first predict() turns those bytes into a session through open(),
 * which then drops them. A session or run that throws on the GPU is repeated on the CPU, and the
 * model stays there afterwards.
 */
#include "tb/runtime_backend.h"

#include <cxxabi.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <typeinfo>

#include "tb/gpu_adapters.h"
#include "tb/model_store.h"

namespace fs = std::filesystem;

namespace tb::runtime_backend {
namespace {

constexpr unsigned MAX_INTRA_OP_THREADS = 6;

std::ostream& log_of(std::ostream* log) { return log ? *log : std::cerr; }

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One word naming the kind of error, for the fallback lines: its type without namespaces.
std::string error_type(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                    std::free);
  const std::string name = status == 0 && demangled ? demangled.get() : typeid(e).name();
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

const Json& member(const Json& object, std::string_view key, std::string_view where) {
  if (!object.is_object() || !object.contains(key))
    throw ValueError(std::string(where) + " has no \"" + std::string(key) + "\"");
  return object.find(key).value();
}

const Json& list_member(const Json& object, std::string_view key, std::string_view where) {
  const Json& list = member(object, key, where);
  if (!list.is_array()) throw ValueError(std::string(where) + ": \"" + std::string(key) + "\" is not a list");
  return list;
}

std::string text_member(const Json& object, std::string_view key, std::string_view where) {
  const Json& text = member(object, key, where);
  if (!text.is_string()) throw ValueError(std::string(where) + ": \"" + std::string(key) + "\" is not text");
  return text.get<std::string>();
}

std::string spec_name(const Json& spec) { return text_member(spec, "name", "tensor spec"); }

Shape spec_shape(const Json& spec) {
  Shape shape;
  for (const Json& extent : list_member(spec, "shape", "tensor spec")) {
    if (!extent.is_number_integer()) throw ValueError("tensor spec: \"shape\" must hold integers");
    shape.push_back(extent.get<std::int64_t>());
  }
  return shape;
}

// Finds the type by comparing the text with each dtype_name(), so the spelling has to match
// exactly. Contract types are resolved during predict(), which is when an unknown one is reported.
DType spec_dtype(const Json& spec) {
  const std::string name = text_member(spec, "dtype", "tensor spec");
  for (const DType t : {DType::f32, DType::f64, DType::i8, DType::u8, DType::i16, DType::i32, DType::i64, DType::boolean})
    if (dtype_name(t) == name) return t;
  throw ValueError("data type '" + name + "' not understood");
}

bool all_finite(const Tensor& t) {
  const auto finite = [](auto values) {
    return std::all_of(values.begin(), values.end(), [](auto v) { return std::isfinite(v); });
  };
  if (t.dtype() == DType::f32) return finite(t.values<float>());
  if (t.dtype() == DType::f64) return finite(t.values<double>());
  return true;  // integers and booleans are always finite
}

}  // namespace

// Gives two lower-case digits per byte, 64 for SHA-256. graph_bytes() compares this text exactly,
// so a contract digest in capitals does not match.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 could not be computed");
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 0xF];
  }
  return text;
}

namespace {

// Path components as the platform compares them: "." and empty ones do not count, ".."
// is kept and links are not followed.
std::vector<std::string> lexical_parts(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string text = part.string();
    // A root with a trailing slash yields an empty last component; dropping it makes "models/"
    // equal to "models".
    if (!text.empty() && text != ".") parts.push_back(std::move(text));
  }
  return parts;
}

// The name's extension: from its last dot on, none when that dot is first or last.
std::string_view suffix(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

// Drops the file name and compares what is left with the root, as text and without touching the
// disk. With root "m", "m/sub/a.onnx" leaves m, sub and "m/../a.onnx" leaves m, .., so both are
// refused. The extension is case-sensitive.
bool directly_inside(const fs::path& file, const fs::path& root) {
  std::vector<std::string> parts = lexical_parts(file);
  if (parts.empty() || suffix(parts.back()) != ".onnx") return false;
  parts.pop_back();
  return parts == lexical_parts(root);
}

// Answers false for a missing or mistyped field instead of throwing, so models() reports one error
// for all of these. Versions 1 and 1.0 both pass; the text "1" does not.
bool supported(const Json& manifest) {
  if (!manifest.is_object()) return false;
  const auto version = manifest.find("version");
  const auto source = manifest.find("source");
  return version != manifest.end() && version->is_number() && version->get<double>() == 1.0 &&
         source != manifest.end() && source->is_string() && source->get<std::string>() == "original-mil";
}

}  // namespace

SessionOptions session_options(std::optional<std::uint32_t> adapter, unsigned processors) {
  SessionOptions o;
  // 0 processors, which hardware_concurrency() may report when the count is unknown, gives 1
  // thread; 4 gives 4 and 32 gives 6.
  o.intra_op_threads = static_cast<int>(std::clamp(processors, 1u, MAX_INTRA_OP_THREADS));
  // ONNX Runtime's DirectML provider does not support memory patterns, so they are on just for
  // sessions without an adapter.
  o.enable_mem_pattern = !adapter;
  o.config_entries = {{"optimization.enable_gelu_approximation", "0"}, {"session.intra_op.allow_spinning", "0"}};
  if (adapter) o.providers.push_back({std::string(DML_PROVIDER), {{"device_id", std::to_string(*adapter)}}});
  o.providers.push_back({std::string(CPU_PROVIDER), {}});
  return o;
}

SessionOptions session_options(std::optional<std::uint32_t> adapter) {
  return session_options(adapter, std::thread::hardware_concurrency());
}

CompiledModel::CompiledModel(std::shared_ptr<InferenceRuntime> runtime, const fs::path& root, const Json& contract,
                             std::optional<std::uint32_t> adapter, std::ostream* log)
    : runtime_(std::move(runtime)), log_(log) {
  // Joining an absolute file name discards root, so the check has to be made on the joined path.
  file_ = root / text_member(contract, "file", "compiled model contract");
  if (!directly_inside(file_, root)) throw InvalidData(INVALID_PATH);
  contract_ = contract;
  // Needs file_ and contract_ to be set already. A wrong digest ends the construction here;
  // otherwise the verified bytes wait in bytes_ for open().
  graph_bytes();
  adapter_ = adapter;
}

CompiledModel::~CompiledModel() = default;
CompiledModel::CompiledModel(CompiledModel&&) noexcept = default;
CompiledModel& CompiledModel::operator=(CompiledModel&&) noexcept = default;

std::string CompiledModel::device() const { return adapter_ ? "directml" : "cpu"; }

// Keeps adapter_ and cpu_operations_, so a model that fell back opens its next session on the CPU
// too.
void CompiledModel::release() { session_.reset(); }

std::string_view CompiledModel::graph_bytes() {
  if (!bytes_) {
    // Held in a local until the digest matches, so a mismatch leaves bytes_ empty and the next
    // call reads the file anew.
    model_store::Bytes bytes = model_store::read_bytes(file_);
    const Json& expected = member(contract_, "sha256", "compiled model contract");
    if (!expected.is_string() || sha256_hex(bytes.view()) != expected.get<std::string>())
      throw InvalidData(INTEGRITY_FAILED);
    bytes_ = std::move(bytes);
  }
  return bytes_->view();
}

// Prepares the move without making it: the caller still has to open a CPU session. The line names
// the error's type and leaves out its message.
void CompiledModel::fall_back_to_cpu(std::string_view line, const std::exception& error) {
  log_of(log_) << line << error_type(error) << std::endl;
  release();
  adapter_.reset();
  cpu_operations_.insert(std::string(COMPILED_SESSION));
}

void CompiledModel::open() {
  // The session is built from the bytes that were verified, never from the file again.
  const std::string_view bytes = graph_bytes();
  try {
    session_ = runtime_->create_session(bytes, session_options(adapter_));
    if (adapter_ && !contains(session_->active_providers(), DML_PROVIDER)) {
      // The runtime left DirectML out: the same session on the CPU, without a word.
      release();
      adapter_.reset();
      // adapter_ is empty by now, so if this call throws, the handler below passes the error on
      // without logging a fallback.
      session_ = runtime_->create_session(bytes, session_options(adapter_));
    }
  } catch (const std::exception& e) {
    if (!adapter_) throw;
    fall_back_to_cpu("GPU session uses CPU fallback: ", e);
    // The view is still valid, as the fallback drops the session and not bytes_. If this throws,
    // bytes_ is kept, and a later predict() can try again without reading the file.
    session_ = runtime_->create_session(bytes, session_options(adapter_));
  }
  bytes_.reset();  // the session holds the graph; a later session reads and verifies the file again
}

std::vector<Tensor> CompiledModel::run_checked(std::span<const network::Network::OutputRequest> outputs,
                                               const TensorMap& feed) {
  std::vector<Tensor> result = session_->run(outputs, feed);
  const Json& specs = list_member(contract_, "outputs", "compiled model contract");
  // Results are matched to the specs by position. The requests were made from the same list, so
  // equal counts keep specs[i] in range.
  if (result.size() != outputs.size()) throw InvalidData(INVALID_OUTPUT);
  for (std::size_t i = 0; i < result.size(); ++i) {
    const Tensor& t = result[i];
    if (t.shape() != spec_shape(specs[i]) || t.dtype() != spec_dtype(specs[i]) || !all_finite(t))
      throw InvalidData(INVALID_OUTPUT);
  }
  return result;
}

TensorMap CompiledModel::predict(const TensorMap& inputs) {
  const Json& input_specs = list_member(contract_, "inputs", "compiled model contract");
  std::set<std::string, std::less<>> expected, given;
  for (const Json& spec : input_specs) expected.insert(spec_name(spec));
  for (const auto& [name, tensor] : inputs) given.insert(name);
  // Names are compared as whole sets, so an extra input is refused like a missing one; this also
  // guarantees that the lookups below find their tensor.
  if (given != expected) throw InvalidData(UNEXPECTED_INPUTS);
  for (const Json& spec : input_specs) {
    const Tensor& t = inputs.find(spec_name(spec))->second;
    if (t.shape() != spec_shape(spec) || t.dtype() != spec_dtype(spec)) throw InvalidData(INCORRECT_INPUT);
  }

  if (!session_) open();
  std::vector<network::Network::OutputRequest> outputs;
  for (const Json& spec : list_member(contract_, "outputs", "compiled model contract"))
    outputs.push_back({spec_name(spec), spec_shape(spec)});

  // The session is fed the inputs it declares, in its order.
  const std::vector<std::string> declared = session_->input_names();
  TensorMap subset;
  const bool same = std::set<std::string, std::less<>>(declared.begin(), declared.end()) == given;
  if (!same) {
    for (const std::string& name : declared) {
      const auto it = inputs.find(name);
      // Reached when the graph declares an input the contract does not list. A contract input the
      // graph does not declare is left out of the feed without an error.
      if (it == inputs.end()) throw ValueError("the network needs the input '" + name + "', which was not given");
      subset.emplace(name, it->second);
    }
  }
  const TensorMap& feed = same ? inputs : subset;

  std::vector<Tensor> result;
  try {
    result = run_checked(outputs, feed);
  } catch (const std::exception& e) {
    // An output refused by run_checked() counts as a GPU failure too, so a NaN from the GPU leads
    // to a second run on the CPU.
    if (!adapter_) throw;
    fall_back_to_cpu("GPU inference uses CPU fallback: ", e);
    // bytes_ was dropped when the GPU session opened, so this reads and verifies the file again
    // and can fail if it has changed.
    open();
    result = run_checked(outputs, feed);
  }
  TensorMap named;
  for (std::size_t i = 0; i < result.size(); ++i) named.insert_or_assign(outputs[i].name, std::move(result[i]));
  return named;
}

CompiledModels models(const fs::path& root, const Components& components) {
  std::ostream& log = log_of(components.log);
  const std::shared_ptr<InferenceRuntime> runtime = components.runtime ? components.runtime() : runner_runtime();
  const std::function<std::optional<std::uint32_t>()> preferred_adapter =
      components.adapters ? components.adapters() : [] { return gpu_adapters::preferred_adapter(); };

  const Json manifest = parse_json(model_store::read_text(root / "compiled.json"));
  if (!supported(manifest)) throw InvalidData(UNSUPPORTED_MANIFEST);
  std::optional<std::uint32_t> adapter;
  if (contains(runtime->available_providers(), DML_PROVIDER)) adapter = preferred_adapter();

  const Json& networks = member(manifest, "models", "compiled model manifest");
  // Chords come first, so its error is the one reported when both contracts are bad. Each model
  // keeps the log's address, so the stream has to outlive them.
  CompiledModel chords(runtime, root, member(networks, "chords", "compiled model manifest"), adapter, &log);
  CompiledModel rhythm(runtime, root, member(networks, "rhythm", "compiled model manifest"), adapter, &log);
  log << "Analysis acceleration: compiled " << (adapter ? "DirectML + CPU" : "CPU") << std::endl;
  return {std::move(chords), std::move(rhythm)};
}

}  // namespace tb::runtime_backend
