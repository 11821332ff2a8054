/*
 * Checks where the pulse train puts its beats and off-beats and what it leaves in the frames
 * between. A table of tempi and lags covers construction, a second test moves one train through
 * new lags and tempi, and a third compares PulseFrames with a plain loop over many periods and
 * starts. The expected frames follow from period = fps x 60 / tempo, so a tempo of 60 makes the
 * period equal to fps.
 */
#include "kit/beat_tracking/network/beat_pulse_train.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace {

std::vector<int> Frames(const std::vector<CMetroBeatPulseTrain::Spike>& spikes) {
  std::vector<int> out;
  for (const auto& s : spikes) out.push_back(s.frame);
  return out;
}

TEST(BeatPulseTrain, PulsePositions) {
  const struct {
    const char* what;
    int length;
    double tempo, lag;
    int fps;
    std::vector<int> beats, offbeats;
  } cases[] = {
      {"period 4", 10, 60, 0, 4, {0, 4, 8}, {2, 6}},
      {"a negative lag skips the frames before 0", 10, 60, -2, 4, {2, 6}, {0, 4, 8}},
      {"a fractional lag rounds halves away from zero", 10, 60, 1.5, 3, {2, 5, 8}, {3, 6, 9}},
      {"below zero too", 12, 60, -1.5, 5, {4, 9}, {1, 6, 11}},
      {"a lag just below 0 rounds to frame 0", 10, 60, -0.4, 4, {0, 4, 8}, {2, 6}},
      {"a tempo of 0 has no pulses", 10, 0, 0, 4, {}, {}},
      {"a negative tempo has no pulses", 10, -60, 0, 4, {}, {}},
  };
  // In the fractional case the period is 3 and the lag 1.5: beats at 1.5, 4.5 and 7.5 round to 2,
  // 5 and 8, and off-beats fall on 3, 6 and 9.
  for (const auto& c : cases) {
    const CMetroBeatPulseTrain p(c.length, c.tempo, c.lag, c.fps);
    // Must hold before going on: the count is used below as the offset at which the off-beats
    // begin.
    ASSERT_EQ(p.NumBeatSpikes(), c.beats.size()) << c.what;
    EXPECT_EQ(Frames(p.GetPositiveSpikes()), c.beats) << c.what;
    const std::vector<CMetroBeatPulseTrain::Spike> spikes = p.Spikes();
    const std::vector<CMetroBeatPulseTrain::Spike> off(spikes.begin() + p.NumBeatSpikes(), spikes.end());
    EXPECT_EQ(Frames(off), c.offbeats) << c.what;
    for (int f = 0; f < c.length; ++f) {
      float expected = -0.01f;
      // Runs through the whole list without stopping, so a frame with several pulses expects the
      // last value written, as in CreateTrain.
      for (const auto& s : spikes)
        if (s.frame == f) expected = s.value;
      EXPECT_EQ(p.train[static_cast<std::size_t>(f)], expected) << c.what << " frame " << f;
    }
  }
}

TEST(BeatPulseTrain, RepositioningAndCorrelation) {
  CMetroBeatPulseTrain p(10, 60, 0, 4);
  const std::vector<float> ones(10, 1.0f);
  EXPECT_EQ(p.Correlate(ones.data()), 4.0f * (3 * 1.0f + 2 * -0.05f + 5 * -0.01f) / 10);
  // 4 x (3 - 0.1 - 0.05) / 10 = 1.14.
  EXPECT_NEAR(p.Correlate(ones.data()), 1.14f, 1e-6);

  p.SetLag(1);  // beats 1, 5, 9; off-beats 3, 7
  EXPECT_EQ(p.train, (std::vector<float>{-0.01f, 1, -0.01f, -0.05f, -0.01f, 1, -0.01f, -0.05f, -0.01f, 1}));
  p.SetTempo(120);  // period 2 from lag 1: off-beats 2, 4, 6, 8 and beats 1, 3, 5, 7, 9
  EXPECT_EQ(p.framesPerBeat, 2.0);
  EXPECT_EQ(p.NumBeatSpikes(), 5u);
  EXPECT_EQ(p.train, (std::vector<float>{-0.01f, 1, -0.05f, 1, -0.05f, 1, -0.05f, 1, -0.05f, 1}));
  // A tempo of 0 makes the period infinite, so no pulses are placed; the old ones were already
  // reset to the base value.
  p.SetTempo(0);
  EXPECT_EQ(p.train, std::vector<float>(10, -0.01f));
  EXPECT_TRUE(p.Spikes().empty());

  std::ostringstream os;
  CMetroBeatPulseTrain(6, 60, 0, 4).Print(os);
  EXPECT_EQ(os.str(), "Spikes: \n0: 1\n4: 1\n2: -0.05\n");
}

// The pulse frames against rounding each position with std::round, over
// periods and starts the search meets (a tenth of a frame apart, negative,
// exact halves) and periods below a frame, where pulses share frames.
TEST(BeatPulseTrain, PulseFramesRoundEachPositionHalfAwayFromZero) {
  // Steps k from 0 with no shortcut for pulses below frame 0, which makes it independent of the
  // start index that PulseFrames computes.
  const auto reference = [](double start, double period, int length) {
    std::vector<int> frames;
    for (long k = 0;; ++k) {
      const double frame = std::round(start + static_cast<double>(k) * period);
      if (!(frame < length)) break;
      if (frame >= 0) frames.push_back(static_cast<int>(frame));
    }
    return frames;
  };
  std::vector<double> periods = {0.4, 0.75, 1.0, 1.5, 2.5, 3.0, 36.8098159509, 50.0, 75.0, 6000.0 / 119.95};
  for (double tempo = 57; tempo <= 163; tempo += 0.7) periods.push_back(6000.0 / tempo);
  // -0.5 rounds to -1 and is dropped, while -0.4999999999999999 rounds to frame 0.
  std::vector<double> starts = {-2.5, -1.5, -0.5, -0.4999999999999999, -0.4, 0.0, 0.5, 1.5, 2.5, 7.25};
  for (double s = -2.0; s <= 2.0; s += 0.1) starts.push_back(s);
  int compared = 0;
  for (const int length : {0, 1, 7, 1000, 6001}) {
    for (const double period : periods) {
      for (const double start : starts) {
        // The half-period offset is how UpdateSpikes derives the off-beat series.
        for (const double offset : {0.0, 0.5 * period}) {
          std::vector<int> frames;
          CMetroBeatPulseTrain::PulseFrames(start + offset, period, length, frames);
          ASSERT_EQ(frames, reference(start + offset, period, length))
              << "start " << start + offset << " period " << period << " length " << length;
          ++compared;
        }
      }
    }
  }
  // Around 80000 combinations are expected; the bound catches a list that shrinks by accident.
  EXPECT_GT(compared, 10000);
}

}  // namespace
