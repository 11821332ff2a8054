/*
 * Checks the offbeat decision without any audio: the cases fill the public peak lists and `result`
 * by hand, so CorrectOffbeat works on known weights and neither Setup nor Process is needed. The
 * sorting into bands is tested with one event at a time. The window sum runs over a buffer of
 * ones, so the sum equals the number of samples covered.
 */
#include "kit/beat_tracking/classic/beat_post_processing.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "kit/analysis/framework/data_sources.h"

namespace {

std::vector<MetroBeat> Evenly(double first, double interval, int count, double weight = 1.0) {
  std::vector<MetroBeat> beats;
  for (int i = 0; i < count; ++i) beats.emplace_back(first + i * interval, -1.0, weight);
  return beats;
}

TEST(BeatPostProcessing, EventBandsAgainstTheBeats) {
  const std::vector<MetroBeat> beats = Evenly(0.0, 1.0, 5);
  struct Case {
    double fraction;
    int band;  // 0 beat, 1 offbeat, 2 other
  };
  // The beat band wraps round the whole number: 0.1 lies just after one beat and 0.85 just before
  // the next, and both count as beat.
  const Case cases[] = {{0.0, 0}, {0.1, 0}, {0.85, 0}, {0.25, 2}, {0.3, 2}, {0.35, 1}, {0.5, 1}, {0.65, 1}, {0.75, 2}};
  for (const Case& c : cases) {
    const OnsetWeightStats s = OnsetWeightStatsOfEvents(beats, {MetroBeat(1.0 + c.fraction, -1.0, 0.5)}, 0.2);
    const double bands[] = {s.beat, s.offbeat, s.other};
    // A single event lands in one band, so its weight of 0.5 can be compared exactly and the other
    // two stay at 0.
    for (int b = 0; b < 3; ++b) EXPECT_EQ(bands[b], b == c.band ? 0.5 : 0.0) << "fraction " << c.fraction;
  }
  // One beat defines no interval, so the event gets no position and its weight goes nowhere.
  const OnsetWeightStats none = OnsetWeightStatsOfEvents(Evenly(0.0, 1.0, 1), {MetroBeat(0.5, -1, 1)}, 0.2);
  EXPECT_EQ(none.beat + none.offbeat + none.other, 0.0);
  std::ostringstream text;
  text << OnsetWeightStats{1.5, 2, 0.25};
  EXPECT_EQ(text.str(), "Beat: 1.5, Offbeat: 2, Other: 0.25 ");
}

TEST(BeatPostProcessing, OffbeatCorrectionNeedsBothRatiosAboveTheGate) {
  struct Case {
    const char* name;
    double onsetOff, onsetBeat, noveltyOff, noveltyBeat;
    bool corrected;
  };
  // The two middle cases hold one set at the gate and the other above it, in both orders, so a
  // decision based on one set alone would fail one of them.
  const Case cases[] = {
      {"no peaks", 0, 0, 0, 0, false},
      {"onsets 1.3, novelty exactly 1.2", 1.3, 1.0, 1.2, 1.0, false},
      {"onsets exactly 1.2, novelty 1.3", 1.2, 1.0, 1.3, 1.0, false},
      {"both 1.3", 1.3, 1.0, 1.3, 1.0, true},
  };
  for (const Case& c : cases) {
    CMetroBeatHMMPostProcessing post;
    post.result.beatList = Evenly(0.5, 0.5, 4);  // 0.5 .. 2.0
    // The onset at 1.26 is 0.01 s from the midpoint 1.25 and attracts it; the one at 1.9 is 0.15 s
    // from 1.75, beyond the 0.02 s tolerance.
    post.result.onsetList = {MetroBeat(1.26, -1, 1), MetroBeat(1.9, -1, 1)};
    // Peaks on beat 1.0 and on the midpoint 1.25.
    auto peaks = [](double off, double beat) {
      std::vector<MetroBeat> p;
      // A weight of 0 adds no peak, so the first case runs on empty lists.
      if (beat > 0) p.emplace_back(1.0, -1.0, beat);
      if (off > 0) p.emplace_back(1.25, -1.0, off);
      return p;
    };
    post.onsetPeaks.peaks = peaks(c.onsetOff, c.onsetBeat);
    post.noveltyPeaks.peaks = peaks(c.noveltyOff, c.noveltyBeat);
    post.CorrectOffbeat();
    EXPECT_EQ(post.corrected, c.corrected) << c.name;
    if (!c.corrected) {
      EXPECT_EQ(post.result.beatList.size(), 4u) << c.name;
      EXPECT_EQ(post.result.beatList[0].time, 0.5) << c.name;
      continue;
    }
    // A leading beat half an interval before 0.5, the three midpoints (the
    // one at 1.25 snapped to the onset at 1.26), none after the last beat.
    const std::vector<double> expected = {0.25, 0.75, 1.26, 1.75};
    // Asserted, not just expected, because the loop below indexes the beat list by the expected
    // count.
    ASSERT_EQ(post.result.beatList.size(), expected.size()) << c.name;
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_NEAR(post.result.beatList[i].time, expected[i], 1e-12) << c.name << " #" << i;
  }
}

TEST(BeatPostProcessing, SumValuesAroundBeats) {
  CMonoAudioBuffer buffer;
  buffer.rate = 10.0;
  buffer.period = 0.1;
  buffer.startTime = 0.0;
  // The window of the beat at 3 s ends at sample 35 and fits into these 40; that of the beat at 4
  // s would end at 45.
  buffer.samples.assign(40, 1.0f);  // 4 s
  CMetroBeatHMMPostProcessing post;
  // The first beat is passed over; beats 2 and 3 s take 1 s of samples each;
  // the window of 4 s would run past the buffer.
  EXPECT_DOUBLE_EQ(post.SumValuesAroundBeats(buffer, Evenly(1.0, 1.0, 5), 0.5), 20.0);
  // With two beats nothing is summed: the first has no interval before it and the last none after
  // it.
  EXPECT_DOUBLE_EQ(post.SumValuesAroundBeats(buffer, Evenly(1.0, 1.0, 2), 0.5), 0.0);
}

}  // namespace
