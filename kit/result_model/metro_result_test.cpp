/*
 * Checks CMetroResult and the free functions that work on it against small hand-computed inputs.
 * Each test builds its own results, so no state passes between tests, but the order inside a test
 * counts: the copy test grows one result step by step, and the single-tempo grid is reused as the
 * source of derived and scaled results. Beat lists are reduced to their times before they are
 * compared. Many expected times are compared exactly, which works because steps such as 0.5 s have
 * an exact binary form.
 */
#include "kit/result_model/metro_result.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

std::vector<double> Times(const MetroBeatList& beats) {
  std::vector<double> times;
  for (const MetroBeat& b : beats) times.push_back(b.time);
  return times;
}

TEST(MetroResult, EmptyAndSeededConstruction) {
  const CMetroResult& empty = CMetroResult::EMPTY;
  EXPECT_EQ(empty.version, 2u);
  EXPECT_EQ(empty.duration, 0);
  EXPECT_EQ(empty.relevantEndTime, 1e12);
  EXPECT_EQ(empty.downbeatPosition, -1);
  EXPECT_TRUE(empty.tempoList.empty() && empty.beatList.empty() && empty.signTimeList.empty() &&
              empty.chordList.empty() && empty.swingList.empty() && empty.loopPoints.empty());
  EXPECT_EQ(empty.hints.downbeatHint, -100);
  EXPECT_EQ(empty.InitialResult().get(), nullptr);
  EXPECT_EQ(empty.RecordingContext(), nullptr);

  // With the flag set, the lists checked below start with one default node each, while beats,
  // melody and audio levels stay empty.
  const CMetroResult seeded(30, true);
  EXPECT_EQ(seeded.duration, 30);
  ASSERT_EQ(seeded.tempoList.size(), 1u);
  EXPECT_EQ(seeded.tempoList[0].tempo, 120);
  EXPECT_EQ(seeded.signTimeList[0].signature, eMetroSign4_4);
  EXPECT_TRUE(seeded.chordList[0].chord.IsUndef());
  EXPECT_TRUE(seeded.chordsFromSaliencesList[0].chord.IsUndef());
  EXPECT_TRUE(seeded.chordCandidatesList[0].candidates.empty());
  EXPECT_EQ(seeded.tuningList[0].tuning, 0);
  EXPECT_EQ(seeded.scaleList[0].scale, CScaleHeavy());
  EXPECT_EQ(seeded.signKeyList[0].signKey, CSignKeyHeavy(CScaleHeavy()));
  EXPECT_EQ(seeded.swingList[0].swing, 0.5);
  EXPECT_EQ(seeded.swingList[0].confidence, -1);
  EXPECT_TRUE(seeded.beatList.empty() && seeded.melodyList.empty() && seeded.audioRMSList.empty());

  CHarmAnlsChordForMetro chord;
  chord.root = 7;
  chord.intervals = {0, 4, 7};
  // The given chord goes into chordList alone; the list from saliences still starts with an
  // undefined chord.
  const CMetroResult given(96, eMetroSign6_8, chord, 442, 12);
  EXPECT_EQ(given.tempoList[0].tempo, 96);
  EXPECT_EQ(given.signTimeList[0].signature, eMetroSign6_8);
  EXPECT_EQ(given.chordList[0].chord, chord);
  EXPECT_TRUE(given.chordsFromSaliencesList[0].chord.IsUndef());
  EXPECT_EQ(given.tuningList[0].tuning, 442);
  EXPECT_EQ(given.duration, 12);
  EXPECT_EQ(given.mtrEndAtRecordingTime, 0);
}

TEST(MetroResult, CopiesShareTheInitialResultAndTheRecordingContext) {
  CMetroResult result(10, true);
  // One beat exists before the freeze and a second follows it, so a count of 1 in the snapshot
  // proves that it is neither live nor replaced.
  result.beatList.emplace_back(1, -1, 1);
  result.MakeInitialResult();
  const auto initial = result.InitialResult();
  ASSERT_NE(initial.get(), nullptr);
  EXPECT_EQ(initial->beatList.size(), 1u);
  // The snapshot carries no initial result of its own, so snapshots do not form a chain.
  EXPECT_EQ(initial->InitialResult().get(), nullptr);
  result.beatList.emplace_back(2, -1, 1);
  result.MakeInitialResult();  // frozen once
  EXPECT_EQ(result.InitialResult().get(), initial.get());
  EXPECT_EQ(initial->beatList.size(), 1u);

  CMetroResult copy = result;
  EXPECT_EQ(copy.InitialResult().get(), initial.get());
  // The three owners are the local pointer, result and copy: copying a result shares the snapshot
  // instead of duplicating it.
  EXPECT_EQ(initial.use_count(), 3);
  CMetroResult moved = std::move(copy);
  EXPECT_EQ(moved.InitialResult().get(), initial.get());
  EXPECT_EQ(copy.InitialResult().get(), nullptr);  // a moved-from result is left without one

  // A recording context never nests.
  CMetroResult context(5, false);
  context.MakeInitialResult();
  // The context gets an initial result and a context of its own first, so that the null checks on
  // the stored copy below show both being stripped.
  context.SetRecordingContext(&result);
  ASSERT_NE(context.RecordingContext(), nullptr);
  result.SetRecordingContext(&context);
  const CMetroResult* stored = result.RecordingContext();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->duration, 5);
  EXPECT_EQ(stored->InitialResult().get(), nullptr);
  EXPECT_EQ(stored->RecordingContext(), nullptr);
  result.SetRecordingContext(nullptr);
  EXPECT_EQ(result.RecordingContext(), nullptr);
  result.SetIntitalResult(nullptr);
  EXPECT_EQ(result.InitialResult().get(), nullptr);
}

TEST(MetroResult, DefaultAndSingleTempoResults) {
  CMetroResult single(2.0, false);
  CreateSingleTempoMetroResult(single, 120);
  // At 120 the step is 60 / 120 = 0.5 s, and the beat that falls exactly on the duration of 2.0 is
  // included.
  EXPECT_EQ(Times(single.beatList), (std::vector<double>{0, 0.5, 1.0, 1.5, 2.0}));
  EXPECT_EQ(single.downbeatPosition, 0);
  ASSERT_EQ(single.signTimeList.size(), 1u);
  EXPECT_EQ(single.signTimeList[0].signature, eMetroSign4_4);
  ASSERT_EQ(single.tempoList.size(), 1u);
  EXPECT_EQ(single.tempoList[0].tempo, 120);

  CMetroResult negative(-1, false);
  CreateSingleTempoMetroResult(negative, 120);
  // A negative duration gives no beats at all, not even one at 0.
  EXPECT_TRUE(negative.beatList.empty());
  // A tempo that cannot step forward counts as one beat per second.
  CMetroResult backwards(2.5, false);
  // The step would be 60 / -60 = -1 s; with the fallback of 1 s, three beats fit into 2.5 s.
  CreateSingleTempoMetroResult(backwards, -60);
  EXPECT_EQ(Times(backwards.beatList), (std::vector<double>{0, 1, 2}));

  const CMetroResult defaults = CMetroResult::CreateDefaultResultWithLength(1.75);
  // The next beat would stand at 2.0, past the length of 1.75.
  EXPECT_EQ(Times(defaults.beatList), (std::vector<double>{0, 0.5, 1.0, 1.5}));
  EXPECT_EQ(defaults.downbeatPosition, 0);
  EXPECT_EQ(defaults.tempoList.size(), 1u);
  EXPECT_TRUE(defaults.chordList.empty());

  CMetroResult dummy(3, true);
  dummy.beatList.emplace_back(1, -1, 1);
  // The seeded signature plus this one make two, so the size of 1 below shows that the list is set
  // up afresh.
  dummy.signTimeList.emplace_back(2, -1, eMetroSign3_4);
  dummy.SetupDummyResult();
  EXPECT_TRUE(dummy.beatList.empty());
  ASSERT_EQ(dummy.signTimeList.size(), 1u);
  EXPECT_EQ(dummy.downbeatPosition, 0);

  CMetroResult derived(2.0, false);
  derived.beatList = single.beatList;
  derived.CreateTempoNodesFromBeats();
  // Four equal intervals of 0.5 s collapse into one tempo node.
  ASSERT_EQ(derived.tempoList.size(), 1u);
  derived.beatList.clear();
  derived.downbeatPosition = -3;
  derived.CreateBeatsFromTempoCurveAndDownbeat();
  EXPECT_EQ(derived.downbeatPosition, 0);
  // A negative downbeat counts as 0. Unlike the single-tempo grid above, this path leaves out the
  // beat at the duration itself, 2.0.
  EXPECT_EQ(Times(derived.beatList), (std::vector<double>{0, 0.5, 1.0, 1.5}));

  const std::vector<MetroTempoNode> from_grid = TempoListFromTempoGridList({{0, 1, 100}, {4, 8, 90}});
  ASSERT_EQ(from_grid.size(), 2u);
  EXPECT_EQ(from_grid[1].time, 4);
  EXPECT_EQ(from_grid[1].tempo, 90);
  // The middle value of the grid entry, 8, does not end up as the confidence.
  EXPECT_EQ(from_grid[1].confidence, -1);

  // The last argument decides about the beats: true drops them, false keeps all five although the
  // tempo has changed.
  const CMetroResult scaled = ResultWithScaledTempoCurve(single, 0.5, true);
  EXPECT_EQ(scaled.tempoList[0].tempo, 60);
  EXPECT_TRUE(scaled.beatList.empty());
  EXPECT_EQ(ResultWithScaledTempoCurve(single, 2, false).beatList.size(), 5u);
}

TEST(MetroResult, TempoStatistics) {
  const std::vector<MetroTempoNode> tempo = {{0, -1, 100}, {10, -1, 200}};
  // Weighted by time in force: 5 s at 100 and 5 s at 200 give 1500 / 10 = 150.
  EXPECT_DOUBLE_EQ(ComputeMeanTempo(tempo, 5, 15), 150);
  // The range lies wholly after the last node, and the result is 0 rather than that node's tempo.
  EXPECT_EQ(ComputeMeanTempo(tempo, 20, 30), 0);
  // An empty range falls back to the whole list. The last node has no end, so it weighs 0.1 s
  // against the 10 s of the first.
  EXPECT_DOUBLE_EQ(ComputeMeanTempo(tempo, 5, 5), (100 * 10 + 200 * 0.1) / 10.1);
  EXPECT_DOUBLE_EQ(ComputeMeanTempo(tempo, 0, 10), 100);
  EXPECT_EQ(ComputeMeanTempo({}, 0, 10), 0);
  // A single node is returned as it is, although it starts inside the range.
  EXPECT_EQ(ComputeMeanTempo({{3, -1, 90}}, 0, 10), 90);

  // A reference of -1 means the mean of the range: both halves are 50 away from 150, and 50 * 50 =
  // 2500.
  EXPECT_DOUBLE_EQ(ComputeTempoVariance(tempo, 5, 15, -1), 2500);
  // Around 100 the first half adds nothing and the second 100 * 100 over half the time, hence
  // 5000.
  EXPECT_DOUBLE_EQ(ComputeTempoVariance(tempo, 5, 15, 100), 5000);
  EXPECT_EQ(ComputeTempoVariance(tempo, 15, 5, -1), 0);
  EXPECT_EQ(ComputeTempoVariance({{0, -1, 90}}, 0, 5, -1), 0);

  // Both ends of the range are inclusive, so the node at 10 counts.
  EXPECT_EQ(ComputeMaxTempo(tempo, 0, 10), 200);
  EXPECT_EQ(ComputeMinTempo(tempo, 0, 10), 100);
  EXPECT_EQ(ComputeMaxTempo(tempo, 2, 8), 0);  // the node in force at 2 is not counted
  // With no node inside the range, the minimum is 1e8 and the maximum 0; callers have to expect
  // these values.
  EXPECT_EQ(ComputeMinTempo(tempo, 2, 8), 1e8);

  std::vector<MetroTempoNode> scaled = tempo;
  ScaleTempo(scaled, 1.5);
  EXPECT_EQ(scaled[1].tempo, 300);
}

TEST(MetroResult, DominatingMusicalContent) {
  using Content = std::vector<MetroMusicalContentNode>;
  // Each class is weighed by the seconds it is in force within the range. In "1 ahead" class 0
  // holds for 4 s and class 1 for 6 s; in "2 must beat both" 5 s against 5 s is not enough for
  // class 2.
  const struct {
    const char* what;
    Content content;
    double from, to;
    MetroMusicalContent expected;
  } cases[] = {
      {"tie of 0 and 1 goes to 0", {{0, -1, eMusicalContentClass0}, {5, -1, eMusicalContentClass1}}, 0, 10,
       eMusicalContentClass0},
      {"1 ahead", {{0, -1, eMusicalContentClass0}, {4, -1, eMusicalContentClass1}}, 0, 10, eMusicalContentClass1},
      {"2 must beat both", {{0, -1, eMusicalContentClass2}, {5, -1, eMusicalContentClass1}}, 0, 10,
       eMusicalContentClass1},
      {"2 ahead", {{0, -1, eMusicalContentClass2}, {6, -1, eMusicalContentClass1}}, 0, 10, eMusicalContentClass2},
      {"undefined classes add nothing", {{0, -1, eMusicalContentUndef}, {8, -1, eMusicalContentClass1}}, 0, 10,
       eMusicalContentClass1},
      {"one node", {{3, -1, eMusicalContentClass2}}, 0, 10, eMusicalContentClass2},
      {"empty range", {{0, -1, eMusicalContentClass2}, {6, -1, eMusicalContentClass1}}, 5, 5, eMusicalContentUndef},
      {"no nodes", {}, 0, 10, eMusicalContentUndef},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComputeDominatingMusicalContent(c.content, c.from, c.to), c.expected) << c.what;
  }
}

TEST(MetroResult, OnsetsFromTransients) {
  // The first field times the 0.01 passed below gives seconds: 100 becomes 1.0, 200 becomes 2.0
  // and 50 becomes 0.5. The input is out of order on purpose, as the onsets must come out sorted.
  const CTransients transients = {{100, 0.5f, 10, 0}, {200, 2.0f, 10, 0}, {50, 1.0f, 10, 0}};
  MetroBeatList onsets = {MetroBeat(0.5, -1, 4.0)};
  OnsetListFillFromTransients(onsets, transients, 0.01, false, 0.9);
  EXPECT_EQ(Times(onsets), (std::vector<double>{0.5, 1.0, 2.0}));  // 0.5 s from the transient is below 0.9
  EXPECT_EQ(onsets[2].onsetWeight, 2.0);
  EXPECT_EQ(onsets[1].confidence, -1);

  // With no transients the call still normalizes what the list holds: 4 / 4 = 1 and 2 / 4 = 0.5.
  OnsetListFillFromTransients(onsets, {}, 0.01, true, 0);
  EXPECT_EQ(onsets[0].onsetWeight, 1.0);  // every weight over the largest, 4
  EXPECT_EQ(onsets[2].onsetWeight, 0.5);

  // All weights at 0 or below: nothing to divide by, the weights stay.
  MetroBeatList silent;
  OnsetListFillFromTransients(silent, {{10, 0.0f, 0, 0}, {20, -1.0f, 0, 0}}, 0.1, true, 0);
  ASSERT_EQ(silent.size(), 2u);
  EXPECT_EQ(silent[0].onsetWeight, 0);
  EXPECT_EQ(silent[1].onsetWeight, -1);
}

}  // namespace
