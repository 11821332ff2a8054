#include "kit/result_model/tempo_curve.h"

#include <gtest/gtest.h>

#include <limits>

#include "kit/result_model/beat_list.h"

namespace {

MetroBeatList Beats(std::initializer_list<double> times) {
  MetroBeatList beats;
  for (double t : times) beats.emplace_back(t, -1, 1);
  return beats;
}

TEST(TempoCurve, RawTempoListFromBeats) {
  const MetroBeatList four = Beats({0, 0.5, 1.0, 1.5});
  const struct {
    const char* what;
    MetroBeatList beats;
    bool merge;
    double start, end;
    std::vector<std::pair<double, double>> expected;  // time, tempo
  } cases[] = {
      {"merged", four, true, 0, 0, {{0, 120}}},
      // One node per beat; the last carried on to 1.501.
      {"per beat", four, false, 0, 0, {{0, 120}, {0.5, 120}, {1.0, 120}, {1.5, 120}}},
      {"carried to the end", four, false, 0, 3.0, {{0, 120}, {0.5, 120}, {1.0, 120}, {1.5, 120}, {2.0, 120}, {2.5, 120}}},
      {"one beat", Beats({2}), false, 5, 9, {{0, 120}}},
      {"no beat", {}, true, 0, 0, {{0, 120}}},
      {"start after the second-to-last beat", four, true, 1.2, 0, {}},
      {"tempo changes", Beats({0, 0.5, 1.0, 2.0, 3.0}), true, 0, 0, {{0, 120}, {1.0, 60}}},
      {"before the end only", Beats({0, 0.5, 1.0, 2.0, 3.0}), true, 0, 1.5, {{0, 120}}},
  };
  for (const auto& c : cases) {
    const std::vector<MetroTempoNode> tempo = RawTempoListFromBeats(c.beats, c.merge, c.start, c.end);
    ASSERT_EQ(tempo.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < tempo.size(); ++i) {
      EXPECT_DOUBLE_EQ(tempo[i].time, c.expected[i].first) << c.what << " #" << i;
      EXPECT_DOUBLE_EQ(tempo[i].tempo, c.expected[i].second) << c.what << " #" << i;
      EXPECT_EQ(tempo[i].confidence, -1);
    }
  }
  // Equal beat times (an interval of 0) end the carried nodes instead of
  // repeating them forever.
  EXPECT_EQ(RawTempoListFromBeats(Beats({0, 1, 1}), false, 0, 5).size(), 3u);
}

TEST(TempoCurve, BeatsThroughAnAnchor) {
  using Tempo = std::vector<MetroTempoNode>;
  const struct {
    const char* what;
    Tempo tempo;
    double anchor, end;
    std::vector<double> expected;
  } cases[] = {
      {"one tempo", Tempo{{0, -1, 120}}, 1.25, 3.0, {0.25, 0.75, 1.25, 1.75, 2.25, 2.75}},
      // Back from 3.0 at 0.5 s; 2.0 lands on the change; below it 1 s per beat.
      {"lands on a change", Tempo{{0, -1, 60}, {2.0, -1, 120}}, 3.0, 4.0, {0, 1.0, 2.0, 2.5, 3.0, 3.5}},
      // 2.25 to 2.0 is half a beat at 120; the other half at 60 puts the beat at 1.5.
      {"carries across a change", Tempo{{0, -1, 60}, {2.0, -1, 120}}, 2.75, 2.8, {0.5, 1.5, 2.25, 2.75}},
      {"a beat at exactly the end stays", Tempo{{0, -1, 120}}, 2.0, 2.0, {0, 0.5, 1.0, 1.5, 2.0}},
      {"empty curve", Tempo{}, 1.0, 2.0, {}},
      // Nothing backwards; forwards from the anchor itself.
      {"anchor before 0", Tempo{{0, -1, 120}}, -0.25, 1.0, {-0.25, 0.25, 0.75}},
  };
  for (const auto& c : cases) {
    const MetroBeatList beats = CreateBeatsFromTempoCurveAndBeatAnchor(c.tempo, c.anchor, c.end, 5e-5, 960);
    ASSERT_EQ(beats.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < beats.size(); ++i) {
      EXPECT_NEAR(beats[i].time, c.expected[i], 1e-9) << c.what << " #" << i;
      EXPECT_EQ(beats[i].confidence, -1);
      EXPECT_EQ(beats[i].onsetWeight, 1);
    }
  }
}

TEST(TempoCurve, BackwardWalkEndsAtZero) {
  // 0.1 s steps from 0.3 end 3e-17 below zero: that beat is the one at 0.
  const MetroBeatList beats = CreateBeatsFromTempoCurveAndBeatAnchor({{0, -1, 600}}, 0.3, 0.3, 5e-5, 960);
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_EQ(beats.front().time, 0.0);
  // A walk that ends 1e-6 below zero or more adds no beat at 0.
  const MetroBeatList below = CreateBeatsFromTempoCurveAndBeatAnchor({{0, -1, 120}}, 0.4999985, 1, 5e-5, 960);
  ASSERT_FALSE(below.empty());
  EXPECT_GT(below.front().time, 0.4);
}

TEST(TempoCurve, WalksAreBounded) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(CreateBeatsFromTempoCurveAndBeatAnchor({{0, -1, 120}}, inf, inf, 5e-5, 960).empty());
  EXPECT_LE(CreateBeatsFromTempoCurveAndBeatAnchor({{0, -1, 1e300}}, 10, 20, 5e-5, 960).size(),
            2 * kMaxBeatsPerWalk);
  // A caller's bound stops each way early, keeping the walk's first beats: a stored result
  // with a wild tempo node costs no more than its duration allows.
  const std::vector<MetroTempoNode> wild{{0, -1, 90}, {0, -1, 1e9}};
  const MetroBeatList bounded = CreateBeatsFromTempoCurveAndBeatAnchor(wild, 0, 8, 5e-5, 960, 50);
  const MetroBeatList whole = CreateBeatsFromTempoCurveAndBeatAnchor(wild, 0, 8, 5e-5, 960);
  ASSERT_GE(bounded.size(), 49u);
  ASSERT_LE(bounded.size(), 51u);
  ASSERT_GT(whole.size(), 1000u);
  for (std::size_t i = 0; i < bounded.size(); ++i) EXPECT_EQ(bounded[i].time, whole[i].time) << i;
  // A non-finite tempo counts as one beat per second both ways.
  const MetroBeatList beats = CreateBeatsFromTempoCurveAndBeatAnchor({{0, -1, inf}}, 1.5, 3, 5e-5, 960);
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_DOUBLE_EQ(beats[0].time, 0.5);
  EXPECT_DOUBLE_EQ(beats[2].time, 2.5);
}

}  // namespace
