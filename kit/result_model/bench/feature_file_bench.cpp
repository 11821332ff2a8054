// Reading a 4-million-float feature through the feature file class against
// one fread of the same bytes, both from the page cache.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/result_model/metro_binary_file.h"

namespace {

// This is 4,194,304 values, or 16 MiB at 4 bytes each. Both benchmarks multiply by it and by 4 for
// their byte counts, so a change of value type has to reach those factors too.
constexpr unsigned kValues = 4u << 20;

// The static initialiser writes the file on the first call and later calls return the same path,
// so both benchmarks read one file. Each calls it before its loop, which keeps the writing out of
// the timing.
const std::string& FeatureFile() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "feature_file_bench.mlbf").string();
    std::filesystem::remove(p);
    std::vector<float> values(kValues);
    for (unsigned i = 0; i < kValues; ++i) values[i] = static_cast<float>(i) * 0.5f;
    METROBF::CMETROBinaryFile file;
    if (file.appendFeature(p.c_str(), values.data(), kValues, 1, 1, 0, METROBF::eFloat32, 0, 0, 0, "big", "big!") != 0)
      std::abort();
    return p;
  }();
  return path;
}

void BM_GetChunkDataByNumerator(benchmark::State& state) {
  const std::string& path = FeatureFile();
  for (auto _ : state) {
    METROBF::CMETROBinaryFile file;
    METROBF::ChunkHeader header;
    // Reset to null for each pass, because the buffer that comes back is freed at the end of the
    // pass; free accepts the null left when no buffer was made.
    void* out = nullptr;
    if (file.getChunkHeaderByNumerator(path.c_str(), 0, &header) != 0 ||
        file.getChunkDataByNumerator(path.c_str(), 0, out, 4, nullptr, 0) != 0)
      state.SkipWithError("read failed");
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kValues * 4);
}
BENCHMARK(BM_GetChunkDataByNumerator)->Unit(benchmark::kMillisecond);

void BM_FreadSameBytes(benchmark::State& state) {
  const std::string& path = FeatureFile();
  for (auto _ : state) {
    FILE* fp = std::fopen(path.c_str(), "rb");
    // Allocated and freed inside the loop so that this side also pays for a fresh buffer on each
    // pass.
    void* out = std::malloc(std::size_t{kValues} * 4);
    if (fp == nullptr || std::fseek(fp, 284, SEEK_SET) != 0 || std::fread(out, 4, kValues, fp) != kValues)
      state.SkipWithError("read failed");
    if (fp != nullptr) std::fclose(fp);
    benchmark::DoNotOptimize(out);
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kValues * 4);
}
BENCHMARK(BM_FreadSameBytes)->Unit(benchmark::kMillisecond);

}  // namespace
