// The binding's work before the library call (checks, flattening, allocation) on the
// decoders' largest benchmark space, against a plain copy moving as many bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tb/decoding.h"
#include "tb/quick_decode.h"
#include "tb/rhythm_synthetic.h"

namespace dc = tb::decoding;

namespace {

struct Input {
  tb::Tensor obs;
  tb::joint::FlatJointSpace space;
  std::size_t bytes_read = 0, bytes_written = 0;
};

// 24,000 frames; beats per bar 3 and 4 over intervals 28..90 frames: 26,019 states.
const Input& input() {
  static const Input in = [] {
    Input i;
    i.obs = dc::rhythm_observations(dc::synthetic::rhythm_activations({}));
    const std::vector<dc::Pattern> patterns = {{3, 4}, {4, 4}};
    i.space = dc::joint_graph(28, 90, patterns);
    const std::size_t frames = static_cast<std::size_t>(i.obs.dim(0)), count = i.space.states.size();
    std::size_t ids = 0, weights = 0;
    for (const auto& g : i.space.groups) {
      ids += g.sources.size() + g.targets.size();
      weights += g.weights.size();
    }
    // Read: observations, the label column, group indices and weights, plus the
    // destinations again for the lookup. Written: labels, indices, weights, lookup,
    // start scores and the path (the working storage is allocated, not written).
    i.bytes_read = frames * 3 * 4 + count * 2 + ids * 4 + weights * 4 + ids * 2;
    i.bytes_written = count * 4 + ids * 4 + weights * 4 + count * 4 + count * 4 + frames * 4;
    return i;
  }();
  return in;
}

void BM_Prepare(benchmark::State& state) {
  const Input& in = input();
  for (auto _ : state) benchmark::DoNotOptimize(tb::quick_decode::prepare(in.obs, in.space.states, in.space.groups));
  state.counters["states"] = static_cast<double>(in.space.states.size());
  state.counters["bytes_read"] = static_cast<double>(in.bytes_read);
  state.counters["bytes_written"] = static_cast<double>(in.bytes_written);
}
BENCHMARK(BM_Prepare)->Unit(benchmark::kMicrosecond);

// A plain copy of n bytes from one buffer to another.
void copy_bytes(benchmark::State& state, std::size_t n) {
  std::vector<char> from(n, 1), to(n);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), n);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(n);
}

// Copying every byte prepare reads and writes.
void BM_CopyBytesReadAndWritten(benchmark::State& state) {
  copy_bytes(state, input().bytes_read + input().bytes_written);
}
BENCHMARK(BM_CopyBytesReadAndWritten)->Unit(benchmark::kMicrosecond);

// A stricter yardstick: as much memory traffic as prepare (half the bytes, each read
// once and written once), small enough to stay in the core's own cache.
void BM_CopySameTraffic(benchmark::State& state) {
  copy_bytes(state, (input().bytes_read + input().bytes_written) / 2);
}
BENCHMARK(BM_CopySameTraffic)->Unit(benchmark::kMicrosecond);

}  // namespace
