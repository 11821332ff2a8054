/*
 * Puts small beat lists through the post-processor and CreateSmoothResult and checks times,
 * descriptions and shift figures against values worked out by hand. Most post-processor tests load
 * a source, set the algorithm and amount, run PerformSmoothing and read the smoothed beats. Others
 * read the beat table straight after loading, or call one algorithm directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/metre/smoothing.h"
#include "kit/result_model/testing/editing_result.h"

using namespace beat_list_test;

namespace {

// Eight beats about 0.5 s apart with uneven intervals.
CMetroResult Jittery() {
  CMetroResult r = FourFourResult(0.5, 8);
  // Only the beats are replaced; bars and duration still come from the even grid. The beat at 2.55
  // strays furthest from that grid, by 0.05 s.
  r.beatList = Beats({0, 0.48, 1.03, 1.5, 1.96, 2.55, 3.0, 3.5});
  return r;
}

std::vector<double> Smoothed(const CMetroResultPostProcessor& p) { return Times(p.SmoothedResult().beatList); }

}  // namespace

TEST(Smoothing, AlgorithmChoiceAndDescriptions) {
  const double span = 3.5;
  const struct {
    const char* what;
    int algorithm;
    double amount;
    const char* description;
  } cases[] = {
      {"block collapse, all beats", 1, 1.0, "Integrating all beats"},
      {"block collapse, 9 beats", 1, 0.5, "Integrating every 9 beats"},
      {"tempo average", 4, 1.0, "100%"},
      {"local window", 3, 0.5, "Unfinished  50%"},
      {"automatic, jitter at 0.55", 0, 0.25, nullptr},
      {"automatic, blocks of 3", 0, 0.6, "Integrating every 3 beats"},
      {"negative amount counts as 0", 1, -2.0, "Integrating every 1 beats"},
      {"NaN amount counts as 0", 1, std::numeric_limits<double>::quiet_NaN(), "Integrating every 1 beats"},
  };
  for (const auto& c : cases) {
    CMetroResultPostProcessor p;
    p.SetSourceResult(Jittery());
    p.algorithm = c.algorithm;
    p.amount = c.amount;
    p.PerformSmoothing();
    if (c.description) {
      EXPECT_EQ(p.Description(), c.description) << c.what;
    } else {
      // The threshold in this text depends on the beats, so only the words before it are compared;
      // rfind from position 0 acts as a starts-with test.
      EXPECT_EQ(p.Description().rfind("Integrating swings above a threshold of ", 0), 0u) << c.what;
    }
    EXPECT_EQ(p.SmoothedResult().beatList.size(), 8u) << c.what;
  }

  // The automatic choice at 0.25 is the jitter algorithm at 0.55.
  CMetroResultPostProcessor automatic, direct;
  automatic.SetSourceResult(Jittery());
  direct.SetSourceResult(Jittery());
  automatic.amount = 0.25;
  automatic.PerformSmoothing();
  direct.algorithm = 2;
  direct.amount = 0.55;
  direct.PerformSmoothing();
  EXPECT_EQ(automatic.Description(), direct.Description());
  // Exact equality holds because 2.2 * 0.25 only changes the exponent and gives the same double as
  // 0.55, so both objects do the same arithmetic.
  EXPECT_EQ(Smoothed(automatic), Smoothed(direct));

  // All beats at once: evenly between the first and the last beat.
  CMetroResultPostProcessor all;
  all.SetSourceResult(Jittery());
  all.algorithm = 1;
  all.amount = 1;
  all.PerformSmoothing();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(Smoothed(all)[i], i * span / 7, 1e-9) << i;
  // The beat at 2.55 goes to 5 * 3.5 / 7 = 2.5, the largest move of the eight.
  EXPECT_NEAR(all.MaxAbsShift(), 0.05, 1e-9);
  EXPECT_LE(all.MinShift(), 0);
  EXPECT_GE(all.MaxShift(), 0);
}

TEST(Smoothing, TempoAverageStrength) {
  const auto source = Times(Jittery().beatList);
  for (double amount : {0.0, 1.0}) {
    CMetroResultPostProcessor p;
    p.SetSourceResult(Jittery());
    p.algorithm = 4;
    p.amount = amount;
    p.PerformSmoothing();
    for (std::size_t k = 0; k < 8; ++k) {
      // At full strength the step is 3.5 / 8 = 0.4375 s, which puts the last beat at 3.0625 rather
      // than 3.5; at 0 the source times come back.
      const double expected = amount == 0 ? source[k] : k * 3.5 / 8;
      EXPECT_NEAR(Smoothed(p)[k], expected, 1e-9) << amount << " #" << k;
    }
  }
}

TEST(Smoothing, EdgeCasesDoNothing) {
  CMetroResultPostProcessor three;
  CMetroResult r = FourFourResult(0.5, 3);
  r.beatList = Beats({0, 0.4, 1.1});
  three.SetSourceResult(r);
  // Called directly, since PerformSmoothing would go on to rebuild the result. Three beats are one
  // short of what the jitter measure needs, so it returns before setting a description.
  three.SmoothALG2_CollapseLargestJitters(1.0);
  EXPECT_TRUE(three.Description().empty());
  for (const auto& e : three.BeatTable()) EXPECT_EQ(e.currentTime, e.sourceTime);

  CMetroResultPostProcessor zero;
  CMetroResult silent = Jittery();
  // PerformSmoothing returns at once for this duration, so the smoothed result is still the copy
  // made on loading.
  silent.duration = 0;
  zero.SetSourceResult(silent);
  zero.algorithm = 1;
  zero.amount = 1;
  zero.PerformSmoothing();
  EXPECT_TRUE(zero.Description().empty());
  EXPECT_EQ(Smoothed(zero), Times(silent.beatList));
}

TEST(Smoothing, BeatTableTemposAndDownbeats) {
  CMetroResultPostProcessor p;
  p.SetSourceResult(FourFourResult(0.5, 9));
  const auto& table = p.BeatTable();
  ASSERT_EQ(table.size(), 9u);
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].sourceTempo, 120) << i;
    // Bars of four beats start at indices 0, 4 and 8.
    EXPECT_EQ(table[i].downbeat, i % 4 == 0) << i;
  }
  EXPECT_EQ(p.MinTempo(), 120);
  EXPECT_EQ(p.MaxTempo(), 120);
  EXPECT_EQ(p.LastBeatTime(), 4.0);
}

TEST(Smoothing, SmoothResultRunsOfConstantTempo) {
  CMetroResult r = FourFourResult(0.5, 6);
  // The even step is 0.5 s and the beat at 1.52 is 0.02 s off, inside the 0.05 allowed, so all six
  // beats form one run.
  r.beatList = Beats({0, 0.5, 1.0, 1.52, 2.0, 2.5});
  ExpectTimes(CreateSmoothResult(r, false, 0.05).beatList, {0, 0.5, 1.0, 1.5, 2.0, 2.5}, "one run");

  // A tempo change ends the first run; both runs become even.
  CMetroResult change = FourFourResult(0.5, 8);
  // Three intervals fit a 0.5 s grid. Stretching to 2.3 makes the step 0.575 and puts beat 1 off
  // by 0.075, and stretching to 3.1 fails too, so the run ends at 1.5. From there four intervals
  // fit 0.8 s, which moves 3.92 to 3.9.
  change.beatList = Beats({0, 0.5, 1.01, 1.5, 2.3, 3.1, 3.92, 4.7});
  const CMetroResult smooth = CreateSmoothResult(change, false, 0.05);
  ExpectTimes(smooth.beatList, {0, 0.5, 1.0, 1.5, 2.3, 3.1, 3.9, 4.7}, "two runs");
  EXPECT_FALSE(smooth.tempoList.empty());

  // A single beat has no interval, so no run is formed and the beat comes back as it was.
  CMetroResult one = FourFourResult(0.5, 1);
  EXPECT_EQ(CreateSmoothResult(one, true, 0.05).beatList.size(), 1u);
}
