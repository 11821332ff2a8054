/*
 * Runs section reanalysis on small regular results whose right answer is a plain grid. Most cases
 * start from Drifting, whose beats leave the grid in the middle while its onsets stay on it, so a
 * working reanalysis pulls them back. Recorder plays the progress callback, both to collect the
 * reports and to stop a run at a chosen point. The remaining cases cover unchanged results,
 * signatures from downbeat hints and correction by a tempo hint.
 */
#include "kit/beat_tracking/classic/reanalysis.h"

#include <gtest/gtest.h>

#include <cmath>

#include "kit/result_model/testing/editing_result.h"

using namespace beat_list_test;

namespace {

// Twelve seconds at 120 BPM with an onset on every beat; the beats of [4, 8]
// are off the onsets.
CMetroResult Drifting() {
  CMetroResult r = FourFourResult(0.5, 24);
  r.duration = 12;
  r.onsetList = Evenly(0, 0.5, 24);
  for (MetroBeat& b : r.beatList) {
    // Both comparisons are strict, so the beats at 4 and 8 stay on the grid for the locks to hold;
    // those from 4.5 to 7.5 move to 4.63 to 7.63.
    if (b.time > 4 && b.time < 8) b.time += 0.13;
  }
  return r;
}

// Answers "cancelled" once it has been asked more than stopAfter times and keeps doing so, as the
// analysis asks again after its loop. With 0 the very first question stops the run.
class Recorder : public MetroAnalysisProgressCB {
 public:
  explicit Recorder(int stopAfter) : stopAfter_(stopAfter) {}
  void ReportProgress(float fraction) override { fractions.push_back(fraction); }
  bool IsCancelled() override { return ++asked_ > stopAfter_; }
  std::vector<float> fractions;

 private:
  int stopAfter_;
  int asked_ = 0;
};

double LargestDistanceFromGrid(const std::vector<MetroBeat>& beats, double from, double to) {
  double worst = 0;
  for (const MetroBeat& b : beats) {
    // The distance is taken to the nearest multiple of 0.5 s: a beat at 4.63 is measured against
    // 4.5 and gives 0.13, well above the 0.03 allowed below.
    if (b.time >= from && b.time <= to) worst = std::max(worst, std::fabs(b.time - 0.5 * std::round(b.time / 0.5)));
  }
  return worst;
}

TEST(Reanalysis, LockedSectionMeetsTheKeptBeats) {
  CMetroResult r = Drifting();
  Recorder progress(1000000);
  const double first = ReanalyzeSectionInResult(r, 4, 8, true, true, CMetroAnalyzerHints(), 300, 0, 0, 0, &progress);
  EXPECT_NEAR(first, 4.0, 1e-9);
  EXPECT_LT(LargestDistanceFromGrid(r.beatList, 4, 8), 0.03);
  EXPECT_NEAR(r.beatList.front().time, 0, 1e-9);
  EXPECT_NEAR(NearestBeat(r.beatList.begin(), r.beatList.end(), 9.5)->time, 9.5, 1e-9) << "kept after the section";
  ASSERT_FALSE(progress.fractions.empty());
  // The last chunk ends at the last filtered onset, so its fraction is a full 1.
  EXPECT_FLOAT_EQ(progress.fractions.back(), 1.0f);
  for (float f : progress.fractions) EXPECT_LE(f, 1.0f);
}

TEST(Reanalysis, NothingChangesWithoutOnsetsOrWhenStopped) {
  CMetroResult silent = Drifting();
  silent.onsetList.clear();
  const auto before = Times(silent.beatList);
  EXPECT_EQ(ReanalyzeSectionInResult(silent, 4, 8, true, true, CMetroAnalyzerHints(), 300, 0, 0, 0, nullptr), 0);
  EXPECT_EQ(Times(silent.beatList), before);

  CMetroResult stopped = Drifting();
  Recorder stop(0);
  EXPECT_EQ(ReanalyzeSectionInResult(stopped, 4, 8, true, true, CMetroAnalyzerHints(), 300, 0, 0, 0, &stop), 0);
  EXPECT_EQ(Times(stopped.beatList), Times(Drifting().beatList));
  // The callback is asked before the first chunk goes in, so a stop there leaves no progress
  // report.
  EXPECT_TRUE(stop.fractions.empty());

  CMetroResult open = Drifting();
  // An open start returns 0 whatever was detected.
  EXPECT_EQ(ReanalyzeSectionInResult(open, 4, 8, false, true, CMetroAnalyzerHints(), 300, 0, 0, 0, nullptr), 0);
}

TEST(Reanalysis, DownbeatHintsSetTheSignature) {
  // With beats 0.5 s apart the second downbeat lies 12, 9 or 11 beats after the first: 12 divides
  // by 4, 9 by 3, and 11 by none of the tested numbers, which leaves 1/4.
  const struct {
    double second;
    MetroSignature expected;
  } cases[] = {{6.0, eMetroSign4_4}, {4.5, eMetroSign3_4}, {5.5, eMetroSign1_4}};
  for (const auto& c : cases) {
    CMetroResult r = Drifting();
    CMetroAnalyzerHints hints;
    hints.AddBeatHint(0.0, 0, true);
    hints.AddBeatHint(c.second, 0, true);
    // The section must start at 0, or the signature would be left alone.
    ReanalyzeSectionInResult(r, 0, 12, true, false, hints, 300, 0, 0, 0, nullptr);
    ASSERT_EQ(r.signTimeList.size(), 1u) << c.second;
    EXPECT_EQ(r.signTimeList[0].signature, c.expected) << c.second;
    EXPECT_EQ(r.downbeatPosition, 0) << c.second;
  }
}

TEST(Reanalysis, TempoHintCorrectsASlowReading) {
  // Onsets every second, a tempo hint of 120 BPM: the section ends up at 0.5 s.
  CMetroResult r = FourFourResult(1.0, 12);
  r.duration = 12;
  r.onsetList = Evenly(0, 1.0, 12);
  CMetroAnalyzerHints hints;
  // Against beats 1 s apart the hint gives 120 / 60 * 1 = 2, the ratio that doubles the beats.
  hints.AddTempoHint(2.0, 120);
  ReanalyzeSectionInResult(r, 1, 10, true, true, hints, 300, 0, 0, 0, nullptr);
  const std::size_t at = LowerBoundIndex(r.beatList, 3.0);
  // Makes sure a beat follows the one found, as the next line reads both.
  ASSERT_LT(at + 1, r.beatList.size());
  EXPECT_NEAR(r.beatList[at + 1].time - r.beatList[at].time, 0.5, 0.05);
}

}  // namespace
