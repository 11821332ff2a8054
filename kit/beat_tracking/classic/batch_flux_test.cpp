/*
 * Checks an analyser that turns a stretch of a sound source into a signal of rises at 100 values a
 * second, and two helpers that find peaks in such a signal and autocorrelate it. The first test
 * reads back the time base, length and peak of a click track, then tries inputs that must give
 * nothing. The helper tests use small arrays whose results can be worked out by hand.
 */
#include "kit/beat_tracking/classic/batch_flux.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kit/dsp/testing/click_track.h"

namespace {

class NoChannels : public MetroAnalysisDataSource {
 public:
  double FrameRate() const override { return 44100; }
  std::int64_t NumFrames() const override { return 44100; }
  int NumChannels() const override { return 0; }
  std::int64_t Read(float*, std::int64_t, std::int64_t count) override { return count; }
};

TEST(BatchFlux, TimeBaseLengthAndRepeats) {
  const std::vector<float> clicks = dsp_testing::click_track(120, 4, 2.0);
  MetroAnalysisBufferDataSource source(clicks.data(), static_cast<std::int64_t>(clicks.size()), 44100, 1, false);
  CMetroBatchFluxAnalyzer flux(2048, 100);

  const CMonoAudioBuffer& once = flux.Analyze(&source, 44100, 88200, 1);
  EXPECT_DOUBLE_EQ(once.period, 0.01);
  EXPECT_DOUBLE_EQ(once.rate, 100);
  // One hop of 44100 / 100 = 441 frames plus half the 2048-frame window puts the first value at
  // about 1.033 s, not at the start of the range.
  EXPECT_NEAR(once.startTime, 1.0 + (441 + 1024) / 44100.0, 1e-12);
  const std::size_t oneSecond = once.samples.size();
  EXPECT_GT(oneSecond, 90u);
  EXPECT_LE(oneSecond, 101u);
  // The click at 1.5 s makes the largest rise of the second half.
  const auto peak = std::max_element(once.samples.begin(), once.samples.end()) - once.samples.begin();
  EXPECT_NEAR(once.startTime + static_cast<double>(peak) * once.period, 1.5, 0.03);

  // The repeats run on as one signal: two more seconds, 200 more hops.
  const std::size_t thrice = flux.Analyze(&source, 44100, 88200, 3).samples.size();
  EXPECT_EQ(thrice, oneSecond + 200);

  // A range that ends before it starts and a repeat count of 0 both give no samples, yet the
  // period must still be set.
  for (auto [first, end, repeats] : {std::tuple{88200, 44100, 1}, std::tuple{0, 44100, 0}}) {
    const CMonoAudioBuffer& empty = flux.Analyze(&source, first, end, repeats);
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_DOUBLE_EQ(empty.period, 0.01);
  }
  NoChannels silent;
  EXPECT_TRUE(flux.Analyze(&silent, 0, 44100, 1).samples.empty());
}

TEST(BatchFlux, PeakIndices) {
  std::vector<float> spike(120, 0.1f);
  spike[50] = 1.0f;
  spike[80] = 0.5f;
  EXPECT_EQ(PeakIndices(spike, 0.2f, 0, 1000), (std::vector<std::size_t>{50, 80}));
  // Raising the threshold to 0.6 drops the 0.5 spike; the last two arguments bound the indices
  // searched.
  EXPECT_EQ(PeakIndices(spike, 0.6f, 0, 1000), (std::vector<std::size_t>{50}));
  EXPECT_EQ(PeakIndices(spike, 0.2f, 51, 1000), (std::vector<std::size_t>{80}));
  EXPECT_EQ(PeakIndices(spike, 0.2f, 0, 79), (std::vector<std::size_t>{50}));
  // A flat signal has no peak, even though its values exceed the threshold of 0.
  EXPECT_TRUE(PeakIndices(std::vector<float>(60, 1.0f), 0, 0, 1000).empty());
  EXPECT_TRUE(PeakIndices(std::vector<float>(200, 1.0f), 0, 0, 1000).empty());
}

TEST(BatchFlux, Autocorrelation) {
  CMonoAudioBuffer b;
  b.samples = {1, 2, 3, 4, 5};
  b.rate = 100;
  const CMonoAudioBuffer plain = Autocorrelation(b, false);
  // Five samples give 5 / 2 = 2 lags of two products each: 1 + 4 = 5 and 2 + 6 = 8.
  EXPECT_EQ(plain.samples, (std::vector<float>{1 * 1 + 2 * 2, 1 * 2 + 2 * 3}));
  EXPECT_DOUBLE_EQ(plain.rate, 100);
  EXPECT_DOUBLE_EQ(plain.period, 0.01);
  // Normalised: (x - 3) / sqrt(2).
  const CMonoAudioBuffer norm = Autocorrelation(b, true);
  ASSERT_EQ(norm.samples.size(), 2u);
  // The mean is 3 and the variance (4 + 1 + 0 + 1 + 4) / 5 = 2, so the two products are divided by
  // 2.
  EXPECT_NEAR(norm.samples[0], (4 + 1) / 2.0, 1e-6);
  EXPECT_NEAR(norm.samples[1], (2 + 0) / 2.0, 1e-6);
}

}  // namespace
