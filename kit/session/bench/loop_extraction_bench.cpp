// Loop extraction speed.
//
// LoopDCT: the 2D DCT of one 97-band segment of 22 frames (a beat at 120 BPM)
// and of 43 frames (60 BPM), by the cached basis functions the search uses
// (one P x c dot product per coefficient), against a separable DCT-II by
// FFTW's REDFT10 in both dimensions (single precision, a measured plan), whose
// unnormalised output already carries the factor 2 of each dimension (x 4).
// The basis is built before timing. Counters of the separable runs: the
// largest coefficient difference relative to the largest coefficient, and the
// largest difference of the cosine distances (DC term removed, as the search
// compares) over 200 pairs of segments from a repeated phrase and noise.
//
// LoopExtraction/240s: MetroLoopExtractor on a 4-minute WAV (the two-bar
// phrase of the tests at about 117 BPM, 59 times), mode 2, the whole file:
// reading, the spectrum and levels, the search; with the peak resident memory
// of the process (run it alone: --benchmark_filter=LoopExtraction).
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

#include "kit/dsp/float_matrix.h"
#include "kit/metre/loop_features.h"
#include "kit/metre/testing/loop_wav.h"
#include "kit/session/loop_extractor.h"

namespace {

constexpr int kBands = 97;

// Segments of `frames` frames: log-compressed random spectra, half of them
// near copies of one another (as repeated bars are) and half noise.
std::vector<std::vector<float>> Segments(int frames, int count) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(0.0f, 3.0f);
  std::normal_distribution<float> jitter(0.0f, 0.02f);
  std::vector<float> base(static_cast<std::size_t>(frames * kBands));
  for (float& v : base) v = std::log10(1.0f + value(rng));
  std::vector<std::vector<float>> segments;
  for (int s = 0; s < count; ++s) {
    std::vector<float> segment(base.size());
    for (std::size_t i = 0; i < segment.size(); ++i) {
      segment[i] = s % 2 == 0 ? base[i] + jitter(rng) : std::log10(1.0f + value(rng));
    }
    segments.push_back(std::move(segment));
  }
  return segments;
}

// The separable DCT-II of a frames x bands block (frame-major) into a
// bands x frames matrix, as calculate2DDCT lays it out.
class SeparableDct {
 public:
  explicit SeparableDct(int frames)
      : frames_(frames),
        in_(fftwf_alloc_real(static_cast<std::size_t>(frames * kBands))),
        out_(fftwf_alloc_real(static_cast<std::size_t>(frames * kBands))),
        plan_(fftwf_plan_r2r_2d(frames, kBands, in_, out_, FFTW_REDFT10, FFTW_REDFT10, FFTW_MEASURE)) {}
  ~SeparableDct() {
    fftwf_destroy_plan(plan_);
    fftwf_free(in_);
    fftwf_free(out_);
  }
  SeparableDct(const SeparableDct&) = delete;
  SeparableDct& operator=(const SeparableDct&) = delete;

  CFloatMatrix operator()(const std::vector<float>& features) {
    std::copy(features.begin(), features.end(), in_);
    fftwf_execute(plan_);
    CFloatMatrix m(kBands, static_cast<std::size_t>(frames_), true);
    for (int x = 0; x < frames_; ++x) {
      for (int b = 0; b < kBands; ++b) m(b, x) = out_[x * kBands + b];
    }
    return m;
  }

 private:
  int frames_;
  float* in_;
  float* out_;
  fftwf_plan plan_;
};

void BM_LoopDCT_Basis(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const auto segments = Segments(frames, 2);
  CLoopSimilarityFeatures features(kBands);
  benchmark::DoNotOptimize(features.calculate2DDCT(segments[0], frames));  // builds the basis
  for (auto _ : state) benchmark::DoNotOptimize(features.calculate2DDCT(segments[0], frames));
  state.counters["transforms/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_LoopDCT_Separable(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const auto segments = Segments(frames, 20);
  SeparableDct separable(frames);
  for (auto _ : state) benchmark::DoNotOptimize(separable(segments[0]));
  state.counters["transforms/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);

  // Agreement with the basis method.
  CLoopSimilarityFeatures features(kBands);
  std::vector<CFloatMatrix> basis, fast;
  double largest = 0, coefficientDiff = 0;
  for (const auto& s : segments) {
    basis.push_back(features.calculate2DDCT(s, frames));
    fast.push_back(separable(s));
    for (int b = 0; b < kBands; ++b) {
      for (int x = 0; x < frames; ++x) {
        largest = std::max(largest, std::fabs(basis.back()(b, x)));
        coefficientDiff = std::max(coefficientDiff, std::fabs(basis.back()(b, x) - fast.back()(b, x)));
      }
    }
    basis.back()(0, 0) = 0;
    fast.back()(0, 0) = 0;
  }
  double distanceDiff = 0;
  int pairs = 0;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    for (std::size_t l = k + 1; l < segments.size() && pairs < 200; ++l, ++pairs) {
      distanceDiff = std::max(distanceDiff, std::fabs(basis[k].cosineDistance(basis[l]) - fast[k].cosineDistance(fast[l])));
    }
  }
  state.counters["max_rel_coef_diff"] = coefficientDiff / largest;
  state.counters["max_distance_diff"] = distanceDiff;
}

BENCHMARK(BM_LoopDCT_Basis)->Arg(22)->Arg(43)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopDCT_Separable)->Arg(22)->Arg(43)->Unit(benchmark::kMicrosecond);

// A 4-minute WAV of the repeated phrase, written once.
const std::string& FourMinuteFile() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() / "cw-loop-extraction-bench.wav";
    if (!loop_testing::WritePhraseWav(file.string(), 59, SF_FORMAT_PCM_16)) std::abort();
    return file.string();
  }();
  return path;
}

void BM_LoopExtraction(benchmark::State& state) {
  const std::string& path = FourMinuteFile();
  const auto beats = CWMetroResult::resultWithCMetroResult(loop_testing::PhraseBeats(59));
  std::size_t found = 0;
  for (auto _ : state) {
    MetroLoopExtractor extractor;
    found = extractor.AnalyzeAudioFile(kit::Url::from_path(path, false), {0, loop_testing::PhraseSeconds(59)},
                                       beats.get(), 2, {})
                .size();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["loop_points"] = static_cast<double>(found);
  state.counters["audio_seconds"] = loop_testing::PhraseSeconds(59);
  std::filesystem::remove(path);
}

BENCHMARK(BM_LoopExtraction)->Name("LoopExtraction/240s")->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
