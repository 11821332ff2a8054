/*
 * Checks the editable result on small grids of evenly spaced beats, whose thresholds and times can
 * be worked out by hand. Tempo tests are tried with just enough beats and with one too few, and
 * conversions are then run to see the beat count and the swing type move together. The remaining
 * tests cover signature codes, the staging lists from append to commit and clear, downbeat edits,
 * and which class a copy has. Results are read back through internalResult(), which also lets a
 * test plant state before an edit.
 */
#include "kit/session/mutable_result.h"

#include <gtest/gtest.h>

namespace {

// `count` beats 0.5 s apart from 0, one node of `signature` at 0 unless it is undefined.
CMetroResult Result(int count, MetroSignature signature) {
  CMetroResult r;
  for (int i = 0; i < count; ++i) r.beatList.emplace_back(0.5 * i, 0.5, 0.7);
  // An undefined signature leaves the list empty, which makes the object fall back to 4 beats in a
  // bar.
  if (signature != eMetroSignUndef) r.signTimeList = {MetroSignTimeNode(0, -1, signature)};
  r.downbeatPosition = 0;
  // Ends one interval after the last beat: 8 beats end at 3.5 s and the duration is 4.0 s.
  r.duration = 0.5 * count;
  return r;
}

// Rows come in pairs around a limit. Halving needs two bars, so 3/4 passes with 6 beats and fails
// with 5, and a missing signature passes with 8 and fails with 7. Two beats are enough for
// doubling, but averaging needs three.
TEST(MutableResult, TempoTests) {
  const struct {
    const char* what;
    int beats;
    MetroSignature signature;
    bool doubleOk, halfOk, avgOk;
  } cases[] = {
      {"3/4 with 6 beats", 6, eMetroSign3_4, true, true, true},
      {"3/4 with 5 beats", 5, eMetroSign3_4, true, false, true},
      {"no signature, 8 beats", 8, eMetroSignUndef, true, true, true},
      {"no signature, 7 beats", 7, eMetroSignUndef, true, false, true},
      {"two beats", 2, eMetroSign4_4, true, false, false},
      {"one beat", 1, eMetroSign4_4, false, false, false},
  };
  for (const auto& c : cases) {
    const CWMutableMetroResult m(Result(c.beats, c.signature));
    EXPECT_EQ(m.canConvertToDoubleTempo(), c.doubleOk) << c.what;
    EXPECT_EQ(m.canConvertToHalfTempo(), c.halfOk) << c.what;
    EXPECT_EQ(m.canConvertToAvgTempo(), c.avgOk) << c.what;
  }

  // The beats needed below factor 1 are the numerator divided by the factor: 6 / 0.5 = 12 for 6/8,
  // and 4 / 0.25 = 16 without a signature. The 0.3 row has 100 beats to show that the factor
  // itself is refused, not the count.
  const struct {
    const char* what;
    int beats;
    MetroSignature signature;
    float factor;
    bool expected;
  } scale[] = {
      {"1 always", 0, eMetroSign4_4, 1.0f, true},
      {"2 with two beats", 2, eMetroSign4_4, 2.0f, true},
      {"4 with one beat", 1, eMetroSign4_4, 4.0f, false},
      {"0.5 on 6/8 with 12 beats", 12, eMetroSign6_8, 0.5f, true},
      {"0.5 on 6/8 with 11 beats", 11, eMetroSign6_8, 0.5f, false},
      {"0.25 without signature, 16 beats", 16, eMetroSignUndef, 0.25f, true},
      {"0.3 never", 100, eMetroSign4_4, 0.3f, false},
  };
  for (const auto& c : scale) {
    EXPECT_EQ(CWMutableMetroResult(Result(c.beats, c.signature)).canScaleTempoBy(c.factor), c.expected) << c.what;
  }
  // The ratio test looks at the two numbers alone: 3/5 fails by its denominator and 0/2 by its
  // numerator, however many beats there are.
  const CWMutableMetroResult m(Result(4, eMetroSign4_4));
  EXPECT_TRUE(m.canConvertToScaledTempo(3, 2));
  EXPECT_FALSE(m.canConvertToScaledTempo(3, 5));
  EXPECT_FALSE(m.canConvertToScaledTempo(0, 2));
}

TEST(MutableResult, ConversionsFollowTheirTestsAndTheSwingType) {
  CWMutableMetroResult one(Result(1, eMetroSign4_4));
  EXPECT_FALSE(one.convertToDoubleTempo());
  // A refused conversion must leave the beat list as it was.
  EXPECT_EQ(one.internalResult()->beatList.size(), 1u);

  CWMutableMetroResult m(Result(16, eMetroSign4_4));
  m.setMetaData(std::make_shared<kit::Dict>());
  // Starting at 3, two doublings bring the swing type to 1 and one halving brings it back to 2.
  // The beats start at 60 / 0.5 = 120 BPM, so two doublings reach 480, still under the 999 limit.
  m.metaData()->set(CWMetroResultMetaDataKey_SwingType, std::int64_t{3});
  EXPECT_TRUE(m.convertToDoubleTempo());
  EXPECT_EQ(m.internalResult()->beatList.size(), 32u);
  EXPECT_TRUE(m.convertToDoubleTempo());
  EXPECT_EQ(m.metaData()->find(CWMetroResultMetaDataKey_SwingType)->as_int(), 1);
  EXPECT_TRUE(m.convertToHalfTempo());
  EXPECT_EQ(m.metaData()->find(CWMetroResultMetaDataKey_SwingType)->as_int(), 2);
  // Two doublings and one halving amount to one doubling: 16 beats become 32.
  EXPECT_EQ(m.internalResult()->beatList.size(), 32u);

  // Without metadata nothing is stored; a missing value counts as 0.
  CWMutableMetroResult bare(Result(8, eMetroSign4_4));
  // Eight beats are exactly the two 4/4 bars that halving asks for.
  EXPECT_TRUE(bare.convertToHalfTempo());
  EXPECT_EQ(bare.metaData(), nullptr);
  CWMutableMetroResult empty(Result(8, eMetroSign4_4));
  empty.setMetaData(std::make_shared<kit::Dict>());
  EXPECT_TRUE(empty.convertToDoubleTempo());
  EXPECT_EQ(empty.metaData()->find(CWMetroResultMetaDataKey_SwingType)->as_int(), -1);
}

TEST(MutableResult, SignatureCodes) {
  const struct {
    int numerator, denominator;
    MetroSignature expected;
  } cases[] = {
      {4, 4, eMetroSign4_4}, {5, 2, eMetroSignUndef}, {1, 1, eMetroSign1_1}, {2, 1, eMetroSignUndef},
      {1, 2, eMetroSign1_2}, {8, 4, eMetroSign8_4}, {9, 4, eMetroSignUndef}, {12, 8, eMetroSign12_8},
      {6, 8, eMetroSign6_8}, {3, 16, eMetroSignUndef}, {0, 4, eMetroSignUndef},
  };
  for (const auto& c : cases) {
    CWMutableMetroResult m(Result(4, eMetroSign3_4));
    // A second node at 1.0 gives the call something to remove, so a size of 1 proves the whole
    // list was replaced.
    m.internalResult()->signTimeList.emplace_back(1.0, -1, eMetroSign6_8);
    m.setSingleSignatureNumerator(c.numerator, c.denominator);
    const auto& signs = m.internalResult()->signTimeList;
    ASSERT_EQ(signs.size(), 1u) << c.numerator << "/" << c.denominator;
    // Pairs without a code, such as 5/2 or 3/16, still leave one node at 0, holding the undefined
    // signature.
    EXPECT_EQ(signs[0].signature, c.expected) << c.numerator << "/" << c.denominator;
    EXPECT_EQ(signs[0].time, 0);
    EXPECT_EQ(m.singleSignature(), c.expected);
  }
  const CWMutableMetroResult four(Result(4, eMetroSign4_4));
  EXPECT_FALSE(four.canChangeSignatureTo(eMetroSignUndef));
  EXPECT_TRUE(four.canChangeSignatureTo(eMetroSign4_4));
  // 5/4 needs five beats for one bar and the grid has four.
  EXPECT_FALSE(four.canChangeSignatureTo(eMetroSign5_4));
  EXPECT_TRUE(four.canChangeSignatureTo(static_cast<MetroSignature>(26)));  // counts as 4 beats
}

TEST(MutableResult, StagedTimesIncrease) {
  CWMutableMetroResult m(Result(4, eMetroSign4_4));
  CHarmAnlsChordForMetro chord;
  // A tag other than 0 makes the reset in the staged copy visible.
  chord.tag = 7;
  // The first time is kept, the second equals it and the third lies before it, so both later ones
  // move on by 0.00001 from the node before.
  for (double t : {1.0, 1.0, 0.5}) m.appendChord(chord, t);
  ASSERT_EQ(m.appendedChordList().size(), 3u);
  EXPECT_DOUBLE_EQ(m.appendedChordList()[0].time, 1.0);
  EXPECT_DOUBLE_EQ(m.appendedChordList()[1].time, 1.00001);
  EXPECT_DOUBLE_EQ(m.appendedChordList()[2].time, 1.00002);
  EXPECT_EQ(m.appendedChordList()[0].chord.tag, 0);
  EXPECT_EQ(m.appendedChordList()[0].confidence, -1);
  EXPECT_TRUE(m.validateAppendedChordsList());
  m.commitAppendedChordsList();
  // The repeated commit shows that the list is replaced: three nodes, not six.
  m.commitAppendedChordsList();
  EXPECT_EQ(m.internalResult()->chordList.size(), 3u);

  // A new object starts at time 0; a cleared list accepts 0 itself.
  m.appendRhythmicContent(1, 0);
  EXPECT_DOUBLE_EQ(m.appendedRhythmicContentList()[0].time, 0.00001);
  // Besides emptying the list, this sets the last time back to -1, which is why the same call with
  // 0 now gives another time.
  m.clearRhythmicContentList();
  m.appendRhythmicContent(1, 0);
  EXPECT_EQ(m.appendedRhythmicContentList()[0].time, 0);
  m.commitAppendedRhythmicContentList();
  ASSERT_EQ(m.internalResult()->rhythmicContentList.size(), 1u);
  // The integer 1 is cast straight to the enum.
  EXPECT_EQ(m.internalResult()->rhythmicContentList[0].rhythmicContent, eNotRhythmic);
  m.clearAppendedChordsList();
  EXPECT_TRUE(m.appendedChordList().empty());
  EXPECT_EQ(m.internalResult()->chordList.size(), 3u) << "a clear leaves the committed list";
}

TEST(MutableResult, FirstBarAndDownbeatMoves) {
  CWMutableMetroResult m(Result(8, eMetroSign4_4));
  m.setBeatIndexForFirstBar(2);
  // Beat 2 lies at 2 * 0.5 = 1.0 s.
  EXPECT_EQ(m.internalResult()->downbeatPosition, 1.0);
  // With the relevant start after 0, the next check also shows that an invalid index leaves the
  // downbeat at 0 and does not move it into the range.
  m.internalResult()->relevantStartTime = 0.9;
  m.setBeatIndexForFirstBar(-1);
  EXPECT_EQ(m.internalResult()->downbeatPosition, 0);

  CWMutableMetroResult moved(Result(8, eMetroSign4_4));
  moved.moveDownbeatRightByHalfABeat();
  // Half of the 0.5 s interval is 0.25 s, and the beats move along with the downbeat.
  EXPECT_NEAR(moved.internalResult()->beatList[0].time, 0.25, 1e-9);

  // A length of 9 s goes well past the last beat at 3.5 s; the setter stores it as given.
  m.setLengthTime(9);
  m.setRelevantStartTime(1);
  m.setRelevantEndTime(5);
  EXPECT_EQ(m.internalResult()->duration, 9);
  EXPECT_EQ(m.internalResult()->relevantStartTime, 1);
  EXPECT_EQ(m.internalResult()->relevantEndTime, 5);
}

TEST(MutableResult, CopiesKeepTheClass) {
  CWMetroResult plain(Result(8, eMetroSign4_4));
  plain.setMetaData(std::make_shared<kit::Dict>());
  plain.metaData()->set("k", std::int64_t{1});
  // The chord is there to be dropped by the beats-only result further down.
  plain.internalResult()->chordList.emplace_back(0, -1, CHarmAnlsChordForMetro());
  const std::shared_ptr<CWMutableMetroResult> m = plain.mutableCopy();
  EXPECT_EQ(m->internalResult()->beatList.size(), 8u);
  ASSERT_NE(m->metaData(), nullptr);
  // A different Dict with equal entries: editing the copy's metadata cannot change the source's.
  EXPECT_NE(m->metaData(), plain.metaData());
  EXPECT_EQ(*m->metaData(), *plain.metaData());

  // copy() returns a base pointer, so the cast is what reveals the class of the object behind it.
  EXPECT_NE(dynamic_cast<CWMutableMetroResult*>(m->copy().get()), nullptr);
  const auto beatsOnly = m->resultContainingOnlyBeatInformation();
  EXPECT_NE(dynamic_cast<CWMutableMetroResult*>(beatsOnly.get()), nullptr);
  EXPECT_TRUE(beatsOnly->internalResult()->chordList.empty());
  // The counterpart: a beats-only result taken from a plain object is not editable.
  EXPECT_EQ(dynamic_cast<CWMutableMetroResult*>(plain.resultContainingOnlyBeatInformation().get()), nullptr);
  EXPECT_NE(dynamic_cast<CWMutableMetroResult*>(CWMutableMetroResult::resultWithCMetroResult(Result(2, eMetroSign4_4)).get()),
            nullptr);
}

}  // namespace
