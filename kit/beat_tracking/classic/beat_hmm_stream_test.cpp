/*
 * Runs the beat stream on made-up onset lists and checks its events, steps, cached matrices,
 * refusals, beat records and final beats. Tests that need a decoded path configure a stream,
 * initialize it, append onsets, finish and compute beats; others stop after AppendEvents or pass
 * in a hand-made state path, so that one stage can be checked by itself. Two listeners watch the
 * steps from inside: one logs their numbers, the other recomputes their scores. The streams share
 * one process-wide matrix cache, so the cache tests compare its size before and after instead of
 * expecting an absolute count.
 */
#include "kit/beat_tracking/classic/beat_hmm_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/platform/log.h"

namespace {

std::vector<MetroBeat> Onsets(const std::vector<double>& times) {
  std::vector<MetroBeat> onsets;
  for (double t : times) onsets.emplace_back(t, -1.0, 1.0);
  return onsets;
}

// Onsets every `period` seconds over [0, length], leaving out every
// `skipEvery`-th one (0: none).
std::vector<MetroBeat> Train(double period, double length, int skipEvery) {
  std::vector<double> times;
  // Times are products, not running sums, so rounding does not build up; the 1e-9 keeps an onset
  // that falls on `length` itself. Train(0.5, 4, 0) gives k = 0 to 8, nine onsets.
  for (int k = 0; k * period <= length + 1e-9; ++k) {
    // With skipEvery 5 this drops k = 4, 9, 14 and so on; at a period of 0.5 s those are the
    // onsets at 2.0, 4.5 and 7.0 s.
    if (skipEvery > 0 && k % skipEvery == skipEvery - 1) continue;
    times.push_back(k * period);
  }
  return Onsets(times);
}

// Step 0 has no earlier step to point back to, so its back-pointers must be null while its scores
// are present.
struct StepCounter : CMetroHMMObserver<unsigned short> {
  std::vector<int> steps;
  bool firstWithoutBackPointers = false;
  void StepFinished(int step, const double* probabilities, const unsigned short* backPointers) override {
    if (step == 0) firstWithoutBackPointers = backPointers == nullptr && probabilities != nullptr;
    steps.push_back(step);
  }
};

// A fresh stream per call keeps cases independent. `end` serves both as the time up to which
// onsets are known and as the exclusive end of the beat list.
std::vector<MetroBeat> Decode(const std::vector<MetroBeat>& onsets, double end, int lookback = 250) {
  CMetroBeatHMM_Stream stream;
  stream.SetParams(sBeatHMMPresetClassic);
  stream.SetLookback(lookback);
  stream.Initialize();
  stream.AppendOnsets(onsets, end);
  stream.Finish();
  std::vector<MetroBeat> beats;
  stream.ComputeBeats(beats, end);
  return beats;
}

// Redoes every later step the plain way, one target and one transition at a
// time with the likelihood of each state on its own, and compares the stream's
// scores and back-pointers with it to the bit. The pattern transitions are the
// identity (the stream's only ones).
struct PlainViterbiStep : CMetroHMMObserver<unsigned short> {
  // Holds a reference, so the stream must outlive its use here. The likelihoods and tempo weights
  // are read from the stream during the callback, while they still belong to the step just
  // finished.
  explicit PlainViterbiStep(CMetroBeatHMM_Stream& s) : stream(s) {}
  CMetroBeatHMM_Stream& stream;
  // A copy, because the stream keeps just two halves of scores and overwrites the older one with
  // each step.
  std::vector<double> previous;
  int checked = 0;
  int nearerTies = 0;   // candidates equal to the best so far and nearer the target
  int fartherTies = 0;  // equal and not nearer
  int differing = 0;    // states whose score or back-pointer differ
  std::string first;    // the first of them

  void StepFinished(int step, const double* scores, const unsigned short* back) override {
    const BeatHMMStateMapping& m = stream.Mapping();
    const std::size_t N = m.NumStates(), TQ = m.StatesPerPattern();
    if (step > 0) {
      const auto& rows = stream.TransitionMatrix()->rows;
      const double* weights = stream.Prior().currentWeights;
      std::vector<double> expected(N);
      std::vector<unsigned short> expectedBack(N);
      double sum = 0;
      for (std::size_t i = 0; i < N; ++i) {
        // States are numbered pattern by pattern. With 10,000 states per pattern, state 23456 is
        // pattern 2, tempo-phase state 3456; its sources are looked up in pattern 2 alone because
        // patterns do not mix.
        const std::size_t pt = i / TQ, j = i % TQ;
        // Starting below zero lets a candidate of exactly 0 still win and set a source. A target
        // with an empty row keeps itself as its source.
        double best = -1;
        std::size_t bestSource = i;
        for (const SparseTransitionEntry& e : rows[j]) {
          const double candidate = e.probability * 1.0 * previous[pt * TQ + e.target];
          const std::size_t source = pt * TQ + e.target;
          // Indices are unsigned, so the smaller is subtracted from the larger; a plain difference
          // could wrap around.
          const auto distance = [i](std::size_t s) { return s > i ? s - i : i - s; };
          // Must run before the update below, while `bestSource` is still the rival. For target 50
          // with equal candidates from 40, 55 and 60, source 55 counts as nearer and takes over,
          // then 60 counts as farther. Equal distances also count as farther, so the earlier,
          // lower source stays.
          if (candidate == best) ++(distance(source) < distance(bestSource) ? nearerTies : fartherTies);
          if (candidate > best || (candidate == best && distance(source) < distance(bestSource))) {
            best = candidate;
            bestSource = source;
          }
        }
        // Still negative means the row had no entries; such a state gets score 0 instead of a
        // negative one.
        if (best < 0) best = 0;
        // The order of the factors matters: floating-point products round differently when
        // regrouped, and the comparison below is exact. The weight is indexed by j, so all
        // patterns share it.
        expected[i] = stream.Observation().Observation(static_cast<unsigned short>(i)) * best * weights[j];
        expectedBack[i] = static_cast<unsigned short>(bestSource);
        sum += expected[i];
      }
      // If every state scored 0, the zeros are kept; dividing would turn them into NaN, which
      // never compares equal.
      if (sum > 0) {
        for (double& v : expected) v /= sum;
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (scores[i] == expected[i] && back[i] == expectedBack[i]) continue;
        if (differing++ == 0) {
          first = "step " + std::to_string(step) + " state " + std::to_string(i) + ": " + std::to_string(scores[i]) +
                  " from " + std::to_string(back[i]) + ", plainly " + std::to_string(expected[i]) + " from " +
                  std::to_string(expectedBack[i]);
        }
      }
      ++checked;
    }
    // Also done for step 0, which is not checked itself but supplies the scores that step 1 starts
    // from.
    previous.assign(scores, scores + N);
  }
};

}  // namespace

// The step gives what the plain step gives, to the bit: on the classic model
// (50,000 states) over a played pattern that changes tempo, and on a small
// single-pattern model whose likelihoods and tempo weights are all 1 and whose
// tempi lie 10 BPM apart with wide transitions, where many candidates tie and
// the nearest source must win.
TEST(BeatHMMStream, StepsMatchThePlainStepToTheBit) {
  std::mt19937 random(59);
  std::uniform_real_distribution<double> jitter(-0.004, 0.004);
  std::vector<MetroBeat> played;
  // Beats come every 0.5 s up to 7.0, then every 0.6 s, a change from 120 to 100 BPM. Neighbouring
  // onsets are at least 0.125 s apart, so jitter of 4 ms either way cannot break the ascending
  // order AppendEvents needs.
  for (double beat = 0; beat < 14; beat += beat < 7 ? 0.5 : 0.6) {
    for (double offset : {0.0, 0.25, 0.375}) played.emplace_back(beat + offset + jitter(random), -1.0, 1.0);
  }
  const struct {
    const char* what;
    int patterns, tempi, positions;
    bool flat;
  } cases[] = {{"classic", 5, 100, 100, false}, {"one pattern, flat", 1, 20, 16, true}};
  for (const auto& c : cases) {
    CMetroBeatHMM_Stream stream;
    stream.SetParams(sBeatHMMPresetClassic);
    // Set after the preset so that these values replace its own, and before Initialize, which
    // builds the model from them.
    stream.SetValueForKey(sBeatHMMParamStateMappingNumPattern, &c.patterns);
    stream.SetValueForKey(sBeatHMMParamStateMappingNumTempo, &c.tempi);
    stream.SetValueForKey(sBeatHMMParamStateMappingNumPos, &c.positions);
    if (c.flat) {
      const double noTempoMean = 0, wide = 12;
      stream.SetValueForKey(sBeatHMMParamPriorTempoMean, &noTempoMean);
      stream.SetValueForKey(sBeatHMMParamTransitionTempoStDev, &wide);
    }
    stream.Initialize();
    PlainViterbiStep plain(stream);
    stream.SetStepListener(&plain);
    stream.AppendOnsets(played, 14.0);
    stream.Finish();
    // The onsets run to about 13.98 s, giving steps 0 to 13; step 0 is not compared, which leaves
    // 13.
    EXPECT_GE(plain.checked, 13) << c.what;
    EXPECT_EQ(plain.differing, 0) << c.what << ", first " << plain.first;
    if (c.flat) {
      // Guards the test itself: without ties of both kinds, matching results would say nothing
      // about the nearest-source rule.
      EXPECT_GT(plain.nearerTies, 20) << c.what;
      EXPECT_GT(plain.fartherTies, 20) << c.what;
    }
  }
}

// Onsets 1 ms apart become one event at the earlier time, but a hint marker that close to an onset
// takes its place. Expected weights are 1 for an onset, 2 for a beat hint and 3 for a flagged
// downbeat.
TEST(BeatHMMStream, EventsAndHintMarkers) {
  const struct {
    const char* what;
    std::vector<double> onsets;
    double hintTime, hintPosition;
    bool hintFlag;
    std::vector<double> times, weights;
  } cases[] = {
      {"onsets 1 ms apart", {0.500, 0.501}, -1, 0, false, {0.500}, {1.0}},
      {"onsets 3 ms apart", {0.500, 0.503}, -1, 0, false, {0.500, 0.503}, {1.0, 1.0}},
      {"downbeat hint 1 ms after an onset", {0.500}, 0.501, 0, true, {0.501}, {3.0}},
      {"beat hint before an onset", {0.500, 1.0}, 0.2, 2, false, {0.2, 0.5, 1.0}, {2.0, 1.0, 1.0}},
      {"unflagged bar position 0 is a plain beat hint", {1.0}, 0.5, 0, false, {0.5, 1.0}, {2.0, 1.0}},
  };
  for (const auto& c : cases) {
    CMetroBeatHMM_Stream stream;
    stream.Initialize();
    if (c.hintTime >= 0) {
      CMetroAnalyzerHints hints;
      hints.AddBeatHint(c.hintTime, c.hintPosition, c.hintFlag);
      // Hints go in before the onsets because AppendEvents merges the markers that are due as it
      // adds onsets.
      stream.SetHints(hints);
    }
    const std::vector<MetroBeat> onsets = Onsets(c.onsets);
    // Adds events without stepping. The onset at 1.0 lies beyond the available time of 0.9 and is
    // still stored.
    stream.AppendEvents(onsets.data(), onsets.data() + onsets.size(), 0.9);
    const auto& events = stream.Observation().onsets;
    ASSERT_EQ(events.size(), c.times.size()) << c.what;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].time, c.times[i]) << c.what;
      EXPECT_EQ(events[i].onsetWeight, c.weights[i]) << c.what;
      // Weight 1 identifies a plain onset here, which carries confidence -1; markers carry 1.
      EXPECT_EQ(events[i].confidence, c.weights[i] == 1.0 ? -1.0 : 1.0) << c.what;
    }
    EXPECT_EQ(stream.Observation().firstStepTime, c.times.front()) << c.what;
  }
}

TEST(BeatHMMStream, HintMarkersAloneStartTheWindow) {
  CMetroBeatHMM_Stream stream;
  stream.Initialize();
  CMetroAnalyzerHints hints;
  hints.AddBeatHint(3.0, 0, true);
  hints.AddBeatHint(3.5, 1, false);
  stream.SetHints(hints);
  // No onsets and an end time of 0, so the two markers must enter regardless of that end.
  stream.SetAllOnsets({}, 0);
  const auto& obs = stream.Observation();
  ASSERT_EQ(obs.onsets.size(), 2u);
  EXPECT_EQ(obs.onsets[0].onsetWeight, 3.0);
  EXPECT_EQ(obs.onsets[1].onsetWeight, 2.0);
  EXPECT_EQ(obs.firstStepTime, 3.0);
  EXPECT_EQ(obs.windowStart, 3.0);
  // Windows start at the first marker, 3.0; the boundary after the last one, 3.5, is 4.0, and
  // completion lies 1 ms past it. That covers exactly one step.
  EXPECT_NEAR(obs.completionTime, 4.001, 1e-12);
  stream.Step();
  EXPECT_EQ(stream.LastStep(), 0);
}

TEST(BeatHMMStream, StepsWaitForTheirWindowAndTheFlushClosesTheLast) {
  CMetroBeatHMM_Stream stream;
  stream.Initialize();
  StepCounter counter;
  stream.SetStepListener(&counter);
  const std::vector<MetroBeat> first = Onsets({2.3, 2.8});
  // The first window runs from the first onset, 2.3, to 3.3, so knowing onsets up to 3.2 is not
  // enough for a step.
  stream.AppendOnsets(first, 3.2);
  EXPECT_EQ(stream.LastStep(), -1);
  EXPECT_EQ(stream.Observation().windowStart, 2.3);
  const std::vector<MetroBeat> second = Onsets({3.25, 5.75});
  // The available time decides, not the last onset: 5.75 is already in the list, yet only the
  // window ending at 3.3 may be processed.
  stream.AppendOnsets(second, 3.3);
  EXPECT_EQ(stream.LastStep(), 0);
  EXPECT_NEAR(stream.Observation().windowStart, 3.3, 1e-12);

  stream.FlushHintMarkers(-1);
  // The step boundary after 5.75 is 6.3.
  EXPECT_NEAR(stream.Observation().completionTime, 6.301, 1e-9);
  // Steps 1 to 3 cover 3.3 to 6.3, the last of them holding the onset at 5.75.
  stream.Step();
  EXPECT_EQ(stream.LastStep(), 3);
  EXPECT_EQ(counter.steps, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(counter.firstWithoutBackPointers);
  EXPECT_EQ(stream.BestPath().size(), 4u);
}

TEST(BeatHMMStream, NoEventsNoSteps) {
  CMetroBeatHMM_Stream stream;
  stream.Initialize();
  stream.Finish();
  EXPECT_EQ(stream.LastStep(), -1);
  // Both lists start non-empty to show that ComputeBeats clears old contents even when there is no
  // path.
  std::vector<MetroBeat> beats = Onsets({1.0});
  std::vector<MetroSwingNode> swing = {MetroSwingNode(0, -1, 0.6)};
  stream.ComputeBeats(beats, swing, 10);
  EXPECT_TRUE(beats.empty());
  EXPECT_TRUE(swing.empty());
}

TEST(BeatHMMStream, TransitionMatricesAreSharedByKey) {
  auto& cache = CMetroHMMTransitionMatrixFactory::Instance();
  CMetroBeatHMM_Stream a;
  const double sigma = 1.23;
  a.SetValueForKey(sBeatHMMParamTransitionTempoStDev, &sigma);
  const int tempi = 20, positions = 30;
  a.SetValueForKey(sBeatHMMParamStateMappingNumTempo, &tempi);
  a.SetValueForKey(sBeatHMMParamStateMappingNumPos, &positions);
  // Entries are never removed, so earlier tests may have left some. The growth checks rely on
  // parameter sets that no other test here uses.
  const std::size_t before = cache.Size();
  a.Initialize();
  EXPECT_EQ(a.MatrixKey(), "20_30_40.000000_240.000000_1.230000_0.000100_1.000000");
  EXPECT_EQ(cache.Size(), before + 1);

  CMetroBeatHMM_Stream b;
  // Differs from 1.23 only in the seventh decimal, so both print as 1.230000 in the key and the
  // second stream receives the first one's matrix.
  const double nearly = 1.2300001;
  b.SetValueForKey(sBeatHMMParamTransitionTempoStDev, &nearly);
  b.SetValueForKey(sBeatHMMParamStateMappingNumTempo, &tempi);
  b.SetValueForKey(sBeatHMMParamStateMappingNumPos, &positions);
  b.Initialize();
  EXPECT_EQ(cache.Size(), before + 1);
  ASSERT_EQ(b.TransitionMatrix()->rows.size(), std::size_t(tempi * positions));
  for (std::size_t r = 0; r < b.TransitionMatrix()->rows.size(); ++r) {
    const auto& ra = a.TransitionMatrix()->rows[r];
    const auto& rb = b.TransitionMatrix()->rows[r];
    ASSERT_EQ(ra.size(), rb.size());
    for (std::size_t e = 0; e < ra.size(); ++e) {
      EXPECT_EQ(ra[e].target, rb[e].target);
      EXPECT_EQ(ra[e].probability, rb[e].probability);
    }
  }
  // This difference survives six decimals, so initializing the same stream again files a second
  // matrix.
  const double other = 1.24;
  b.SetValueForKey(sBeatHMMParamTransitionTempoStDev, &other);
  b.Initialize();
  EXPECT_EQ(cache.Size(), before + 2);

  // Rows are targets; the probabilities out of each source add up to 1.
  std::vector<double> outOf(std::size_t(tempi * positions), 0.0);
  for (const auto& row : a.TransitionMatrix()->rows) {
    for (std::size_t e = 0; e < row.size(); ++e) {
      // Strictly ascending also means that no source occurs twice in a row.
      if (e > 0) { EXPECT_LT(row[e - 1].target, row[e].target); }
      // `target` holds the source state here, so the sum gathers what leaves that source across
      // all rows.
      outOf[row[e].target] += row[e].probability;
    }
  }
  for (double sum : outOf) EXPECT_NEAR(sum, 1.0, 1e-12);
}

// Both threads ask for the same new key. The lock is held during the build, so the later one waits
// and finds the finished entry.
TEST(BeatHMMStream, StreamsOnTwoThreadsBuildOneEntry) {
  auto& cache = CMetroHMMTransitionMatrixFactory::Instance();
  const std::size_t before = cache.Size();
  const auto run = [] {
    CMetroBeatHMM_Stream stream;
    const double sigma = 3.21;
    const int tempi = 30;
    stream.SetValueForKey(sBeatHMMParamTransitionTempoStDev, &sigma);
    stream.SetValueForKey(sBeatHMMParamStateMappingNumTempo, &tempi);
    stream.Initialize();
    stream.AppendOnsets(Train(0.5, 4, 0), 4);
  };
  std::thread a(run), b(run);
  a.join();
  b.join();
  EXPECT_EQ(cache.Size(), before + 1);
}

TEST(BeatHMMStream, InitializeRefusesImpossibleModels) {
  std::vector<std::string> lines;
  kit::log::set_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  const struct {
    // Ten patterns of 100 x 100 states make 100,000, above the limit of 65,535, and zero positions
    // leave no states. Each falls back to the initial 4 x 100 x 100 = 40,000.
    const char* key;
    int value;
  } counts[] = {{"BeatHMMParamStateMappingNumPattern", 10}, {"BeatHMMParamStateMappingNumPos", 0}};
  for (const auto& c : counts) {
    CMetroBeatHMM_Stream stream;
    stream.SetValueForKey(c.key, &c.value);
    stream.Initialize();
    EXPECT_EQ(stream.Mapping().numPatterns, 4) << c.key;
    EXPECT_EQ(stream.Mapping().numPositions, 100) << c.key;
    EXPECT_EQ(stream.Mapping().NumStates(), 40000) << c.key;
  }
  CMetroBeatHMM_Stream stream;
  const int three = 3;
  stream.SetValueForKey(sBeatHMMParamStateMappingNumPattern, &three);
  const double bad = 1.0, fine = 0.001;
  stream.SetValueForKey(sBeatHMMParamTransitionMinProb, &fine);
  // This valid run makes 3 patterns and weight 0.001 the values that the next, refused run must
  // return to, rather than the defaults.
  stream.Initialize();
  stream.SetValueForKey(sBeatHMMParamTransitionMinProb, &bad);
  const int ten = 10;
  stream.SetValueForKey(sBeatHMMParamStateMappingNumPattern, &ten);
  stream.Initialize();
  EXPECT_EQ(stream.MinTransitionWeight(), 0.001);
  EXPECT_EQ(stream.Mapping().numPatterns, 3);
  // The sink refers to the local `lines`, so it is removed before that vector goes away.
  kit::log::set_sink({});
  // One line for each loop case and two for the last Initialize, which refuses the mapping and the
  // weight separately; the valid run logs none.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find("refused"), std::string::npos);
}

TEST(BeatHMMStream, FillerRecordsAcrossLongGaps) {
  CMetroBeatHMM_Stream stream;
  stream.Initialize();
  const std::vector<MetroBeat> onsets = Onsets({0.0, 10.0, 13.0});
  stream.AppendEvents(onsets.data(), onsets.data() + onsets.size(), 13.0);
  const auto& m = stream.Mapping();
  // Pattern 1, position 0, tempo index 40. The 100 tempi cover 40 to 240 BPM in steps of 2, so
  // index 40 is 40 + 80 = 120 BPM.
  const unsigned short s120 = static_cast<unsigned short>(1 * m.StatesPerPattern() + 0 * m.numTempi + 40);
  const std::vector<unsigned short> path(14, s120);
  std::vector<MetroBeat> beats;
  std::vector<SalienceBeatPosInfo> records;
  stream.ComputeBeatsFromStateSequence(path, beats, records, 14);
  std::vector<double> fillers;
  for (const auto& r : records) {
    if (!r.isOnset) fillers.push_back(r.time);
  }
  // Gaps are filled every 2 s: four records between 0 and 10, one between 10 and 13, none on an
  // onset. With the three onsets that makes eight.
  EXPECT_EQ(fillers, (std::vector<double>{2, 4, 6, 8, 12}));
  ASSERT_EQ(records.size(), 8u);
  for (const auto& r : records) {
    EXPECT_EQ(r.beatPeriod, 0.5);
    // At 120 BPM a second holds two whole beats, so every record, lying on a whole second, has
    // phase 0.
    EXPECT_EQ(r.beatPhase, 0.0);
  }
  // The whole grid is the path's 120 BPM.
  ASSERT_EQ(beats.size(), 28u);
  for (std::size_t i = 0; i < beats.size(); ++i) EXPECT_NEAR(beats[i].time, 0.5 * double(i), 1e-9);
}

TEST(BeatHMMStream, PositionsBetweenStepsFollowThePath) {
  CMetroBeatHMM_Stream stream;
  stream.Initialize();
  const std::vector<MetroBeat> onsets = Onsets({1.0, 1.25, 2.5, 3.6});
  stream.AppendEvents(onsets.data(), onsets.data() + onsets.size(), 4.0);
  const auto& m = stream.Mapping();
  const auto state = [&m](int position, int tempoIndex) {
    return static_cast<unsigned short>(position * m.numTempi + tempoIndex);
  };
  // 120 BPM then 100 BPM (tempo index 30), phase 0.25 at step 1.
  const std::vector<unsigned short> path = {state(0, 40), state(25, 30)};
  std::vector<MetroBeat> beats;
  std::vector<SalienceBeatPosInfo> records;
  stream.ComputeBeatsFromStateSequence(path, beats, records, 5);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].beatPhase, 0.0);  // on step 0's start
  EXPECT_EQ(records[0].beatPeriod, 0.5);
  // 0.25 s into step 0: the period moves from step 1's (0.6 s) towards step 0's.
  EXPECT_NEAR(records[1].beatPeriod, 0.6 - 0.1 * 0.25, 1e-12);
  EXPECT_NEAR(records[1].beatPhase, static_cast<float>(0.25 / 0.575), 1e-7);
  // Past the last step: from step 1's state.
  const auto frac = [](double v) {
    // Rounded to float before the whole beats are removed, since the expectations below compare
    // exactly.
    const float f = static_cast<float>(v);
    return f - std::floor(f);
  };
  // The onset at 2.5 is 0.5 s after step 1: 0.25 + 0.8333 = 1.0833 beats, so phase 0.0833.
  EXPECT_EQ(records[2].beatPhase, frac(0.25 + 0.5 / 0.6));
  EXPECT_EQ(records[3].beatPhase, frac(0.25 + 1.6 / 0.6));
  EXPECT_NEAR(records[3].beatPhase, 0.9167, 1e-4);
}

TEST(BeatHMMStream, OnsetTrainAt120BPM) {
  const struct {
    const char* what;
    int skipEvery;
    // A lookback of 5 is far below the 20 or so steps, so early states become fixed during the
    // run; the beats must not suffer.
    int lookback;
  } cases[] = {
      {"every onset", 0, 250},
      {"every fifth missing", 5, 250},
      {"short lookback", 5, 5},
  };
  const double length = 20.0;
  for (const auto& c : cases) {
    const std::vector<MetroBeat> beats = Decode(Train(0.5, length, c.skipEvery), length, c.lookback);
    // A full grid over [0, 20) has 40 beats; two may be absent at the ends.
    ASSERT_GE(beats.size(), 38u) << c.what;
    for (std::size_t i = 1; i < beats.size(); ++i) {
      EXPECT_NEAR(beats[i].time - beats[i - 1].time, 0.5, 0.01) << c.what << " beat " << i;
    }
    for (const MetroBeat& b : beats) {
      // Even spacing alone would also accept a grid shifted between the onsets, so each beat must
      // lie near a multiple of 0.5 s too.
      const double nearest = std::round(b.time / 0.5) * 0.5;
      EXPECT_NEAR(b.time, nearest, 0.01) << c.what;
    }
  }
}

TEST(BeatHMMStream, PreliminaryBeatsBetweenSteps) {
  CMetroBeatHMM_Stream stream;
  stream.SetParams(sBeatHMMPresetClassic);
  stream.Initialize();
  const std::vector<MetroBeat> onsets = Train(0.5, 12.0, 0);
  // The first 13 onsets run from 0 to 6.0 s. The later call starts at the next one, 6.5 s, so none
  // is given twice.
  stream.AppendOnsets(onsets.data(), onsets.data() + 13, 6.0);
  std::vector<MetroBeat> early;
  stream.ComputeBeats(early, 6.0);
  ASSERT_GE(early.size(), 10u);
  EXPECT_NEAR(early[1].time - early[0].time, 0.5, 0.01);
  stream.AppendOnsets(onsets.data() + 13, onsets.data() + onsets.size(), 12.0);
  stream.Finish();
  std::vector<MetroBeat> late;
  stream.ComputeBeats(late, 12.0);
  EXPECT_GT(late.size(), early.size());
}

TEST(BeatHMMStream, SwingNodeFromASwingPattern) {
  std::vector<double> times;
  for (int k = 0; k < 40; ++k) {
    times.push_back(0.5 * k);
    times.push_back(0.5 * k + 0.33);  // the off-beat at 0.66 of a 120 BPM beat
  }
  CMetroBeatHMM_Stream stream;
  stream.SetParams(sBeatHMMPresetClassic);
  stream.Initialize();
  stream.AppendOnsets(Onsets(times), 20.0);
  stream.Finish();
  std::vector<MetroBeat> beats;
  std::vector<MetroSwingNode> swing;
  stream.ComputeBeats(beats, swing, 20.0);
  ASSERT_FALSE(beats.empty());
  // The swing node depends on the pattern of the path's first state, so this is checked before the
  // node itself.
  EXPECT_TRUE(stream.Observation().IsSwingPatternIdx(stream.Mapping().PatternOf(stream.BestPath()[0])));
  ASSERT_EQ(swing.size(), 1u);
  EXPECT_NEAR(swing[0].swing, 0.66, 0.03);
  EXPECT_EQ(swing[0].time, beats.front().time);
  EXPECT_EQ(swing[0].confidence, -1);
}
