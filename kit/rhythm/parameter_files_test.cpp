// The metre decoders' parameter-file builds: the joint configuration's and the
// downbeat tracker HMM's, on tiny files written here.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "kit/result_model/testing/mlbf.h"
#include "kit/rhythm/downbeat_tracker_hmm.h"
#include "kit/rhythm/joint_hmm.h"
#include "tb/files.h"

namespace {

using kit_mlbf_testing::AppendVector;

class ParameterFiles : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (folder_.path() / name).string(); }
  tb::files::TemporaryFolder folder_{std::filesystem::temp_directory_path(), "metre-params-"};
};

TEST_F(ParameterFiles, JointConfigurationKeepsListedSignaturesAndIntervals) {
  // States: 0 (3/4, 10 frames, downbeat), 1 (3/4, 20 frames), 2 (4/4, 10, downbeat), 3 (4/4, 10).
  const std::string p = path("joint.mlbf");
  ASSERT_EQ(AppendVector<std::int16_t>(p, "state_type", {2, 0, 2, 1}), 0);
  ASSERT_EQ(AppendVector<std::int16_t>(p, "state_interval", {10, 20, 10, 10}), 0);
  ASSERT_EQ(AppendVector<std::int16_t>(p, "state_encoded_timesig", {0, 0, 1, 1}), 0);
  ASSERT_EQ(AppendVector<std::int16_t>(p, "timesig_numerator", {3, 4}), 0);
  ASSERT_EQ(AppendVector<std::int16_t>(p, "timesig_denominator", {4, 4}), 0);
  ASSERT_EQ(AppendVector<std::int32_t>(p, "transition_from_state", {0, 0, 2, 3, 2, 9}), 0);
  ASSERT_EQ(AppendVector<std::int32_t>(p, "transition_to_state", {1, 2, 3, 0, 2, 0}), 0);
  ASSERT_EQ(AppendVector<float>(p, "transition_densitie", {-1, -2, -3, -4, -5, -6}), 0);

  struct Row { JointHMMTransition t; };
  const auto load = [&](bool allowChanges) {
    CMetroJointHMMConfiguration c;
    c.minInterval = 10;
    c.maxInterval = 10;
    c.timeSignatures = {{4, 4}, {3, 4}};
    c.allowTimeSignatureChanges = allowChanges;
    c.InitFromMLBF(p);
    return c;
  };
  const auto same = [](const std::vector<JointHMMTransition>& got, const std::vector<JointHMMTransition>& want) {
    if (got.size() != want.size()) return false;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (got[i].fromState != want[i].fromState || got[i].toState != want[i].toState ||
          got[i].logProbability != want[i].logProbability)
        return false;
    return true;
  };
  // State 1 lies outside the interval range; the rest are renumbered 0, 1, 2.
  // Transition 9 -> 0 names a state the file lacks and is left out.
  const CMetroJointHMMConfiguration strict = load(false);
  ASSERT_EQ(strict.states.size(), 3u);
  EXPECT_EQ(strict.states[1].observationType, 2);
  EXPECT_EQ(strict.states[1].timeSignatureIndex, 1);
  EXPECT_EQ(strict.timeSignatureToIndex.at({4, 4}), 1);
  EXPECT_TRUE(same(strict.transitions, {{1, 2, -3}, {1, 1, -5}}));
  EXPECT_TRUE(same(load(true).transitions, {{0, 1, -2}, {1, 2, -3}, {2, 0, -4}, {1, 1, -5}}));

  // Only 3/4 listed: the 4/4 states go as well.
  CMetroJointHMMConfiguration three;
  three.minInterval = 5;
  three.maxInterval = 25;
  three.timeSignatures = {{3, 4}};
  three.InitFromMLBF(p);
  EXPECT_EQ(three.states.size(), 2u);
  EXPECT_TRUE(same(three.transitions, {{0, 1, -1}}));
}

TEST_F(ParameterFiles, JointConfigurationWithoutItsFileHasNoStates) {
  CMetroJointHMMConfiguration c;
  c.Init(8, 9, {{4, 4}}, true, true);
  EXPECT_EQ(c.numStates, 0);
  EXPECT_EQ(c.numTransitions, 0);
}

// A downbeat space for bars of 2, 3 and 4 beats: per bar length n, one state
// per beat (the first a downbeat reading the downbeat column), each stepping
// to the next beat and the last back to the first (log 0), and every bar end
// to the first beat of each other bar length (log -1).
void WriteDownbeatSpace(const std::string& p) {
  std::vector<std::int32_t> downbeat, type, beat, bars, signature, from, to;
  std::vector<float> densities;
  std::vector<int> first;
  for (int n = 2; n <= 4; ++n) {
    first.push_back(static_cast<int>(downbeat.size()));
    for (int b = 0; b < n; ++b) {
      downbeat.push_back(b == 0);
      type.push_back(b == 0 ? 1 : 0);
      beat.push_back(b);
      bars.push_back(n);
      signature.push_back(n);
    }
  }
  for (int k = 0; k < 3; ++k) {
    const int n = k + 2;
    for (int b = 0; b < n; ++b) {
      from.push_back(first[static_cast<std::size_t>(k)] + b);
      to.push_back(b + 1 < n ? first[static_cast<std::size_t>(k)] + b + 1 : first[static_cast<std::size_t>(k)]);
      densities.push_back(0);
    }
    for (int other = 0; other < 3; ++other) {
      if (other == k) continue;
      from.push_back(first[static_cast<std::size_t>(k)] + n - 1);
      to.push_back(first[static_cast<std::size_t>(other)]);
      densities.push_back(-1);
    }
  }
  ASSERT_EQ(AppendVector(p, "state_downbeat", downbeat), 0);
  ASSERT_EQ(AppendVector(p, "state_type", type), 0);
  ASSERT_EQ(AppendVector(p, "state_beat_in_bar", beat), 0);
  ASSERT_EQ(AppendVector(p, "state_num_beats_in_ba", bars), 0);
  ASSERT_EQ(AppendVector(p, "state_timesignature_id", signature), 0);
  ASSERT_EQ(AppendVector(p, "transition_from_state", from), 0);
  ASSERT_EQ(AppendVector(p, "transition_to_state", to), 0);
  ASSERT_EQ(AppendVector(p, "transition_densitie", densities), 0);
}

CMetroDownBeatTrackerHMM Loaded(const std::string& p, std::vector<int> allowed, bool allowChanges, bool penalize) {
  CMetroDownBeatTrackerHMM hmm;
  hmm.allowedBeatsPerBar = std::move(allowed);
  hmm.allowBarLengthChanges = allowChanges;
  hmm.penalizeBarLengthChanges = penalize;
  hmm.hintPenalty = 100000;
  hmm.InitFromMLBF(p);
  return hmm;
}

TEST_F(ParameterFiles, DownbeatTrackerPrunesAndRenumbers) {
  const std::string p = path("downbeat.mlbf");
  WriteDownbeatSpace(p);
  // {3, 4} drops the two states of the 2-beat bar (file states 0, 1): the rest move down by 2.
  const CMetroDownBeatTrackerHMM hmm = Loaded(p, {3, 4, 64, -1}, false, false);
  EXPECT_EQ(hmm.numStates, 7);
  EXPECT_EQ(hmm.stateNumBeatsInBar, (std::vector<int>{3, 3, 3, 4, 4, 4, 4}));
  EXPECT_EQ(hmm.stateBeatInBar, (std::vector<int>{0, 1, 2, 0, 1, 2, 3}));
  EXPECT_EQ(hmm.transitionFromState, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(hmm.transitionToState, (std::vector<unsigned>{1, 2, 0, 4, 5, 6, 3}));
  // Bar-length changes allowed: only the jumps between the two kept lengths come back.
  const CMetroDownBeatTrackerHMM changes = Loaded(p, {3, 4}, true, false);
  EXPECT_EQ(changes.numTransitions, 9);
  EXPECT_EQ(changes.transitionFromState.back(), 6u);
  EXPECT_EQ(changes.transitionToState.back(), 0u);
  // The path constructor has no allowed list: every state here has 2..4 beats per bar.
  const CMetroDownBeatTrackerHMM none(p);
  EXPECT_EQ(none.numStates, 0);
  EXPECT_EQ(none.hintPenalty, 0);
  std::vector<Beat> beats{{0.0}, {1.0}};
  EXPECT_TRUE(CMetroDownBeatTrackerHMM(p).Process(DownbeatObservations(200, {0.f, 0.f}), beats, BeatTrackerHints(100), 100).empty());
}

TEST_F(ParameterFiles, DownbeatTrackerDecodesBarLengthChangesOnlyWhenTheyAreFree) {
  const std::string p = path("downbeat.mlbf");
  WriteDownbeatSpace(p);
  // 14 beats one second apart; downbeats in the activations at beats 0, 3, 6, 10.
  const std::vector<int> accents{0, 3, 6, 10};
  DownbeatObservations observations(1400, {std::log(0.5f), std::log(0.5f)});
  std::vector<Beat> beats;
  for (int i = 0; i < 14; ++i) {
    const bool accent = std::find(accents.begin(), accents.end(), i) != accents.end();
    observations[static_cast<std::size_t>(i * 100)] = {std::log(accent ? 0.1f : 0.9f), std::log(accent ? 0.9f : 0.1f)};
    beats.push_back({static_cast<double>(i)});
  }
  beats.push_back({20.0});  // past the observations: dropped
  const auto downbeats = [&](CMetroDownBeatTrackerHMM hmm) {
    std::vector<Beat> input = beats;
    std::vector<int> found;
    const std::vector<Beat> labelled = hmm.Process(observations, input, BeatTrackerHints(100), 100);
    EXPECT_EQ(labelled.size(), 14u);
    for (std::size_t i = 0; i < labelled.size(); ++i) {
      EXPECT_EQ(labelled[i].numerator, 0);
      EXPECT_EQ(labelled[i].denominator, 0);
      if (labelled[i].downbeat) found.push_back(static_cast<int>(i));
    }
    return found;
  };
  EXPECT_EQ(downbeats(Loaded(p, {3, 4}, true, false)), accents);
  // A penalised change is not worth it; without changes in the table it cannot happen.
  for (const bool allow : {true, false}) {
    const std::vector<int> found = downbeats(Loaded(p, {3, 4}, allow, true));
    EXPECT_NE(found, accents) << allow;
    ASSERT_GE(found.size(), 2u);
    const int bar = found[1] - found[0];
    for (std::size_t i = 1; i < found.size(); ++i) EXPECT_EQ(found[i] - found[i - 1], bar) << allow;
  }
}

}  // namespace
