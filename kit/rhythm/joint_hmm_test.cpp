/*
 * Pins down the numbering, jump weights and active-part filtering of the joint beat and
 * time-signature space. The constructor tests use spaces small enough to count by hand, so ids,
 * interval bounds and normalised weights can be written out as constants. One test then holds the
 * configuration's tables against the flat view of tb/joint_space.h, entry by entry. The others
 * take the tables Init made and check the predecessor lists, the restriction to a signature or
 * interval range, and a repeated Init. The fixed ids rest on the order signature, interval, beat,
 * frame, so a change to that order invalidates them.
 */
#include "kit/rhythm/joint_hmm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tb/joint_space.h"

namespace {

TEST(JointStateSpace, WorkedExampleFourFourAtEightAndNineFrames) {
  // Four beats of 8 frames take ids 0 to 31 and four beats of 9 frames take 32 to 67, 68 in total.
  // Beat starts are therefore 8 apart in the first block and 9 apart from 32 on.
  const CMetroJointHMMConstructor c({{4, 4}}, 8, 9);
  ASSERT_EQ(c.states.size(), 68u);
  for (int id = 0; id < 68; ++id) {
    const auto& s = c.states[static_cast<std::size_t>(id)];
    EXPECT_EQ(s.id, id);
    const std::set<int> downbeatFrames{0, 1, 2, 32, 33, 34};
    const std::set<int> beatFrames{8, 9, 10, 41, 42, 43, 16, 17, 18, 24, 25, 26, 50, 51, 52, 59, 60, 61};
    // The type spans three frames from a beat start while isBeatStart marks just the first: state
    // 9 has type 1 but no beat-start flag.
    const int expected = downbeatFrames.count(id) ? 2 : beatFrames.count(id) ? 1 : 0;
    EXPECT_EQ(s.observationType, expected) << id;
    EXPECT_EQ(s.isBeatStart, id == 0 || id == 8 || id == 16 || id == 24 || id == 32 || id == 41 || id == 50 || id == 59)
        << id;
    EXPECT_EQ(s.isDownbeat, id == 0 || id == 32) << id;
    EXPECT_EQ(s.interval, id < 32 ? 8 : 9) << id;
  }
  // State 7 ends beat 0 at interval 8 and can go on to beat 1 at 8 (id 8) or at 9 (id 32 + 9 =
  // 41). The raw weights are 1 and 0.5 (exp(-100/9) + exp(-100/8)), about 9.336e-6. Divided by
  // their sum, they give logs of about -9.336e-6 and -11.5816.
  const auto& seven = c.states[7];
  ASSERT_EQ(seven.transitions.size(), 2u);
  EXPECT_EQ(seven.transitions[0].target, 8);
  EXPECT_EQ(static_cast<float>(seven.transitions[0].logProbability), -9.335952e-06f);
  EXPECT_EQ(seven.transitions[1].target, 41);
  EXPECT_EQ(static_cast<float>(seven.transitions[1].logProbability), -11.581642f);
  // Q equals the interval for a denominator of 4: the bar end jumps alike.
  const auto& barEnd = c.states[31];
  ASSERT_EQ(barEnd.transitions.size(), 2u);
  EXPECT_EQ(barEnd.transitions[0].target, 0);
  EXPECT_EQ(barEnd.transitions[0].logProbability, seven.transitions[0].logProbability);
  EXPECT_EQ(barEnd.transitions[1].target, 32);
  EXPECT_EQ(barEnd.transitions[1].logProbability, seven.transitions[1].logProbability);
  EXPECT_EQ(c.barEndStates, (std::vector<std::int32_t>{31, 67}));
  EXPECT_EQ(c.barStartStates, (std::vector<std::int32_t>{0, 32}));
  // The boundary lists are indexed by beat number and hold one id per interval: beat 2 ends at 3 *
  // 8 - 1 = 23 and at 32 + 3 * 9 - 1 = 58.
  EXPECT_EQ(c.beatEndStates[2], (std::vector<std::int32_t>{23, 58}));
  EXPECT_EQ(c.beatStartStates[1], (std::vector<std::int32_t>{8, 41}));
  EXPECT_EQ(c.states[5].transitions.size(), 1u);
  EXPECT_EQ(c.states[5].transitions[0].logProbability, 0.0);

  std::ostringstream os;
  os << seven;
  // After the signature come index, beat start, downbeat, type (all 0) and interval 8. The logs
  // have the stream's default six significant digits, and the trailing space belongs to the
  // format.
  EXPECT_EQ(os.str(), "7 4/4 0 0 0 0 8, Transitions: 7->8:-9.33595e-06 7->41:-11.5816 ");
  EXPECT_EQ(c.ComputeProbability(8, 9), tb::joint::tempo_change_weight(8, 9));
  EXPECT_EQ(c.ComputeProbability(8, std::nan("")), 1e-20);
}

TEST(JointStateSpace, IntervalRangesAndSignatures) {
  const struct {
    const char* what;
    std::vector<TimeSigPair> signatures;
    int minInterval, maxInterval;
    // A beat at interval i takes i frames, so the expected count is beats per bar times the sum of
    // the intervals. For 6/8 with both bounds 24, the lower one becomes 24 * 4 / 8 = 12; 12 to 24
    // add up to 234, and six beats give 1404 states.
    std::size_t states;
    int firstInterval;
  } cases[] = {
      {"denominator 8 halves the lower bound", {{6, 8}}, 24, 24, 6 * (12 + 24) * 13 / 2, 12},
      {"denominator 4 keeps it", {{4, 4}}, 10, 11, 4 * 21, 10},
      {"no interval below 8 frames", {{2, 4}}, 5, 8, 2 * 8, 8},
      {"a lower bound above the maximum gives no states", {{3, 4}, {6, 8}}, 20, 12, 6 * (10 + 11 + 12), 10},
      {"numerator 0 gives no states", {{0, 4}, {2, 4}}, 8, 8, 2 * 8, 8},
      {"note value 0 gives no states", {{4, 0}, {2, 4}}, 8, 8, 2 * 8, 8},
  };
  for (const auto& c : cases) {
    const CMetroJointHMMConstructor space(c.signatures, c.minInterval, c.maxInterval);
    // Asserted, not just expected, because states[0] is read next and must exist.
    ASSERT_EQ(space.states.size(), c.states) << c.what;
    // State 0 belongs to the first signature that gets states, at its lowest interval. With bounds
    // 20 and 12, 3/4 stays empty because 20 exceeds 12, while 6/8 starts at 10.
    EXPECT_EQ(space.states[0].interval, c.firstInterval) << c.what;
    // Every signature keeps its index, with or without states.
    EXPECT_EQ(space.timeSignatureToIndex.size(), c.signatures.size()) << c.what;
    EXPECT_EQ(space.indexToTimeSignature.size(), c.signatures.size()) << c.what;
    // An empty signature still uses up its index, so state 0 can carry index 1, as when 0/4 is
    // listed before 2/4.
    EXPECT_EQ(space.states[0].timeSignatureIndex, space.timeSignatureToIndex.at(space.states[0].timeSignature))
        << c.what;
  }
}

TEST(JointStateSpace, BoundaryCases) {
  // Numerator 1: every beat end is a bar end, so the only jumps are bar jumps.
  const CMetroJointHMMConstructor one({{1, 4}}, 8, 9);
  ASSERT_EQ(one.states.size(), 17u);
  EXPECT_EQ(one.barEndStates, (std::vector<std::int32_t>{7, 16}));
  for (const auto& list : one.beatEndStates) EXPECT_TRUE(list.empty());
  EXPECT_EQ(one.states[7].transitions.size(), 2u);
  // Targets ascend, so entry 1 is the bar start at interval 9, whose block begins right after the
  // 8 frames of the first.
  EXPECT_EQ(one.states[16].transitions[1].target, 8);

  // A signature listed twice: two identical runs, both with the last index.
  const CMetroJointHMMConstructor twice({{4, 4}, {3, 4}, {4, 4}}, 8, 8);
  ASSERT_EQ(twice.states.size(), 32u + 24u + 32u);
  // The runs begin at 0, 32 and 56. The first 4/4 run carries index 2, not its own position 0, yet
  // position 0 still maps back to 4/4.
  EXPECT_EQ(twice.states[0].timeSignatureIndex, 2);
  EXPECT_EQ(twice.states[32].timeSignatureIndex, 1);
  EXPECT_EQ(twice.states[56].timeSignatureIndex, 2);
  EXPECT_EQ(twice.indexToTimeSignature.at(0), TimeSigPair(4, 4));

  // 6/8 at interval 12 (Q 6) against 4/4 at 24 (Q 24): the floor weight.
  const CMetroJointHMMConstructor mixed({{4, 4}, {6, 8}}, 24, 24);
  const auto& barEnd = mixed.states[95];  // the 4/4 bar's last frame
  ASSERT_EQ(barEnd.transitions.front().target, 0);
  // Exactly 0 because all thirteen 6/8 targets sit at the floor: 1 + 13 * 1e-20 rounds to 1 in
  // double. Even the closest tempo, 6/8 at 24 with Q 12, has an unfloored weight of only about
  // 1e-22.
  EXPECT_EQ(barEnd.transitions.front().logProbability, 0.0);  // the 4/4 bar start itself
  EXPECT_NEAR(barEnd.transitions[1].logProbability, std::log(1e-20), 1e-9);  // 6/8 at 12
  EXPECT_EQ(mixed.ComputeProbability(6, 24), 1e-20);

  // One signature at one interval: every jump is certain.
  const CMetroJointHMMConstructor single({{3, 4}}, 10, 10);
  // A lone jump target is normalised to weight 1, and steps within a beat have log 0 anyway, so
  // the check can cover every transition.
  for (const auto& s : single.states)
    for (const auto& t : s.transitions) EXPECT_EQ(t.logProbability, 0.0) << s.id;
}

TEST(JointStateSpace, SameTablesAsTheEngineFlatView) {
  const std::vector<TimeSigPair> signatures{{3, 4}, {4, 4}, {6, 8}};
  CMetroJointHMMConfiguration config;
  config.Init(20, 40, signatures, true, false);
  const tb::joint::FlatJointSpace flat =
      tb::joint::flat_view(tb::joint::build_joint_space(std::vector<tb::joint::Metre>{{3, 4}, {4, 4}, {6, 8}}, 20, 40));
  // Asserted first because the loop indexes both tables by the flat view's size.
  ASSERT_EQ(static_cast<std::size_t>(config.numStates), flat.states.size());
  for (std::size_t s = 0; s < flat.states.size(); ++s) {
    ASSERT_EQ(config.states[s].observationType, flat.states.label(s)) << s;
    ASSERT_EQ(config.states[s].interval, flat.states.interval(s)) << s;
    ASSERT_EQ(config.states[s].timeSignatureIndex, flat.states.pattern(s)) << s;
  }
  // Each group row is one beat or bar end's jump list, in the same order.
  std::map<std::int32_t, std::vector<const JointHMMTransition*>> bySource;
  // Holds pointers into config.transitions, which must not change from here on. Appending in table
  // order keeps each source's jumps comparable by position.
  for (const auto& t : config.transitions) bySource[t.fromState].push_back(&t);
  std::size_t jumps = 0;
  for (const auto& g : flat.groups) {
    for (std::size_t i = 0; i < g.sources.size(); ++i) {
      const auto& out = bySource[g.sources[i]];
      ASSERT_EQ(out.size(), g.targets.size());
      for (std::size_t j = 0; j < out.size(); ++j) {
        EXPECT_EQ(out[j]->toState, g.targets[j]);
        // Weights lie row by row, one row per source: with 3 targets, source 2's jump 1 is at 2 *
        // 3 + 1 = 7. The comparison is exact, so both sides must round alike.
        EXPECT_EQ(out[j]->logProbability, g.weights[i * g.targets.size() + j]);
      }
      jumps += out.size();
    }
  }
  // The rest are the within-beat steps, one per state that does not end a beat.
  std::size_t ends = 0;
  // The total below works out only if no state is a source in two groups.
  for (const auto& g : flat.groups) ends += g.sources.size();
  EXPECT_EQ(static_cast<std::size_t>(config.numTransitions), jumps + flat.states.size() - ends);
}

// [(3,4), (4,4)] at intervals 8 and 9: 7 x 17 = 119 states.
CMetroJointHMMConfiguration SmallConfiguration() {
  CMetroJointHMMConfiguration config;
  config.Init(8, 9, {{3, 4}, {4, 4}}, true, false);
  return config;
}

TEST(JointConfiguration, PredecessorsAndTransitionLists) {
  CMetroJointHMMConfiguration single;
  single.Init(8, 8, {{4, 4}}, true, false);
  EXPECT_EQ(single.numStates, 32);
  // With one signature at one interval each state has a single way in, the bar start included, so
  // 32 states give 32 transitions.
  EXPECT_EQ(single.singlePredecessorTransitions.size(), 32u);
  EXPECT_TRUE(single.multiPredecessorTransitions.empty());
  EXPECT_TRUE(single.prunedMultiPredecessorTransitions.empty());
  EXPECT_EQ(single.naturalPredecessor[0], 31);

  const CMetroJointHMMConfiguration config = SmallConfiguration();
  ASSERT_EQ(config.numStates, 119);
  ASSERT_EQ(static_cast<std::size_t>(config.numTransitions), config.transitions.size());
  std::vector<int> entering(119, 0);
  for (const auto& t : config.transitions) ++entering[static_cast<std::size_t>(t.toState)];
  for (int s = 0; s < 119; ++s) EXPECT_EQ(config.hasSinglePredecessor[static_cast<std::size_t>(s)], entering[s] == 1);
  // Bar starts: state 0 (3/4 at 8), 24 (3/4 at 9), 51 (4/4 at 8), 83 (4/4 at 9).
  EXPECT_EQ(entering[0], 4);
  // A bar start is entered from the bar ends of both signatures at both intervals, hence 4 above.
  // Beat start 8 is reached only within 3/4, from the ends of beat 0 at 8 and 9 frames (states 7
  // and 32).
  EXPECT_EQ(entering[8], 2);
  EXPECT_EQ(config.naturalPredecessor[24], 50);  // the 3/4 bar end at 9
  EXPECT_EQ(config.naturalPredecessor[8], 7);
  EXPECT_EQ(config.naturalPredecessor[60], 59);

  std::size_t crossBar = 0;
  for (std::int32_t k : config.multiPredecessorTransitions) {
    const auto& t = config.transitions[static_cast<std::size_t>(k)];
    const bool cross = config.states[static_cast<std::size_t>(t.fromState)].timeSignatureIndex !=
                       config.states[static_cast<std::size_t>(t.toState)].timeSignatureIndex;
    const bool pruned = std::count(config.prunedMultiPredecessorTransitions.begin(),
                                   config.prunedMultiPredecessorTransitions.end(), k) == 1;
    crossBar += cross;
    // No jump inside a signature falls to -20 here: going from 8 to 9 frames costs about 11.6, or
    // 12.3 at a bar end, where two signatures share the weight. The signature therefore decides
    // alone, and a cross-signature jump at equal interval is left out although its log is about
    // -0.69.
    EXPECT_EQ(pruned, !cross && t.logProbability > -20.0f) << k;
  }
  EXPECT_EQ(crossBar, 8u);  // two 3/4 bar ends to two 4/4 bar starts and back
  EXPECT_EQ(config.singlePredecessorTransitions.size() + config.multiPredecessorTransitions.size(),
            config.transitions.size());
}

TEST(JointConfiguration, RestrictingTheActivePart) {
  CMetroJointHMMConfiguration config;
  config.Init(24, 45, {{3, 4}, {4, 4}}, true, false);
  const std::int32_t fourFour = config.timeSignatureToIndex.at({4, 4});
  // The predicates state which states must stay active. A signature with 30 to 40 keeps 31 to 39,
  // while the range alone keeps 30 and 40 too. One value below 1 is enough to lift its pair: 4/0
  // drops the signature, 0 to 40 the range.
  const struct {
    int n, d, lo, hi;
    bool (*active)(const JointConfigState&, std::int32_t fourFour);
  } cases[] = {
      {4, 4, 30, 40, [](const JointConfigState& s, std::int32_t i) {
         return s.timeSignatureIndex == i && s.interval >= 31 && s.interval <= 39;
       }},
      {0, 0, 30, 40, [](const JointConfigState& s, std::int32_t) { return s.interval >= 30 && s.interval <= 40; }},
      {4, 0, 30, 40, [](const JointConfigState& s, std::int32_t) { return s.interval >= 30 && s.interval <= 40; }},
      {4, 4, 0, 40, [](const JointConfigState& s, std::int32_t i) { return s.timeSignatureIndex == i; }},
      {0, 0, 0, 0, [](const JointConfigState&, std::int32_t) { return true; }},
      // A signature that is not listed selects index 0.
      {7, 8, 0, 0, [](const JointConfigState& s, std::int32_t) { return s.timeSignatureIndex == 0; }},
  };
  for (const auto& c : cases) {
    // One object runs through all cases, so anything left over from the previous restriction would
    // show up as an unexpected active state or target.
    config.UpdateActiveTransitions(c.n, c.d, c.lo, c.hi);
    const std::string what = std::to_string(c.n) + "/" + std::to_string(c.d) + " " + std::to_string(c.lo) + ".." +
                             std::to_string(c.hi);
    std::vector<bool> targeted(static_cast<std::size_t>(config.numStates), false);
    // Rebuilds the active set from the transition lists, so that lists and flags are each held to
    // the expected set.
    for (const auto* list : {&config.singlePredecessorTransitions, &config.multiPredecessorTransitions})
      for (std::int32_t k : *list) targeted[static_cast<std::size_t>(config.transitions[static_cast<std::size_t>(k)].toState)] = true;
    std::vector<std::int32_t> inactiveMulti;
    for (std::int32_t s = 0; s < config.numStates; ++s) {
      const bool expected = c.active(config.states[static_cast<std::size_t>(s)], fourFour);
      ASSERT_EQ(config.activeStates[static_cast<std::size_t>(s)], expected) << what << " state " << s;
      ASSERT_EQ(targeted[static_cast<std::size_t>(s)], expected) << what << " state " << s;
      // Collected in ascending id order, which the exact vector comparison below needs.
      if (!expected && !config.hasSinglePredecessor[static_cast<std::size_t>(s)]) inactiveMulti.push_back(s);
    }
    EXPECT_EQ(config.inactiveMultiPredecessorStates, inactiveMulti) << what;
  }
  // The last case leaves only index 0 active, so the 4/4 beat starts must be listed; this rules
  // out that the comparisons passed on empty lists alone.
  EXPECT_FALSE(config.inactiveMultiPredecessorStates.empty());
}

TEST(JointConfiguration, InitStartsOver) {
  CMetroJointHMMConfiguration config = SmallConfiguration();
  const auto transitions = config.transitions.size();
  // Runs on an object that is already filled: appending instead of replacing would give 238
  // states.
  config.Init(8, 9, {{3, 4}, {4, 4}}, false, false);
  EXPECT_EQ(config.numStates, 119);
  EXPECT_EQ(config.transitions.size(), transitions);
  // The run-time build keeps the jumps between signatures whatever the flag.
  EXPECT_EQ(config.multiPredecessorTransitions.size(), SmallConfiguration().multiPredecessorTransitions.size());
}

}  // namespace
