// The constant-tempo analysis of a ten-minute stereo file (batch flux over the
// 120-s window, its spectrum and 400 candidates, the file's transients and the
// grid) against decoding the same file to float mono with libsndfile.
//
// BM_ConstTempoAgainstDecode: both in one iteration; counters const_tempo_ms,
// decode_ms and ratio (const_tempo_ms / decode_ms).
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/analysis/framework/data_sources.h"
#include "kit/beat_tracking/classic/const_tempo_analyzer.h"

namespace {

constexpr int kRate = 44100;
// 26,460,000 frames, each holding one sample per channel.
constexpr std::int64_t kFrames = std::int64_t{10} * 60 * kRate;

// Ten minutes of stereo clicks at 100 BPM over a quiet tone, written once.
const std::string& StereoFile() {
  // The static's initializer runs on the first call only; later calls return the stored path. A
  // new process writes the file again.
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "const_tempo_bench.wav").string();
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    std::vector<float> block(2 * 65536);
    for (std::int64_t at = 0; at < kFrames; at += 65536) {
      // The length is no multiple of the block: 403 full blocks are followed by one of 48,992
      // frames.
      const std::int64_t n = std::min<std::int64_t>(65536, kFrames - at);
      for (std::int64_t i = 0; i < n; ++i) {
        const std::int64_t t = at + i;
        // A beat is 44100 * 60 / 100 = 26,460 samples long, and the click fills its first 441, or
        // 10 ms.
        const std::int64_t sinceBeat = t % (kRate * 60 / 100);
        const double click = sinceBeat < 441 ? 0.6 * std::sin(0.14 * double(sinceBeat)) : 0.0;
        const double tone = 0.05 * std::sin(0.0573 * double(t));
        block[static_cast<std::size_t>(2 * i)] = static_cast<float>(click + tone);
        // The tone has opposite signs in the two channels, so averaging them to mono cancels it,
        // up to rounding, and leaves the click.
        block[static_cast<std::size_t>(2 * i + 1)] = static_cast<float>(click - tone);
      }
      // The count is in frames, so n covers 2 * n floats of the block.
      sf_writef_float(f, block.data(), n);
    }
    sf_close(f);
    return p;
  }();
  return path;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

void BM_ConstTempoAgainstDecode(benchmark::State& state) {
  // Fetched before the loop, so that writing the file falls outside both measured spans.
  const std::string& path = StereoFile();
  double analysis = 0, decode = 0, tempo = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    {
      // Declared before the analyzer, which is given its address, so it is destroyed after it. The
      // braces put both destructions before t1 and thus into the analysis time.
      MetroAnalysisFileDataSourceCoreAudio source(path.c_str());
      source.Open();
      CMetroConstTempoAnalyzer analyzer;
      analyzer.relevantSource.SetOriginalDataSource(&source);
      analyzer.Prepare();
      analyzer.Analyze();
      analyzer.CreateFinalResult();
      tempo = analyzer.TempoAtZero().tempo;
      benchmark::DoNotOptimize(analyzer.result.beatList.data());
    }
    const auto t1 = std::chrono::steady_clock::now();
    {
      SF_INFO info{};
      // In read mode sf_open fills `info`, so the block size and the reserve below have to come
      // after it.
      SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
      std::vector<float> block(static_cast<std::size_t>(65536 * info.channels));
      std::vector<float> mono;
      mono.reserve(static_cast<std::size_t>(info.frames));
      // A read returns fewer frames at the end of the file and then 0, which ends the loop.
      for (sf_count_t n; (n = sf_readf_float(f, block.data(), 65536)) > 0;) {
        for (sf_count_t i = 0; i < n; ++i) {
          float sum = 0;
          for (int c = 0; c < info.channels; ++c) sum += block[static_cast<std::size_t>(i * info.channels + c)];
          mono.push_back(sum / static_cast<float>(info.channels));
        }
      }
      sf_close(f);
      benchmark::DoNotOptimize(mono.data());
    }
    const auto t2 = std::chrono::steady_clock::now();
    analysis += Milliseconds(t1 - t0);
    decode += Milliseconds(t2 - t1);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["const_tempo_ms"] = analysis / n;
  state.counters["decode_ms"] = decode / n;
  // A ratio of the totals; it equals const_tempo_ms / decode_ms because n cancels out.
  state.counters["ratio"] = analysis / decode;
  state.counters["tempo_bpm"] = tempo;
}
// The fixed count replaces the library's own search for a number of iterations, so n above is 3.
BENCHMARK(BM_ConstTempoAgainstDecode)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
