/*
 * Checks the hint model on small hand-built lists at 100 frames per second, so an expected frame
 * is the time in seconds times 100, rounded. The tests fill an instance through its add methods or
 * from analyzer hints, then look at the stored entries, the answers to queries, or a beat list the
 * hints have edited. Table-driven tests that change hints build a fresh instance for each row,
 * because hints of different rows lying within 0.01 s would otherwise merge. The inference tests
 * compare complete tempo lists, so an extra or absent end marker fails them as surely as a wrong
 * tempo.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kit/rhythm/tracker_hints.h"

namespace {

// The part of a tempo hint that the inference tests spell out. The frame is derived from the time
// when rows are compared, and the weight is not compared.
struct TempoRow {
  double time;
  double tempo;
  double deviation;
};

std::vector<TempoRow> TempoRows(const BeatTrackerHints& hints) {
  std::vector<TempoRow> rows;
  for (const auto& h : hints.tempoHints) rows.push_back({h.time, h.tempo, h.deviation});
  return rows;
}

// Stops at a size mismatch, which keeps the indexing below in range. ASSERT_EQ leaves this helper
// only, so the calling test goes on with its next case, and `what` tells which case failed.
void ExpectTempoRows(const BeatTrackerHints& hints, const std::vector<TempoRow>& expected, const std::string& what) {
  const auto rows = TempoRows(hints);
  ASSERT_EQ(rows.size(), expected.size()) << what;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_DOUBLE_EQ(rows[i].time, expected[i].time) << what << " row " << i;
    EXPECT_DOUBLE_EQ(rows[i].tempo, expected[i].tempo) << what << " row " << i;
    EXPECT_DOUBLE_EQ(rows[i].deviation, expected[i].deviation) << what << " row " << i;
    // Adding 0.5 and truncating rounds correctly for times of zero or more, which the expected
    // rows all have: 1.5 s gives 150.5 and so frame 150.
    EXPECT_EQ(hints.tempoHints[i].frame, static_cast<int>(expected[i].time * 100 + 0.5)) << what << " row " << i;
  }
}

// Beat hints every `step` seconds over [from, to], downbeats every `perBar` beats from `from`.
void AddBeatRun(BeatTrackerHints& hints, double from, double to, double step, int perBar) {
  // Each time is computed from the index so that rounding errors do not add up, and the 1e-9 keeps
  // a last beat that lands on `to`. From 0 to 6 by 0.5 gives 13 hints, with downbeats at indices
  // 0, 4, 8 and 12.
  for (int i = 0; from + i * step <= to + 1e-9; ++i) hints.AddBeatHint(from + i * step, i % perBar == 0, 1.0);
}

TEST(BeatTrackerHints, AddsMergeWithinTenMilliseconds) {
  BeatTrackerHints hints(100);
  hints.AddBeatHint(1.0, false, 1.0);
  hints.AddBeatHint(1.009, true, 0.5);  // updates the hint at 1.0
  ASSERT_EQ(hints.NumBeatHints(), 1);
  // The merged entry keeps its first time, while the flag and the weight come from the later call.
  EXPECT_EQ(hints.beatHints[0].time, 1.0);
  EXPECT_TRUE(hints.beatHints[0].downbeat);
  EXPECT_EQ(hints.beatHints[0].weight, 0.5);
  hints.AddBeatHint(0.989, false, 1.0);  // 0.011 s before: a second hint, sorted in front
  ASSERT_EQ(hints.NumBeatHints(), 2);
  EXPECT_EQ(hints.beatHints[0].time, 0.989);
  // 98.9 rounds to 99, where truncation would give 98.
  EXPECT_EQ(hints.beatHints[0].frame, 99);

  hints.AddTempoHint(5.0, 120, 1.5, 0.25);
  hints.AddTempoHint(5.005, 90, 1.2, 1.0);  // tempo and deviation change, the weight stays
  ASSERT_EQ(hints.NumTempoHints(), 1);
  EXPECT_EQ(hints.tempoHints[0].tempo, 90);
  EXPECT_EQ(hints.tempoHints[0].deviation, 1.2);
  EXPECT_EQ(hints.tempoHints[0].weight, 0.25);
  // 500 is the frame of the first time, 5.0.
  EXPECT_EQ(hints.tempoHints[0].frame, 500);
}

TEST(BeatTrackerHints, TimeSignatureHintsMarkDownbeats) {
  BeatTrackerHints hints(100);
  hints.AddBeatHint(10.005, false, 0.5);
  // The signature list is empty, so this appends and also adds a downbeat at 10.0. That downbeat
  // is 0.005 s from the beat hint above and merges into it.
  hints.AddTimeSigHint(10.0, 3, 4, 0.7);
  ASSERT_EQ(hints.NumTimeSigHints(), 1);
  // The plain beat hint within 0.01 s became a downbeat of weight 1.
  ASSERT_EQ(hints.NumBeatHints(), 1);
  EXPECT_TRUE(hints.beatHints[0].downbeat);
  // The added downbeat has weight 1 whatever the signature's weight, so neither 0.7 nor the
  // earlier 0.5 shows up here.
  EXPECT_EQ(hints.beatHints[0].weight, 1.0);

  hints.AddTimeSigHint(10.004, 6, 8, 0.1);  // only the signature changes
  ASSERT_EQ(hints.NumTimeSigHints(), 1);
  EXPECT_EQ(hints.timeSigHints[0].numerator, 6);
  EXPECT_EQ(hints.timeSigHints[0].denominator, 8);
  EXPECT_EQ(hints.timeSigHints[0].weight, 0.7);
  EXPECT_EQ(hints.NumBeatHints(), 1);

  hints.AddTimeSigHint(-1, 4, 4, 1.0);  // no place: no beat hint
  EXPECT_EQ(hints.NumTimeSigHints(), 2);
  EXPECT_EQ(hints.NumBeatHints(), 1);
  EXPECT_EQ(hints.NumDownBeatHints(), 1);

  // Only a new signature marks its bar: updating one leaves a cleared downbeat cleared.
  hints.AddBeatHint(10.005, false, 0.5);
  // 10.002 is within 0.01 s of the signature at 10.0, which makes this an update.
  hints.AddTimeSigHint(10.002, 3, 4, 0.1);
  EXPECT_EQ(hints.NumTimeSigHints(), 2);
  EXPECT_EQ(hints.NumDownBeatHints(), 0);
}

TEST(BeatTrackerHints, TakesOverTheAnalyzerHints) {
  CMetroAnalyzerHints source;
  source.AddBeatHint(1.0, 0, false);   // bar position 0: a downbeat
  source.AddBeatHint(1.5, -1, false);  // no phase: a plain beat
  source.AddTempoHint(2.0, 120);
  source.AddLockRangeHint(0, 5);  // not taken over
  const BeatTrackerHints hints(source, 100);
  ASSERT_EQ(hints.NumBeatHints(), 2);
  EXPECT_TRUE(hints.beatHints[0].downbeat);
  EXPECT_FALSE(hints.beatHints[1].downbeat);
  EXPECT_EQ(hints.beatHints[1].frame, 150);
  ASSERT_EQ(hints.NumTempoHints(), 1);
  EXPECT_EQ(hints.tempoHints[0].deviation, 1.5);
  EXPECT_EQ(hints.tempoHints[0].weight, 1.0);
  // Taking over hints does not set a default signature; the owner has to do that before relying on
  // it.
  EXPECT_EQ(hints.defaultNumerator, 0);
  EXPECT_EQ(hints.defaultDenominator, 0);

  // Within 1..25 the numbers follow MetroSignatureOfTimeSig: n/2 is n + 1, n/4 is n + 5 and n/8 is
  // n + 13. So 3 is 2/2, 9 is 4/4, 19 is 6/8 and 25 is 12/8. The rows 0 and 26 lie just outside
  // and count as 4/4.
  const struct {
    int signature;
    int numerator, denominator;
  } cases[] = {{19, 6, 8}, {0, 4, 4}, {1, 1, 1}, {3, 2, 2}, {9, 4, 4}, {6, 1, 4}, {25, 12, 8}, {26, 4, 4}};
  for (const auto& c : cases) {
    // A new source for each row, since all rows use 3.0 s and would merge in a shared one.
    CMetroAnalyzerHints one;
    one.AddTimeSignatureHint(3.0, static_cast<MetroSignature>(c.signature));
    const BeatTrackerHints converted(one, 100);
    ASSERT_EQ(converted.NumTimeSigHints(), 1) << c.signature;
    EXPECT_EQ(converted.timeSigHints[0].numerator, c.numerator) << c.signature;
    EXPECT_EQ(converted.timeSigHints[0].denominator, c.denominator) << c.signature;
    EXPECT_EQ(converted.NumDownBeatHints(), 1) << c.signature;  // each new signature marks a bar
  }
}

TEST(BeatTrackerHints, ConditioningTriples) {
  BeatTrackerHints hints(100);
  hints.AddBeatHint(10.0, true, 1.0);   // frame 1000
  hints.AddBeatHint(10.5, false, 1.0);  // frame 1050
  hints.AddBeatHint(50.96, false, 1.0);  // frame 5096, just past the window
  // The window covers frames 1000 to 5095, as its end is exclusive.
  const auto triples = hints.GetHintsForConditioning(4096, 1000);
  ASSERT_EQ(triples.size(), 4096u);
  EXPECT_EQ(triples[0], (std::array<float, 3>{1, 1, 0}));
  // A triple's index is the hint's frame minus the start frame, here 1050 - 1000.
  EXPECT_EQ(triples[50], (std::array<float, 3>{1, 0, 1}));
  int marked = 0;
  for (const auto& t : triples) marked += t[0] != 0;
  // Counting over the whole window shows that no other frame is marked and that the hint at 5096
  // stays out.
  EXPECT_EQ(marked, 2);
  // The same hint falls inside a window starting at 2000, at index 5096 - 2000 = 3096.
  EXPECT_EQ(hints.GetHintsForConditioning(4096, 2000)[3096], (std::array<float, 3>{1, 0, 1}));
  EXPECT_TRUE(hints.GetHintsForConditioning(0, 0).empty());
  EXPECT_THROW(hints.GetHintsForConditioning(-1, 0), std::length_error);
}

TEST(BeatTrackerHints, FrameQueries) {
  BeatTrackerHints hints(100);
  EXPECT_EQ(hints.TimeSigHintNumerator(0), 0);
  EXPECT_EQ(hints.TempoHint(0), 0);
  hints.AddTimeSigHint(2.0, 3, 4, 1);
  hints.AddTimeSigHint(6.0, 6, 8, 1);
  hints.AddTempoHint(3.0, 100, 1.5, 1);
  hints.AddTempoHint(8.0, 0, 0, 1);
  // The rows sit on both sides of a hint's start, such as 199 and 200, because a hint applies from
  // its own frame on. Beats show at 200 and 600 although none were added directly: each appended
  // signature brought a downbeat. The tempo hint at 300 brings none. At 900 the tempo-0 hint from
  // 8.0 s is in force and reads the same as no hint.
  const struct {
    int frame;
    int numerator, denominator;
    double tempo, deviation;
    bool beat, downbeat;
  } cases[] = {
      {199, 0, 0, 0, 0, false, false}, {200, 3, 4, 0, 0, true, true},   {299, 3, 4, 0, 0, false, false},
      {300, 3, 4, 100, 1.5, false, false}, {600, 6, 8, 100, 1.5, true, true}, {900, 6, 8, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hints.TimeSigHintNumerator(c.frame), c.numerator) << c.frame;
    EXPECT_EQ(hints.TimeSigHintDenominator(c.frame), c.denominator) << c.frame;
    EXPECT_EQ(hints.TempoHint(c.frame), c.tempo) << c.frame;
    EXPECT_EQ(hints.TempoHintWithDeviation(c.frame), std::pair(c.tempo, c.deviation)) << c.frame;
    EXPECT_EQ(hints.BeatHint(c.frame), c.beat) << c.frame;
    EXPECT_EQ(hints.DownbeatHint(c.frame), c.downbeat) << c.frame;
  }
  EXPECT_EQ(hints.TimeSigHintDenominator(6.005, 0.01), 8);
  // The form taking a time looks only near that time and does not carry a signature forward, so it
  // gives 0 here although 6/8 is still in force.
  EXPECT_EQ(hints.TimeSigHintDenominator(6.02, 0.01), 0);
  // The tolerance works in both directions: the hint lies 0.005 s after the time asked for.
  EXPECT_TRUE(hints.HasTimeSigHintAtTime(1.995, 0.01));
  EXPECT_FALSE(hints.HasTimeSigHintAtTime(4.0, 0.01));
  EXPECT_EQ(hints.GetOccurringTimeSigNumerators(), (std::vector<int>{3, 6}));
  EXPECT_EQ(hints.GetOccurringTimeSignatures(), (std::vector<std::pair<int, int>>{{3, 4}, {6, 8}}));
}

TEST(BeatTrackerHints, ActiveSignatureFallsBackToTheDefaultOnlyWhenAsked) {
  BeatTrackerHints hints(100);
  EXPECT_EQ(hints.ActiveTimeSigHintAtTime(5.0, 0.01, true), std::pair(0, 0));  // default 0/0 until set
  hints.defaultNumerator = 4;
  hints.defaultDenominator = 4;
  EXPECT_EQ(hints.ActiveTimeSigHintAtTime(5.0, 0.01, true), std::pair(4, 4));
  EXPECT_EQ(hints.ActiveTimeSigHintAtTime(5.0, 0.01, false), std::pair(0, 0));
  hints.AddTimeSigHint(5.005, 3, 4, 1);
  EXPECT_EQ(hints.ActiveTimeSigHintAtTime(5.0, 0.01, false), std::pair(3, 4));  // before 5.0 + 0.01
  // The limit is 4.99 + 0.01 = 5.0, which is before the hint at 5.005, so the default answers.
  EXPECT_EQ(hints.ActiveTimeSigHintAtTime(4.99, 0.01, true), std::pair(4, 4));
}

TEST(BeatTrackerHints, TempoBoundsAndTempi) {
  BeatTrackerHints hints(100);
  EXPECT_TRUE(hints.GetOccurringTempi().empty());
  EXPECT_TRUE(hints.TempoHintsApproxConstant());
  hints.AddTempoHint(0, 120, 1.5, 1);
  // The deviation is a factor, not a distance in BPM: 120 / 1.5 = 80 and 120 x 1.5 = 180.
  EXPECT_EQ(hints.GetOccurringTempi(), (std::vector<float>{80, 180}));
  // This end marker has tempo 0 and must be left out of the constancy check, or no list with a
  // closed section could count as constant.
  hints.AddTempoHint(4, 0, 0, 1);
  hints.AddTempoHint(8, 120.0005, 1.5, 1);
  EXPECT_TRUE(hints.TempoHintsApproxConstant());
  hints.AddTempoHint(12, 121, 1.5, 1);
  EXPECT_FALSE(hints.TempoHintsApproxConstant());

  // A tempo is 60 divided by the seconds per beat, so 0.2 s gives 300. For two downbeats the gap
  // is first divided by the numerator: 2 s over 4 beats gives 120, over 3 beats 90. In the last
  // row the 0.5 s pair gives 120 and the 2.5 s bar gives 0.625 s per beat, hence 96.
  const struct {
    const char* what;
    std::vector<std::pair<double, bool>> beats;  // (time, downbeat)
    int signature;                               // numerator of a hint at 0, 0 for none
    std::pair<double, double> tempi;
  } cases[] = {
      {"one hint", {{1.0, false}}, 0, {0, 0}},
      {"every 0.5 s", {{0, false}, {0.5, false}, {1.0, false}, {1.5, false}}, 0, {120, 120}},
      {"0.2 s apart", {{0, false}, {0.2, false}}, 0, {300, 300}},
      {"a gap of 3 s or more lowers no tempo", {{0, false}, {0.5, false}, {3.5, false}}, 0, {120, 120}},
      // Two downbeats span a bar of the default 4/4: 0.5 s per beat; the pair
      // itself (2 s) does not lower the slowest tempo.
      {"bar of the default", {{0, true}, {2.0, true}}, 0, {120, 120}},
      {"bar of a 3/4 hint", {{0, true}, {2.0, true}}, 3, {90, 90}},
      // The first downbeat after plain beats opens the first bar.
      {"bar after plain beats", {{0, false}, {0.5, true}, {3.0, true}}, 0, {96, 120}},
  };
  for (const auto& c : cases) {
    BeatTrackerHints h(100);
    h.defaultNumerator = 4;
    h.defaultDenominator = 4;
    // Added before the beats: the downbeat it creates at 0 merges with the row's own beat at 0, so
    // the row still has just the beats it lists.
    if (c.signature) h.AddTimeSigHint(0, c.signature, 4, 1);
    for (const auto& [time, downbeat] : c.beats) h.AddBeatHint(time, downbeat, 1);
    const auto tempi = h.ComputeMinAndMaxTempoFromHints();
    EXPECT_NEAR(tempi.first, c.tempi.first, 1e-9) << c.what;
    EXPECT_NEAR(tempi.second, c.tempi.second, 1e-9) << c.what;
  }
}

TEST(BeatTrackerHints, RangesMasksAndShifts) {
  BeatTrackerHints hints(100);
  for (double t : {1.0, 2.0, 3.0, 4.0}) hints.AddBeatHint(t, false, 1);
  hints.AddTempoHint(2.0, 100, 1.5, 1);
  // The downbeat this brings merges into the hint at 3.0, so there are still four beat hints.
  hints.AddTimeSigHint(3.0, 3, 4, 1);

  BeatTrackerHints removed = hints;
  removed.RemoveAllHintsInTimeRange(2.0, 3.0, 0);  // strict: both ends stay
  EXPECT_EQ(removed.NumBeatHints(), 4);
  // Widening the range by 0.001 s brings both ends inside, which removes the beats at 2.0 and 3.0,
  // the tempo hint and the signature.
  removed.RemoveAllHintsInTimeRange(2.0, 3.0, 0.001);
  EXPECT_EQ(removed.NumBeatHints(), 2);
  EXPECT_EQ(removed.NumTempoHints(), 0);
  EXPECT_EQ(removed.NumTimeSigHints(), 0);

  const BeatTrackerHints masked = hints.GetMaskedVersion(2.0, 3.0);  // inclusive
  EXPECT_EQ(masked.NumBeatHints(), 2);
  EXPECT_EQ(masked.NumTempoHints(), 1);
  EXPECT_EQ(masked.NumTimeSigHints(), 1);
  EXPECT_EQ(hints.NumBeatHints(), 4);  // the original is untouched

  const BeatTrackerHints shifted = hints.GetShiftedVersion(-2.5);
  EXPECT_DOUBLE_EQ(shifted.beatHints[2].time, 0.5);
  EXPECT_EQ(shifted.beatHints[2].frame, 50);
  // 1.0 - 2.5 = -1.5 s. Shifting keeps hints that move before zero, with negative frames.
  EXPECT_EQ(shifted.beatHints[0].frame, -150);
  EXPECT_EQ(shifted.timeSigHints[0].frame, 50);

  BeatTrackerHints snapped = hints;
  // The first beat is 0.004 s from the beat and signature hints at 3.0 and pulls both. The second
  // is a full second from the nearest hint and moves nothing.
  snapped.SnapToBeats({MetroBeat(3.004, -1, 1), MetroBeat(5.0, -1, 1)}, 0.01);
  EXPECT_DOUBLE_EQ(snapped.beatHints[2].time, 3.004);
  EXPECT_EQ(snapped.beatHints[2].frame, 300);  // frames stay
  EXPECT_DOUBLE_EQ(snapped.timeSigHints[0].time, 3.004);
  EXPECT_DOUBLE_EQ(snapped.beatHints[3].time, 4.0);

  snapped.ClearHints();
  EXPECT_FALSE(snapped.HasHints());
  EXPECT_EQ(snapped.framesPerSecond, 100u);
}

TEST(BeatTrackerHints, ClosestBeatHintIndex) {
  BeatTrackerHints hints(100);
  // An empty list gives -1, so the result must be checked before it is used as an index.
  EXPECT_EQ(hints.ClosestBeatHintIndex(1.0), -1);
  for (double t : {1.0, 2.0, 3.0}) hints.AddBeatHint(t, false, 1);
  // Times outside the list give its first or last index, and the midpoints 1.5 and 2.5 go to the
  // earlier hint.
  const struct {
    double time;
    int index;
  } cases[] = {{-5, 0}, {1.0, 0}, {1.4, 0}, {1.5, 0}, {1.6, 1}, {2.5, 1}, {2.9, 2}, {9, 2}};
  for (const auto& c : cases) EXPECT_EQ(hints.ClosestBeatHintIndex(c.time), c.index) << c.time;
}

TEST(BeatTrackerHints, BeatListChecks) {
  BeatTrackerHints hints(100);
  hints.AddBeatHint(-0.5, true, 1);  // negative: never checked
  hints.AddBeatHint(1.0, true, 1);
  hints.AddBeatHint(2.0, false, 1);
  hints.AddBeatHint(3.0, false, 1);

  const std::vector<Beat> beats = {{0.996, false, 4, 4}, {2.004, false, 4, 4}, {3.006, false, 4, 4}};
  // A hint needs a beat within 0.005 s that has the same downbeat flag; only 2.0, which is 0.004 s
  // from a plain beat, has one.
  const auto ignored = hints.GetIgnoredBeatHints(beats);
  // 1.0 is met by a plain beat only; 3.0 is 0.006 s away.
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0].time, 1.0);
  EXPECT_EQ(ignored[1].time, 3.0);
  EXPECT_TRUE(BeatTrackerHints::IsBeatConstraintFulfilled(beats, 2.0, false));
  EXPECT_FALSE(BeatTrackerHints::IsBeatConstraintFulfilled(beats, 2.0, true));

  const struct {
    const char* what;
    std::vector<double> beats;
    double hint;
    std::vector<double> expected;
  } cases[] = {
      {"0.04 s away moves", {0.96, 1.5}, 1.0, {1.0, 1.5}},
      {"0.06 s away stays", {0.94, 1.5}, 1.0, {0.94, 1.5}},
      {"tie: the later beat moves", {0.97, 1.03}, 1.0, {0.97, 1.0}},
      {"past the end: the last beat", {0.5, 0.98}, 1.0, {0.5, 1.0}},
      {"before the first beat", {1.02, 1.5}, 1.0, {1.0, 1.5}},
  };
  for (const auto& c : cases) {
    BeatTrackerHints one(100);
    // The hint is a downbeat while the listed beats are plain, so a flag copied along with the
    // time would be noticed.
    one.AddBeatHint(c.hint, true, 1);
    std::vector<Beat> list;
    for (double t : c.beats) list.push_back({t, false, 4, 4});
    one.ResetToClosestHints(list);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_DOUBLE_EQ(list[i].time, c.expected[i]) << c.what;
      EXPECT_FALSE(list[i].downbeat) << c.what;  // flags are not touched
    }
  }

  std::vector<Beat> fresh;
  hints.ResetToClosestHints(fresh);
  // Four hints give three beats, because the one at -0.5 is skipped.
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0].time, 1.0);
  EXPECT_TRUE(fresh[0].downbeat);
  // Beats made from hints take over time and flag but carry no signature.
  EXPECT_EQ(fresh[0].numerator, 0);

  // The flag is copied in both directions: the downbeat hint at 1.0 sets one, and the plain hint
  // at 2.0 clears one.
  std::vector<Beat> exact = {{1.0, false, 4, 4}, {1.0, false, 4, 4}, {2.0, true, 4, 4}};
  hints.EnforceConsistencyWithHints(exact);
  EXPECT_TRUE(exact[0].downbeat);
  EXPECT_FALSE(exact[1].downbeat);  // only the first beat at the hint's time
  EXPECT_FALSE(exact[2].downbeat);
}

TEST(BeatTrackerHints, InferredTempoSections) {
  // Downbeats at 0, 2, 4, 6 s with beats every 0.5 s between them.
  const auto base = [] {
    BeatTrackerHints h(100);
    // Inference needs to know how many beats make a bar. Without a signature hint that comes from
    // this default, and the second case shows that 0/0 yields no sections.
    h.defaultNumerator = 4;
    h.defaultDenominator = 4;
    AddBeatRun(h, 0, 6, 0.5, 4);
    return h;
  };
  // Each edit changes the base hints before inference runs. Their 0.5 s spacing gives 120 BPM, and
  // a run that lasts to the final hint gets no end marker. A gap counts as long above 8 x 0.5 = 4
  // s: from 6 to 20 it is 14 s, so the marker goes to 20, while from 6 to 9 it is 3 s, so the
  // marker goes to 6.
  const struct {
    const char* what;
    void (*edit)(BeatTrackerHints&);
    std::vector<TempoRow> expected;
  } cases[] = {
      {"one run of beats", [](BeatTrackerHints&) {}, {{0, 120, 1.5}}},
      {"no default signature", [](BeatTrackerHints& h) { h.defaultNumerator = h.defaultDenominator = 0; }, {}},
      {"a gap above 8 intervals ends it at the far hint",
       [](BeatTrackerHints& h) { h.AddBeatHint(20, true, 1); }, {{0, 120, 1.5}, {20, 0, 0}}},
      {"a shorter gap ends it on the last regular hint",
       [](BeatTrackerHints& h) { h.AddBeatHint(9, true, 1); }, {{0, 120, 1.5}, {6, 0, 0}}},
      {"an existing tempo in force wins",
       [](BeatTrackerHints& h) { h.AddTempoHint(0, 100, 1.5, 1); }, {{0, 100, 1.5}}},
      {"the dropped tempo fills the next existing end marker",
       [](BeatTrackerHints& h) {
         // The inferred section at 0 meets this tempo and is dropped. Its 120 BPM goes into the
         // marker at 5, which thereby starts a section, and the inferred end at 20 remains to
         // close it.
         h.AddTempoHint(0, 100, 1.5, 1);
         h.AddTempoHint(5, 0, 0, 1);
         h.AddBeatHint(20, true, 1);
       },
       {{0, 100, 1.5}, {5, 120, 1.5}, {20, 0, 0}}},
      {"after an irregular first bar the run starts at the next bar",
       [](BeatTrackerHints& h) {
         // The range is open at both ends, so removing a single time needs a tolerance above 0.
         h.RemoveAllBeatHintsInTimeRange(1.0, 1.0, 0.001);
         h.AddBeatHint(1.2, false, 1);
       },
       {{2, 120, 1.5}}},
      // The bar completing the first run carries a new signature: the first run
      // ends on the beat before it and a 3/4 run starts there.
      {"a signature change ends the run",
       [](BeatTrackerHints& h) {
         // Leaves the beats at 0, 0.5, 1.0 and 1.5. The run added below has downbeats at 2.0 and
         // 3.5, which is the whole 3/4 bar the second section needs.
         h.RemoveAllBeatHintsInTimeRange(2.0, 6.0, 0.001);
         h.AddTimeSigHint(2.0, 3, 4, 1);
         AddBeatRun(h, 2.0, 4.5, 0.5, 3);
       },
       {{0, 120, 1.5}, {1.5, 0, 0}, {2, 120, 1.5}}},
  };
  for (const auto& c : cases) {
    BeatTrackerHints h = base();
    c.edit(h);
    h.AddInferredTempoHints();
    ExpectTempoRows(h, c.expected, c.what);
  }
}

TEST(BeatTrackerHints, InferredTempoFromBarStartsOnly) {
  // With downbeats alone, the tempo comes from the bar length: 2 s over the 4 beats of the default
  // signature is 0.5 s per beat, or 120 BPM. The step from 6 to 7 is half a bar, so the run ends
  // at 6. The step from 6 to 11 is 5 s, more than two bars of 2 s, so the marker goes to 11.
  const struct {
    const char* what;
    std::vector<double> downbeats;
    std::vector<TempoRow> expected;
  } cases[] = {
      {"three downbeats 2 s apart", {0, 2, 4, 6}, {{0, 120, 1.5}}},
      {"two bars are not enough", {0, 2}, {}},
      // The irregular downbeat at 7 ends the bar run on the last regular one.
      {"an irregular bar ends it", {0, 2, 4, 6, 7}, {{0, 120, 1.5}, {6, 0, 0}}},
      {"a gap above two bars ends it there", {0, 2, 4, 6, 11}, {{0, 120, 1.5}, {11, 0, 0}}},
  };
  for (const auto& c : cases) {
    BeatTrackerHints h(100);
    h.defaultNumerator = 4;
    h.defaultDenominator = 4;
    for (double t : c.downbeats) h.AddBeatHint(t, true, 1);
    h.AddInferredTempoHints();
    ExpectTempoRows(h, c.expected, c.what);
  }
}

}  // namespace
