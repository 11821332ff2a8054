// The network tracker after its network: the constant-tempo search over one
// 10-minute segment (60,000 frames, 365 candidate tempi, 2 anchors x 41
// shifts) against the same number of bare single-precision dot products over
// the same data (the floor of scoring each candidate by a whole train); and the whole type-2 session on a
// 3-minute stereo WAV with a network that costs nothing, with the two
// decoders alone on the same 3 minutes of frames. Counter song_fraction:
// seconds of work per second of audio.
#include <benchmark/benchmark.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/beat_tracking/network/beat_tracker.h"
#include "kit/beat_tracking/network/constant_beat_detector.h"
#include "kit/beat_tracking/network/testing/planted_activations.h"
#include "kit/beat_tracking/network/testing/tracker_fixture.h"
#include "kit/dsp/vdsp.h"
#include "kit/session/analysis_session.h"

namespace {

constexpr int kSegmentFrames = 60000;
constexpr double kSongSeconds = 180;

std::vector<double> CandidateTempi() {
  std::vector<double> tempi;
  for (const int k : {60, 80, 100, 120, 140, 160})
    for (double v = k - 3; v <= k + 3; v += 0.1) tempi.push_back(v);
  return tempi;
}

const kit_testing::PlantedActivations& Segment() {
  static const auto planted = kit_testing::PlantActivations(kSegmentFrames / 100.0, 120, {{0, 4}}, 0.31);
  return planted;
}

void BM_ConstantTempoSearch(benchmark::State& state) {
  const auto& planted = Segment();
  const std::vector<double> tempi = CandidateTempi();
  const CMetroConstantBeatDetector detector;
  for (auto _ : state) {
    const std::vector<Beat> grid =
        detector.ComputeBeatsBasedOnAnchorPoints(planted.beat, {}, tempi, {2.5, 0.0}, detector.maxShift, 600);
    benchmark::DoNotOptimize(grid.data());
  }
  state.counters["tempi"] = static_cast<double>(tempi.size());
  state.counters["dot_products"] = static_cast<double>(2 * 41 * tempi.size());
}

// The same count of dot products of a fixed train with the activation.
void BM_BareDotProducts(benchmark::State& state) {
  const auto& planted = Segment();
  const std::size_t count = 2 * 41 * CandidateTempi().size();
  std::vector<float> train(kSegmentFrames, -0.01f);
  for (int f = 0; f < kSegmentFrames; f += 50) train[static_cast<std::size_t>(f)] = 1.0f;
  for (auto _ : state) {
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
      sum += vdsp::Dot(train.data(), planted.beat.data(), kSegmentFrames);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["dot_products"] = static_cast<double>(count);
}

// Outputs planted once, in every window alike: a beat every 64 frames (3584
// frames between windows keep the phase), a downbeat every fourth, tempo
// class 94, bar class 4.
class FreeNetwork final : public IBeatNetwork {
 public:
  void Init(TDownbeatTrackerCondModelMPS& record, bool) override {
    const std::size_t n = record.numFrames;
    beats_.assign(n, 0.02f);
    noDownbeats_.assign(n, 0.02f);
    downbeats_.assign(n, 0.02f);
    tempo_.assign(n * record.numTempoClasses, 0.0f);
    bpb_.assign(n * record.numBpbClasses, 0.0f);
    for (std::size_t f = 0; f < n; ++f) {
      tempo_[f * record.numTempoClasses + 94] = 1.0f;
      bpb_[f * record.numBpbClasses + 4] = 1.0f;
      if (f % 64 == 0) {
        beats_[f] = 0.9f;
        (f % 256 == 0 ? downbeats_ : noDownbeats_)[f] = 0.9f;
      }
    }
  }
  void Run(TDownbeatTrackerCondModelMPS& record) override {
    record.beats = beats_.data();
    record.beatsNoDownbeats = noDownbeats_.data();
    record.downbeats = downbeats_.data();
    record.tempo = tempo_.data();
    record.bpb = bpb_.data();
  }
  void Destroy(TDownbeatTrackerCondModelMPS& record) override {
    record.beats = record.beatsNoDownbeats = record.downbeats = record.tempo = record.bpb = nullptr;
  }

 private:
  std::vector<float> beats_, noDownbeats_, downbeats_, tempo_, bpb_;
};

// Three minutes of clicks at 93.75 BPM over a quiet tone, stereo 44.1 kHz.
const std::string& SongPath() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "tb-network-tracker-bench.wav").string();
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    const auto frames = static_cast<std::size_t>(kSongSeconds * 44100);
    std::vector<float> block(2 * 44100);
    for (std::size_t start = 0; start < frames; start += 44100) {
      for (std::size_t i = 0; i < 44100; ++i) {
        const double t = static_cast<double>(start + i) / 44100;
        const double phase = std::fmod(t, 0.64);
        const double click = phase < 0.02 ? 0.6 * std::sin(2 * M_PI * 1000 * t) : 0.0;
        const float v = static_cast<float>(click + 0.02 * std::sin(2 * M_PI * 220 * t));
        block[2 * i] = v;
        block[2 * i + 1] = v;
      }
      sf_writef_float(f, block.data(), 44100);
    }
    sf_close(f);
    return p;
  }();
  return path;
}

void SongFraction(benchmark::State& state) {
  // Seconds of audio per second of work, inverted: work per second of audio.
  state.counters["song_fraction"] = benchmark::Counter(kSongSeconds * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Type2Session(benchmark::State& state) {
  const std::string& path = SongPath();
  std::size_t beats = 0;
  for (auto _ : state) {
    auto* tracker = new CMetroStrategyBeatTracker(std::make_unique<FreeNetwork>());
    auto session = CWMetroAnalysis::initWithURL(path, tracker, kit::Dict{}, nullptr, nullptr);
    session->analyzeSynchronous();
    beats = session->result() ? session->result()->beatPositions().size() : 0;
  }
  state.counters["beats"] = static_cast<double>(beats);
  SongFraction(state);
}

// The decoders alone on three minutes of frames like the free network's.
std::unique_ptr<CMetroStrategyBeatTracker> ThreeMinutesOfFrames() {
  const auto planted = kit_testing::PlantActivations(kSongSeconds, 93.75, {{0, 4}}, 0.0);
  return kit_testing::TrackerWithPredictions(planted, 94, 4);
}

void BM_VariableDecoder(benchmark::State& state) {
  auto tracker = ThreeMinutesOfFrames();
  for (auto _ : state) tracker->RunVariableTempoAnalysis();
  SongFraction(state);
}

void BM_ConstantDecoder(benchmark::State& state) {
  auto tracker = ThreeMinutesOfFrames();
  tracker->RunVariableTempoAnalysis();
  for (auto _ : state) tracker->RunConstantTempoAnalysis();
  SongFraction(state);
}

BENCHMARK(BM_ConstantTempoSearch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareDotProducts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Type2Session)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariableDecoder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConstantDecoder)->Unit(benchmark::kMillisecond);

}  // namespace

