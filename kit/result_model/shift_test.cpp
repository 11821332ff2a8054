/*
 * Checks moving a result in time, first as a whole through Shift and then through the single list
 * shifts that put a value back at time 0. The cases set up short lists by hand and compare the
 * times, confidences and values left afterwards. They cover a zero shift, a negative shift that
 * pushes nodes below zero, and anchors that do or do not merge with the first moved node. The last
 * case calls the separate functions that trim and shift one list.
 */
#include <gtest/gtest.h>

#include "kit/result_model/metro_result.h"
#include "kit/result_model/trim_shift.h"

namespace {

template <class List>
std::vector<std::pair<double, double>> TimesAndConf(const List& list) {
  std::vector<std::pair<double, double>> out;
  for (const auto& n : list) out.emplace_back(n.time, n.confidence);
  return out;
}

std::vector<std::pair<double, int>> Signatures(const CMetroResult& r) {
  std::vector<std::pair<double, int>> out;
  for (const auto& n : r.signTimeList) out.emplace_back(n.time, n.signature);
  return out;
}

TEST(Shift, ZeroShiftAnchorsSignatureAndSwingOnly) {
  CMetroResult r(10, false);
  r.tempoList = {{1, 0.5, 100}, {3, 0.5, 120}};
  // A shift by zero still anchors: the empty signature and swing lists each gain a node, while the
  // empty level lists have no default to insert.
  r.Shift(0, true, true);
  EXPECT_EQ(TimesAndConf(r.tempoList), (std::vector<std::pair<double, double>>{{1, 0.5}, {3, 0.5}}));
  EXPECT_EQ(Signatures(r), (std::vector<std::pair<double, int>>{{0, eMetroSign4_4}}));
  EXPECT_EQ(r.signTimeList[0].confidence, -1);
  ASSERT_EQ(r.swingList.size(), 1u);
  EXPECT_EQ(r.swingList[0].swing, 0.5);
  EXPECT_EQ(r.swingList[0].time, 0);
  EXPECT_TRUE(r.audioRMSList.empty());
  EXPECT_TRUE(r.audioPeakList.empty());
}

TEST(Shift, NegativeShiftDropsWhatFallsBeforeZero) {
  CMetroResult r(10, false);
  r.tempoList = {{0, -1, 100}, {1, -1, 110}, {2, -1, 120}, {3, -1, 130}};
  r.chordList = {{1.5, -1, CHarmAnlsChordForMetro()}, {2, -1, CHarmAnlsChordForMetro()}};
  r.onsetList = {{0.5, -1, 1}, {4, -1, 1}};
  r.beatCorrectionList = {{0.5, -1, 1}};
  r.offset = 1;
  r.relevantStartTime = 2;
  r.relevantEndTime = 8;
  // Times drop by 2, so the tempos at 0 and 1 fall below zero and go, while 2 and 3 become 0 and
  // 1. A node that lands exactly on 0 is kept.
  r.Shift(-2, true, true);
  EXPECT_EQ(TimesAndConf(r.tempoList), (std::vector<std::pair<double, double>>{{0, -1}, {1, -1}}));
  EXPECT_EQ(r.tempoList[0].tempo, 120);
  // The chord at 1.5 would land at -0.5 and is dropped; nothing carries its value over to 0.
  EXPECT_EQ(TimesAndConf(r.chordList), (std::vector<std::pair<double, double>>{{0, -1}}));
  EXPECT_EQ(TimesAndConf(r.onsetList), (std::vector<std::pair<double, double>>{{2, -1}}));
  EXPECT_EQ(r.beatCorrectionList[0].time, 0.5);  // never moved
  EXPECT_EQ(r.offset, -1);                        // Shift adds to the offset
  EXPECT_EQ(r.duration, 10);
  EXPECT_EQ(r.relevantStartTime, 0);
  EXPECT_EQ(r.relevantEndTime, 6);
}

TEST(Shift, ReanchoredListsTakeTheValueInForceAtTheShift) {
  CMetroResult r(10, false);
  r.signTimeList = {{0, 0.9, eMetroSign3_4}, {2, 0.9, eMetroSign4_4}};
  // At time 3 the 4/4 from 2 is in force and becomes the anchor. The old nodes move from 0 and 2
  // to 3 and 5, and keep their signatures.
  r.ShiftSignTimes(3);
  EXPECT_EQ(Signatures(r), (std::vector<std::pair<double, int>>{{0, eMetroSign4_4}, {3, eMetroSign3_4}, {5, eMetroSign4_4}}));
  EXPECT_EQ(r.signTimeList[0].confidence, -1);

  // The value at 0 equals the moved first node: the merge insert pulls that node back to 0.
  r.audioRMSList = {{0, -1, -10}, {2, -1, -20}};
  r.ShiftAudioRMS(1);
  // Moved by 1, the nodes stand at 1 and 3. The anchor has the same level, -10, and the same
  // confidence as the node at 1, so one node at 0 remains of the two.
  EXPECT_EQ(TimesAndConf(r.audioRMSList), (std::vector<std::pair<double, double>>{{0, -1}, {3, -1}}));
  EXPECT_EQ(r.audioRMSList[0].level, -10);
  // Another confidence is another node.
  r.audioPeakList = {{0, 0.5, -3}};
  r.ShiftAudioPeak(1);
  // The anchor carries confidence -1 and the moved node 0.5, so both stay although their levels
  // agree.
  EXPECT_EQ(TimesAndConf(r.audioPeakList), (std::vector<std::pair<double, double>>{{0, -1}, {1, 0.5}}));

  // A swing list whose node in force is the undefined sentinel takes its first node's value.
  r.swingList = {MetroSwingNode::Undef, {5, 0.5, 0.6}};
  r.ShiftSwing(1);
  ASSERT_FALSE(r.swingList.empty());
  EXPECT_EQ(r.swingList[0].time, 0);
  // The list's first node is the sentinel itself, so its payload is anchored rather than the 0.6
  // that follows.
  EXPECT_EQ(r.swingList[0].swing, MetroSwingNode::Undef.swing);
}

TEST(TrimAndShiftLists, BodiesByKind) {
  std::vector<MetroSignKeyNode> keys;
  // With the flag set, an empty key list gains one undefined key; the same call without it leaves
  // the list empty.
  TrimAndShiftSignKeyList(keys, true, 4, -1, -4);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0].signKey.IsUndef());
  keys.clear();
  TrimAndShiftSignKeyList(keys, false, 4, -1, -4);
  EXPECT_TRUE(keys.empty());

  std::vector<MetroTempoNode> tempo = {{0, -1, 100}, {15, -1, 120}, {25, -1, 90}};
  // The tempo from 0 is still in force at 10, so it is carried to the start of the window, which
  // the shift moves to 0. The node at 15 becomes 5, and the one at 25 lies outside.
  TrimAndShiftTempoList(tempo, 10, 20, -10);
  EXPECT_EQ(TimesAndConf(tempo), (std::vector<std::pair<double, double>>{{0, -1}, {5, -1}}));
  std::vector<MetroBeat> onsets = {{5, -1, 1}, {12, -1, 1}};
  // An onset is not carried over like a tempo: the one at 5 is dropped, and 12 stays in place
  // because the shift is 0.
  TrimAndShiftOnsetList(onsets, 10, 20, 0);
  EXPECT_EQ(TimesAndConf(onsets), (std::vector<std::pair<double, double>>{{12, -1}}));
}

}  // namespace
