#include <gtest/gtest.h>

#include <vector>

#include "kit/result_model/metro_result.h"

namespace {

struct TempoAt {
  double time, tempo, confidence;
};

std::vector<TempoAt> Tempi(const std::vector<MetroTempoNode>& list) {
  std::vector<TempoAt> out;
  for (const MetroTempoNode& n : list) out.push_back({n.time, n.tempo, n.confidence});
  return out;
}

bool operator==(const TempoAt& a, const TempoAt& b) {
  return a.time == b.time && a.tempo == b.tempo && a.confidence == b.confidence;
}

std::ostream& operator<<(std::ostream& os, const TempoAt& t) {
  return os << "(" << t.time << ", " << t.tempo << ", " << t.confidence << ")";
}

std::vector<double> Times(const MetroBeatList& beats) {
  std::vector<double> times;
  for (const MetroBeat& b : beats) times.push_back(b.time);
  return times;
}

std::vector<std::pair<double, int>> Signs(const CMetroResult& result) {
  std::vector<std::pair<double, int>> out;
  for (const MetroSignTimeNode& n : result.signTimeList) out.emplace_back(n.time, n.signature);
  return out;
}

// Beats every `step` seconds, `count` of them, with the given downbeat and signatures.
CMetroResult Grid(int count, double step, double downbeat, std::vector<MetroSignTimeNode> signs) {
  CMetroResult result(count * step, false);
  for (int i = 0; i < count; ++i) result.beatList.emplace_back(step * i, -1, 1);
  result.downbeatPosition = downbeat;
  result.signTimeList = std::move(signs);
  return result;
}

TEST(NodeInsertion, MergeInsertRecordsEachChangeOnce) {
  const struct {
    const char* what;
    std::vector<MetroTempoNode> list;
    TempoAt add;
    std::vector<TempoAt> expected;
  } cases[] = {
      {"equal to the one in force", {{0, -1, 120}}, {10, 120, -1}, {{0, 120, -1}}},
      {"another confidence is a change", {{0, -1, 120}}, {10, 120, 0.9}, {{0, 120, -1}, {10, 120, 0.9}}},
      {"equal to the next pulls it back", {{0, -1, 120}, {10, -1, 130}}, {5, 130, -1}, {{0, 120, -1}, {5, 130, -1}}},
      {"replaced, equal follower removed", {{0, -1, 120}, {10, -1, 130}, {20, -1, 125}}, {10, 125, -1},
       {{0, 120, -1}, {10, 125, -1}}},
      // Only the following node is checked: two equal neighbours remain.
      {"replaced by the predecessor's tempo", {{0, -1, 120}, {10, -1, 130}}, {10, 120, -1},
       {{0, 120, -1}, {10, 120, -1}}},
      {"between two nodes", {{0, -1, 120}, {10, -1, 130}}, {5, 125, -1}, {{0, 120, -1}, {5, 125, -1}, {10, 130, -1}}},
      {"within EPS is equal", {{0, -1, 120}}, {10, 120.0000005, -1}, {{0, 120, -1}}},
      {"into an empty list", {}, {3, 100, -1}, {{3, 100, -1}}},
  };
  for (const auto& c : cases) {
    CMetroResult result(30, false);
    result.tempoList = c.list;
    result.AddTempo(c.add.time, c.add.tempo, c.add.confidence);
    EXPECT_EQ(Tempi(result.tempoList), c.expected) << c.what;
  }
}

TEST(NodeInsertion, PayloadEqualityPerKind) {
  CMetroResult result(30, true);
  result.tuningList = {MetroTuningNode::Default};
  result.AddTuning(5, 440.0000005, -1);  // within EPS of the 440 in force
  EXPECT_EQ(result.tuningList.size(), 1u);
  result.AddSwing(5, 0.5000001, -1);  // swing compares exactly
  EXPECT_EQ(result.swingList.size(), 2u);
  result.AddAudioRMS(1, -3, -1);
  result.AddAudioRMS(2, -3, -1);
  result.AddAudioPeak(1, -1, -1);
  EXPECT_EQ(result.audioRMSList.size(), 1u);
  EXPECT_EQ(result.audioPeakList.size(), 1u);

  // Candidates that differ only in a bass are equal.
  result.AddChordCandidates(1, {{0, 0, 4, 0.5}}, -1);
  result.AddChordCandidates(2, {{0, 0, 7, 0.5}}, -1);
  result.AddChordCandidates(3, {{0, 0, 7, 0.6}}, -1);
  EXPECT_EQ(result.chordCandidatesList.size(), 3u);  // the seeded empty node, 1 s and 3 s

  CHarmAnlsChordForMetro chord;
  chord.root = 2;
  chord.intervals = {0, 3, 7};
  chord.tag = 42;
  result.AddChord(4, chord, 0.5);
  ASSERT_EQ(result.chordList.size(), 2u);
  EXPECT_EQ(result.chordList[1].chord.tag, 0);  // not taken over
  chord.segmentIndex = 9;
  result.AddChord(6, chord, 0.5);  // the same chord: dropped
  EXPECT_EQ(result.chordList.size(), 2u);
  result.AddChordFromSaliences(0, chord, -1);  // at the seeded node's time: replaces it
  ASSERT_EQ(result.chordsFromSaliencesList.size(), 1u);
  EXPECT_EQ(result.chordsFromSaliencesList[0].chord, chord);

  result.AddSignKey(3, CSignKeyHeavy(CScaleHeavy()), -1);
  EXPECT_EQ(result.signKeyList.size(), 1u);
  result.AddScale(3, CScaleHeavy(CNote(9, eEnhNatural), eScaleMinor), -1);
  EXPECT_EQ(result.scaleList.size(), 2u);
  result.AddMusicalContent(1, eMusicalContentClass1, -1);
  result.AddMusicalContent(2, eMusicalContentClass1, -1);
  result.AddRhythmicContent(1, eRhythmic, -1);
  result.AddSignTime(8, eMetroSign4_4, -1);
  EXPECT_EQ(result.musicalContentList.size(), 1u);
  EXPECT_EQ(result.rhythmicContentList.size(), 1u);
  EXPECT_EQ(result.signTimeList.size(), 1u);
}

TEST(NodeInsertion, NotesAreAllKeptNewestFirstAtOneTime) {
  CMetroResult result(30, false);
  result.AddMelodyNote(1, {CNote(60, eEnhNatural), 0.5}, -1);
  result.AddMelodyNote(1, {CNote(64, eEnhNatural), 0.5}, -1);
  result.AddMelodyNote(0.5, {CNote(60, eEnhNatural), 0.5}, -1);
  ASSERT_EQ(result.melodyList.size(), 3u);
  EXPECT_EQ(result.melodyList[1].note.note.Number(), 64);
  result.AddPitchEditNote(2, {CNote(60, eEnhNatural), 1}, -1);
  result.AddPitchEditNote(2, {CNote(60, eEnhNatural), 1}, -1);
  result.AddBassNote(2, CNote(36, eEnhNatural), -1);
  result.AddBassNote(1, CNote(36, eEnhNatural), -1);
  EXPECT_EQ(result.pitchEditNoteList.size(), 2u);
  ASSERT_EQ(result.bassLineList.size(), 2u);
  EXPECT_EQ(result.bassLineList[0].time, 1);
}

TEST(NodeInsertion, AddSignatureAtTime) {
  const auto make = [] { return Grid(20, 0.5, 1.0, {{0, -1, eMetroSign4_4}}); };

  CMetroResult off_bar = make();
  EXPECT_FALSE(off_bar.AddSignatureAtTime(eMetroSign3_4, 2.0, true));  // beat 4 is not a bar start
  EXPECT_EQ(Signs(off_bar), (std::vector<std::pair<double, int>>{{0, eMetroSign4_4}}));
  EXPECT_EQ(off_bar.beatList.size(), 20u);
  CMetroResult no_beats(10, false);
  EXPECT_FALSE(no_beats.AddSignatureAtTime(eMetroSign3_4, 2.0, false));

  // The first bar: the downbeat moves to its start and the signature holds from 0.
  CMetroResult first = make();
  first.downbeatPosition = 3.0;
  ASSERT_TRUE(first.AddSignatureAtTime(eMetroSign3_4, 1.05, false));
  EXPECT_EQ(first.downbeatPosition, 1.0);
  EXPECT_EQ(Signs(first), (std::vector<std::pair<double, int>>{{0, eMetroSign3_4}}));

  const struct {
    const char* what;
    MetroSignature signature;
    std::size_t beats;  // after the change
    double second_interval;  // between the beats after 5.0 s
  } cases[] = {
      {"4/4 to 6/8 doubles", eMetroSign6_8, 30, 0.25},
      {"4/4 to 2/2 halves", eMetroSign2_2, 15, 1.0},
      {"4/4 to 3/4 keeps the beats", eMetroSign3_4, 20, 0.5},
  };
  for (const auto& c : cases) {
    CMetroResult result = make();
    ASSERT_TRUE(result.AddSignatureAtTime(c.signature, 5.0, true)) << c.what;
    EXPECT_EQ(Signs(result), (std::vector<std::pair<double, int>>{{0, eMetroSign4_4}, {5.0, c.signature}}))
        << c.what;
    ASSERT_EQ(result.beatList.size(), c.beats) << c.what;
    EXPECT_DOUBLE_EQ(result.beatList[11].time - result.beatList[10].time, c.second_interval) << c.what;
    EXPECT_EQ(Times(result.beatList)[9], 4.5) << c.what;  // before the change nothing moved
  }

  // A duration never set leaves an empty section: the beats stay.
  CMetroResult unset = make();
  unset.duration = 0;
  ASSERT_TRUE(unset.AddSignatureAtTime(eMetroSign6_8, 5.0, true));
  EXPECT_EQ(unset.beatList.size(), 20u);
  EXPECT_EQ(unset.signTimeList.size(), 2u);
}

TEST(NodeInsertion, SnapSignTimes) {
  // Beats every second from 0 to 11, downbeat on beat 2, 4/4 then 4/4.
  const struct {
    double second_node;
    double expected;
  } forward[] = {{9, 10}, {8, 10}, {7, 6}, {6.2, 6}};
  for (const auto& c : forward) {
    CMetroResult result = Grid(12, 1.0, 2.0, {{0, -1, eMetroSign4_4}, {c.second_node, -1, eMetroSign4_4}});
    result.SnapSignTimes();
    ASSERT_EQ(result.signTimeList.size(), 2u) << c.second_node;
    EXPECT_EQ(result.signTimeList[1].time, c.expected) << c.second_node;
  }

  // Before the downbeat: a 3/4 change on beat 3 moves to 4, in the cycle of the
  // downbeat at 7 counted back in its own bars.
  CMetroResult backward = Grid(12, 1.0, 7.0, {{0, -1, eMetroSign4_4}, {3.0, -1, eMetroSign3_4}});
  backward.SnapSignTimes();
  EXPECT_EQ(Signs(backward), (std::vector<std::pair<double, int>>{{0, eMetroSign4_4}, {4.0, eMetroSign3_4}}));

  // A change pulled to time 0 replaces the one there.
  CMetroResult leading = Grid(12, 1.0, 5.0, {{0, -1, eMetroSign4_4}, {0.2, -1, eMetroSign3_4}});
  leading.SnapSignTimes();
  EXPECT_EQ(Signs(leading), (std::vector<std::pair<double, int>>{{0, eMetroSign3_4}}));

  // Past the last beat the change is removed.
  CMetroResult past = Grid(12, 1.0, 1.0, {{0, -1, eMetroSign4_4}, {11, -1, eMetroSign3_4}});
  past.SnapSignTimes();
  EXPECT_EQ(Signs(past), (std::vector<std::pair<double, int>>{{0, eMetroSign4_4}}));

  // No more beats than one bar: one node at 0; the downbeat snaps to its beat.
  CMetroResult short_list = Grid(3, 1.0, -1, {{0.5, 0.7, eMetroSign4_4}, {1.0, -1, eMetroSign3_4}});
  short_list.SnapSignTimes();
  ASSERT_EQ(short_list.signTimeList.size(), 1u);
  EXPECT_EQ(short_list.signTimeList[0].time, 0);
  EXPECT_EQ(short_list.signTimeList[0].confidence, 0.7);
  CMetroResult snapped = Grid(12, 1.0, 2.3, {{0, -1, eMetroSign4_4}});
  snapped.SnapSignTimes();
  EXPECT_EQ(snapped.downbeatPosition, 2.0);
}

TEST(NodeInsertion, ResetKeepsWhatTheReaderRelies) {
  CMetroResult result(30, true);
  result.beatList.emplace_back(1, -1, 1);
  result.onsetList.emplace_back(1, -1, 1);
  result.beatCorrectionList.emplace_back(2, -1, 1);
  result.AddRhythmicContent(0, eRhythmic, -1);
  result.creationTime = 1700000000;
  result.flags = CMetroResult::kUserEdited;
  result.version = 3;
  result.snapToTransients = 1;
  result.downbeatPosition = 1;
  result.offset = 4;
  result.relevantEndTime = 20;
  result.hints.AddBeatHint(1, 0, false);
  result.loopPoints.push_back({});
  result.MakeInitialResult();

  result.Reset();
  EXPECT_EQ(result.duration, 0);
  EXPECT_EQ(result.offset, 0);
  EXPECT_EQ(result.downbeatPosition, -1);
  EXPECT_EQ(result.relevantEndTime, 1e12);
  EXPECT_TRUE(result.tempoList.empty() && result.beatList.empty() && result.onsetList.empty() &&
              result.swingList.empty() && result.chordList.empty() && result.loopPoints.empty());
  EXPECT_TRUE(result.hints.beatHints.empty());
  EXPECT_EQ(result.rhythmicContentList.size(), 1u);
  EXPECT_EQ(result.beatCorrectionList.size(), 1u);
  EXPECT_EQ(result.creationTime, 1700000000);
  EXPECT_EQ(result.flags, CMetroResult::kUserEdited);
  EXPECT_EQ(result.version, 3u);
  EXPECT_EQ(result.snapToTransients, 1);
  EXPECT_NE(result.InitialResult().get(), nullptr);
}

TEST(NodeInsertion, BeatsFromTheTempoCurveAndInheritedTempo) {
  CMetroResult result(2.0, false);
  result.tempoList = {{0, -1, 120}};
  result.beatList = {MetroBeat(0.3, -1, 1)};
  result.CreateBeatsFromTempoCurve(true);
  EXPECT_EQ(Times(result.beatList), (std::vector<double>{0.3}));
  result.CreateBeatsFromTempoCurve(false);
  EXPECT_EQ(result.downbeatPosition, 0);
  EXPECT_EQ(Times(result.beatList), (std::vector<double>{0, 0.5, 1.0, 1.5}));

  CMetroResult other(10, false);
  other.tempoList = {{0, -1, 90}, {4, -1, 95}, {8, -1, 200}};
  CMetroResult pinned(10, false);
  pinned.tempoList = {{0, -1, 100}};
  pinned.InheritTempoFromResultUntilTime(other, 6);
  EXPECT_EQ(Tempi(pinned.tempoList), (std::vector<TempoAt>{{0, 90, -1}, {4, 95, -1}, {6, 100, -1}}));
  // A node of its own at the time: no pin, the earlier nodes still come over.
  CMetroResult own(10, false);
  own.tempoList = {{0, -1, 100}, {6, -1, 110}};
  own.InheritTempoFromResultUntilTime(other, 6);
  EXPECT_EQ(Tempi(own.tempoList), (std::vector<TempoAt>{{0, 90, -1}, {4, 95, -1}, {6, 110, -1}}));
  // From itself (it reads a copy): the curve stays; the pin at 5 merges into the node at 4.
  own.InheritTempoFromResultUntilTime(own, 5);
  EXPECT_EQ(Tempi(own.tempoList), (std::vector<TempoAt>{{0, 90, -1}, {4, 95, -1}, {6, 110, -1}}));
  // The taken-over nodes may replace the tempo in force at the time: the pin keeps it after.
  CMetroResult kept(10, false);
  kept.tempoList = {{0, -1, 100}};
  kept.InheritTempoFromResultUntilTime(other, 2);
  EXPECT_EQ(Tempi(kept.tempoList), (std::vector<TempoAt>{{0, 90, -1}, {2, 100, -1}}));
}

}  // namespace
