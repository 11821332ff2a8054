// Checking a 100 MB network file (read whole, SHA-256, compare) against the throughput of
// `openssl dgst -sha256` on the same file, each from a warm page cache.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <filesystem>
#include <cstring>
#include <random>
#include <string>

#include "tb/files.h"
#include "tb/process.h"
#include "tb/runtime_backend.h"

namespace fs = std::filesystem;

namespace {

// 104857600 bytes, a multiple of 8, so the fill loop below reaches the last byte.
constexpr std::size_t FILE_BYTES = 100u << 20;

struct BigNetwork {
  tb::files::TemporaryFolder dir{fs::temp_directory_path(), "verify-bench-"};
  tb::Json contract;

  BigNetwork() {
    std::string bytes(FILE_BYTES, '\0');
    // The fixed seed gives the same file contents on each run.
    std::mt19937_64 rng(3);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    tb::files::write_file_atomically(dir.path() / "big.onnx", bytes);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
      static constexpr char HEX[] = "0123456789abcdef";
      hex += HEX[digest[i] >> 4];
      hex += HEX[digest[i] & 0xF];
    }
    // The constructor needs just these two members; inputs and outputs are read by predict(),
    // which is not called here.
    contract = {{"file", "big.onnx"}, {"sha256", hex}};
  }
};

// The static builds the file once, on the first call. Both benchmarks call this ahead of their
// timed loops, so the cost stays out of the results.
BigNetwork& network() {
  static BigNetwork n;
  return n;
}

void BM_VerifyNetworkFile(benchmark::State& state) {
  BigNetwork& n = network();
  const auto runtime = tb::runtime_backend::runner_runtime();
  for (auto _ : state) {
    // Constructing the model does the whole check being timed, and no session is opened.
    tb::runtime_backend::CompiledModel model(runtime, n.dir.path(), n.contract);
    benchmark::DoNotOptimize(&model);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
}

void BM_OpensslDgst(benchmark::State& state) {
  BigNetwork& n = network();
  tb::process::Params p;
  p.argv = {"openssl", "dgst", "-sha256", (n.dir.path() / "big.onnx").string()};
  p.stdout_mode = tb::process::Stdio::Capture;
  // Each pass starts a new process, so its start-up is part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(tb::process::check_run(p).stdout_text);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * FILE_BYTES));
}

BENCHMARK(BM_VerifyNetworkFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
