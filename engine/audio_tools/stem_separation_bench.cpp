// The separation machinery without a model's cost: a 4-minute stereo song read,
// normalised, cut into segments, overlap-added and written as four 16-bit
// stems, against the memory bandwidth of copying the song once. Then the same
// song through the shipped separator, against its limits: under half real time
// (seconds per minute of audio below 30) and a peak memory under six times the
// decoded song.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tb/stem_separation.h"

namespace fs = std::filesystem;
using namespace tb::sound_utils;

namespace {

constexpr int RATE = 44100;
constexpr std::size_t FRAMES = 240 * RATE;
constexpr double SONG_BYTES = FRAMES * 2 * sizeof(float);

// Every source is the segment itself: the model costs one copy per source.
class ZeroCostModel : public StemModel {
 public:
  int samplerate() const override { return RATE; }
  int audio_channels() const override { return 2; }
  const std::vector<std::string>& sources() const override { return names_; }
  void cpu() override {}
  tb::Tensor run_segment(const tb::Tensor& segment, const Device&) override {
    tb::Tensor out(tb::DType::f32, {1, 4, 2, segment.dim(2)});
    for (std::size_t s = 0; s < 4; ++s)
      std::memcpy(static_cast<char*>(out.raw()) + s * segment.bytes(), segment.raw(), segment.bytes());
    return out;
  }

 private:
  std::vector<std::string> names_{"drums", "bass", "other", "vocals"};
};

// The song, written in blocks so the bench's own memory stays small.
fs::path write_song() {
  fs::path p = fs::temp_directory_path() / ("tb-separation-bench-" + std::to_string(::getpid()) + ".wav");
  SF_INFO info{};
  info.samplerate = RATE;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  std::vector<float> block(2 * RATE);
  for (std::size_t start = 0; start < FRAMES; start += RATE) {
    for (std::size_t i = 0; i < RATE; ++i) {
      const double t = static_cast<double>(start + i) / RATE;
      block[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 220 * t) + 0.1 * std::sin(2 * M_PI * 3 * t));
      block[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * M_PI * 330 * t));
    }
    sf_writef_float(f, block.data(), RATE);
  }
  sf_close(f);
  return p;
}

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// Forgets the process's peak so far (Linux: clear_refs 5), so the next reading is this run's.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak resident size since the last reset_peak, from /proc/self/status (VmHWM, kB).
double high_water_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0.0;
}

double peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void BM_SeparateFourMinuteSong(benchmark::State& state) {
  const fs::path input = write_song();
  const fs::path output = fs::temp_directory_path() / ("tb-separation-bench-out-" + std::to_string(::getpid()));
  ZeroCostModel model;
  std::ostringstream log;
  SeparationPlatform platform = current_separation_platform();
  platform.log = &log;
  const double before = resident_bytes();
  for (auto _ : state) benchmark::DoNotOptimize(separate_with_model(input.string(), output, model, 0.25, platform));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SONG_BYTES));
  state.counters["song_MB"] = SONG_BYTES / 1e6;
  state.counters["peak_rss_MB"] = peak_resident_bytes() / 1e6;
  state.counters["peak_over_start_in_songs"] = (peak_resident_bytes() - before) / SONG_BYTES;
  fs::remove_all(output);
  fs::remove(input);
}
BENCHMARK(BM_SeparateFourMinuteSong)->Unit(benchmark::kMillisecond)->Iterations(3);

// Limits the shipped separator is held to on this song.
constexpr double REAL_TIME_LIMIT = 0.5;  // seconds of work per second of audio
constexpr double MEMORY_LIMIT_SONGS = 6.0;  // peak resident growth, in decoded songs

void BM_SeparateFourMinuteSongWithTheShippedModel(benchmark::State& state) {
  // As every program that separates does: otherwise the time measured is the allocator's
  // page faults, which change with the graph's own allocations rather than its work.
  keep_segment_buffers();
  const fs::path input = write_song();
  const fs::path output = fs::temp_directory_path() / ("tb-separation-bench-shipped-" + std::to_string(::getpid()));
  std::ostringstream log;
  SeparationPlatform platform = current_separation_platform();
  platform.log = &log;
  const std::unique_ptr<StemModel> model = load_stem_model(TB_SHIPPED_SEPARATOR);
  double grown = 0;
  for (auto _ : state) {
    const double before = resident_bytes();
    reset_peak();
    benchmark::DoNotOptimize(separate_with_model(input.string(), output, *model, 0.1, platform));
    grown = std::max(grown, high_water_bytes() - before);
  }
  const double audio_s = static_cast<double>(FRAMES) / RATE;
  state.counters["audio_s"] = audio_s;
  state.counters["real_time_factor"] =
      benchmark::Counter(audio_s, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["s_per_audio_minute"] =
      benchmark::Counter(audio_s / 60.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["real_time_limit"] = REAL_TIME_LIMIT;
  state.counters["peak_over_start_in_songs"] = grown / SONG_BYTES;
  state.counters["memory_limit_in_songs"] = MEMORY_LIMIT_SONGS;
  fs::remove_all(output);
  fs::remove(input);
}
BENCHMARK(BM_SeparateFourMinuteSongWithTheShippedModel)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The limit to compare with: one copy of the song in memory.
void BM_CopySongOnce(benchmark::State& state) {
  std::vector<float> from(FRAMES * 2, 0.25f), to(FRAMES * 2);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * SONG_BYTES));
}
BENCHMARK(BM_CopySongOnce)->Unit(benchmark::kMillisecond);

}  // namespace
