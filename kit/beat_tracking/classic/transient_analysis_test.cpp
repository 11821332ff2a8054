/*
 * Checks the block loop, its early exits and the onsets found in a synthetic click track. A silent
 * source that logs its reads makes the block sizes visible, and a callback collects the progress
 * values. The click test then goes through the in-memory overload and looks at times, weights and
 * confidence.
 */
#include "kit/beat_tracking/classic/transient_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>
#include <vector>

#include "kit/dsp/testing/click_track.h"

namespace {

// Silence of a given shape that records the reads it serves.
class RecordingSource : public MetroAnalysisDataSource {
 public:
  RecordingSource(std::int64_t frames, int channels) : frames_(frames), channels_(channels) {}
  double FrameRate() const override { return 44100; }
  std::int64_t NumFrames() const override { return frames_; }
  int NumChannels() const override { return channels_; }
  std::int64_t Read(float* destination, std::int64_t first, std::int64_t count) override {
    reads.emplace_back(first, count);
    // The count is in frames, so the interleaved buffer needs count x channels values.
    std::fill_n(destination, count * channels_, 0.0f);
    return count;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;

 private:
  std::int64_t frames_;
  int channels_;
};

TEST(TransientAnalysis, BlocksAndProgress) {
  struct Case {
    int channels;
    std::vector<std::int64_t> blocks;
  };
  // Mono blocks hold 65536 frames, leaving 34464 of 100000. Stereo blocks hold 32768, so three of
  // them cover 98304 and the last has 1696.
  for (const Case& c : {Case{1, {65536, 34464}}, Case{2, {32768, 32768, 32768, 1696}}}) {
    RecordingSource source(100000, c.channels);
    std::vector<float> progress;
    AnalyzeTransientsWithProgress(&source, [&](float p) { progress.push_back(p); });
    std::vector<std::int64_t> blocks;
    for (auto [first, count] : source.reads) blocks.push_back(count);
    EXPECT_EQ(blocks, c.blocks) << c.channels << " channels";
    // Asserted rather than expected, because back() below needs at least one value.
    ASSERT_EQ(progress.size(), c.blocks.size());
    EXPECT_NEAR(progress.back(), 1.0f, 1e-5);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  }
}

TEST(TransientAnalysis, EmptySourcesGiveNoOnsets) {
  // One source has channels but no frames, the other frames but no channels; both must return
  // before the first read or progress call.
  for (auto [frames, channels] : {std::pair<std::int64_t, int>{0, 2}, {1000, 0}}) {
    RecordingSource source(frames, channels);
    int calls = 0;
    EXPECT_TRUE(AnalyzeTransientsWithProgress(&source, [&](float) { ++calls; }).empty());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(source.reads.empty());
  }
  EXPECT_TRUE(AnalyzeTransients(static_cast<MetroAnalysisDataSource*>(nullptr)).empty());
  EXPECT_TRUE(AnalyzeTransients("/nonexistent/file.wav").empty());
}

TEST(TransientAnalysis, EmptyProgressCallbackThrows) {
  RecordingSource source(1000, 1);
  EXPECT_THROW(AnalyzeTransientsWithProgress(&source, std::function<void(float)>{}), std::bad_function_call);
}

TEST(TransientAnalysis, ClicksInMemory) {
  // 120 BPM for 4 s: clicks at 0, 0.5, ..., 3.5.
  const std::vector<float> samples = dsp_testing::click_track(120, 4, 4.0);
  // The copy shows whether the analysis wrote into the caller's samples.
  const std::vector<float> copy = samples;
  const auto onsets = AnalyzeTransients(samples.data(), static_cast<std::int64_t>(samples.size()), 1, 44100);
  EXPECT_EQ(samples, copy);
  ASSERT_FALSE(onsets.empty());
  double strongest = 0;
  for (const MetroBeat& o : onsets) {
    strongest = std::max(strongest, o.onsetWeight);
    EXPECT_EQ(o.confidence, -1);
  }
  // Weights are divided by the largest, so the strongest onset comes out as exactly 1.
  EXPECT_DOUBLE_EQ(strongest, 1.0);
  // Starts at k = 1, so the click at time 0 is not required to be found.
  for (int k = 1; k < 8; ++k) {
    const double t = 0.5 * k;
    const bool found = std::any_of(onsets.begin(), onsets.end(),
                                   [t](const MetroBeat& o) { return std::fabs(o.time - t) < 0.02; });
    EXPECT_TRUE(found) << "click at " << t;
  }
}

}  // namespace
