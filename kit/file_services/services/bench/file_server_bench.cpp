// Registering a 10-minute stereo 48 kHz 24-bit WAVE with the open audio file
// registry (header, one allocation, the whole file read as floats, then let go)
// against libsndfile reading the same file whole with sf_readf_float into a
// buffer of its own. Run in pairs; the ratio is the registry's time over
// libsndfile's (target: at most 1.1). The file is made once in the temporary
// folder and left for later runs.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kit/file_services/services/file_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr long kRate = 48000;
constexpr long kFrames = kRate * 600;

const fs::path& TenMinutes() {
  static const fs::path p = [] {
    const fs::path folder = fs::temp_directory_path() / "tb-file-server-bench";
    fs::create_directories(folder);
    const fs::path path = folder / "ten-minutes-48k-24.wav";
    if (fs::exists(path) && fs::file_size(path) > static_cast<std::uintmax_t>(kFrames) * 6) return path;
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write the benchmark file");
    std::vector<float> block(65536 * 2);
    for (long at = 0; at < kFrames; at += 65536) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<float>(((at * 2 + static_cast<long>(i)) * 7919) % 65536) / 65536.0f - 0.5f;
      }
      sf_writef_float(f, block.data(), std::min<long>(65536, kFrames - at));
    }
    sf_close(f);
    return path;
  }();
  return p;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double register_once(const CFileRef& ref) {
  CFileServer server(1);
  const auto start = Clock::now();
  if (server.Register(1, &ref) != 1) throw std::runtime_error("registration failed");
  benchmark::DoNotOptimize(server.GetFileInfo(&ref).samples);
  server.UnRegister(1);
  return seconds_since(start);
}

double sndfile_once(const fs::path& path) {
  const auto start = Clock::now();
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) throw std::runtime_error("sf_open failed");
  std::unique_ptr<float[]> samples(new float[static_cast<std::size_t>(info.frames) * info.channels]);
  if (sf_readf_float(f, samples.get(), info.frames) != info.frames) throw std::runtime_error("short read");
  benchmark::DoNotOptimize(samples.get());
  sf_close(f);
  return seconds_since(start);
}

void BM_RegisterAgainstSndfile(benchmark::State& state) {
  const CFileRef ref(TenMinutes().c_str(), false);
  register_once(ref);  // warm the page cache for both
  double kit = 0, peer = 0;
  for (auto _ : state) {
    kit += register_once(ref);
    peer += sndfile_once(TenMinutes());
  }
  state.counters["kit_ms"] = kit * 1000 / static_cast<double>(state.iterations());
  state.counters["sndfile_ms"] = peer * 1000 / static_cast<double>(state.iterations());
  state.counters["kit_over_sndfile"] = kit / peer;
}
BENCHMARK(BM_RegisterAgainstSndfile)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
