/*
 * Checks the weight table at 100 frames per second, both raw after a single ProcessDatapoint call
 * and normalised after ComputeWeighting. Standard output is captured around ComputeWeighting
 * because the trace text is part of what is compared.
 */
#include "kit/rhythm/tempo_weighting.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The frame is the time at 100 frames per second, rounded by adding 0.5, which suits times from 0
// up.
BeatTrackerBeatHint Hint(double time, bool downbeat = false) { return {time, static_cast<int>(time * 100 + 0.5), 1, downbeat}; }

TEST(TempoWeighting, OnePairHalfASecondApart) {
  TempoWeighting w(10, 100, 100);
  BeatTrackerHints hints(100);
  hints.defaultNumerator = 4;
  hints.defaultDenominator = 4;
  hints.beatHints = {Hint(0), Hint(0.5)};
  testing::internal::CaptureStdout();
  w.ComputeWeighting(hints, 50);
  const std::string trace = testing::internal::GetCapturedStdout();
  for (int i = 0; i <= 100; ++i) EXPECT_FLOAT_EQ(w.weights[static_cast<std::size_t>(i)], i >= 38 && i <= 62 ? 0.0f : -1.0f / 15) << i;
  // The trace starts with the hint times up to the frame, then the total, then one line per
  // interval; -1/15 prints with the stream's default six digits.
  EXPECT_EQ(trace.rfind("0\n0.5\nValid Datapoints: 1\n0 -0.0666667\n", 0), 0u) << trace.substr(0, 60);
  EXPECT_NE(trace.find("\n50 0\n"), std::string::npos);
  // Before normalisation: 1.0 on 38..62 (v 50, w 12).
  TempoWeighting raw(10, 100, 100);
  EXPECT_EQ(raw.ProcessDatapoint(Hint(0), Hint(0.5), 0, 0, {4, 4}), 1);
  EXPECT_EQ(raw.weights[37], 0);
  EXPECT_EQ(raw.weights[38], 1);
  EXPECT_EQ(raw.weights[62], 1);
  EXPECT_EQ(raw.weights[63], 0);
}

TEST(TempoWeighting, PairsByTimeSignatureAndDistance) {
  // A range of 0 to -1 is empty, so the whole table must stay 0. In the bar case 200 frames over 4
  // beats give 50, weighted 4.
  const struct {
    const char* what;
    BeatTrackerBeatHint a, b;
    double time, rank;
    std::pair<int, int> signature;
    int count;
    int lo, hi;
    float value;
  } cases[] = {
      {"6/8 doubles the interval past the table", Hint(0), Hint(1), 0, 0, {6, 8}, 0, 0, -1, 0},
      {"a bar of two downbeats", Hint(0, true), Hint(2, true), 0, 0, {4, 4}, 4, 38, 62, 4},
      {"no numerator for a bar", Hint(0, true), Hint(2, true), 0, 0, {0, 4}, 0, 0, -1, 0},
      {"60 s back", Hint(0), Hint(0.5), 60, 0, {4, 4}, 0, 0, -1, 0},
      {"rank 15", Hint(0), Hint(0.5), 0, 15, {4, 4}, 0, 0, -1, 0},
      {"rank and distance lower the weight", Hint(0), Hint(0.5), 30, 5, {4, 4}, 1, 38, 62, 0.5f * 0.75f},
  };
  for (const auto& c : cases) {
    TempoWeighting w(10, 150, 100);
    EXPECT_EQ(w.ProcessDatapoint(c.a, c.b, c.time, c.rank, c.signature), c.count) << c.what;
    for (int i = 0; i <= 150; ++i)
      EXPECT_FLOAT_EQ(w.weights[static_cast<std::size_t>(i)], i >= c.lo && i <= c.hi ? c.value : 0.0f) << c.what << " " << i;
  }
}

TEST(TempoWeighting, OnlyFifteenPairsAndNothingForOneHint) {
  BeatTrackerHints hints(100);
  hints.defaultNumerator = 4;
  hints.defaultDenominator = 4;
  // Twenty hints make 19 pairs, of which 15 are used, so the factor is 15/15 and an unsupported
  // interval ends at -1.
  for (int i = 0; i < 20; ++i) hints.beatHints.push_back(Hint(i * 0.5));
  TempoWeighting w(10, 100, 100);
  testing::internal::CaptureStdout();
  w.ComputeWeighting(hints, 950);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Valid Datapoints: 15\n"), std::string::npos);
  EXPECT_FLOAT_EQ(w.weights[0], -1.0f);
  // With one hint left, the old weights are cleared and the call returns before it prints the
  // total.
  hints.beatHints.resize(1);
  testing::internal::CaptureStdout();
  w.ComputeWeighting(hints, 950);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (std::size_t i = 0; i < w.weights.size(); ++i) EXPECT_EQ(w.weights[i], 0);
}

}  // namespace
