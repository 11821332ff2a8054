// The rhythm roads' speed on one 4-minute song (44.1 kHz mono, made here: a chord of
// harmonic tones every 2 s, a noise hit on every beat at 112 BPM, a bass note a bar):
// - the portable route's rhythm features alone, against the features and the trained
//   rhythm network over all the song's windows (models/translated-models), whose
//   difference is the network's share;
// - the whole beat-grid road, TBRhythmAnalysis on the build's kit folder, against
//   `aubio beat` on the same file, each a process of its own; "rtf" is the wall time
//   per second of audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "tb/feature_inputs.h"
#include "tb/files.h"
#include "tb/port_backend.h"
#include "tb/process.h"
#include "tb/sound_utils.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 240;

struct Song {
  tb::files::TemporaryFolder dir{fs::temp_directory_path(), "rhythm-bench-"};
  std::vector<float> samples;
  fs::path wav = dir.path() / "song.wav";

  Song() {
    const auto n = static_cast<std::size_t>(kSeconds * kRate);
    samples.assign(n, 0.0f);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const double roots[] = {220.0, 246.94, 196.0, 261.63};
    const double beat = 60.0 / 112;
    for (std::size_t i = 0; i < n; ++i) {
      const double t = double(i) / kRate;
      const double root = roots[static_cast<std::size_t>(t / 2) % 4];
      double v = 0;
      for (const double ratio : {1.0, 1.25, 1.5, 2.0}) v += 0.05 * std::sin(2 * std::numbers::pi * root * ratio * t);
      const double in_beat = std::fmod(t, beat);
      v += 0.3 * std::exp(-in_beat * 40) * noise(rng);
      const double in_bar = std::fmod(t, 4 * beat);
      v += 0.3 * std::exp(-in_bar * 6) * std::sin(2 * std::numbers::pi * root / 4 * in_bar);
      samples[i] = static_cast<float>(v);
    }
    tb::sound_utils::AudioBuffer audio;
    audio.channels = 1;
    audio.samples = samples;
    tb::sound_utils::write_pcm16(wav.string(), audio, kRate);
  }
};

Song& song() {
  static Song s;
  return s;
}

void BM_RhythmFeatures(benchmark::State& state) {
  const Song& s = song();
  for (auto _ : state) benchmark::DoNotOptimize(tb::feature_inputs::rhythm_features(s.samples));
}

void BM_RhythmFeaturesAndNetwork(benchmark::State& state) {
  const Song& s = song();
  tb::port_backend::TranslatedModels models(fs::path(TB_MODELS_DIR) / "translated-models");
  for (auto _ : state) benchmark::DoNotOptimize(models.predict_rhythm_audio(s.samples));
}

void run_process(benchmark::State& state, std::vector<std::string> argv) {
  tb::process::Params p;
  p.argv = std::move(argv);
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Null;
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(tb::process::check_run(p).stdout_text);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());  // e.g. aubio missing: Debian's aubio-tools
      return;
    }
  }
  state.counters["rtf"] = benchmark::Counter(kSeconds * double(state.iterations()),
                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TBRhythmAnalysis(benchmark::State& state) {
  const Song& s = song();
  const fs::path build = CW_BUILD_DIR;
  run_process(state, {(build / "bin/TBRhythmAnalysis").string(), (build / "testkit").string(), s.wav.string(),
                      (s.dir.path() / "metro.json").string()});
}

void BM_AubioBeat(benchmark::State& state) { run_process(state, {"aubio", "beat", song().wav.string()}); }

BENCHMARK(BM_RhythmFeatures)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RhythmFeaturesAndNetwork)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TBRhythmAnalysis)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AubioBeat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
