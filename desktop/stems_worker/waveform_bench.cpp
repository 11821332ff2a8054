// Waveform peaks against a bare libsndfile read of the same files, and a cache hit
// against a miss: five 4-minute stereo 16-bit WAVs at 44.1 kHz, hot in the page cache.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <random>
#include <sstream>

#include "tb/files.h"
#include "tb/stems_worker.h"
#include "tb/worker_frame.h"

namespace {

namespace fs = std::filesystem;
using tb::stems_worker::Track;

// The cache path is built from folder, so folder has to stay declared above it: members are
// initialised in declaration order.
struct Songs {
  tb::files::TemporaryFolder folder{fs::temp_directory_path(), "waveform-bench-"};
  std::vector<Track> tracks;
  fs::path cache = folder.path() / "peaks.json";

  // Each file gets 44100 * 240 = 10584000 frames of noise. The fixed seed makes a rerun with the
  // same standard library measure the same samples.
  Songs() {
    constexpr int RATE = 44100, SECONDS = 240;
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.2f);
    std::vector<float> block(2 * 65536);
    for (const char* id : {"vocals", "drums", "bass", "other", "song"}) {
      const fs::path path = folder.path() / (std::string(id) + ".wav");
      SF_INFO info{};
      info.samplerate = RATE;
      info.channels = 2;
      info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
      SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
      for (long done = 0; done < static_cast<long>(RATE) * SECONDS; done += 65536) {
        for (float& s : block) s = noise(random);
        // The last block is cut to the frames still due: after 161 full blocks, 10584000 - 161 *
        // 65536 = 32704 remain.
        sf_writef_float(file, block.data(), std::min<long>(65536, static_cast<long>(RATE) * SECONDS - done));
      }
      sf_close(file);
      tracks.push_back({id, path});
    }
  }
};

// The files are generated on the first call and then shared by the benchmarks of the process,
// which also share the one cache path.
const Songs& songs() {
  static const Songs s;
  return s;
}

void BM_BareLibsndfileRead(benchmark::State& state) {
  songs();  // made before the clock runs
  // Two floats a frame, as libsndfile interleaves the channels and the files are stereo.
  std::vector<float> block(tb::stems_worker::BLOCK_FRAMES * 2);
  for (auto _ : state) {
    for (const Track& track : songs().tracks) {
      SF_INFO info{};
      SNDFILE* file = sf_open(track.file.c_str(), SFM_READ, &info);
      while (sf_readf_float(file, block.data(), static_cast<sf_count_t>(tb::stems_worker::BLOCK_FRAMES)) > 0)
        benchmark::DoNotOptimize(block.data());
      sf_close(file);
    }
  }
}
BENCHMARK(BM_BareLibsndfileRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Peaks(benchmark::State& state) {
  songs();
  for (auto _ : state) benchmark::DoNotOptimize(tb::stems_worker::waveform_tracks(songs().tracks));
}
BENCHMARK(BM_Peaks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheMiss(benchmark::State& state) {
  songs();
  for (auto _ : state) {
    state.PauseTiming();
    // Without this only the first iteration would miss, because a call leaves a cache behind.
    // Removing a file that is not there is no error, so the first iteration needs no special case.
    fs::remove(songs().cache);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tb::stems_worker::waveform_tracks(songs().tracks, songs().cache));
  }
}
BENCHMARK(BM_CacheMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CacheHit(benchmark::State& state) {
  // One untimed call first, so that a cache fitting these tracks is there when the loop starts.
  tb::stems_worker::waveform_tracks(songs().tracks, songs().cache);
  for (auto _ : state) benchmark::DoNotOptimize(tb::stems_worker::waveform_tracks(songs().tracks, songs().cache));
}
BENCHMARK(BM_CacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The "stems-ready" line of five tracks.
void BM_StemsReadyLine(benchmark::State& state) {
  // The rows are computed once outside the loop, which leaves the conversion to JSON, the framing
  // and the string in the timing.
  const auto rows = tb::stems_worker::waveform_tracks(songs().tracks, songs().cache);
  for (auto _ : state) {
    std::ostringstream line;
    tb::desktop::emit(line, "stems-ready", tb::Json{{"tracks", tb::stems_worker::to_json(rows)}});
    benchmark::DoNotOptimize(line.str().size());
  }
}
BENCHMARK(BM_StemsReadyLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same cache text through the general JSON reader, for comparison.
void BM_ParseCacheText(benchmark::State& state) {
  // Puts the cache file in place, since a filter may run this benchmark on its own.
  tb::stems_worker::waveform_tracks(songs().tracks, songs().cache);
  const std::string text = tb::files::read_file(songs().cache);
  for (auto _ : state) benchmark::DoNotOptimize(tb::parse_json(text));
}
BENCHMARK(BM_ParseCacheText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
