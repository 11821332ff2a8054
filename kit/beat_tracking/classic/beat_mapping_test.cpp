#include "kit/beat_tracking/classic/beat_mapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using BeatHint = CMetroAnalyzerHints::BeatHint;

std::vector<MetroBeat> Grid(double first, double interval, int count, double weight = 1.0) {
  std::vector<MetroBeat> beats;
  for (int k = 0; k < count; ++k) beats.emplace_back(first + k * interval, -1, weight);
  return beats;
}

BeatHint Hint(double time, double position, bool grid = false) {
  BeatHint h;
  h.time = time;
  h.beatPosition = position;
  h.isGridHint = grid;
  return h;
}

TEST(BeatMapping, OnsetsAndTransientsMergeByTime) {
  CMetroBeatMapping m;
  m.AddTransients({{0, 0.5f}, {44100, 0.6f}, {88200, 0.7f}, {132300, 0.8f}}, 44100, 0.25, 1, 88200);
  // Samples 44100 and 88200 only.
  ASSERT_EQ(m.onsets.size(), 2u);
  EXPECT_DOUBLE_EQ(m.onsets[0].time, 1.25);
  EXPECT_DOUBLE_EQ(m.onsets[1].onsetWeight, double(0.7f));
  EXPECT_DOUBLE_EQ(m.totalLength, 2.25);
  m.AddOnsets({MetroBeat(1.25, -1, 0.1), MetroBeat(2.0, -1, 0.2)});
  ASSERT_EQ(m.onsets.size(), 4u);
  EXPECT_DOUBLE_EQ(m.onsets[0].onsetWeight, double(0.6f));  // the held onset first on equal times
  EXPECT_DOUBLE_EQ(m.onsets[1].onsetWeight, 0.1);
  EXPECT_DOUBLE_EQ(m.onsets[2].time, 2.0);
}

TEST(BeatMapping, FilterMergesHintsAsOnsets) {
  struct Case {
    bool gridHint;
    double weight;  // of the onset at 1.0 after the merge
  };
  for (const Case& c : {Case{false, 2.0}, Case{true, 0.5}}) {
    CMetroBeatMapping m;
    m.AddOnsets({MetroBeat(0.01, -1, 0.5), MetroBeat(1.0, -1, 0.5), MetroBeat(3.0, -1, 0.5)});
    m.hints.AddBeatHint(Hint(1.0, 0, c.gridHint));
    const auto filtered = m.FilterOnsets();
    ASSERT_EQ(filtered.size(), 3u) << c.gridHint;
    EXPECT_DOUBLE_EQ(filtered[0].time, 0.01);  // kept although before 0.03 s
    EXPECT_DOUBLE_EQ(filtered[1].onsetWeight, c.weight) << c.gridHint;
  }
}

TEST(BeatMapping, ShortMaterialGetsAHintAtItsFirstOnset) {
  for (auto [length, hinted] : {std::pair{17.9, true}, std::pair{18.0, false}}) {
    CMetroBeatMapping m;
    m.SetTotalLength(length);
    const auto enhanced = m.EnhanceHintsForOnsets(Grid(0.7, 0.5, 4));
    ASSERT_EQ(enhanced.beatHints.size(), hinted ? 1u : 0u) << length;
    if (hinted) { EXPECT_DOUBLE_EQ(enhanced.beatHints[0].time, 0.7); }
  }
}

TEST(BeatMapping, TempoOctaveCorrection) {
  struct Case {
    const char* what;
    double interval;
    double hintedTempo;  // 0: no tempo hint
    std::size_t expected;
  };
  // 20 beats; halving keeps 10, doubling (to 40 s of material) adds the midpoints.
  const std::vector<Case> cases = {
      {"150 BPM stays", 0.4, 0, 20},
      {"153.8 BPM halved", 0.39, 0, 10},
      {"74.1 BPM doubled", 0.81, 0, 39},
      {"hint 60 at local 120: halved", 0.5, 60, 10},
      {"hint 240 at local 120: doubled", 0.5, 240, 39},
      {"hint 90 at local 120: unchanged", 0.5, 90, 20},
  };
  for (const Case& c : cases) {
    CMetroBeatMapping m;
    auto beats = Grid(0, c.interval, 20);
    m.SetTotalLength(beats.back().time);
    CMetroAnalyzerHints enhanced;
    if (c.hintedTempo > 0) enhanced.AddTempoHint(1.0, c.hintedTempo);
    m.CorrectTempo(beats, beats, enhanced);
    EXPECT_EQ(beats.size(), c.expected) << c.what;
  }
}

TEST(BeatMapping, OffbeatCorrectionAndFullBeatHint) {
  for (auto [offset, shifted] : {std::pair{0.3, false}, std::pair{0.34, true}}) {
    CMetroBeatMapping m;
    auto beats = Grid(1.0, 0.5, 8);
    m.SetTotalLength(5);
    const BeatHint full = Hint(2.0 + offset * 0.5, 0);
    m.CorrectOffbeat(beats, {}, full);
    EXPECT_DOUBLE_EQ(beats[1].time, shifted ? 1.25 : 1.5) << offset;
  }
  CMetroBeatMapping m;
  auto one = Grid(1.0, 0.5, 1);
  m.CorrectOffbeat(one, {}, Hint(1.3, 0));
  EXPECT_DOUBLE_EQ(one[0].time, 1.0);

  // A first beat hint at position 2.5 just after beat 1.5 (interval 0.5):
  // the full beat lies half an interval later at position 3.
  CMetroAnalyzerHints hints;
  hints.AddBeatHint(Hint(1.55, 2.5));
  const BeatHint derived = m.FirstFullBeatHint(Grid(1.0, 0.5, 8), hints);
  EXPECT_DOUBLE_EQ(derived.time, 1.75);
  EXPECT_DOUBLE_EQ(derived.beatPosition, 3);
  hints.AddBeatHint(Hint(3.0, 1));
  EXPECT_DOUBLE_EQ(m.FirstFullBeatHint(Grid(1.0, 0.5, 8), hints).time, 3.0);
  EXPECT_DOUBLE_EQ(m.FirstFullBeatHint({}, CMetroAnalyzerHints()).time, -1);
}

struct CancelAfter : MetroAnalysisProgressCB {
  explicit CancelAfter(int checks) : left(checks) {}
  void ReportProgress(float fraction) override { last = fraction; }
  bool IsCancelled() override { return left-- <= 0; }
  int left;
  float last = -1;
};

TEST(BeatMapping, DetectsBeatsAndMarkers) {
  struct Case {
    int markers, beats;
    double step;
  };
  for (const Case& c : {Case{1, 1, 1.0}, Case{2, 1, 0.5}}) {
    CMetroBeatMapping m;
    m.AddOnsets(Grid(0.5, 0.5, 40));
    m.SetTotalLength(20.5);
    m.hints.AddBeatHint(Hint(0.5, 0));
    m.SetResolution(c.markers, c.beats);
    const auto& markers = m.DetectBeats();
    ASSERT_GT(markers.size(), 30u * c.markers) << c.markers;
    // The grid reaches back to the start; the hinted downbeat at 0.5 s stays a
    // bar start after the shift to positive positions.
    EXPECT_NEAR(markers[0].time, 0, 0.01);
    const auto& hinted = markers[std::size_t(1 / c.step)];
    EXPECT_NEAR(hinted.time, 0.5, 0.01);
    EXPECT_DOUBLE_EQ(std::fmod(hinted.position, 4), 0) << hinted.position;
    // One marker flagged: the first whose window (half the marker interval
    // over the step: a whole beat at 1:1, 0.25 s at 2:1) holds the hint.
    int flagged = 0;
    for (const MetroBeatMarker& marker : markers) {
      if (!marker.confirmedByHint) continue;
      ++flagged;
      EXPECT_NEAR(marker.time, c.step == 1 ? 0.5 : 0.25, 0.01);
    }
    EXPECT_EQ(flagged, 1);
    for (std::size_t i = 1; i < markers.size(); ++i) {
      EXPECT_DOUBLE_EQ(markers[i].position - markers[i - 1].position, c.step) << i;
      EXPECT_NEAR(markers[i].time - markers[i - 1].time, 0.5 * c.step, 0.02) << i;
    }
  }
  // Cancelled at the first check: no markers, although the chain ran on.
  CMetroBeatMapping m;
  m.AddOnsets(Grid(0.5, 0.5, 40));
  CancelAfter cancel(0);
  m.SetProgressCallback(&cancel);
  EXPECT_TRUE(m.DetectBeats().empty());
  EXPECT_TRUE(CMetroBeatMapping().DetectBeats().empty());
}

TEST(BeatMapping, NegativePositionsAreShiftedToWholeBars) {
  struct Case {
    double first;  // position of the first marker before the shift
    double shifted;
  };
  for (const Case& c : {Case{-1, 7}, Case{-4, 4}, Case{-5, 7}}) {
    CMetroBeatMapping m;
    m.AddOnsets(Grid(0.5, 0.5, 40));
    m.SetTotalLength(20.5);
    // Markers every 0.5 s from 0: a hint at 2.5 s with position first + 5
    // gives the first marker the position c.first.
    m.hints.AddBeatHint(Hint(2.5, c.first + 5));
    const auto& markers = m.DetectBeats();
    ASSERT_FALSE(markers.empty());
    EXPECT_NEAR(markers[0].time, 0, 0.01);
    EXPECT_DOUBLE_EQ(markers[0].position, c.shifted) << c.first;
    EXPECT_DOUBLE_EQ(m.hints.beatHints[0].beatPosition, c.first + 5 + (c.shifted - c.first)) << c.first;
  }
}

// Transients every 0.5 s from 0.5 s for 20 s at 44.1 kHz.
CTransients ClickTransients() {
  CTransients list;
  for (int k = 1; k <= 40; ++k) list.push_back({k * 22050, 1.0f, 441, 0});
  return list;
}

TEST(BeatMapping, LegacyFormKeepsNegativePositions) {
  CMetroAnalyzerHints hints;
  hints.AddBeatHint(Hint(2.5, 0));
  const long long samples = 44100LL * 41 / 2;
  const auto current = DetectBeatsFromTransients(nullptr, ClickTransients(), hints, samples, 44100, 1, 1, 4, 4, 0,
                                                 75, 150);
  const auto legacy = DetectBeatsFromTransientsOLD(nullptr, ClickTransients(), hints, samples, 44100, 1, 1, 4, 4,
                                                   75, 150);
  ASSERT_GT(legacy.size(), 35u);
  ASSERT_EQ(legacy.size(), current.size());
  // Markers every 0.5 s from 0: the hint at 2.5 s makes the first one -5,
  // which the current form shifts by three bars and the legacy form keeps.
  EXPECT_DOUBLE_EQ(legacy[0].position, -5);
  EXPECT_DOUBLE_EQ(current[0].position, 7);
  for (std::size_t i = 0; i < legacy.size(); ++i) {
    EXPECT_NEAR(legacy[i].time, current[i].time, 1e-9) << i;
    EXPECT_EQ(legacy[i].confirmedByHint, std::fabs(legacy[i].time - 2.5) < 0.01) << i;
  }

  EXPECT_TRUE(DetectBeatsFromTransientsOLD(nullptr, {}, hints, samples, 44100, 1, 1, 4, 4, 75, 150).empty());
  CancelAfter cancel(1);  // cancelled right after the first chunk
  EXPECT_TRUE(DetectBeatsFromTransientsOLD(&cancel, ClickTransients(), hints, samples, 44100, 1, 1, 4, 4, 75, 150)
                  .empty());
  EXPECT_FLOAT_EQ(cancel.last, 0.1f);  // 4 of 40 onsets fed
}

}  // namespace
