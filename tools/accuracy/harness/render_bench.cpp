// The main job's cost: the whole render of a generated 4-minute song (bass inversions
// on) through this build's TBServer, its components and the networks of its models
// folder, in seconds per minute of audio against the aim of a quarter of real time,
// with the peak memory of the engine's process tree and each step's share. The steps
// run in the engine's children; the beat grid step is also timed in process on the
// same song to split it into features, rhythm network and decoding.
//
//   TB_BENCH_SONG=song.flac  another song (default: the generator's "long" song, made
//                            once under ~/.cache/tabulette/bench)
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "server_process.h"
#include "tb/decoding.h"
#include "tb/feature_inputs.h"
#include "tb/files.h"
#include "tb/port_backend.h"
#include "tb/sound_utils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tb::engine::test_process::Server;

constexpr double AIM = 0.25;  // render time over song time

fs::path song_file() {
  if (const char* chosen = std::getenv("TB_BENCH_SONG"); chosen && *chosen) return chosen;
  const char* home = std::getenv("HOME");
  const fs::path root = fs::path(home ? home : "/tmp") / ".cache/tabulette/bench";
  const fs::path song = root / "test/long/mix.flac";
  if (!fs::exists(root / "test/long/labels.json")) {
    tb::process::Params p;
    p.argv = {"/usr/bin/python3", TB_SMOKE_SONG, TB_CORPUS_TOOLS, root.string(), "long"};
    tb::process::check_run(p);
  }
  return song;
}

fs::path models_folder() {
  if (const char* chosen = std::getenv("TABULETTE_MODELS_DIR"); chosen && *chosen) return chosen;
  return fs::path(TB_SERVER).parent_path() / "models";
}

double song_seconds(const fs::path& song) {
  const auto decoded = tb::sound_utils::read_audio(song.string());
  return static_cast<double>(decoded.samples.frames()) / decoded.rate;
}

// Resident bytes of a process and all its descendants, from /proc.
double tree_resident_bytes(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2) children.emplace(parent, pid);
  }
  ::closedir(proc);
  double bytes = 0;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long pages = 0, resident = 0;
    if (statm >> pages >> resident) bytes += static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) todo.push_back(it->second);
  }
  return bytes;
}

// The beat grid step's parts, in process: seconds of each.
struct BeatGridParts {
  double features = 0, network = 0, decoding = 0;
};
BeatGridParts beat_grid_parts;

void BM_BeatGridInProcess(benchmark::State& state) {
  const fs::path song = song_file();
  tb::port_backend::TranslatedModels models(models_folder() / "translated-models");
  const auto decoded =
      tb::sound_utils::read_audio(song.string(), static_cast<int>(tb::feature_inputs::RHYTHM_SAMPLE_RATE), 1);
  const std::vector<float>& samples = decoded.samples.samples;
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(tb::feature_inputs::RHYTHM_SAMPLE_RATE);
  const auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const tb::Tensor features = tb::feature_inputs::rhythm_features(samples);
    const auto t1 = Clock::now();
    const tb::TensorMap activations = models.predict_rhythm_features(features);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(tb::decoding::decode_rhythm(activations, duration));
    const auto t3 = Clock::now();
    beat_grid_parts = {seconds(t0, t1), seconds(t1, t2), seconds(t2, t3)};
    state.SetIterationTime(seconds(t0, t3));
  }
  state.counters["features_s"] = beat_grid_parts.features;
  state.counters["network_s"] = beat_grid_parts.network;
  state.counters["decoding_s"] = beat_grid_parts.decoding;
}

void BM_WholeRender(benchmark::State& state) {
  const fs::path song = song_file();
  const double audio_s = song_seconds(song);
  const std::string bytes = tb::files::read_file(song);
  for (auto _ : state) {
    const tb::files::TemporaryFolder dir(fs::temp_directory_path(), "tb-render-bench-");
    fs::create_directories(dir.path() / "work");
    // As scripts/run serves: the release layout, every other setting at its default.
    tb::process::Environment env = tb::process::current_environment();
    std::erase_if(env, [](const auto& e) { return e.first.starts_with("TABULETTE_") || e.first.starts_with("TB_"); });
    env["TABULETTE_WORK_DIR"] = (dir.path() / "work").string();
    env["TB_RELEASE_ENGINE"] = "1";
    if (const char* chosen = std::getenv("TABULETTE_MODELS_DIR")) env["TABULETTE_MODELS_DIR"] = chosen;
    const Server server(TB_SERVER, env, dir.path() / "server.log", std::chrono::seconds(3600));

    // Each status text with the time it was first seen; the tree's memory meanwhile.
    std::vector<std::pair<std::string, double>> stages;
    double peak = 0;
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::thread watcher([&] {
      while (!done) {
        const std::string status = server.status_of("bench").status;
        if (stages.empty() || stages.back().first != status) stages.emplace_back(status, since());
        peak = std::max(peak, tree_resident_bytes(server.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto res = server.client().Post(
        "/api/render", tb::engine::test_process::song_form(song.filename().string(), bytes, {{"job_id", "bench"}}));
    const double wall = since();
    done = true;
    watcher.join();
    if (!res || res->status != 200) {
      state.SkipWithError(("the render failed: " + (res ? res->body : std::string("no answer"))).c_str());
      return;
    }
    state.SetIterationTime(wall);

    std::map<std::string, double> spent;  // seconds from each status to the next, or to the answer
    for (std::size_t i = 0; i < stages.size(); ++i)
      spent[stages[i].first] += (i + 1 < stages.size() ? stages[i + 1].second : wall) - stages[i].second;
    const BeatGridParts& part = beat_grid_parts;
    const double in_process = part.features + part.network + part.decoding;
    const std::vector<std::pair<std::string, double>> steps = {
        {"upload", spent["Preparando el an\u00e1lisis"] + spent["Audio listo para analizar"]},
        {"beat grid (conversion, features, network, decoding)", spent["Detectando ritmo y comp\u00e1s"]},
        {"separation", spent["Separando el audio"]},
        {"chord network (mix and bass timelines)", spent["Reconociendo acordes"] + spent["Identificando notas del bajo"]},
        {"inversions and key", spent["Aplicando inversiones"]},
        {"rendering", spent["Creando tu partitura"]},
    };
    std::printf("\nwhole render of %s: %.1f s of audio in %.1f s, %.3f x real time (aim %.2f), "
                "%.1f s per minute of audio; peak memory of the engine's process tree %.0f MiB\n",
                song.filename().c_str(), audio_s, wall, wall / audio_s, AIM, 60.0 * wall / audio_s, peak / (1 << 20));
    for (const auto& [step, seconds] : steps)
      std::printf("  %-55s %7.2f s  %5.1f %%\n", step.c_str(), seconds, 100.0 * seconds / wall);
    std::printf("  the beat grid in process, alone: features %.2f s (%.0f %%), rhythm network %.2f s (%.0f %%), "
                "decoding %.2f s (%.0f %%)\n",
                part.features, 100.0 * part.features / in_process, part.network, 100.0 * part.network / in_process,
                part.decoding, 100.0 * part.decoding / in_process);
    state.counters["s_per_min_audio"] = 60.0 * wall / audio_s;
    state.counters["x_real_time"] = wall / audio_s;
    state.counters["peak_MiB"] = peak / (1 << 20);
  }
}

BENCHMARK(BM_BeatGridInProcess)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_WholeRender)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
