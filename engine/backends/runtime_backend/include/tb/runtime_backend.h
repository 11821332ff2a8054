#pragma once
// runtime_backend: the compiled-model runtime of the portable route. It reads and
// checks the manifest "compiled.json" of a translated-models folder, verifies each
// network file (location and SHA-256), opens one inference session per network when
// first needed, checks every input and output against the network's contract, and runs
// on a DirectML adapter when the runtime offers one, falling back to the CPU per network.
//
// The inference runtime sits behind InferenceRuntime. runner_runtime() is the one this
// build has: the project's network runner, CPU only. Tests bring runtimes of their own.
//
// Threads: a CompiledModel is used by one thread at a time and holds no lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tb/error.h"
#include "tb/model_store.h"
#include "tb/network.h"
#include "tb/tensor.h"
#include "tb/text.h"

namespace tb::runtime_backend {

// A component the runtime needs (the inference runtime, the GPU adapter choice) cannot be
// loaded. The only failure that lets the portable model set use its other model runner.
class ComponentUnavailable : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
};

// The manifest, a network file or a network's inputs or outputs break the contract. The
// message is one of the fixed texts below.
class InvalidData : public ValueError {
 public:
  using ValueError::ValueError;
};

inline constexpr const char* UNSUPPORTED_MANIFEST = "Unsupported compiled model manifest";
inline constexpr const char* INVALID_PATH = "Invalid compiled model path";
inline constexpr const char* INTEGRITY_FAILED = "Compiled model integrity check failed";
inline constexpr const char* UNEXPECTED_INPUTS = "Unexpected model inputs";
inline constexpr const char* INCORRECT_INPUT = "Incorrect model input shape or dtype";
inline constexpr const char* INVALID_OUTPUT = "Invalid model output";

inline constexpr std::string_view CPU_PROVIDER = "CPUExecutionProvider";
inline constexpr std::string_view DML_PROVIDER = "DmlExecutionProvider";
// The tag cpu_operations() holds once a GPU session or run fell back to the CPU.
inline constexpr std::string_view COMPILED_SESSION = "compiled-session";

struct ExecutionProvider {
  std::string name;
  std::map<std::string, std::string> options;  // "device_id" for DirectML
  friend bool operator==(const ExecutionProvider&, const ExecutionProvider&) = default;
};

// Everything a session is opened with. A runtime applies what it has a counterpart for;
// the record keeps the rest as asked.
struct SessionOptions {
  int intra_op_threads = 1;
  int inter_op_threads = 1;
  std::string execution_mode = "ORT_SEQUENTIAL";
  std::string graph_optimization_level = "ORT_ENABLE_ALL";
  int log_severity_level = 3;      // errors and fatal messages only
  bool enable_mem_pattern = true;  // off on a GPU adapter
  std::map<std::string, std::string> config_entries;
  std::vector<ExecutionProvider> providers;  // in priority order
};

// The options of every session: intra-op threads = processors capped at 6 (1 when the
// system reports none); with an adapter, DirectML on that device id, then the CPU.
SessionOptions session_options(std::optional<std::uint32_t> adapter, unsigned processors);
SessionOptions session_options(std::optional<std::uint32_t> adapter);  // the system's processor count

// One network's inference session.
class InferenceSession {
 public:
  virtual ~InferenceSession() = default;
  // The providers the session actually runs on.
  virtual std::vector<std::string> active_providers() const = 0;
  // The inputs the network declares, in its order.
  virtual std::vector<std::string> input_names() const = 0;
  // Runs the network on `feed` (keyed by input name) for `outputs`, returned in that
  // order. Throws the runtime's errors.
  virtual std::vector<Tensor> run(std::span<const network::Network::OutputRequest> outputs, const TensorMap& feed) = 0;
};

class InferenceRuntime {
 public:
  virtual ~InferenceRuntime() = default;
  virtual std::vector<std::string> available_providers() const = 0;
  // A session on the network held in `model` (ONNX bytes). Throws the runtime's errors.
  virtual std::unique_ptr<InferenceSession> create_session(std::string_view model, const SessionOptions& options) = 0;
};

// The project's network runner as a runtime: it offers CPUExecutionProvider alone (a
// session asked for others runs without them) and runs each session's work with the
// runner's thread count set to the session's intra-op count. The other options have no
// counterpart in the runner.
std::shared_ptr<InferenceRuntime> runner_runtime();

// SHA-256 of `bytes` as 64 lower-case hex digits, the form of a manifest's "sha256".
// Throws tb::RuntimeError when the digest cannot be computed.
std::string sha256_hex(std::string_view bytes);

// What models() loads, as it loads them; the defaults are this build's components.
struct Components {
  // The inference runtime. Throws ComponentUnavailable when it cannot be loaded.
  std::function<std::shared_ptr<InferenceRuntime>()> runtime;
  // The GPU adapter choice: the index of the preferred DirectML adapter, or none.
  // Loading it may throw ComponentUnavailable.
  std::function<std::function<std::optional<std::uint32_t>()>()> adapters;
  std::ostream* log = nullptr;  // diagnostics; standard error when null
};

// One converted network and its inference session.
class CompiledModel {
 public:
  // Checks that `contract`'s "file" names a ".onnx" file directly inside `root` (compared
  // as paths, without resolving links or ".."), reads it whole and checks its SHA-256
  // against "sha256" (64 lower-case hex digits). Opens no session; keeps the verified
  // bytes for the first one. Throws InvalidData (INVALID_PATH, INTEGRITY_FAILED), the file
  // error of a missing or unreadable file, ValueError for a contract without "file".
  CompiledModel(std::shared_ptr<InferenceRuntime> runtime, const std::filesystem::path& root, const Json& contract,
                std::optional<std::uint32_t> adapter = std::nullopt, std::ostream* log = nullptr);
  ~CompiledModel();
  CompiledModel(CompiledModel&&) noexcept;
  CompiledModel& operator=(CompiledModel&&) noexcept;

  const std::filesystem::path& file() const { return file_; }
  const Json& contract() const { return contract_; }
  // The GPU adapter, or none for the CPU; becomes none for good after a fallback.
  std::optional<std::uint32_t> adapter() const { return adapter_; }
  // "directml" while an adapter is assigned (session open or not), "cpu" otherwise.
  std::string device() const;
  bool has_session() const { return session_ != nullptr; }
  // Tags of the CPU fallbacks that wrote a fallback line; only grows.
  const std::set<std::string>& cpu_operations() const { return cpu_operations_; }

  // Runs the network. `inputs` must hold exactly the contract's input names, each in its
  // spec's shape and element type (values are not looked at). Returns exactly the
  // contract's outputs, each checked against its spec and free of NaN and infinity.
  // Opens the session when there is none. On a GPU session any failure of the run or of
  // the output check writes "GPU inference uses CPU fallback: <error type>", drops the
  // session and runs again on the CPU; on the CPU errors pass unchanged.
  // Throws InvalidData (UNEXPECTED_INPUTS, INCORRECT_INPUT, INVALID_OUTPUT), ValueError
  // for a contract without the members it needs or a "dtype" naming no element type, and
  // the runtime's errors.
  TensorMap predict(const TensorMap& inputs);

  // Drops the session and nothing else. The next predict reads and verifies the file again
  // and opens a new session with the current adapter.
  void release();

 private:
  void open();
  // Writes `line` and the error's type, drops the session and the adapter for good.
  void fall_back_to_cpu(std::string_view line, const std::exception& error);
  std::string_view graph_bytes();
  std::vector<Tensor> run_checked(std::span<const network::Network::OutputRequest> outputs, const TensorMap& feed);

  std::shared_ptr<InferenceRuntime> runtime_;
  std::filesystem::path file_;
  Json contract_;
  std::optional<std::uint32_t> adapter_;
  std::unique_ptr<InferenceSession> session_;
  std::set<std::string> cpu_operations_;
  std::optional<model_store::Bytes> bytes_;  // verified, until a session holds the graph
  std::ostream* log_;
};

struct CompiledModels {
  CompiledModel chords;
  CompiledModel rhythm;
};

// The chord and rhythm networks of the translated-models folder `root`. Loads the runtime,
// then the adapter choice; reads "compiled.json" and checks "version" (the number 1) and
// "source" ("original-mil") before any network file is read; asks for the preferred
// adapter only when the runtime offers DirectML; builds the chord network, then the rhythm
// network; and writes "Analysis acceleration: compiled DirectML + CPU" or "... CPU".
// Throws ComponentUnavailable from the loaders, InvalidData(UNSUPPORTED_MANIFEST), what
// model_store::read_text, the JSON reader and CompiledModel throw, and ValueError for a
// manifest without "models", "chords" or "rhythm".
CompiledModels models(const std::filesystem::path& root, const Components& components = {});

}  // namespace tb::runtime_backend
