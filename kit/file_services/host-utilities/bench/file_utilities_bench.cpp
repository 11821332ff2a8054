// Host file utilities against the system's own tools, run in pairs so that
// drift on a shared machine falls on both alike:
//   CFileUtilEquals   vs cmp                  on two identical 1 GiB files (page cache warm)
//   CFileUtilCopyFile vs cp --reflink=auto    1 GiB, same file system, written back before each copy
//   SearchEngine walk vs find -iname          a 200,000-file tree, one match
// Each benchmark's time is the kit's; the counter "peer_over_kit" is the peer's
// total time over the kit's (above 1: the kit is faster). The files live in a
// temporary folder ($TB_BENCH_DIR, else the system's) removed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kit/file_services/host-utilities/file_operations.h"
#include "kit/file_services/host-utilities/search_engine.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBigFile = std::size_t{1} << 30;
constexpr int kTreeTop = 40, kTreeSub = 50, kTreeFiles = 100;  // 200,000 files

fs::path base_folder() {
  const char* dir = std::getenv("TB_BENCH_DIR");
  return dir && dir[0] ? fs::path(dir) : fs::temp_directory_path();
}

// Runs a program with its output thrown away; its exit status.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Made once, on first use; removed when the process ends.
struct Fixture {
  Fixture() : folder(base_folder(), "tb-fileutil-bench-") {
    const fs::path d = folder.path();
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (const char* name : {"a.bin", "b.bin"}) {
      std::ofstream out(d / name, std::ios::binary);
      for (std::size_t written = 0; written < kBigFile; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    for (int t = 0; t < kTreeTop; ++t) {
      for (int s = 0; s < kTreeSub; ++s) {
        const fs::path dir = d / "tree" / ("top" + std::to_string(t)) / ("sub" + std::to_string(s));
        fs::create_directories(dir);
        for (int f = 0; f < kTreeFiles; ++f) std::ofstream(dir / ("take" + std::to_string(f) + ".wav"));
      }
    }
    std::ofstream(d / "tree/top39/sub49/Target.WAV");
    ::sync();
  }
  tb::files::TemporaryFolder folder;
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void report(benchmark::State& state, double kit, double peer, std::int64_t bytes) {
  state.counters["peer_over_kit"] = peer / kit;
  state.counters["kit_s"] = kit / static_cast<double>(state.iterations());
  state.counters["peer_s"] = peer / static_cast<double>(state.iterations());
  if (bytes) state.SetBytesProcessed(bytes * state.iterations());
}

void BM_EqualsAgainstCmp(benchmark::State& state) {
  const fs::path d = fixture().folder.path();
  const CFileRef a((d / "a.bin").c_str(), false), b((d / "b.bin").c_str(), false);
  run({"cmp", (d / "a.bin").string(), (d / "b.bin").string()});  // both files into the page cache
  double kit = 0, peer = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const bool equal = CFileUtilEquals(a, b);
    const double k = seconds_since(t0);
    t0 = Clock::now();
    const int status = run({"cmp", (d / "a.bin").string(), (d / "b.bin").string()});
    peer += seconds_since(t0);
    kit += k;
    state.SetIterationTime(k);
    if (!equal || status != 0) state.SkipWithError("the files should be equal");
  }
  report(state, kit, peer, static_cast<std::int64_t>(kBigFile));
}
BENCHMARK(BM_EqualsAgainstCmp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CopyAgainstCp(benchmark::State& state) {
  const fs::path d = fixture().folder.path();
  const fs::path source = d / "a.bin", target = d / "copy.bin";
  double kit = 0, peer = 0;
  int calls = 0;
  for (auto _ : state) {
    fs::remove(target);
    ::sync();
    auto t0 = Clock::now();
    CFileRef destination(target.c_str(), false);
    const OSErr status = CFileUtilCopyFile(destination, CFileRef(source.c_str(), false), [&](int) {
      ++calls;
      return true;
    });
    const double k = seconds_since(t0);
    fs::remove(target);
    ::sync();
    t0 = Clock::now();
    const int cp = run({"cp", "--reflink=auto", source.string(), target.string()});
    peer += seconds_since(t0);
    kit += k;
    state.SetIterationTime(k);
    if (status != 0 || cp != 0) state.SkipWithError("a copy failed");
  }
  fs::remove(target);
  state.counters["progress_calls"] = static_cast<double>(calls) / static_cast<double>(state.iterations());
  report(state, kit, peer, static_cast<std::int64_t>(kBigFile));
}
BENCHMARK(BM_CopyAgainstCp)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SearchAgainstFind(benchmark::State& state) {
  const fs::path root = fixture().folder.path() / "tree";
  const CFileRef folder(root.c_str(), true);
  run({"find", root.string(), "-iname", "target.wav"});  // the tree's folders into the cache
  double kit = 0, peer = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    SearchEngine engine(kSearchEncodingUTF8);
    int matches = 0;
    for (const CFileRef* m = engine.SearchFile(CFileRef(), "target.wav", &folder, 0); m; m = engine.SearchNext()) {
      ++matches;
    }
    const double k = seconds_since(t0);
    t0 = Clock::now();
    const int status = run({"find", root.string(), "-iname", "target.wav"});
    peer += seconds_since(t0);
    kit += k;
    state.SetIterationTime(k);
    if (matches != 1 || status != 0) state.SkipWithError("one match expected");
  }
  report(state, kit, peer, 0);
}
BENCHMARK(BM_SearchAgainstFind)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
