/*
 * Checks onset picking from the bare peak rule up to whole analysers fed with audio, then the
 * feature vector helpers. The direct network tests fill a strategy's spectrograms by hand and call
 * predictOnsets, so each frame's activation is known in advance. The click track tests go through
 * Analyse instead, which sets the input format, initialises, writes the audio piece by piece and
 * closes with a final job before any result is read.
 */
#include "kit/analysis/modules/onset_strategies.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "kit/analysis/framework/data_sources.h"
#include "kit/analysis/modules/testing/onset_network.h"
#include "kit/analysis/modules/testing/support.h"
#include "kit/dsp/testing/click_track.h"
#include "kit/machine_learning/testing/models.h"
#include "tb/files.h"

namespace {

using Analyzer = CMetroAnalyzer<CMetroInputModuleModuleSRC>;

// Feeds mono audio through the analyser on this thread and post-processes it.
void Analyse(Analyzer& analyzer, const std::vector<float>& audio, double rate) {
  analyzer.SetInputChannels(1);
  analyzer.SetInputSampleRate(rate);
  analyzer.Init();
  const auto frames = static_cast<std::int64_t>(audio.size());
  // WriteInput returns how many frames it took, which may be fewer than offered, so the position
  // advances by that count and a job runs before the next write.
  for (std::int64_t at = 0; at < frames;) {
    at += analyzer.WriteInput(audio.data() + at, std::min<std::int64_t>(frames - at, 8192));
    analyzer.RunJob(false);
  }
  analyzer.RunJob(true);
}

using module_test::Beats;
using module_test::Near;
using module_test::Times;

// Each case has a window of 0.02 s at 100 frames per second, so a peak must hold against frames up
// to 2 away on both sides and lie strictly above 0.5.
TEST(OnsetPeakPicking, WindowThresholdAndTies) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<std::int32_t> peaks;
  };
  // 0.9 at frame 0 suppresses 0.7 at frame 2 but not at frame 3. The first and last frames can be
  // peaks as well: neighbours that do not exist do not count against them.
  const Case cases[] = {
      {"single peak", {0, 0.2f, 0.9f, 0.2f, 0}, {2}},
      {"exactly the threshold is no peak", {0, 0.5f, 0}, {}},
      {"equal maxima one frame apart: the earlier", {0, 0.8f, 0.8f, 0}, {1}},
      {"two frames apart share a window", {0.9f, 0, 0.7f, 0, 0}, {0}},
      {"three frames apart are both peaks", {0.9f, 0, 0, 0.7f, 0}, {0, 3}},
      {"a lower peak two frames after a higher one", {0, 0.6f, 0, 0.9f, 0, 0}, {3}},
      {"edges", {0.7f, 0, 0, 0, 0.6f}, {0, 4}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peakPicking(c.values.data(), c.values.size(), 100.0f, 0.02f, 0.5f), c.peaks);
  }
  // A window of 0.04 s at 100 frames per second reaches 4 frames.
  const std::vector<float> v = {0.9f, 0, 0, 0, 0.7f, 0, 0, 0, 0, 0.8f};
  // 0.7 at frame 4 is exactly 4 frames from 0.9 and drops out; 0.8 at frame 9 has no higher value
  // in reach and stays.
  EXPECT_EQ(peakPicking(v.data(), v.size(), 100.0f, 0.04f, 0.5f), (std::vector<std::int32_t>{0, 9}));
}

// Spectrogram 1's band 0 carries the activation the fake network reads at
// the window's centre; frames 100 and 123 are peaks.
TEST(OnsetDetectionCnn, PeaksBecomeOnsetsAtSinglePrecisionFrameTimes) {
  std::vector<std::vector<float>> firstAndLast;
  onset_testing::OnsetNetworkScope network([&](const kit::ml::MultiArray& w) {
    const float* v = w.data();
    // The first 15 floats are spectrogram 0's band 0 over the window's 15 frames, so index 7 is
    // the centre frame.
    firstAndLast.emplace_back(v, v + 15);
    return v[7];
  });
  CMetroStrategyOnsetDetectionCNN strategy;
  const std::size_t frames = 200;
  for (std::vector<float>& s : strategy.spectrograms) s.assign(80 * frames, 0.0f);
  // A floor rising from 0.1 to about 0.12: too low to yield an onset, yet never 0, so the checks
  // below can tell signal from zero context.
  for (std::size_t f = 0; f < frames; ++f) strategy.spectrograms[0][f] = 0.1f + float(f) * 1e-4f;
  strategy.spectrograms[0][100] = 0.8f;
  strategy.spectrograms[0][123] = 0.9f;
  strategy.spectrograms[0][124] = 0.9f;  // a tie: the earlier frame wins
  strategy.predictOnsets();

  ASSERT_EQ(strategy.activations.size(), frames);
  ASSERT_EQ(strategy.result.onsetList.size(), 2u);
  EXPECT_EQ(strategy.result.onsetList[0].time, 1.0);
  // Frame 123 at 100 frames per second is 1.23 s, rounded to float and widened to double, hence
  // the extra digits.
  EXPECT_EQ(strategy.result.onsetList[1].time, 1.2300000190734863);
  EXPECT_EQ(strategy.onsetTimes, (std::vector<double>{1.0, 1.2300000190734863}));
  EXPECT_FLOAT_EQ(static_cast<float>(strategy.result.onsetList[1].confidence), 0.9f);
  EXPECT_FLOAT_EQ(static_cast<float>(strategy.result.onsetList[1].onsetWeight), 0.9f);
  EXPECT_EQ(strategy.strengths[123], 0.9f);
  EXPECT_EQ(strategy.strengths[124], 0.0f);
  // Context beyond the signal is zero: 7 frames before frame 0, after the last.
  // The network rates strips of 256 frames in order; the last strip's windows
  // beyond the signal are not read.
  ASSERT_EQ(firstAndLast.size(), 256u);
  // Windows are rated in frame order, so entry 199 is centred on the last frame and its indices 8
  // to 14 stand for frames 200 to 206.
  const std::vector<float>& last = firstAndLast[frames - 1];
  for (int d = 0; d < 7; ++d) {
    EXPECT_EQ(firstAndLast.front()[d], 0.0f) << d;
    EXPECT_EQ(last[8 + d], 0.0f) << d;
  }
  EXPECT_GT(firstAndLast.front()[8], 0.0f);
  EXPECT_GT(last[6], 0.0f);
  EXPECT_EQ(last[7], strategy.spectrograms[0][frames - 1]);
}

TEST(OnsetDetectionCnn, NetworkThatCannotLoadRatesZero) {
  tb::files::TemporaryFolder empty(std::filesystem::temp_directory_path(), "cw-onset-strategy-");
  kit::ml::testing::FrameworkBundleScope bundle(empty.path());
  kit::ml::testing::LogCapture quiet;
  CMetroStrategyOnsetDetectionCNN strategy;
  // 30 frames of 80 bands, all loud, so the zeros expected below come from the missing network and
  // not from silence.
  for (std::vector<float>& s : strategy.spectrograms) s.assign(80 * 30, 1.0f);
  strategy.predictOnsets();
  EXPECT_EQ(strategy.activations, std::vector<float>(30, 0.0f));
  EXPECT_TRUE(strategy.result.onsetList.empty());
}

// The framework's network of a test build: the hand-set stand-in (TB_STANDIN_MODELS).
TEST(OnsetDetectionCnn, ClickTrackWithTheStandInNetwork) {
  const std::vector<float> clicks = dsp_testing::click_track(120, 4, 4);
  auto analyzer = std::make_unique<CMetroStrategyOnsetDetectionCNN>();
  CMetroStrategyOnsetDetectionCNN& strategy = *analyzer;
  EXPECT_EQ(strategy.name, "OnsetDetectionCNN");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Analyse(strategy, clicks, 44100);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, "") << "frame counts go to the trace, not standard output";
  // With 80 values per frame this is the collector's frame count, which the trace must show three
  // times on one line.
  const std::size_t frames = strategy.collectors[0].samples.size() / 80;
  const std::string counts = std::to_string(frames);
  EXPECT_NE(err.find(counts + " " + counts + " " + counts + "\n"), std::string::npos) << err;
  EXPECT_NEAR(double(strategy.activations.size()), 400.0, 3.0) << "100 activations per second";
  EXPECT_EQ(Near(Times(strategy.result.onsetList), Beats(120, 4), 0.02), 8);
  // Near counts only matches with the beats, so the total is checked too, to rule out extra
  // onsets.
  EXPECT_EQ(strategy.result.onsetList.size(), 8u);
}

TEST(OnsetDetectionCnnOnline, ClickTrackOnsetsHaveFullConfidence) {
  for (const double rate : {44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    const std::vector<float> clicks = dsp_testing::click_track(120, 4, 4, rate);
    auto analyzer = std::make_unique<CMetroStrategyOnsetDetectionCNNOnline>();
    CMetroStrategyOnsetDetectionCNNOnline& strategy = *analyzer;
    Analyse(strategy, clicks, rate);
    const MetroBeatList& onsets = strategy.result.onsetList;
    EXPECT_EQ(Near(Times(onsets), Beats(120, 4), 0.02), 8);
    ASSERT_EQ(onsets.size(), strategy.Transients().size());
    for (std::size_t i = 0; i < onsets.size(); ++i) {
      // Confidence is fixed at 1.0 here; an onset's strength travels in onsetWeight, taken from
      // the transient at the same index.
      EXPECT_EQ(onsets[i].confidence, 1.0);
      EXPECT_EQ(onsets[i].onsetWeight, double(strategy.Transients()[i].weight));
    }
  }
}

TEST(FeatureVectors, SmoothFeatureVector) {
  // Two interleaved dimensions, an impulse in dimension 1 at frame 2.
  const std::vector<float> impulse = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  struct Case {
    std::int32_t window;
    std::vector<float> expected;
  };
  // Hann of 5 is 0, 0.5, 1, 0.5, 0; divided by its sum of 2 it spreads the impulse as 0.25, 0.5,
  // 0.25 over frames 1 to 3. These are indices 3, 5 and 7, so dimension 0 stays 0.
  const Case cases[] = {
      {1, impulse},  // no weight: unchanged
      {2, impulse},
      {3, impulse},  // Hann of 3 is 0, 1, 0
      {5, {0, 0, 0, 0.25f, 0, 0.5f, 0, 0.25f, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    CMonoAudioBuffer buffer;
    buffer.samples = impulse;
    const float* data = smoothFeatureVector(c.window, &buffer, 2);
    // The smoothed values end up in the buffer's own samples, and the returned pointer is to them.
    EXPECT_EQ(data, buffer.samples.data());
    ASSERT_EQ(buffer.samples.size(), impulse.size());
    for (std::size_t i = 0; i < impulse.size(); ++i) EXPECT_NEAR(buffer.samples[i], c.expected[i], 1e-6) << i;
  }
}

TEST(FeatureVectors, L2NormalizationPerTwelveValueFrame) {
  // Two frames of twelve values; the second stays all zeros for the last check.
  std::vector<float> v(24, 0.0f);
  v[0] = 3, v[1] = 4, v[2] = 99;  // only the first 2 values form the vector
  l2Normalization(v.data(), 24, 2);
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  EXPECT_EQ(v[2], 99.0f);
  EXPECT_TRUE(std::isnan(v[12])) << "an all-zero frame is 0 / 0";
}

// `first` receives the last frame of the silent run at the start, `last` the first frame of the
// one at the end. In the first case frames 0 and 1 give 1, frames 5 and 6 give 5, and silent frame
// 3 between sounds is ignored.
TEST(FeatureVectors, RemoveFeatureSilence) {
  struct Case {
    const char* name;
    std::vector<int> loud;  // 1 for a frame with sound
    float first, last;
  };
  const Case cases[] = {
      {"leading and trailing runs", {0, 0, 1, 0, 1, 0, 0}, 1, 5},
      {"no silence at the ends", {1, 0, 1}, -1, -1},
      {"all silent: last not written", {0, 0, 0}, 2, -1},
      {"one trailing frame after a gap", {1, 0, 1, 0}, -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CMonoAudioBuffer buffer;
    for (const int loud : c.loud) {
      for (int d = 0; d < 12; ++d) buffer.samples.push_back(loud && d == 3 ? 0.5f : 0.0f);
    }
    // A value still at -1 afterwards shows that the function did not write that output.
    float first = -1, last = -1;
    removeFeatureSilence(buffer, 12, first, last);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

}  // namespace
