/*
 * Checks the downbeat decoder from its state space up to labelled beats. The first tests compare
 * states, transitions and the flattened tables with values worked out by hand. The decoding tests
 * run on synthetic activations from MakeGrid at 100 frames per second, with hints that confirm,
 * shift or override the metre the activations suggest. The last ones cover beats outside the
 * observations, paths that are too short, empty input and the clipping of activations.
 */
#include "kit/rhythm/downbeat_hmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <stdexcept>

namespace {

// The 3/4 bar holds states 0 to 2 and the 4/4 bar 3 to 6. State 6 therefore ends the 4/4 bar and
// leads to both first beats: 0 is a change of signature, 3 stays.
TEST(DownbeatHMMSpace, ThreeFourAndFourFour) {
  const CMetroDownbeatHMMConstructor c({{3, 4}, {4, 4}});
  ASSERT_EQ(c.states.size(), 7u);
  EXPECT_TRUE(c.states[0].isFirstBeat);
  EXPECT_TRUE(c.states[2].isLastBeat);
  EXPECT_EQ(c.states[0].observationType, 1);
  EXPECT_EQ(c.states[1].observationType, 0);
  EXPECT_EQ(c.states[3].timeSignatureIndex, 1);
  ASSERT_EQ(c.states[1].transitions.size(), 1u);
  EXPECT_EQ(c.states[1].transitions[0].target, 2);
  EXPECT_EQ(c.states[1].transitions[0].logProbability, 0.0);
  const auto& six = c.states[6];
  ASSERT_EQ(six.transitions.size(), 2u);
  EXPECT_EQ(six.transitions[0].target, 0);
  EXPECT_DOUBLE_EQ(six.transitions[0].logProbability, std::log(0.00001));
  EXPECT_EQ(six.transitions[1].target, 3);
  EXPECT_DOUBLE_EQ(six.transitions[1].logProbability, std::log(0.99999));

  // The stream's default six digits turn ln(0.99999) into -1.00001e-05 and ln(0.00001) into
  // -11.5129. The space after the last transition is part of the format.
  std::ostringstream os;
  os << c.states[2];
  EXPECT_EQ(os.str(), "2 0 1 0 0, Transitions: 2->0:-1.00001e-05 2->3:-11.5129 ");
}

TEST(DownbeatHMMSpace, ListsAndTables) {
  // Transitions are written as steps inside the bars plus bar ends times first beats. Two 4/4 bars
  // have 3 + 3 inner steps, and 2 bar ends each reach 2 first beats, hence 6 + 4.
  const struct {
    const char* what;
    std::vector<TimeSigPair> list;
    int states, transitions;
    double barEndToFirst;  // log probability of the first bar-end transition
    std::vector<int> indexes;
  } cases[] = {
      {"empty", {}, 0, 0, 0, {}},
      {"one beat per bar: a certain loop", {{1, 4}}, 1, 1, 0.0, {0}},
      // Both copies carry the last index, so every bar end stays with ln(1 - 0.00001).
      {"a signature twice", {{4, 4}, {4, 4}}, 8, 6 + 4, std::log(1 - 0.00001), {1, 1, 1, 1, 1, 1, 1, 1}},
      {"no beats still counts", {{0, 4}, {3, 4}}, 3, 2 + 1, std::log(1 - 0.00001), {1, 1, 1}},
      {"4/4 and 4/8 differ", {{4, 4}, {4, 8}}, 8, 6 + 4, std::log(1 - 0.00001), {0, 0, 0, 0, 1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    CMetroDownbeatHMMConfiguration config;
    config.Init(c.list, true);
    config.Init(c.list, true);  // a second Init rebuilds rather than appends
    ASSERT_EQ(config.numStates, c.states) << c.what;
    ASSERT_EQ(config.numTransitions, c.transitions) << c.what;
    // The asserts above must hold first, as they keep s within the configuration's states.
    for (int s = 0; s < c.states; ++s)
      EXPECT_EQ(config.states[static_cast<std::size_t>(s)].timeSignatureIndex, c.indexes[static_cast<std::size_t>(s)])
          << c.what << " state " << s;
    // Steps inside a bar never lead to a downbeat, so the first transition with a downbeat target
    // leaves the first bar end. The loop stops after checking that one.
    for (const auto& t : config.transitions) {
      if (!config.states[static_cast<std::size_t>(t.toState)].downbeat) continue;
      EXPECT_FLOAT_EQ(t.logProbability, static_cast<float>(c.barEndToFirst)) << c.what;
      break;
    }
  }
}

// Beats every 0.5 s from 0.25 s; beat-frame activations put a downbeat on
// every `perBar`-th beat.
struct Grid {
  std::vector<Beat> beats;
  DownbeatObservations observations;
};

// Beat i falls on frame 25 + 50 i, so 20 beats end on frame 975 of 1050. Frames between the beats
// hold 0.1 in both activations.
Grid MakeGrid(int count, int perBar) {
  Grid g;
  std::vector<float> downbeat(static_cast<std::size_t>(count * 50 + 50), 0.1f), other(downbeat.size(), 0.1f);
  for (int i = 0; i < count; ++i) {
    const double t = 0.25 + 0.5 * i;
    g.beats.push_back({t, false, 0, 0});
    // The same rounding as the decoder's, time x 100, so that the strong activations sit on the
    // very frames of the beats.
    const auto f = static_cast<std::size_t>(std::lround(t * 100));
    const bool isDownbeat = i % perBar == 0;
    downbeat[f] = isDownbeat ? 0.9f : 0.05f;
    other[f] = isDownbeat ? 0.05f : 0.9f;
  }
  // Starting at frame 0 makes the row number equal to the frame number.
  g.observations = CMetroDownBeatTimeSigHMM::LogObservationDensities(other, downbeat, 0,
                                                                     static_cast<unsigned>(downbeat.size()));
  return g;
}

TEST(DownbeatHMM, LabelsAGrid) {
  const std::vector<TimeSigPair> both{{3, 4}, {4, 4}}, fourFour{{4, 4}};
  // Beat i is at 0.25 + 0.5 i seconds, so 4.25 is beat 8 and 3.25 is beat 6. With 4/4 alone a bar
  // cannot be cut short, so a downbeat forced on beat 6 moves all the others to 2, 10, 14 and 18.
  // A hint at 3.26 falls on frame 326, while the beat is on frame 325.
  const struct {
    const char* what;
    const std::vector<TimeSigPair>* list;
    // Lambdas without captures convert to this pointer, so each row can carry its own hints.
    void (*hints)(BeatTrackerHints&);
    int firstHinted;  // beats from here on have three beats per bar; -1 for none
    std::vector<int> downbeats;  // indexes of the beats labelled as downbeats
  } cases[] = {
      {"no hints: the activations' 4/4", &both, [](BeatTrackerHints&) {}, -1, {0, 4, 8, 12, 16}},
      // The hint also marks beat 8 as a downbeat; without a hint the metre would stay.
      {"a 3/4 hint from beat 8", &both, [](BeatTrackerHints& h) { h.AddTimeSigHint(4.25, 3, 4, 1); }, 8,
       {0, 4, 8, 11, 14, 17}},
      {"an unlisted hint acts as the first signature", &both,
       [](BeatTrackerHints& h) { h.AddTimeSigHint(4.25, 5, 4, 1); }, 8, {0, 4, 8, 11, 14, 17}},
      {"a downbeat hint on beat 6 moves the bars", &fourFour, [](BeatTrackerHints& h) { h.AddBeatHint(3.25, true, 1); },
       -1, {2, 6, 10, 14, 18}},
      {"a downbeat hint one frame off does nothing", &fourFour,
       [](BeatTrackerHints& h) { h.AddBeatHint(3.26, true, 1); }, -1, {0, 4, 8, 12, 16}},
  };
  for (const auto& c : cases) {
    // Grid and decoder are made anew for each case, because Process may shorten the beat list and
    // an unlisted hint adds an entry to the signature map.
    Grid g = MakeGrid(20, 4);
    BeatTrackerHints hints(100);
    c.hints(hints);
    CMetroDownBeatTimeSigHMM hmm;
    hmm.Init(*c.list, true);
    const auto labelled = hmm.Process(g.observations, g.beats, hints, 100);
    ASSERT_EQ(labelled.size(), 20u) << c.what;
    std::vector<int> downbeats;
    for (std::size_t i = 0; i < labelled.size(); ++i) {
      EXPECT_EQ(labelled[i].time, g.beats[i].time) << c.what;
      if (labelled[i].downbeat) downbeats.push_back(static_cast<int>(i));
      // From the hinted beat on the bars have three beats, before it four. The denominator is 4
      // throughout.
      const bool hinted = c.firstHinted >= 0 && static_cast<int>(i) >= c.firstHinted;
      EXPECT_EQ(labelled[i].numerator, hinted ? 3 : 4) << c.what << " beat " << i;
      EXPECT_EQ(labelled[i].denominator, 4) << c.what;
    }
    EXPECT_EQ(downbeats, c.downbeats) << c.what;
  }
}

TEST(DownbeatHMM, PruningSingleBeatsAndShortPaths) {
  Grid g = MakeGrid(6, 4);
  // At 100 frames per second -0.5 s is frame -50 and 100 s is frame 10000, both outside the grid's
  // 350 rows.
  g.beats.insert(g.beats.begin(), Beat{-0.5, false, 0, 0});
  g.beats.push_back({100.0, false, 0, 0});  // beyond the last frame
  CMetroDownBeatTimeSigHMM hmm;
  hmm.Init({{3, 4}, {4, 4}}, true);
  const auto path = hmm.Viterbi(g.observations, g.beats, BeatTrackerHints(100), 100);
  EXPECT_EQ(g.beats.size(), 6u);  // the caller's list lost both
  EXPECT_EQ(path.size(), 6u);
  // With one state missing the first five beats are labelled and the lookup for the sixth throws.
  EXPECT_THROW(hmm.PostProcessHMMResult(g.beats, {path.begin(), path.end() - 1}), std::out_of_range);

  // One strong downbeat alone: the three-beat bar's downbeat (its observation counts twice, not three times).
  std::vector<Beat> one{{0.25, false, 0, 0}};
  // The 3/4 downbeat scores 2 ln 0.9, about -0.21, against -0.32 for the 4/4 downbeat and ln 0.05,
  // about -3.0, for the other positions.
  const auto single = hmm.Process(g.observations, one, BeatTrackerHints(100), 100);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single[0].downbeat);
  EXPECT_EQ(single[0].numerator, 3);

  std::vector<Beat> none;
  EXPECT_TRUE(hmm.Process(g.observations, none, BeatTrackerHints(100), 100).empty());
  CMetroDownBeatTimeSigHMM empty;
  // An empty signature list gives no states, so the result is empty although there are beats.
  empty.Init({}, true);
  std::vector<Beat> beats = MakeGrid(4, 4).beats;
  EXPECT_TRUE(empty.Process(g.observations, beats, BeatTrackerHints(100), 100).empty());
}

TEST(DownbeatHMM, ObservationRows) {
  // The second input has three values, so asking for four frames yields three rows. The first
  // input covers both clipping limits and NaN.
  const auto rows = CMetroDownBeatTimeSigHMM::LogObservationDensities({0.0f, 1.0f, std::nanf(""), 0.5f},
                                                                      {0.5f, 0.5f, 0.5f}, 0, 4);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], std::log(0.000001f));
  EXPECT_EQ(rows[1][0], std::log(0.999999f));
  EXPECT_EQ(rows[2][0], std::log(0.000001f));
  EXPECT_EQ(rows[0][1], std::log(0.5f));
  EXPECT_TRUE(CMetroDownBeatTimeSigHMM::LogObservationDensities({0.5f}, {0.5f}, 1, 1).empty());
}

}  // namespace
