// One second of 48 kHz audio through Mil2BNNSModel::process in 32-sample
// blocks on a tiny recurrent program, against the program's own arithmetic
// (the graph context executed directly on the same buffers). A malloc hook
// counts allocations made while process runs; the aim is none, and under
// 1 µs per block beyond the program itself.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kit/machine_learning/periphery/graph.h"
#include "kit/machine_learning/periphery/mil2bnns_model.h"
#include "kit/machine_learning/testing/graphs.h"

extern "C" void* __libc_malloc(std::size_t size);

namespace {

std::atomic<long> g_allocations{0};
thread_local bool g_counting = false;

constexpr int kBlock = 32;
constexpr int kBlocksPerSecond = 48000 / kBlock;

}  // namespace

// Every C and C++ allocation of the process passes here.
extern "C" void* malloc(std::size_t size) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

namespace {

void BM_ProcessOneSecondIn32SampleBlocks(benchmark::State& state) {
  CWMachineLearning::testing::GraphSandbox sandbox;
  CWMachineLearning::testing::WriteRecurrentVariants(sandbox, "Bench.mlmodelc/model");
  Mil2BNNSModel model("Bench.mlmodelc/model", 90, 7, true, false, false);
  model.allocateBlobMemory();
  model.allocateWorkspaceMemory();
  std::vector<float> audio(kBlock, 0.001f), cond(kBlock, 0.5f);
  // The hook must see an allocation, or a count of 0 would mean nothing.
  g_allocations = 0;
  g_counting = true;
  benchmark::DoNotOptimize(std::make_unique<int>(1));
  g_counting = false;
  if (g_allocations == 0) {
    state.SkipWithError("the malloc hook is not active");
    return;
  }
  long allocations = 0;
  for (auto _ : state) {
    g_allocations = 0;
    g_counting = true;
    for (int b = 0; b < kBlocksPerSecond; ++b) benchmark::DoNotOptimize(model.process(audio.data(), cond.data(), kBlock));
    g_counting = false;
    allocations = g_allocations;
  }
  state.counters["allocations_per_second_of_audio"] = static_cast<double>(allocations);
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(kBlocksPerSecond) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProcessOneSecondIn32SampleBlocks)->Unit(benchmark::kMicrosecond);

// The program alone: the same graph executed with fixed arguments.
void BM_ProgramAloneOneSecond(benchmark::State& state) {
  namespace graph = CWMachineLearning::graph;
  graph::Context context(graph::compile(CWMachineLearning::testing::RecurrentProgram(kBlock)));
  std::vector<float> audio(kBlock, 0.001f), cond(kBlock, 0.5f), out(kBlock), state_out(1), state_in(1);
  std::vector<float> workspace(context.workspaceSize() / sizeof(float) + 1);
  const graph::Argument args[] = {{out.data(), out.size() * 4},     {state_out.data(), 4}, {audio.data(), kBlock * 4},
                                  {cond.data(), kBlock * 4},        {state_in.data(), 4}};
  for (auto _ : state) {
    for (int b = 0; b < kBlocksPerSecond; ++b) {
      benchmark::DoNotOptimize(context.execute(args, workspace.data(), workspace.size() * sizeof(float)));
    }
  }
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(kBlocksPerSecond) * state.iterations(),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProgramAloneOneSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
