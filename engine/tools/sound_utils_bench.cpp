// Resampling a 5-minute stereo 48 kHz buffer to 44.1 kHz, and pitch-shifting
// a 4-minute stereo song by +2 semitones. scripts/bench-audio hands both the
// same files it times the reference tools on (TB_BENCH_RESAMPLE_WAV,
// TB_BENCH_PITCH_WAV); without them synthetic audio is made here.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>

#include "tb/sound_utils.h"

namespace su = tb::sound_utils;

namespace {

// Starts from a fixed seed, so each run times the same signal. The noise has opposite signs in the
// two channels, which keeps them from being plain copies of one shape.
su::AudioBuffer synthetic(std::size_t frames, int rate) {
  su::AudioBuffer b;
  b.channels = 2;
  b.samples.resize(frames * 2);
  std::uint32_t noise = 12345;
  for (std::size_t f = 0; f < frames; ++f) {
    // Unsigned arithmetic wraps modulo 2^32, which the generator relies on.
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(f) / rate;
    // The top 24 bits over 2^24 give 0 up to just under 1, so n lies in [-0.5, 0.5) and a sample
    // stays within 0.35.
    const double n = (noise >> 8) / double(1 << 24) - 0.5;
    b.samples[2 * f] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) + 0.1 * n);
    b.samples[2 * f + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 330.0 * t) - 0.1 * n);
  }
  return b;
}

void BM_Resample5MinStereo48kTo44k1(benchmark::State& state) {
  const char* file = std::getenv("TB_BENCH_RESAMPLE_WAV");
  const su::AudioBuffer input = file ? su::read_audio(file).samples : synthetic(5 * 60 * 48000, 48000);
  // 48000 * 147 / 160 = 44100. The ratio is fixed and a supplied file's own rate is not looked at.
  for (auto _ : state) benchmark::DoNotOptimize(su::resample_poly(input, 147, 160));
  state.counters["input_frames"] = static_cast<double>(input.frames());
}
BENCHMARK(BM_Resample5MinStereo48kTo44k1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_PitchAudio4MinStereoUp2(benchmark::State& state) {
  namespace fs = std::filesystem;
  // mkdtemp writes the final name over the X characters, so it needs a modifiable string.
  std::string pattern = (fs::temp_directory_path() / "sound-utils-bench-XXXXXX").string();
  const fs::path dir = mkdtemp(pattern.data());
  std::string source;
  if (const char* file = std::getenv("TB_BENCH_PITCH_WAV")) {
    source = file;
  } else {
    source = (dir / "song.wav").string();
    su::write_pcm16(source, synthetic(4 * 60 * 44100, 44100), 44100);
  }
  const std::string target = (dir / "shifted.wav").string();
  // Reading the source and writing the target are part of the measured time.
  for (auto _ : state) su::pitch_audio(source, target, 2);
  fs::remove_all(dir);
}
// Wall-clock time, because the shifting spreads channels over threads.
BENCHMARK(BM_PitchAudio4MinStereoUp2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
