/*
 * Checks the joint beat decoder against a slow, plain Viterbi written here and against values
 * worked out by hand. The plain version runs on a configuration of its own, because decoding with
 * hints narrows the active lists in place, and both must arrive at the same path and the same
 * active states. Random observations from a fixed seed drive that comparison. The other tests use
 * small inputs that can be followed by hand, to pin tempo limits, tie-breaking, empty input,
 * clipping and the placing of beats between frames.
 */
#include "kit/rhythm/joint_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kit/rhythm/backtracker.h"

namespace {

// The decoding steps one by one over the configuration's index lists, with every
// back-pointer in a matrix: the reference the decoder's faster layout must match.
std::vector<std::int32_t> ReferenceViterbi(CMetroJointHMMConfiguration& c, int minInterval, int maxInterval,
                                           const JointObservations& obs, const BeatTrackerHints& hints) {
  const int n = c.numStates;
  const int frames = static_cast<int>(obs.size());
  // The start is uniform: each state gets ln(1/n), so no state is favoured before the first
  // observation.
  std::vector<float> previous(static_cast<std::size_t>(n),
                              static_cast<float>(std::log(static_cast<double>(1.0f / static_cast<float>(n)))));
  // Kept across frames: a state that no transition improves in a frame carries its earlier
  // back-pointer on into the matrix.
  std::vector<std::int32_t> pointers(static_cast<std::size_t>(n), 0);
  CMetroBeatTrackerHMMBacktrackerMatrix store(n, frames);
  double tempo = 0;
  int signature = -1, lo = minInterval, hi = maxInterval;
  for (int i = 0; i < frames; ++i) {
    // lowest() is finite, and adding an observation or a penalty of 100000 to it rounds back to
    // the same float. In the multi-predecessor loop, a candidate from an unreached state therefore
    // fails the strict comparison and leaves the pointer alone.
    std::vector<float> current(static_cast<std::size_t>(n), std::numeric_limits<float>::lowest());
    const int kind = hints.DownbeatHint(i) ? 2 : hints.BeatHint(i) ? 1 : 0;
    int num = hints.TimeSigHintNumerator(i), den = 0, a = -1;
    bool changed = false;
    if (num != 0) {
      den = hints.TimeSigHintDenominator(i);
      // operator[] inserts 0 for a signature the space lacks, so the 7/8 case below decodes as
      // index 0, which is 3/4 there.
      a = c.timeSignatureToIndex[{num, den}];
      changed = a != signature;
      signature = a;
    }
    const auto [g, h] = hints.TempoHintWithDeviation(i);
    bool updated = true;
    // The active lists are rebuilt only when the tempo or the hinted signature differs from the
    // one last applied.
    if (g == tempo && !changed) {
      updated = false;
    } else if (g == tempo) {
      // A new signature at an unchanged tempo keeps the interval range already in force.
      c.UpdateActiveTransitions(num, den, lo, hi);
    } else if (g != 0) {
      // Tempo 600 with factor 1.2 at 100 frames per second gives 6000 / 720 = 8.3, cut to 8, and
      // 7200 / 600 = 12.
      lo = static_cast<int>(std::trunc(hints.framesPerSecond * 60.0 / (g * h)));
      hi = static_cast<int>(std::trunc(h * 60.0 * hints.framesPerSecond / g));
      tempo = g;
      c.UpdateActiveTransitions(num, den, lo, hi);
    } else {
      // Tempo 0 ends a hinted section, so the range goes back to the one the space was built with.
      lo = minInterval, hi = maxInterval, tempo = 0;
      c.UpdateActiveTransitions(num, den, lo, hi);
    }
    const auto score = [&](const JointHMMTransition& t) {
      const JointConfigState& to = c.states[static_cast<std::size_t>(t.toState)];
      float v = obs[static_cast<std::size_t>(i)][static_cast<std::size_t>(to.observationType)];
      // Penalties apply only on hinted frames; the pruned list used on the others holds no
      // signature change. A transition that breaks both the signature and the beat rule pays
      // twice, 200000.
      if (kind != 0) {
        const int fromSig = c.states[static_cast<std::size_t>(t.fromState)].timeSignatureIndex;
        // With a signature hint the target must carry that signature; without one the transition
        // must merely keep the signature it comes from.
        if (a != -1 ? to.timeSignatureIndex != a : to.timeSignatureIndex != fromSig)
          v = static_cast<float>(static_cast<double>(v) - 100000.0);
        if ((kind == 2 && to.observationType != 2) || (kind == 1 && to.observationType != 1))
          v = static_cast<float>(static_cast<double>(v) - 100000.0);
      }
      return v + (previous[static_cast<std::size_t>(t.fromState)] + t.logProbability);
    };
    // These targets have exactly one entering transition, so there is nothing to compare and the
    // score is stored outright.
    for (std::int32_t k : c.singlePredecessorTransitions) {
      const auto& t = c.transitions[static_cast<std::size_t>(k)];
      current[static_cast<std::size_t>(t.toState)] = score(t);
      pointers[static_cast<std::size_t>(t.toState)] = t.fromState;
    }
    // Hinted frames search the full list, so a jump pruned elsewhere can still help to meet the
    // hint. The strict comparison keeps the first of equal candidates in list order.
    for (std::int32_t k : kind != 0 ? c.multiPredecessorTransitions : c.prunedMultiPredecessorTransitions) {
      const auto& t = c.transitions[static_cast<std::size_t>(k)];
      const float s = score(t);
      if (s > current[static_cast<std::size_t>(t.toState)]) {
        current[static_cast<std::size_t>(t.toState)] = s;
        pointers[static_cast<std::size_t>(t.toState)] = t.fromState;
      }
    }
    // States just switched off have no transition in the lists. Their stale pointers are replaced
    // by the predecessor of the same interval and signature, once per change of the lists.
    if (updated)
      for (std::int32_t s : c.inactiveMultiPredecessorStates)
        pointers[static_cast<std::size_t>(s)] = c.naturalPredecessor[static_cast<std::size_t>(s)];
    store.Update(i, pointers);
    previous = current;
  }
  // max_element returns the first maximum, so equal final scores resolve to the lowest state
  // number.
  const auto best = std::max_element(previous.begin(), previous.end());
  return store.GetPath(static_cast<int>(best - previous.begin()));
}

// The range ends close to ln(1e-6) = -13.8, the lowest value that clipping allows for types 1 and
// 2. Over 400 frames the observations on a path add up to at most 5200 in size, far below one
// penalty of 100000.
JointObservations RandomObservations(std::size_t frames, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> log(-13.0f, 0.0f);
  JointObservations rows(frames);
  for (auto& r : rows) r = {log(random), log(random), log(random)};
  return rows;
}

TEST(JointDecoder, MatchesTheStepByStepDecodingWithAndWithoutHints) {
  const struct {
    const char* what;
    void (*hints)(BeatTrackerHints&);
  } cases[] = {
      {"no hints", [](BeatTrackerHints&) {}},
      {"beat and downbeat hints",
       [](BeatTrackerHints& h) {
         h.AddBeatHint(0.5, false, 1);
         h.AddBeatHint(1.2, true, 1);
         // One frame after the previous downbeat hint, so both have to fall into the same run of
         // downbeat frames.
         h.AddBeatHint(1.21, true, 1);
         h.AddBeatHint(3.0, false, 1);
       }},
      {"time-signature hints", [](BeatTrackerHints& h) {
         h.AddTimeSigHint(1.0, 3, 4, 1);
         h.AddTimeSigHint(2.5, 4, 4, 1);
       }},
      {"tempo hints with a signature in force",
       [](BeatTrackerHints& h) {
         h.AddTempoHint(0.8, 600, 1.2, 1);  // intervals 8 to 12
         // A signature in force makes the bounds exclusive: 8 to 12 now leaves 9, 10 and 11.
         h.AddTimeSigHint(1.5, 4, 4, 1);
         h.AddTempoHint(2.0, 0, 0, 1);  // end of the section
         h.AddTempoHint(3.0, 500, 1.1, 1);
       }},
      {"an unlisted signature", [](BeatTrackerHints& h) { h.AddTimeSigHint(0.6, 7, 8, 1); }},
      {"everything at the first frame",
       [](BeatTrackerHints& h) {
         // 6000 / (545 x 1.3) = 8.5 and 7800 / 545 = 14.3 are cut to 8 and 14; with 3/4 arriving
         // on the same frame, intervals 9 to 13 remain.
         h.AddTempoHint(0, 545, 1.3, 1);
         h.AddTimeSigHint(0, 3, 4, 1);
       }},
  };
  for (const auto& c : cases) {
    BeatTrackerHints hints(100);
    c.hints(hints);
    const JointObservations obs = RandomObservations(400, 7);
    CMetroJointTimeSigBeatHMM decoder;
    // Intervals 8 to 14 add up to 77 frames, times 3 + 4 beats makes 539 states, small enough for
    // a full pointer matrix.
    decoder.Init(8, 14, {{3, 4}, {4, 4}}, true, false);
    CMetroJointHMMConfiguration reference;
    reference.Init(8, 14, {{3, 4}, {4, 4}}, true, false);
    const auto path = decoder.OptimizedViterbi(obs, hints);
    // Stops on a mismatch, because the checks below index the path by hint frame.
    ASSERT_EQ(path, ReferenceViterbi(reference, 8, 14, obs, hints)) << c.what;
    EXPECT_EQ(decoder.configuration.activeStates, reference.activeStates) << c.what;

    // Hinted frames are honoured: the penalty outweighs any observation.
    for (const auto& h : hints.beatHints) {
      const auto& state = decoder.configuration.states[static_cast<std::size_t>(path[static_cast<std::size_t>(h.frame)])];
      EXPECT_EQ(state.observationType, h.downbeat ? 2 : 1) << c.what << " at frame " << h.frame;
    }
    if (hints.HasHints()) continue;
    // Without hints the signature never changes.
    const auto first = decoder.configuration.states[static_cast<std::size_t>(path[0])].timeSignatureIndex;
    for (std::int32_t s : path) EXPECT_EQ(decoder.configuration.states[static_cast<std::size_t>(s)].timeSignatureIndex, first);
  }
}

// The space spans 24 to 100, wider than the hint on both sides, so the limits found come from the
// hint: 6000 / 180 = 33.3 and 9000 / 120 = 75. They are inclusive on their own and exclusive once
// 3/4 is hinted too, hence 34 and 74.
TEST(JointDecoder, TempoHintNarrowsTheIntervals) {
  const struct {
    bool threeFour;
    int lo, hi;
  } cases[] = {{false, 33, 75}, {true, 34, 74}};
  for (const auto& c : cases) {
    BeatTrackerHints hints(100);
    hints.AddTempoHint(0, 120, 1.5, 1);
    if (c.threeFour) hints.AddTimeSigHint(0, 3, 4, 1);
    CMetroJointTimeSigBeatHMM decoder;
    decoder.Init(24, 100, {{3, 4}, {4, 4}}, true, false);
    const std::int32_t threeFour = decoder.configuration.timeSignatureToIndex.at({3, 4});
    // Three frames are enough: the hint takes effect at frame 0 and the configuration stays as
    // that narrowing left it.
    ASSERT_EQ(decoder.OptimizedViterbi(RandomObservations(3, 1), hints).size(), 3u);
    const auto& config = decoder.configuration;
    int lowest = 1000, highest = 0;
    for (std::size_t s = 0; s < config.states.size(); ++s) {
      if (!config.activeStates[s]) continue;
      lowest = std::min<int>(lowest, config.states[s].interval);
      highest = std::max<int>(highest, config.states[s].interval);
      if (c.threeFour) {
        EXPECT_EQ(config.states[s].timeSignatureIndex, threeFour);
      }
    }
    EXPECT_EQ(lowest, c.lo);
    EXPECT_EQ(highest, c.hi);
  }
}

TEST(JointDecoder, TiesPickTheLowestStateAndEmptyInputsGiveNothing) {
  CMetroJointTimeSigBeatHMM one;
  one.Init(8, 8, {{1, 4}}, true, false);
  // Every state scores the same: the walk back starts from state 0.
  const auto path = one.OptimizedViterbi(JointObservations(20, {-1.0f, -1.0f, -1.0f}), BeatTrackerHints(100));
  ASSERT_EQ(path.size(), 20u);
  EXPECT_EQ(path.back(), 0);
  // The space is a ring of 8 states; 19 steps back from state 0 end at 24 - 19 = 5.
  EXPECT_EQ(path.front(), 5);

  EXPECT_TRUE(one.OptimizedViterbi({}, BeatTrackerHints(100)).empty());
  CMetroJointTimeSigBeatHMM none;
  none.Init(24, 150, {}, true, false);
  EXPECT_EQ(none.configuration.numStates, 0);
  EXPECT_TRUE(none.Process(RandomObservations(50, 3), BeatTrackerHints(100), 100).empty());
  CMetroJointTimeSigBeatHMM noRange;
  // A minimum above the maximum leaves no interval, and so no state.
  noRange.Init(30, 20, {{4, 4}}, true, false);
  EXPECT_TRUE(noRange.Process(RandomObservations(50, 3), BeatTrackerHints(100), 100).empty());
}

TEST(JointDecoder, ObservationDensities) {
  const std::vector<float> beat{0.5f, 0.0f, 1.0f, std::nanf(""), 0.25f};
  const std::vector<float> noDownbeat{0.25f, 0.0f, 1.0f, std::nanf(""), 0.5f};
  const std::vector<float> downbeat{0.125f, 0.5f, 0.5f, 0.5f};  // one short
  const auto rows = CMetroJointTimeSigBeatHMM::LogObservationDensities(beat, noDownbeat, downbeat, 16.0, 0, 5);
  // The downbeat vector has four entries, so the fifth value of the other two yields no row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_FLOAT_EQ(rows[0][0], std::log(0.5 / 15));
  EXPECT_FLOAT_EQ(rows[0][1], std::log(0.25f));
  EXPECT_FLOAT_EQ(rows[0][2], std::log(0.125f));
  EXPECT_FLOAT_EQ(rows[1][0], std::log((1 - 1e-6) / 15));
  EXPECT_FLOAT_EQ(rows[1][1], std::log(1e-6f));
  // The expected value goes through float because 1 - 0.999999f is about 1.013e-6 rather than
  // 1e-6, a gap that the float comparison would notice.
  EXPECT_FLOAT_EQ(rows[2][0], std::log((1 - static_cast<double>(0.999999f)) / 15));
  EXPECT_FLOAT_EQ(rows[2][1], std::log(0.999999f));
  EXPECT_EQ(rows[3][1], rows[1][1]);  // NaN counts as 1e-6
  for (const auto& r : rows)
    for (float v : r) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(CMetroJointTimeSigBeatHMM::LogObservationDensities(beat, noDownbeat, downbeat, 16.0, 1, 3).size(), 2u);
  EXPECT_TRUE(CMetroJointTimeSigBeatHMM::LogObservationDensities(beat, noDownbeat, downbeat, 16.0, 3, 3).empty());
}

TEST(JointDecoder, PlacementAndBeatsFromThePath) {
  JointObservations obs(10, {-5.0f, -5.0f, -5.0f});
  obs[4][1] = -1.0f;
  obs[3][1] = -2.0f;
  obs[5][1] = -3.0f;
  const struct {
    std::vector<int> frames;
    int type;
    float seconds;
  } cases[] = {
      // (-2 x 3 + -1 x 4 + -3 x 5) / ((-1 + -2 + -3) x 100): pulled towards the stronger neighbour.
      {{3, 4, 5}, 1, (-2.0f * 3 + -1.0f * 4 + -3.0f * 5) / (-6.0f * 100)},
      {{0, 1}, 0, 0.0f},     // the first frame wins the tie and has no left neighbour
      {{9}, 2, 0.09f},       // the last frame has no right neighbour
      {{6, 7}, 2, 0.06f},    // equal values: the first frame, weighed evenly
      {{}, 1, 0.0f},
  };
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(CMetroJointTimeSigBeatHMM::ComputePlacement(obs, c.frames, c.type, 100), c.seconds)
        << c.frames.size();

  CMetroJointTimeSigBeatHMM decoder;
  decoder.Init(8, 9, {{4, 4}}, true, false);  // 0..31 at interval 8, 32..67 at 9
  // A bar start (types 2), the end of a beat, a beat start (types 1), then a state outside the space.
  const std::vector<std::int32_t> path{0, 1, 2, 3, 7, 8, 9, 10, 11, 500};
  // Beats are 8 frames long here, so state 7 closes the first beat and state 8 opens the second;
  // 500 lies past the last state, 67.
  const auto beats = decoder.PostProcessHMMResult(obs, path, 100);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_TRUE(beats[0].downbeat);
  EXPECT_EQ(beats[0].numerator, 4);
  EXPECT_EQ(beats[0].denominator, 4);
  // The frames of the first run tie, so frame 0 wins, and it has no left neighbour to weigh in.
  EXPECT_FLOAT_EQ(static_cast<float>(beats[0].time), 0.0f);
  // Frame 4 lies outside this run and still counts: placement takes neighbours from the
  // observations, not from the run's own frames.
  EXPECT_FALSE(beats[1].downbeat);
  // Frames 5..7: frame 5 is the strongest, pulled towards the stronger frame 4.
  EXPECT_FLOAT_EQ(static_cast<float>(beats[1].time), (-1.0f * 4 + -3.0f * 5 + -5.0f * 6) / (-9.0f * 100));
}

}  // namespace
