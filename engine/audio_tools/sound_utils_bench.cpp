// Resampling 5 minutes of stereo 48 kHz audio to 44.1 kHz and of mono
// 44.1 kHz audio to 22.05 kHz, and pitch-shifting a 4-minute stereo song by
// +2 semitones. scripts/bench-audio hands all three the files it times the
// reference tools on (TB_BENCH_RESAMPLE_WAV, TB_BENCH_RESAMPLE_MONO_WAV,
// TB_BENCH_PITCH_WAV) and, with TB_BENCH_OUT_DIR, takes back the last
// output of each ("<benchmark>.f32": raw float samples; "pitch.wav"); without
// them synthetic audio is made here.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>

#include "tb/sound_utils.h"

namespace su = tb::sound_utils;

namespace {

// Makes interleaved audio that is the same on every run: channel c holds a sine of 220 + 110 * c
// Hz at amplitude 0.3 plus noise of at most 0.05, so peaks stay within 0.35. The noise is inverted
// in channels after the first.
su::AudioBuffer synthetic(std::size_t frames, int channels, int rate) {
  su::AudioBuffer b;
  b.channels = channels;
  b.samples.resize(frames * static_cast<std::size_t>(channels));
  std::uint32_t noise = 12345;
  for (std::size_t f = 0; f < frames; ++f) {
    // The generator relies on unsigned arithmetic wrapping at 32 bits. Its upper 24 bits are then
    // scaled to the range from -0.5 up to, but not including, 0.5.
    noise = noise * 1664525u + 1013904223u;
    const double t = static_cast<double>(f) / rate;
    const double n = (noise >> 8) / double(1 << 24) - 0.5;
    for (int c = 0; c < channels; ++c)
      b.samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * (220.0 + 110.0 * c) * t) + (c ? -0.1 : 0.1) * n);
  }
  return b;
}

// Writes interleaved samples in the host's byte order with no header, so whoever reads them must
// know the rate and channel count.
void keep_output(const std::string& name, const su::AudioBuffer& out) {
  const char* dir = std::getenv("TB_BENCH_OUT_DIR");
  if (!dir) return;
  std::ofstream file(std::filesystem::path(dir) / (name + ".f32"), std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.samples.data()),
             static_cast<std::streamsize>(out.samples.size() * sizeof(float)));
}

// Input is loaded or synthesised before the loop and so stays out of the timing. `channels` shapes
// the synthetic input only; a supplied file brings its own count.
void resample(benchmark::State& state, const char* env, const char* name, int channels, int from, int to) {
  const char* file = std::getenv(env);
  const su::AudioBuffer input =
      file ? su::read_audio(file).samples : synthetic(5 * 60 * static_cast<std::size_t>(from), channels, from);
  su::AudioBuffer out;
  for (auto _ : state) {
    // The up factor comes first, then the down factor. The last result survives the loop for
    // keep_output().
    out = su::resample_poly(input, to, from);
    benchmark::DoNotOptimize(out.samples.data());
  }
  state.counters["input_frames"] = static_cast<double>(input.frames());
  keep_output(name, out);
}

void BM_Resample5MinStereo48kTo44k1(benchmark::State& state) {
  resample(state, "TB_BENCH_RESAMPLE_WAV", "BM_Resample5MinStereo48kTo44k1", 2, 48000, 44100);
}
// Wall-clock time is used because work done on other threads would not show in this thread's CPU
// time.
BENCHMARK(BM_Resample5MinStereo48kTo44k1)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_Resample5MinMono44k1To22k05(benchmark::State& state) {
  resample(state, "TB_BENCH_RESAMPLE_MONO_WAV", "BM_Resample5MinMono44k1To22k05", 1, 44100, 22050);
}
BENCHMARK(BM_Resample5MinMono44k1To22k05)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_PitchAudio4MinStereoUp2(benchmark::State& state) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "sound-utils-bench-XXXXXX").string();
  // mkdtemp() replaces the X's in place, which is why the pattern is a mutable string and not a
  // path.
  const fs::path dir = mkdtemp(pattern.data());
  std::string source;
  if (const char* file = std::getenv("TB_BENCH_PITCH_WAV")) {
    source = file;
  } else {
    source = (dir / "song.wav").string();
    su::write_pcm16(source, synthetic(4 * 60 * 44100, 2, 44100), 44100);
  }
  const char* keep = std::getenv("TB_BENCH_OUT_DIR");
  // With an output folder set, the result lands outside `dir` and survives the clean-up below.
  const std::string target = ((keep ? fs::path(keep) : dir) / "pitch.wav").string();
  for (auto _ : state) su::pitch_audio(source, target, 2);
  fs::remove_all(dir);
}
BENCHMARK(BM_PitchAudio4MinStereoUp2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
