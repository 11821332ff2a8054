/*
 * Checks the hint set and the beat functions that use it on small hand-made lists. Most beats lie
 * 0.5 s apart, so expected times and tempi can be worked out by hand. Table-driven cases cover
 * grouping, downbeat search and JSON text, while the other tests change one set step by step, so
 * the order of their calls matters. Limits are tested from both sides where a rule depends on one.
 */
#include "kit/result_model/analyzer_hints.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using Hints = CMetroAnalyzerHints;

// Goes through AddBeatHint, so the list ends up in time order whatever order the pairs are given
// in, and no groups are made.
Hints WithBeatHints(std::initializer_list<std::pair<double, double>> hints) {
  Hints set;
  for (const auto& [time, position] : hints) set.AddBeatHint(time, position, false);
  return set;
}

// Beat i lies at 0.5 * i seconds, so nine beats run from 0 to 4.0.
MetroBeatList EveryHalfSecond(int count) {
  MetroBeatList beats;
  for (int i = 0; i < count; ++i) beats.emplace_back(0.5 * i, -1, 1);
  return beats;
}

std::string Json(const Hints& hints) {
  std::ostringstream os;
  os.precision(14);
  hints.AppendJsonString(os);
  return os.str();
}

TEST(AnalyzerHints, Grouping) {
  const struct {
    std::vector<double> times;
    std::vector<std::int32_t> groups;
  } cases[] = {
      // The jump to 5.0 breaks the run; the last two end the list inside a group.
      {{0.0, 0.5, 1.0, 1.5, 5.0, 5.5}, {0, 4}},
      {{0.0, 9.0}, {0, 1}},
      {{3.0}, {0}},
      {{}, {}},
      {{0.0, 0.2, 0.4, 0.6}, {0, 1, 2, 3}},  // 300 BPM
      {{0.0, 1.2, 2.4, 3.6}, {0, 1, 2, 3}},  // 50 BPM
      // 0.5, 0.6 (mean 0.55), then 0.9 lies more than half the mean away: a new group at 2.0.
      {{0.0, 0.5, 1.1, 2.0, 2.5}, {0, 3}},
  };
  for (const auto& c : cases) {
    std::vector<Hints::BeatHint> list;
    // Positions stay at -1 because grouping looks at the times alone.
    for (double t : c.times) list.push_back({t, -1, false, false});
    Hints hints;
    hints.SetBeatHints(list, true);
    EXPECT_EQ(hints.groupStarts, c.groups) << c.times.size();
  }
}

TEST(AnalyzerHints, SortedInsertsPutTheNewestFirstAmongEquals) {
  Hints hints;
  hints.AddBeatHint(1.0, -1, false);
  hints.AddBeatHint(0.5, -1, false);
  hints.AddBeatHint(1.0, 0, true);
  ASSERT_EQ(hints.beatHints.size(), 3u);
  EXPECT_EQ(hints.beatHints[0].time, 0.5);
  // The hint added last stands ahead of the older one at 1.0; its position 0 and its flag tell the
  // two apart.
  EXPECT_EQ(hints.beatHints[1].beatPosition, 0);
  EXPECT_TRUE(hints.beatHints[1].callerFlag);
  hints.AddLockRangeHint(4, 1);
  hints.AddLockRangeHint(2, 1);
  EXPECT_EQ(hints.lockRangeHints[0].start, 2);
  hints.SetSingleSignatureHint(eMetroSign3_4);
  hints.AddTimeSignatureHint(-1, eMetroSign6_8);
  ASSERT_EQ(hints.timeSignatureHints.size(), 2u);
  // The single hint sits at time 0, so the one at -1 goes before it and moves 3/4 to index 1.
  EXPECT_EQ(hints.timeSignatureHints[1].signature, eMetroSign3_4);
  hints.SetTempoHints({{3, 100, false}, {1, 90, false}});
  EXPECT_EQ(hints.tempoHints[0].tempo, 90);

  // The constructor takes the list as given.
  const Hints raw({{2, -1, false, false}, {1, -1, false, false}}, 17);
  // Time 2 is still first, which shows that nothing was sorted.
  EXPECT_EQ(raw.beatHints[0].time, 2);
  EXPECT_TRUE(raw.groupStarts.empty());
}

TEST(AnalyzerHints, GridHintsBetweenFullBeats) {
  Hints hints = WithBeatHints({{0.0, 0}, {2.0, 4}});
  hints.CompileGridHints(8, {}, 0.125);
  ASSERT_EQ(hints.beatHints.size(), 5u);
  const double times[] = {0, 0.5, 1.0, 1.5, 2.0};
  for (int i = 0; i < 5; ++i) {
    EXPECT_DOUBLE_EQ(hints.beatHints[i].time, times[i]);
    EXPECT_EQ(hints.beatHints[i].beatPosition, i);
    EXPECT_EQ(hints.beatHints[i].isGridHint, i > 0 && i < 4);
  }
  // Consecutive beats have a span of 1 and leave nothing to fill in between.
  Hints neighbours = WithBeatHints({{0.0, 0}, {0.5, 1}});
  neighbours.CompileGridHints(8, {}, 0.125);
  EXPECT_EQ(neighbours.beatHints.size(), 2u);
  // Beyond maxSpan only a sparse stretch of beats gets grid hints: 9 beats in
  // between (8 counted) for a span of 10 is not below 10 x 0.5.
  Hints far = WithBeatHints({{0.0, 0}, {5.0, 10}});
  // The span of 10 exceeds maxSpan 4 but not 8 x 4 = 32, so the number of beats in between
  // decides.
  far.CompileGridHints(4, EveryHalfSecond(11), 0.5);
  EXPECT_EQ(far.beatHints.size(), 2u);
  // Now 8 is below 10 x 1.0, so nine grid hints join the two existing ones.
  far.CompileGridHints(4, EveryHalfSecond(11), 1.0);
  EXPECT_EQ(far.beatHints.size(), 11u);
}

TEST(AnalyzerHints, TempoHintsFromBeatHintsAndFileLength) {
  // The hint at 1.0 has no position and is skipped, so the first pair runs from 0.0 to 2.0: 4
  // beats in 2 s, or 120 BPM.
  Hints hints = WithBeatHints({{0.0, 0}, {1.0, -1}, {2.0, 4}, {10.0, 20}});
  hints.CreateTempoHintsFromBeatHints(8);
  ASSERT_EQ(hints.tempoHints.size(), 2u);  // 16 beats to the last hint exceed 8
  EXPECT_DOUBLE_EQ(hints.tempoHints[0].tempo, 120);
  EXPECT_EQ(hints.tempoHints[1].time, 2.0);

  // The first two intervals give exactly 20 and 480 BPM, which are still accepted; the others give
  // 19.9 and 600. An accepted interval yields two hints, one for itself and one at the last beat
  // hint.
  const struct {
    double interval;
    bool strong;
  } strong_cases[] = {{3.0, true}, {0.125, true}, {60 / 19.9, false}, {0.1, false}};
  for (const auto& c : strong_cases) {
    Hints pair = WithBeatHints({{1.0, -1}, {1.0 + c.interval, -1}});
    pair.CreateStrongTempoHintsFromCompleteBeatHints();
    EXPECT_EQ(pair.tempoHints.size(), c.strong ? 2u : 0u) << c.interval;
    if (c.strong) {
      EXPECT_TRUE(pair.tempoHints[1].isStrong);
    }
  }

  Hints global;
  global.CreateGlobalTempoHintsFromFileLength(8.0, 4);  // 30 (out), 60, 120
  ASSERT_EQ(global.globalTempoHints.size(), 2u);
  EXPECT_EQ(global.globalTempoHints[0].tempo, 60);
  EXPECT_EQ(global.globalTempoHints[1].deviation, 20);
  // Both calls add to the same set, so the total of 2 shows that the second added nothing.
  Hints edges;
  edges.CreateGlobalTempoHintsFromFileLength(6.0, 4);  // 40 (out), 80, 160
  edges.CreateGlobalTempoHintsFromFileLength(1.0, 4);  // 240 and more: all out
  EXPECT_EQ(edges.globalTempoHints.size(), 2u);
}

TEST(AnalyzerHints, DownbeatQueries) {
  const MetroBeatList beats = EveryHalfSecond(12);
  // Beats lie at 0.5 * index, so an expected 1.5 is beat 3. The first two rows agree because
  // position 5 in a bar of 4 has the same phase as position 1. In the last row -1.5 truncates to
  // -1, which leads one beat forward from beat 4 to 2.5.
  const struct {
    double time, position;
    int beats_per_bar;
    double expected;
  } cases[] = {
      {2.0, 1, 4, 1.5},   // beat 4 minus phase 1
      {2.0, 5, 4, 1.5},
      // 0.25 s from both neighbours: the later beat, too far, so the next beat with phase 2.
      {2.25, 1, 4, 2.0},
      {0.5, 3, 4, 1.0},   // phase above the index: a bar later
      {5.8, 3, 4, 0.0},   // past the last beat: the first beat
      {2.0, -1.5, 4, 2.5},
  };
  for (const auto& c : cases) {
    // The hint at 0.3 has no position and must be passed over, although it comes first.
    Hints hints = WithBeatHints({{0.3, -1}, {c.time, c.position}});
    EXPECT_DOUBLE_EQ(hints.FindDownbeatPositionWithBeats(beats, c.beats_per_bar), c.expected) << c.time;
  }
  Hints none = WithBeatHints({{0.3, -1}});
  EXPECT_EQ(none.FindDownbeatPositionWithBeats(beats, 4), 0.0);
  EXPECT_EQ(none.FindDownbeatPositionWithBeats({}, 4), 0.0);
  EXPECT_FALSE(none.HasDownbeatInformation());
  EXPECT_EQ(none.FirstDownbeatPosition(), -100);
  // The two fallbacks differ: a full-beat search that fails reports time -1, a phase search time
  // 0.
  EXPECT_EQ(none.FirstFullBeatHint().time, -1);
  EXPECT_EQ(none.FirstBeatHintWithPhaseInfo().time, 0);
  // A set downbeat hint is returned as it is, even though 7.5 lies beyond the last beat at 5.5.
  none.downbeatHint = 7.5;
  EXPECT_EQ(none.FindDownbeatPositionWithBeats(beats, 4), 7.5);
  EXPECT_TRUE(none.HasDownbeatInformation());

  // Gives the three queries different answers: 0.5 is a position but not a full beat, 2 is a full
  // beat but not a downbeat, and 0 is the downbeat.
  Hints phased = WithBeatHints({{1.0, 0.5}, {2.0, 2}, {3.0, 0}});
  EXPECT_EQ(phased.FirstBeatHintWithPhaseInfo().time, 1.0);
  EXPECT_EQ(phased.FirstFullBeatHint().time, 2.0);
  EXPECT_EQ(phased.FirstDownbeatPosition(), 3.0);
}

TEST(AnalyzerHints, NearestHintsAndShiftingBeats) {
  const MetroBeatList beats = EveryHalfSecond(9);
  const std::vector<Hints::BeatHint> hints = {{0.3, -1, false, false}, {1.96, -1, false, false}};
  // The hint at 0.3 is 0.2 s from its nearest beat and fails the limit of 0.1; the one at 1.96 is
  // 0.04 s from beat 4.
  EXPECT_EQ(BeatNearHint(beats, hints) - beats.begin(), 4);
  const auto [beat, hint] = BeatNearestToHint(beats, hints);
  EXPECT_EQ(beat - beats.begin(), 4);
  EXPECT_EQ(hint - hints.begin(), 1);
  const MetroBeatList no_beats;
  // For an empty list begin and end are the same, so this checks for the end iterator.
  EXPECT_TRUE(BeatNearHint(no_beats, hints) == no_beats.begin());
  EXPECT_TRUE(BeatNearestToHint(no_beats, hints).second == hints.end());

  // 0.01 s off with minShift 0.02: nothing moves.
  MetroBeatList close = beats;
  EXPECT_FALSE(ShiftBeatsToMatchHints(close, {{2.01, -1, false, false}}, 4.0, 0.02));
  EXPECT_EQ(close[4].time, 2.0);
  // 0.1 s later: every beat moves a fifth of its interval.
  MetroBeatList shifted = beats;
  ASSERT_TRUE(ShiftBeatsToMatchHints(shifted, {{2.1, -1, false, false}}, 4.0, 0.02));
  EXPECT_NEAR(shifted[4].time, 2.1, 1e-12);
  // With equal intervals of 0.5 s the fraction 0.2 moves the first beat by the same 0.1 s as the
  // matched one.
  EXPECT_NEAR(shifted[0].time, 0.1, 1e-12);
  // One beat has no interval, and an end time of 0 would leave no beat: both stay.
  MetroBeatList one = {MetroBeat(1.0, -1, 1)};
  EXPECT_FALSE(ShiftBeatsToMatchHints(one, {{1.3, -1, false, false}}, 4.0, 0.02));
  EXPECT_EQ(one.size(), 1u);
  MetroBeatList kept = beats;
  EXPECT_FALSE(ShiftBeatsToMatchHints(kept, {{2.1, -1, false, false}}, 0, 0.02));
  EXPECT_EQ(kept.size(), beats.size());
  // Without hints there is no pair to measure, so the list stays as it is.
  EXPECT_FALSE(ShiftBeatsToMatchHints(kept, {}, 4.0, 0.02));
}

TEST(AnalyzerHints, HintsMemberJson) {
  const struct {
    const char* what;
    Hints hints;
    std::string expected;
  } cases[] = {
      {"empty", Hints(), "{}"},
      {"lock ranges only", [] { Hints h; h.AddLockRangeHint(2.5, 4); return h; }(),
       R"({"LockRangeHintList":[{"t":2.5,"duration":4}]})"},
      {"beat hints and groups",
       [] {
         // Intervals of 0.5 s make a single group starting at 0. The positions 1.5 and -1 are both
         // written as no downbeat.
         Hints h = WithBeatHints({{0.0, 0}, {0.5, 1.5}, {1.0, -1}});
         h.GroupBeatHints();
         return h;
       }(),
       R"({"TimedHintList":[{"t":0,"is_downbeat":1},{"t":0.5,"is_downbeat":0},{"t":1,"is_downbeat":0}],"THGList":[0]})"},
      {"signatures", [] { Hints h; h.AddTimeSignatureHint(1, eMetroSign3_4); h.AddTimeSignatureHint(2, eMetroSignUndef); return h; }(),
       R"({"time_signatures":[{"t":1,"signature":"3/4"},{"t":2,"signature":"Undefined"}]})"},
      // Tempo, global tempo and downbeat hints are not written.
      {"not written", [] { Hints h; h.AddTempoHint(1, 120); h.downbeatHint = 3; h.CreateGlobalTempoHintsFromFileLength(8, 4); return h; }(),
       "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(c.hints), c.expected) << c.what;
    // Parsing the text as well catches malformed JSON that a mistyped expected string would let
    // through.
    EXPECT_TRUE(nlohmann::json::accept(Json(c.hints))) << c.what;
  }
  Hints global_only;
  global_only.CreateGlobalTempoHintsFromFileLength(8, 4);
  // Group starts merely index the beat hints, so on their own they give nothing to write.
  global_only.groupStarts = {0};
  EXPECT_FALSE(global_only.HasHintsToWrite());
  global_only.downbeatHint = 1;
  EXPECT_TRUE(global_only.HasHintsToWrite());
}

TEST(AnalyzerHints, ClearShiftEqualityAndTrace) {
  Hints hints = WithBeatHints({{1.0, 0}, {2.0, -1}});
  hints.AddTempoHint(1.0, 120);
  hints.AddTimeSignatureHint(1.0, eMetroSign3_4);
  hints.AddLockRangeHint(1, 2);
  hints.downbeatHint = 1.0;
  hints.CreateGlobalTempoHintsFromFileLength(8, 4);

  // Works on a copy, so the original remains available for the comparisons below.
  Hints shifted = hints;
  shifted.Shift(0.5);
  EXPECT_EQ(shifted.beatHints[0].time, 1.5);
  EXPECT_EQ(shifted.tempoHints[0].time, 1.5);
  EXPECT_EQ(shifted.timeSignatureHints[0].time, 1.0);
  EXPECT_EQ(shifted.lockRangeHints[0].start, 1);
  EXPECT_EQ(shifted.downbeatHint, 1.0);
  // The times differ by exactly 0.5, which a tolerance of 0.5 still accepts and 0.4 does not.
  EXPECT_TRUE(shifted.IsEqualWithTolerance(hints, 0.5));
  EXPECT_FALSE(shifted.IsEqualWithTolerance(hints, 0.4));
  Hints other_signature = hints;
  other_signature.timeSignatureHints[0].signature = eMetroSign4_4;
  // A different signature makes the sets unequal however large the tolerance is.
  EXPECT_FALSE(other_signature.IsEqualWithTolerance(hints, 1));

  std::ostringstream trace;
  hints.Trace(trace);
  // Compares the text character by character, including the spaces at the line ends.
  EXPECT_EQ(trace.str(),
            "DownbeatHint: 1 \nBeatHints:\n (1, 0, 0) (2, -1, 0)\nTempoHints:\n (1, 120)\n"
            "TimeSignatureHints:\n (1: 3/4) \nGlobalTempoHints:\n (1:  60, 20)  (1:  120, 20) \n");

  hints.Clear();
  EXPECT_TRUE(hints.beatHints.empty());
  EXPECT_TRUE(hints.tempoHints.empty());
  EXPECT_TRUE(hints.lockRangeHints.empty());
  EXPECT_EQ(hints.downbeatHint, -100);
  // The two global hints, 60 and 120 BPM, survive Clear.
  EXPECT_EQ(hints.globalTempoHints.size(), 2u);
}

}  // namespace
