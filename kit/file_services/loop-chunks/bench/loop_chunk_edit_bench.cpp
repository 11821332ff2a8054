// One loop-chunk edit against cp: writing a 1 KB "basc" item into a 200 MB
// AIFF file, then removing it again. Every edit is made on a copy that
// replaces the file, so an edit should cost about one cp of the file (the aim:
// at most 1.2 times). An edit also flushes its copy to the disk before the
// rename (so that a crash cannot lose the file), which cp does not: each
// iteration times cp alone and cp followed by sync of the copy, then the write
// and the removal, and reports the ratios to both.
// The AIFF is made once in the temporary folder and left for later runs.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/file_access/fourcc.h"
#include "kit/file_services/loop-chunks/user_data.h"

namespace {

namespace fs = std::filesystem;
using kit::loop_chunks::make_data;
using kit::loop_chunks::VorelLoopUserDataUtils;

constexpr long kFrames = 200L * 1000 * 1000 / 4;  // 16-bit stereo: 200 MB of samples

fs::path Loop() {
  const fs::path folder = fs::temp_directory_path() / "tb-loop-chunk-bench";
  fs::create_directories(folder);
  const fs::path p = folder / "loop.aif";
  if (fs::exists(p)) return p;
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  std::vector<short> block(2 * 65536);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<short>((i * 7919) % 65536 - 32768);
  for (long done = 0; done < kFrames; done += 65536) sf_writef_short(f, block.data(), std::min(65536L, kFrames - done));
  sf_close(f);
  return p;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_EditAgainstCp(benchmark::State& state) {
  const fs::path loop = Loop();
  const fs::path copy = loop.parent_path() / "copy.aif";
  const std::string cp = "cp '" + loop.string() + "' '" + copy.string() + "'";
  const std::string cp_sync = cp + " && sync '" + copy.string() + "'";
  std::unique_ptr<kit::pal::UserDataFile> file;
  if (kit::pal::UserDataFile::open(loop.string(), file) != kCWNoErr) {
    state.SkipWithError("the loop does not open");
    return;
  }
  const VorelLoopUserDataUtils utils;
  const auto basc = make_data(std::vector<std::uint8_t>(1024, 7));
  double cp_s = 0, cp_sync_s = 0, write_s = 0, remove_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (std::system(cp.c_str()) != 0) state.SkipWithError("cp failed");
    cp_s += Seconds(start);
    start = std::chrono::steady_clock::now();
    if (std::system(cp_sync.c_str()) != 0) state.SkipWithError("cp and sync failed");
    cp_sync_s += Seconds(start);
    start = std::chrono::steady_clock::now();
    if (!utils.writeUserData(FourCC("basc"), file.get(), basc)) state.SkipWithError("write failed");
    write_s += Seconds(start);
    start = std::chrono::steady_clock::now();
    if (!utils.removeUserData(FourCC("basc"), file.get())) state.SkipWithError("remove failed");
    remove_s += Seconds(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cp_ms"] = 1000 * cp_s / n;
  state.counters["write_ms"] = 1000 * write_s / n;
  state.counters["remove_ms"] = 1000 * remove_s / n;
  state.counters["cp_sync_ms"] = 1000 * cp_sync_s / n;
  state.counters["write_per_cp"] = write_s / cp_s;
  state.counters["remove_per_cp"] = remove_s / cp_s;
  state.counters["write_per_cp_sync"] = write_s / cp_sync_s;
  state.counters["remove_per_cp_sync"] = remove_s / cp_sync_s;
  fs::remove(copy);
}
BENCHMARK(BM_EditAgainstCp)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
