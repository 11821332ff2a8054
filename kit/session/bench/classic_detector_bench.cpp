// The classic detector (analysis type 3) on three minutes of stereo 44.1 kHz
// clicks at 120 BPM with an onset network that costs nothing (it answers 0;
// the transient service still finds the attacks): the whole session from the
// WAV file, the final analysis alone on the same three minutes of
// transients (beat HMM, offbeat test, metre, tempo clamp, snapping), and the
// beat HMM alone on those onsets. Counter song_fraction: seconds of work per
// second of audio (the real-time factor); the final analysis less the beat
// HMM is the post-processing's share.
//
// The whole road with the trained onset network of models/kit (the one a
// release runs) on four minutes of the same clicks, against `aubio beat` on
// the same file (the peer, run as a child process). Counter cpu_s: the processor time of the road (every
// thread) or of the peer; the wall time is the benchmark's own.
#include <benchmark/benchmark.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/analysis/modules/testing/onset_network.h"
#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/beat_tracking/classic/hmm_beat_detector.h"
#include "kit/dsp/testing/click_track.h"
#include "kit/machine_learning/testing/models.h"
#include "kit/session/analysis_session.h"

namespace {

constexpr double kSongSeconds = 180;
constexpr double kRate = 44100;

std::string WriteSong(const std::string& name, double seconds) {
  const std::string p = (std::filesystem::temp_directory_path() / name).string();
  const std::vector<float> mono = dsp_testing::click_track(120, 4, seconds, kRate);
  std::vector<float> stereo(2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
  SF_INFO info{};
  info.samplerate = static_cast<int>(kRate);
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  sf_writef_float(f, stereo.data(), static_cast<sf_count_t>(mono.size()));
  sf_close(f);
  return p;
}

const std::string& SongPath() {
  static const std::string path = WriteSong("tb-classic-detector-bench.wav", kSongSeconds);
  return path;
}

constexpr double kLongSongSeconds = 240;

const std::string& LongSongPath() {
  static const std::string path = WriteSong("tb-classic-detector-bench-4min.wav", kLongSongSeconds);
  return path;
}

double CpuSeconds(const rusage& usage) {
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

CTransients ClickTransients() {
  CTransients list;
  for (int beat = 0; beat * 0.5 < kSongSeconds; ++beat)
    list.push_back({static_cast<std::int64_t>(beat * 0.5 * kRate), beat % 4 == 0 ? 0.8f : 0.5f, 882, 0});
  return list;
}

void SongFraction(benchmark::State& state) {
  state.counters["song_fraction"] = benchmark::Counter(kSongSeconds * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Type3Session(benchmark::State& state) {
  onset_testing::OnsetNetworkScope free_network([](const kit::ml::MultiArray&) { return 0.0f; });
  const std::string& path = SongPath();
  std::size_t beats = 0;
  for (auto _ : state) {
    auto session = CWMetroAnalysis::initWithURL(path, new CMetroAnalyzerSingleModuleWithHintsAndPostProc(),
                                                kit::Dict{}, nullptr, nullptr);
    session->analyzeSynchronous();
    beats = session->result() ? session->result()->beatPositions().size() : 0;
  }
  state.counters["beats"] = static_cast<double>(beats);
  SongFraction(state);
}

void BM_Type3Road4MinRealNetwork(benchmark::State& state) {
  kit::ml::testing::FrameworkBundleScope bundle(std::filesystem::path(CW_KIT_MODELS_DIR));
  const std::string& path = LongSongPath();
  std::size_t beats = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = ProcessCpuSeconds();
    auto session = CWMetroAnalysis::initWithURL(path, new CMetroAnalyzerSingleModuleWithHintsAndPostProc(),
                                                kit::Dict{}, nullptr, nullptr);
    session->analyzeSynchronous();
    beats = session->result() ? session->result()->beatPositions().size() : 0;
    session.reset();
    cpu += ProcessCpuSeconds() - before;
  }
  state.counters["beats"] = static_cast<double>(beats);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void BM_AubioBeatPeer4Min(benchmark::State& state) {
  const std::string& path = LongSongPath();
  double cpu = 0;
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) {
      if (!std::freopen("/dev/null", "w", stdout)) ::_exit(126);
      ::execlp("aubio", "aubio", "beat", path.c_str(), nullptr);
      ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("aubio beat failed");
      return;
    }
    cpu += CpuSeconds(usage);
  }
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void BM_FinalAnalysis(benchmark::State& state) {
  const CTransients transients = ClickTransients();
  CMultiDimRingBuffer<float> ring;
  ring.Configure(1 << 16, 1, 0);
  std::size_t beats = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto detector = std::make_unique<CMetroHMMBeatDetector>();
    detector->Setup(ring, kRate);
    state.ResumeTiming();
    detector->PostProcessTransients(transients, kSongSeconds);
    beats = detector->result.beatList.size();
  }
  state.counters["beats"] = static_cast<double>(beats);
  SongFraction(state);
}

void BM_BeatHMMAlone(benchmark::State& state) {
  std::vector<MetroBeat> onsets;
  for (const CTransient& t : ClickTransients()) onsets.emplace_back(double(t.start) / kRate, -1.0, t.weight);
  std::size_t beats = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto hmm = std::make_unique<CMetroBeatHMM_Stream>();
    hmm->SetParams(sBeatHMMPresetClassic);
    hmm->SetLookback(1200);
    hmm->Initialize();
    state.ResumeTiming();
    hmm->AppendEvents(onsets.data(), onsets.data() + onsets.size(), onsets.back().time);
    hmm->FlushHintMarkers(kSongSeconds);
    hmm->Step();
    std::vector<MetroBeat> out;
    hmm->ComputeBeats(out, kSongSeconds);
    beats = out.size();
  }
  state.counters["beats"] = static_cast<double>(beats);
  SongFraction(state);
}

BENCHMARK(BM_Type3Session)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Type3Road4MinRealNetwork)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AubioBeatPeer4Min)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FinalAnalysis)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeatHMMAlone)->Unit(benchmark::kMillisecond);

}  // namespace
