// The network runner as an inference runtime: CPU only.
#include "tb/runtime_backend.h"

namespace tb::runtime_backend {
namespace {

class RunnerSession final : public InferenceSession {
 public:
  RunnerSession(std::string_view model, int threads) : network_(model), threads_(threads) {}

  std::vector<std::string> active_providers() const override { return {std::string(CPU_PROVIDER)}; }
  std::vector<std::string> input_names() const override { return network_.input_names(); }

  std::vector<Tensor> run(std::span<const network::Network::OutputRequest> outputs, const TensorMap& feed) override {
    // The runner's thread count is process-wide; the session's cap holds for its own runs.
    const network::ThreadCountScope threads(threads_);
    return network_.run(feed, outputs);
  }

 private:
  network::Network network_;
  int threads_;
};

class RunnerRuntime final : public InferenceRuntime {
 public:
  std::vector<std::string> available_providers() const override { return {std::string(CPU_PROVIDER)}; }
  std::unique_ptr<InferenceSession> create_session(std::string_view model, const SessionOptions& options) override {
    return std::make_unique<RunnerSession>(model, options.intra_op_threads);
  }
};

}  // namespace

std::shared_ptr<InferenceRuntime> runner_runtime() { return std::make_shared<RunnerRuntime>(); }

}  // namespace tb::runtime_backend
