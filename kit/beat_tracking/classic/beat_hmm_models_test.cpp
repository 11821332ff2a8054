/*
 * Checks the parts that score the states of the beat HMM: the prior with its tempo, pattern and
 * hint weights, the observer that follows bar positions, and the two observation models that
 * compare onsets with pattern templates. The tests set a state mapping and parameters first, then
 * call Initialize, then step through time in ascending order, because Initialize builds the tables
 * from what was set and the steps use up hints. Expected numbers mostly follow from the default
 * grid of 100 tempi by 100 positions between 40 and 240 BPM, where one tempo index is 2 BPM.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kit/beat_tracking/classic/beat_hmm_models.h"
#include "kit/beat_tracking/classic/beat_hmm_observation.h"
#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/platform/log.h"

namespace {

// Only the pattern count differs from the defaults. One pattern takes 100 x 100 = 10000 states, so
// the largest mapping used here, five patterns, has 50000 and still fits the 16-bit state type.
BeatHMMStateMapping Mapping(int patterns) {
  BeatHMMStateMapping m;
  m.numPatterns = static_cast<unsigned short>(patterns);
  return m;
}

// The inverse of PatternOf, PositionOf and TempoIndexOf: pattern 1, position 25, tempo index 40
// gives 10000 + 2500 + 40 = 12540. Tempo varies fastest, so neighbouring states differ by 2 BPM at
// the same phase.
unsigned short StateOf(const BeatHMMStateMapping& m, int pattern, int position, int tempoIndex) {
  return static_cast<unsigned short>(pattern * m.numTempi * m.numPositions + position * m.numTempi + tempoIndex);
}

// The keys the transient beat mapping sets on its stream's observation model.
void SetMappingKeys(CMetroBase& model) {
  const struct {
    const char* key;
    double value;
  } keys[] = {{"ObservationMatchSigBeat", 0.02},        {"ObservationMatchSigSubbeat", 0.02},
              {"ObservationMatchWeightSubbeat", 0.5},   {"ObservationMatchWeightSwingSubbeat", 0.2},
              {"ObservationMatchMinProb", 0.001},       {"ObservationMatchMaxSwingPos", 0.66}};
  // A fatal assertion needs a function that returns void, and it leaves only this helper, not the
  // test that called it.
  for (const auto& k : keys) ASSERT_EQ(model.SetValueForKey(k.key, &k.value), CMetroBase::kKeyTaken) << k.key;
}

}  // namespace

TEST(BeatHMMPrior, TempoAndPatternWeights) {
  BeatHMMStateMapping m = Mapping(4);
  EXPECT_EQ(m.Tempo(50), 140.0);
  EXPECT_EQ(m.Tempo(99), 238.0);
  CBeatHMMPriorMultiPatterns prior;
  prior.SetStateMapping(&m);
  prior.Initialize();
  // Index 0 is 40 BPM, 100 below the mean of 140 with a deviation of 140, hence exp(-0.255), about
  // 0.775.
  EXPECT_NEAR(prior.tempoWeights[0], std::exp(-0.5 * (100.0 / 140) * (100.0 / 140)), 1e-3);
  EXPECT_NEAR(prior.tempoWeights[0], 0.775, 1e-3);
  EXPECT_NEAR(prior.tempoWeights[50], 1.0, 1e-9);
  // Position 37 is arbitrary: without hints the weight depends on the tempo alone, so each phase
  // repeats the tempo's weight.
  EXPECT_EQ(prior.staticWeights[50 + 100 * 37], prior.tempoWeights[50]);
  // This compares pointers, not contents: currentWeights selects one of the arrays and copies
  // nothing.
  EXPECT_EQ(prior.currentWeights, prior.staticWeights);

  const double flat = 0;
  // A mean of 0 or below selects flat tempo weights. The change shows only after the next
  // Initialize, which computes the weights anew.
  prior.SetValueForKey(sBeatHMMParamPriorTempoMean, &flat);
  prior.AddAdditionalTempoPeak(0.5, 120, 10);
  prior.Initialize();
  EXPECT_EQ(prior.tempoWeights[0], 1.0);
  EXPECT_NEAR(prior.tempoWeights[40], 1.5, 1e-9);  // 120 BPM: the peak's bump adds to the flat weight

  const struct {
    int patterns;
    std::vector<double> weights;
  } cases[] = {{4, {1, 1, 0.1, 1}}, {5, {1, 1, 0.1, 0.1, 1}}, {2, {1, 1}}, {1, {1}}};
  for (const auto& c : cases) {
    BeatHMMStateMapping mapping = Mapping(c.patterns);
    CBeatHMMPriorMultiPatterns p;
    p.SetStateMapping(&mapping);
    p.Initialize();
    EXPECT_EQ(std::vector<double>(p.patternWeights, p.patternWeights + c.patterns), c.weights) << c.patterns;
  }
}

TEST(BeatHMMPrior, HintsFoldAndAccumulate) {
  BeatHMMStateMapping m = Mapping(4);
  CBeatHMMPriorMultiPatterns prior;
  prior.SetStateMapping(&m);
  CMetroAnalyzerHints hints;
  // Against the range 40 to 240, 30 is doubled to 60, 250 halved to 125, 20 doubled to 40, which
  // just reaches the lower end, and 100 stays.
  hints.AddTempoHint(1, 30);
  hints.AddTempoHint(2, 250);
  hints.AddTempoHint(3, 20);
  hints.AddTempoHint(4, 100);
  hints.globalTempoHints.push_back({1.0, 100, 10});
  prior.SetHints(hints);
  ASSERT_EQ(prior.tempoHints.size(), 4u);
  // Latest first.
  EXPECT_EQ(prior.tempoHints[3].tempo, 60);
  EXPECT_EQ(prior.tempoHints[2].tempo, 125);
  EXPECT_EQ(prior.tempoHints[1].tempo, 40);
  EXPECT_EQ(prior.tempoHints[0].tempo, 100);

  prior.Initialize();
  const double once = prior.tempoWeights[30];  // 100 BPM
  prior.SetHints(hints);
  prior.Initialize();
  // The second SetHints adds the global peak again, with weight 1.0 at its centre of 100 BPM. A
  // difference of just 1 also shows that Initialize rebuilds the tempo weights instead of adding
  // to the old ones.
  EXPECT_NEAR(prior.tempoWeights[30] - once, 1.0, 1e-9);
  prior.ClearHints();
  EXPECT_TRUE(prior.beatHints.empty() && prior.tempoHints.empty() && prior.extraTempoPeaks.empty());
}

TEST(BeatHMMPrior, StepWeightsFromHints) {
  BeatHMMStateMapping m = Mapping(4);
  // The order matters: folding the tempo hints needs the mapping, and the global peaks must be in
  // place before Initialize computes the tempo weights. With start 0 and step 1, step k covers k -
  // 0.5 up to k + 0.5.
  const auto prepared = [&m](CBeatHMMPriorMultiPatterns& prior, const CMetroAnalyzerHints& hints) {
    prior.SetStateMapping(&m);
    prior.SetStartTime(0);
    prior.SetStepSize(1);
    prior.SetHints(hints);
    prior.Initialize();
  };
  {
    // A tempo hint before the first window: the step keeps the plain weights
    // (not all zeros).
    CMetroAnalyzerHints hints;
    hints.AddTempoHint(-1.0, 100);
    CBeatHMMPriorMultiPatterns prior;
    prepared(prior, hints);
    prior.SetTimeIdx(0);
    EXPECT_EQ(prior.currentWeights, prior.staticWeights);
    // Index 40 is 120 BPM, whose plain weight is exp(-0.5 x (20 / 140)^2), about 0.99.
    EXPECT_GT(prior.currentWeights[40], 0.9);
    EXPECT_TRUE(prior.tempoHints.empty());
  }
  {
    // A beat hint before the first window only leaves the floor for that step.
    CMetroAnalyzerHints hints;
    hints.AddBeatHint(-2.0, 0, false);
    CBeatHMMPriorMultiPatterns prior;
    prepared(prior, hints);
    prior.SetTimeIdx(0);
    EXPECT_EQ(prior.currentWeights, prior.hintWeights);
    // Position 3 stands for any phase here: the hint at -2 lies well before the window, which
    // starts at -0.5, so it raises none of them above the floor.
    EXPECT_EQ(prior.hintWeights[40 + 100 * 3], prior.hintFloor);
    // The hint was used up in step 0, so the floor must not last into the next step.
    prior.SetTimeIdx(1);
    EXPECT_EQ(prior.currentWeights, prior.staticWeights);
  }
  CMetroAnalyzerHints hints;
  // At 120 BPM the 0.25 s from the centre to the hint are half a beat, and bar position 2.5 has
  // phase 0.5, so the phase at the centre is 0.5 - 0.5 = 0.
  hints.AddBeatHint(2.25, 2.5, false);  // step 2 (c = 2): at 120 BPM the phase at c is 0
  hints.AddTempoHint(3.0, 100);         // inside step 3's window
  CBeatHMMPriorMultiPatterns prior;
  prepared(prior, hints);
  prior.SetTimeIdx(0);
  // Each step is visited in turn, since hints are consumed on the way; both hints still lie ahead
  // here, so the plain weights stay selected.
  prior.SetTimeIdx(1);
  EXPECT_EQ(prior.currentWeights, prior.staticWeights);

  prior.SetTimeIdx(2);
  ASSERT_EQ(prior.currentWeights, prior.hintWeights);
  const int tempo120 = 40;
  double best = 0;
  int bestPosition = -1;
  // Stepping by 100 entries keeps the tempo fixed and moves through the phases.
  for (int p = 0; p < 100; ++p) {
    if (prior.hintWeights[tempo120 + 100 * p] > best) {
      best = prior.hintWeights[tempo120 + 100 * p];
      bestPosition = p;
    }
  }
  EXPECT_EQ(bestPosition, 0);
  // At the hinted phase the bump is 1, which leaves the tempo's own weight as the peak.
  EXPECT_NEAR(best, prior.tempoWeights[tempo120], 1e-3);
  // Position 50 is half a beat away, far beyond the 10 positions on each side that a beat hint
  // reaches.
  EXPECT_EQ(prior.hintWeights[tempo120 + 100 * 50], prior.hintFloor);

  prior.SetTimeIdx(3);
  ASSERT_EQ(prior.currentWeights, prior.hintWeights);
  // The plain weight of 100 BPM is about 0.96, so a value of 1 shows that a tempo hint replaces
  // the tempo preference instead of multiplying it. Phase 7 is arbitrary, as the hint says nothing
  // about phase.
  EXPECT_NEAR(prior.hintWeights[30 + 100 * 7], 1.0, 1e-3);  // 100 BPM
  // The distance is 20 BPM at a deviation of 5, which gives exp(-8), about 0.0003.
  EXPECT_LT(prior.hintWeights[40], 1e-3);                   // 120 BPM is 4 deviations away

  prior.SetTimeIdx(4);
  EXPECT_EQ(prior.currentWeights, prior.staticWeights);
}

TEST(BeatHMMPrior, InitialPhaseWeights) {
  CBeatHMMPriorMultiPatterns prior;
  // The beat window is 0.1 beat wide and centred, so 0.04 is inside and 0.06 outside, and 0.96
  // counts as 0.04 before the next beat. Phases near 0.5 get the off-beat weight, and 0.61 is near
  // neither.
  const struct {
    double phase, weight;
  } cases[] = {{0.0, 1.0}, {0.04, 1.0}, {0.96, 1.0}, {0.06, 0.7}, {0.45, 0.8}, {0.5, 0.8}, {0.61, 0.7}};
  for (const auto& c : cases) EXPECT_EQ(prior.InitialPhaseWeight(c.phase), c.weight) << c.phase;
}

TEST(BeatHMMPhaseObserver, FollowsTheBarPositionFromAHint) {
  BeatHMMStateMapping m = Mapping(1);
  CMetroBeatHMMPhaseObserver observer;
  observer.stateMapping = &m;
  observer.startTime = 0;
  observer.stepSize = 1;
  observer.Initialize();
  CMetroAnalyzerHints hints;
  // A hint at 0.5 belongs to step 0 and one at 1.5 to step 1: the observer's steps begin at
  // startTime + stepSize x step, unlike the prior's windows, which are centred there.
  hints.AddBeatHint(0.5, 2, false);
  hints.AddBeatHint(1.5, 4, false);
  observer.SetHints(hints);
  observer.SetTimeIdx(0);
  EXPECT_EQ(observer.firstHintStep, 0);
  // No path has a bar position before the first hinted step has finished, so there is nothing to
  // compare and the weight is 1.
  EXPECT_EQ(observer.TransitionProb(0, 0), 1.0);
  observer.StepFinished(0, nullptr, nullptr);
  const unsigned short s120 = StateOf(m, 0, 0, 40);
  // The position is the one at the end of the step: 0.5 s after the hint, at two beats a second,
  // gives 2 + 1 = 3.
  EXPECT_FLOAT_EQ(observer.currentPositions[s120], 3.0f);  // one beat after the hint at bar position 2

  observer.SetTimeIdx(1);
  EXPECT_EQ(observer.currentHintStep, 1);
  // At 120 BPM the path reaches bar position 4 at the second hint.
  EXPECT_NEAR(observer.TransitionProb(s120, s120), 1.0, 1e-3);
  EXPECT_LT(observer.TransitionProb(s120, StateOf(m, 0, 0, 30)), 0.1);
  std::vector<unsigned short> back(m.NumStates());
  // Each state is its own best source, so the path into s120 has stayed at 120 BPM since step 0.
  for (std::size_t i = 0; i < back.size(); ++i) back[i] = static_cast<unsigned short>(i);
  observer.StepFinished(1, nullptr, back.data());
  // One more second adds two beats, 3 + 2 = 5. The position is not wrapped at the four beats of a
  // bar.
  EXPECT_FLOAT_EQ(observer.currentPositions[s120], 5.0f);
  observer.SetTimeIdx(2);
  EXPECT_EQ(observer.TransitionProb(s120, s120), 1.0);
}

TEST(BeatHMMObservation, PatternsAndSwingPositions) {
  const struct {
    const char* what;
    int patterns;
    bool mappingKeys, triplet, quarter;
    double maxSwing;
    int firstSwing;
    // Swing positions divide the way from 0.5 to the maximum into equal parts. With a maximum of
    // 0.66 and two swing patterns they are 0.58 and 0.66; with three, 0.5533, 0.6067 and 0.66.
    // Leaving out the quarter template or adding the triplet one moves the first swing index and
    // so changes the number of parts.
    std::vector<double> subbeats;
  } cases[] = {
      {"transient mapping keys", 4, true, false, true, 0, 2, {0.5, 0.5, 0.58, 0.66}},
      {"defaults", 4, false, false, true, 0, 2, {0.5, 0.5, 0.625, 0.75}},
      {"triplet", 4, false, true, true, 0, 3, {0.5, 0.5, 0.5, 0.75}},
      {"five patterns", 5, false, false, true, 0.66, 2, {0.5, 0.5, 0.5533, 0.6067, 0.66}},
      {"no quarter", 4, false, false, false, 0, 1, {0.5, 0.5833, 0.6667, 0.75}},
  };
  for (const auto& c : cases) {
    BeatHMMStateMapping m = Mapping(c.patterns);
    CMetroBeatHMMObservationMultiplePatterns model;
    model.SetStateMapping(&m);
    if (c.mappingKeys) SetMappingKeys(model);
    if (c.maxSwing > 0) model.SetValueForKey(sBeatHMMParamObservationMatchMaxSwingPos, &c.maxSwing);
    const int triplet = c.triplet ? 1 : 0, quarter = c.quarter ? 1 : 0;
    model.SetValueForKey(sBeatHMMParamObservationMatchUseTriplet, &triplet);
    model.SetValueForKey(sBeatHMMParamObservationMatchUseQuarter, &quarter);
    model.Initialize();
    EXPECT_EQ(model.firstSwingPattern, c.firstSwing) << c.what;
    EXPECT_EQ(model.patterns.size(), std::size_t(c.patterns)) << c.what;
    for (int p = 0; p < c.patterns; ++p) {
      EXPECT_NEAR(model.SubbeatPositionForPatternIdx(p), c.subbeats[std::size_t(p)], 1e-4) << c.what << " " << p;
      EXPECT_EQ(model.IsSwingPatternIdx(p), p >= c.firstSwing) << c.what;
    }
  }
}

TEST(BeatHMMObservation, TemplateValues) {
  BeatHMMStateMapping m = Mapping(4);
  CMetroBeatHMMObservationMultiplePatterns model;
  model.SetStateMapping(&m);
  SetMappingKeys(model);
  model.Initialize();
  // Initialize lowers the penalty weights to minProb, which the mapping keys set to 0.001.
  EXPECT_EQ(model.weightBeatPenalty, 0.001);
  EXPECT_EQ(model.weightSubbeatPenalty, 0.001);
  EXPECT_EQ(model.weightSwingNormalPosPenalty, 0.001);

  // The densities are the templates divided by their sums; against bin 0
  // (1.0 before dividing) they read as the templates themselves.
  const auto& eighth = model.patterns[1].onsetDensity.bins;
  const double unit = eighth[0];
  // Bins 250, 500 and 1500 lie at half a beat, one beat and three beats, so a beat has 500 bins.
  // Bin 10 is 0.02 beat from the beat, one deviation, hence exp(-0.5) = 0.607. Bin 290 has phase
  // 0.58, the first swing position: 0.2 plus the floor of 0.001. At bin 250 the floor and the
  // penalty cancel, and pattern 2 keeps only its swing bump's tail, 0.2 x exp(-8) = 6.7e-5.
  const struct {
    int pattern, bin;
    double value, tolerance;
  } cases[] = {
      {1, 10, 0.607, 1e-3},  {1, 25, 0.0445, 1e-4}, {1, 60, 0.001, 1e-4},   {1, 250, 0.5, 1e-3},
      {2, 290, 0.201, 1e-3}, {3, 330, 0.201, 1e-3}, {2, 250, 6.7e-5, 1e-6}, {3, 250, 0.0, 1e-12},
      {1, 500, 1.0, 1e-9},   {1, 1500, 1.0, 1e-9},
  };
  for (const auto& c : cases) {
    const double unitOfPattern = model.patterns[std::size_t(c.pattern)].onsetDensity.bins[0];
    EXPECT_NEAR(model.patterns[std::size_t(c.pattern)].onsetDensity.bins[std::size_t(c.bin)] / unitOfPattern, c.value,
                c.tolerance)
        << "pattern " << c.pattern << " bin " << c.bin;
  }
  // A bump of height 1 and width 0.02 sums to about 25.07 over 500 bins a beat. Four beats of
  // 25.07 + 12.53 make 150.4, the floor adds 2000 x 0.001 = 2 and the penalties take away about
  // 0.4, which gives 152.
  EXPECT_NEAR(1 / unit, 152, 1);
  EXPECT_NEAR(unit, 0.0066, 1e-4);
  EXPECT_NEAR(model.patterns[1].cumulativeDensity.bins.back(), 1.0, 1e-9);
}

TEST(BeatHMMObservation, Likelihoods) {
  BeatHMMStateMapping m = Mapping(4);
  CMetroBeatHMMObservationMultiplePatterns model;
  model.SetStateMapping(&m);
  SetMappingKeys(model);
  model.Initialize();
  const unsigned short quarter120 = StateOf(m, 0, 0, 40);
  const unsigned short eighth120 = StateOf(m, 1, 0, 40);

  // No onsets: one silent stretch over two beats of the four-beat cycle.
  EXPECT_NEAR(model.Observation(quarter120), 0.5, 0.01);

  // Onsets on the beat and half-way between beats (120 BPM).
  const std::vector<MetroBeat> onsets = {{0.0, -1, 1}, {0.25, -1, 1}, {0.5, -1, 1}, {0.75, -1, 1}};
  model.AppendEvents(onsets.data(), onsets.data() + onsets.size(), 2.0);
  ASSERT_EQ(model.windowStop - model.windowBegin, 4u);
  // The onsets at 0.25 s and 0.75 s fall on phase 0.5, where the eighth template has a bump of 0.5
  // and the quarter template only its floor of 0.001. That factor enters twice.
  EXPECT_GT(model.Observation(eighth120), 1e4 * model.Observation(quarter120));
  // Starting a quarter beat later puts all four onsets between the bumps.
  EXPECT_GT(model.Observation(eighth120), 1e3 * model.Observation(StateOf(m, 1, 25, 40)));

  // Keys that reach neither model.
  const double half = 0.5;
  // The model's own SetValueForKey does not pass keys on to its base class, so the two stream keys
  // are unknown here and the sizes stay.
  EXPECT_NE(model.SetValueForKey(sBeatHMMParamObservationStepSize, &half), CMetroBase::kKeyTaken);
  EXPECT_NE(model.SetValueForKey(sBeatHMMParamObservationWindowSize, &half), CMetroBase::kKeyTaken);
  EXPECT_EQ(model.stepSize, 1.0);
  EXPECT_EQ(model.windowSize, 1.0);

  CMetroBeatHMMObservationMultiplePatternsAdditive additive;
  additive.SetStateMapping(&m);
  additive.Initialize();
  EXPECT_EQ(additive.patterns.size(), 4u);  // quarter, eighth, sixteenth, triplet off: one swing
  EXPECT_EQ(additive.firstSwingPattern, 3);
  // Without onsets the sum is empty and only the small constant remains, whatever the pattern,
  // phase or tempo.
  for (unsigned short s : {quarter120, eighth120, StateOf(m, 3, 17, 99)}) EXPECT_EQ(additive.Observation(s), 1e-8);
  additive.AppendEvents(onsets.data(), onsets.data() + onsets.size(), 2.0);
  EXPECT_GT(additive.Observation(quarter120), 1e-3);
}

// Every state's likelihood at once equals the state's own, to the bit: for an
// empty window, a full one, a window whose events sit at its edges, and a
// mapping with fewer templates than patterns.
TEST(BeatHMMObservation, AllStatesAtOnceMatchEachState) {
  for (const int patterns : {5, 1}) {
    BeatHMMStateMapping m = Mapping(patterns);
    CMetroBeatHMMObservationMultiplePatterns model;
    model.SetStateMapping(&m);
    model.Initialize();
    const auto check = [&](const char* window) {
      // No likelihood is negative, so a state that Observations failed to write keeps its -1 and
      // fails the comparison.
      std::vector<double> all(m.NumStates(), -1.0);
      model.Observations(all.data());
      for (unsigned s = 0; s < m.NumStates(); ++s)
        ASSERT_EQ(all[s], model.Observation(static_cast<unsigned short>(s))) << window << ", state " << s;
    };
    check("no events");
    // The event at 1.0 is less than 2 ms after the one at 0.999 and is merged into it. The first
    // window therefore holds five events, from its very start to just before its end, and the
    // second holds those at 1.37 and 1.5.
    const std::vector<MetroBeat> onsets = {{0.0, -1, 1},   {0.013, -1, 0.5}, {0.26, -1, 1},
                                           {0.5, -1, 1},   {0.999, -1, 1},   {1.0, -1, 1},
                                           {1.37, -1, 1},  {1.5, -1, 1}};
    model.AppendEvents(onsets.data(), onsets.data() + onsets.size(), 2.5);
    ASSERT_GT(model.windowStop - model.windowBegin, 4u);
    check("first window");
    model.AdvanceWindow();
    check("second window");
  }
}

TEST(BeatHMMObservation, RefusedWidthsAndOnePattern) {
  std::vector<std::string> lines;
  kit::log::set_sink([&lines](std::string_view line) { lines.emplace_back(line); });
  CMetroBeatHMMObservationMultiplePatterns model;
  // NaN is in the list because it fails every comparison: a test for v <= 0 would let it through,
  // while v > 0 refuses it.
  for (double bad : {0.0, -0.01, std::nan("")}) {
    for (const char* key : {sBeatHMMParamObservationMatchSigBeat, sBeatHMMParamObservationMatchSigSubbeat,
                            sBeatHMMParamObservationMatchSigmaBeatPenalty,
                            sBeatHMMParamObservationMatchSigmaSubbeatPenalty,
                            sBeatHMMParamObservationMatchSigmaSwingNormalPosPenalty}) {
      EXPECT_NE(model.SetValueForKey(key, &bad), CMetroBase::kKeyTaken) << key;
    }
  }
  EXPECT_EQ(model.sigBeat, 0.025);
  EXPECT_EQ(model.sigSubbeat, 0.025);
  EXPECT_EQ(model.sigmaBeatPenalty, 0.04);
  EXPECT_EQ(model.sigmaSubbeatPenalty, 0.04);
  EXPECT_EQ(model.sigmaSwingNormalPosPenalty, 0.02);
  CMetroBeatHMMObservationMultiplePatternsAdditive additive;
  const double zero = 0;
  EXPECT_NE(additive.SetValueForKey(sBeatHMMParamObservationMatchSigBeat, &zero), CMetroBase::kKeyTaken);
  EXPECT_EQ(additive.sigBeat, 0.025);
  // The sink refers to the local `lines`, so it has to be removed before the test ends.
  kit::log::set_sink({});
  // Three bad values for each of five keys make 15 lines, and the additive model adds one.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_NE(lines[0].find("ObservationMatchSigBeat must be above 0, got 0"), std::string::npos);

  // A single-pattern mapping builds no templates; its windows carry no information.
  BeatHMMStateMapping one = Mapping(1);
  model.SetStateMapping(&one);
  model.Initialize();
  EXPECT_TRUE(model.patterns.empty());
  EXPECT_EQ(model.Observation(StateOf(one, 0, 3, 40)), 1.0);
}
