/*
 * Fills raw CMetroResult fields, wraps them in CWMetroResult and compares what the wrapper answers
 * with values worked out by hand. Beats and Grid build the raw input, and tables of cases walk the
 * edges of a range or the choice of a signature. A wrapper holds its own copy, so a test can go on
 * changing its raw result and wrap it again; internalResult() leads to what the wrapper holds.
 */
#include <gtest/gtest.h>

#include <memory>

#include <cmath>

#include "kit/session/result_object.h"

namespace {

// Stands for a missing beat in answers that are positions; the index queries say -2 instead, and
// the energy queries -1.
constexpr double kNone = CWMetroResult::kNoPosition;

// A result of `length` seconds with beats at `times` (weight 1), one
// signature node at 0 unless `signature` is undefined, downbeat 0.
CMetroResult Beats(std::vector<double> times, double length, MetroSignature signature = eMetroSign4_4) {
  // With false the lists start empty, so a result holds just what a test adds; true would seed
  // tempo, signature, chords and more.
  CMetroResult r(length, false);
  for (double t : times) r.beatList.emplace_back(t, -1, 1);
  if (signature != eMetroSignUndef) InsertSignTimeNode(r.signTimeList, signature, 0, -1);
  r.downbeatPosition = 0;
  return r;
}

// Each time is computed from its index, so rounding does not add up along the grid. Grid(0.5, 9)
// runs from 0 to 4.0, which puts the ninth beat right on the end of a 4 s result.
std::vector<double> Grid(double step, int count, double first = 0) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) out.push_back(first + step * i);
  return out;
}

TEST(ResultObject, RelevantRangeIsHeldToTheResult) {
  struct Case {
    double start, end, length;
    double want_start, want_end;
  };
  // The start is held to [0, length] and the end to [start, length], with 0 winning over a
  // negative length. For {5, 2, 10} the start 5 stands and the end 2 is raised to 5; for {0, 1e12,
  // -1} the cap would be -1, but both answers stay at 0.
  const Case cases[] = {
      {1, 3, 10, 1, 3},           // inside
      {-2, 1e12, 10, 0, 10},      // unset end: the length
      {12, 20, 10, 10, 10},       // both past the length
      {5, 2, 10, 5, 5},           // end before start: the start
      {1, -3, 10, 1, 1},
      {0, 1e12, -1, 0, 0},        // never below 0
  };
  for (const Case& c : cases) {
    CMetroResult r(c.length, false);
    r.relevantStartTime = c.start;
    r.relevantEndTime = c.end;
    const CWMetroResult result(r);
    EXPECT_EQ(result.relevantStartTime(), c.want_start) << c.start << " " << c.end;
    EXPECT_EQ(result.relevantEndTime(), c.want_end) << c.start << " " << c.end;
  }
  CMetroResult r(8, false);
  r.offset = 1.5;
  EXPECT_EQ(CWMetroResult(r).endTime(), 9.5);
}

TEST(ResultObject, FlagOperations) {
  CWMetroResult result;
  // The two creation marks make up 0x30 between them, so with bit 1 the flags are 0x31, and
  // clearing bit 1 must leave both marks alone.
  result.addFlags(CMetroResult::kCreatedFromTempoMap | CMetroResult::kCreatedFromArrange | 1);
  EXPECT_EQ(result.flags(), 0x31);
  result.clearFlags(1);
  EXPECT_EQ(result.flags(), 0x30);
  // Marking as user-edited drops the tempo-map and arrangement marks, and
  // asking for NO marks it as well.
  result.setIsUserEdited(false);
  EXPECT_TRUE(result.isUserEdited());
  EXPECT_EQ(result.flags(), 0x04);
  result.setIsDirty(true);
  EXPECT_TRUE(result.isDirty());
  EXPECT_EQ(result.flags(), 0x84);
  result.setIsDirty(false);
  EXPECT_FALSE(result.isDirty());
  EXPECT_EQ(result.flags(), 0x04);
}

TEST(ResultObject, BeatQueries) {
  const CWMetroResult result(Beats({0.5, 1.0, 1.5, 2.0}, 3));
  EXPECT_EQ(result.totalNumberOfBeats(), 4);
  EXPECT_EQ(result.beatPositions(), (std::vector<double>{0.5, 1.0, 1.5, 2.0}));
  // A beat at `from` is in, one at `to` is out.
  EXPECT_EQ(result.beatPositionsFrom(1.0, 2.0), (std::vector<double>{1.0, 1.5}));
  EXPECT_TRUE(result.beatPositionsFrom(2.5, 1.0).empty());
  struct Case {
    double t;
    double at_or_before, after;
    int index_at_or_before, index_after;
  };
  // At-or-before takes a beat exactly at t while after does not, so at 0.5 the two answer 0.5 and
  // 1.0, indices 0 and 1. Where one side has no beat the index is -2, so a caller has to test for
  // that before using it.
  const Case cases[] = {
      {0.2, kNone, 0.5, -2, 0},
      {0.5, 0.5, 1.0, 0, 1},
      {1.2, 1.0, 1.5, 1, 2},
      {2.0, 2.0, kNone, 3, -2},
      {9.0, 2.0, kNone, 3, -2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(result.beatPositionAtOrBefore(c.t), c.at_or_before) << c.t;
    EXPECT_EQ(result.beatPositionAfter(c.t), c.after) << c.t;
    EXPECT_EQ(result.beatIndexAtOrBefore(c.t), c.index_at_or_before) << c.t;
    EXPECT_EQ(result.beatIndexAfter(c.t), c.index_after) << c.t;
  }
  for (int i : {-1, 4, 100}) EXPECT_EQ(result.beatPositionAtIndex(i), kNone) << i;
  EXPECT_EQ(result.beatPositionAtIndex(3), 2.0);
}

TEST(ResultObject, ResultWithoutBeats) {
  CMetroResult r = Beats({}, 4);
  r.tempoList = {{0, -1, 120}};
  CWMetroResult result(r);
  EXPECT_TRUE(result.beatPositions().empty());
  EXPECT_TRUE(result.downbeatPositions().empty());
  EXPECT_TRUE(result.beatPositionsFrom(0, 4).empty());
  EXPECT_EQ(result.firstTempo(), 0);
  EXPECT_EQ(result.beatIndexAfter(0), -2);
  EXPECT_EQ(result.beatIndexAtOrBefore(10), -2);
  EXPECT_EQ(result.beatPositionAtIndex(0), kNone);
  EXPECT_EQ(result.firstNonZeroEnergyBeatAfterRelevantStart(), -1);
  EXPECT_EQ(result.lastNonZeroEnergyBeatBeforeRelevantEnd(), -1);
}

TEST(ResultObject, FirstTempo) {
  // One beat: 0 even with a tempo node.
  CMetroResult one = Beats({1.0}, 4);
  one.tempoList = {{0, -1, 90}};
  EXPECT_EQ(CWMetroResult(one).firstTempo(), 0);

  // A tempo list is answered as it is.
  CMetroResult given = Beats(Grid(0.5, 8), 4);
  given.tempoList = {{0, -1, 97}};
  CWMetroResult with_list(given);
  EXPECT_EQ(with_list.firstTempo(), 97);
  EXPECT_EQ(with_list.internalResult()->tempoList.size(), 1u);

  // An empty list is filled from the beats, in place.
  CWMetroResult filled(Beats(Grid(0.4, 6), 4));
  EXPECT_TRUE(filled.internalResult()->tempoList.empty());
  EXPECT_DOUBLE_EQ(filled.firstTempo(), 150);
  EXPECT_EQ(filled.internalResult()->tempoList.size(), 1u);
  EXPECT_TRUE(filled.isConstantTempo());

  given.tempoList.emplace_back(2, -1, 98);
  EXPECT_FALSE(CWMetroResult(given).isConstantTempo());
}

TEST(ResultObject, SignatureQueries) {
  CMetroResult r = Beats(Grid(0.5, 12), 6);
  r.AddSignTime(2, eMetroSign3_4, -1);
  const CWMetroResult result(r);
  // With nodes at 0 and 2 the single signature is the later node's 3/4, while signTimeAtTime takes
  // the last node at or before the time, a node's own time included.
  EXPECT_EQ(result.singleSignature(), eMetroSign3_4);
  EXPECT_EQ(result.signTimeAtTime(-1), eMetroSign4_4);  // before every node: the first
  EXPECT_EQ(result.signTimeAtTime(1.99), eMetroSign4_4);
  EXPECT_EQ(result.signTimeAtTime(2), eMetroSign3_4);
  const CWMetroResult none(Beats({}, 1, eMetroSignUndef));
  EXPECT_EQ(none.singleSignature(), eMetroSignUndef);
  EXPECT_EQ(none.signTimeAtTime(0), eMetroSignUndef);
}

TEST(ResultObject, AverageTempoOfRange) {
  // Beats every 0.5 s over 4 s.
  CMetroResult two = Beats(Grid(0.5, 9), 4);
  // The same 0.5 s beats count as 120 in 4/4 and as 60 in 6/8. Each tempo is weighted by the
  // seconds it holds between 0 and `to`: (120 * 2 + 60 * 2) / 4 = 90.
  two.AddSignTime(2, eMetroSign6_8, -1);
  // The first two seconds have no signature here, so they add nothing to the sum but still count
  // in the span: (0 * 2 + 120 * 2) / 4 = 60.
  CMetroResult late = Beats(Grid(0.5, 9), 4, eMetroSignUndef);
  late.AddSignTime(2, eMetroSign4_4, -1);
  const struct {
    const char* what;
    CMetroResult result;
    double from, to, tempo;
  } cases[] = {
      {"4/4 throughout", Beats(Grid(0.5, 9), 4), 0, 4, 120},
      // 120 over [0, 2] in 4/4, then 60 over [2, 4] in 6/8.
      {"a signature change", two, 0, 4, 90},
      {"from takes no part", two, 3, 4, 90},
      // Before the only change counts as 0; `to` is held to the length 4.
      {"held to the length", late, 0, 100, 60},
      {"to of 0", Beats(Grid(0.5, 9), 4), 0, 0, 0},
      {"no beats", Beats({}, 4), 0, 4, 0},
      {"no signature", Beats(Grid(0.5, 9), 4, eMetroSignUndef), 0, 4, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(CWMetroResult(c.result).averageTempoOfRange(c.from, c.to), c.tempo) << c.what;
  }
}

TEST(ResultObject, InfoAtTimeFillsEachAskedKind) {
  CMetroResult r = Beats(Grid(0.5, 8), 4);
  r.AddTempo(0, 100, -1);
  r.AddTempo(2, 110, -1);
  CHarmAnlsChordForMetro chord;
  chord.root = 7;
  chord.intervals = CSemitones{0, 4, 7};
  r.AddChord(1, chord, -1);
  r.AddSwing(0, 0.6, -1);
  r.AddAudioRMS(0, -20, -1);
  const CWMetroResult result(r);

  // Tempo and chord at once.
  const CWMetroInfo both = result.infoAtTime(2.5, 3);
  EXPECT_EQ(both.type(), 3u);
  EXPECT_EQ(both.timePosition(), 2.5);
  EXPECT_EQ(both.tempo(), 110);
  ASSERT_NE(both.chord(), nullptr);
  EXPECT_EQ(both.chord()->root, 7);
  EXPECT_EQ(both.swing(), 0) << "not asked";
  EXPECT_EQ(both.confidence(), 0);

  // Before the first node: the first node; an empty list: the undefined value.
  const CWMetroInfo early = result.infoAtTime(0.5, CWMetroInfoTypeChord | CWMetroInfoTypeSignKey |
                                                        CWMetroInfoTypeSwing | CWMetroInfoTypeAudioRMS |
                                                        CWMetroInfoTypeRhythmicContent | CWMetroInfoTypeSignTime);
  EXPECT_EQ(early.chord()->root, 7);
  ASSERT_NE(early.signKey(), nullptr);
  EXPECT_TRUE(early.signKey()->IsUndef());
  EXPECT_EQ(early.swing(), 0.6);
  EXPECT_EQ(early.audioRMSDb(), -20);
  EXPECT_EQ(early.rhythmicContent(), -1);
  EXPECT_EQ(early.signTime(), eMetroSign4_4);

  // Beats and onsets are not served here.
  const CWMetroInfo beat = result.infoAtTime(1.0, CWMetroInfoTypeBeat | CWMetroInfoTypeOnset);
  EXPECT_EQ(beat.onsetIntensity(), 0);
  EXPECT_EQ(beat.tempo(), CWMetroInfo::kUnset);
}

TEST(ResultObject, EnergyQueriesStayInTheRelevantRange) {
  // One second between beats makes each index equal to its time, so beats 1 to 6 lie in the range
  // [0.5, 6.5]. Of these 2, 5 and 6 carry energy; beat 0 does too but comes before the start.
  CMetroResult r = Beats(Grid(1, 8), 10);  // beats 0..7
  const double weights[] = {1, 0, 1, 0, 0, 1, 1, 0};
  for (std::size_t i = 0; i < 8; ++i) r.beatList[i].onsetWeight = weights[i];
  r.relevantStartTime = 0.5;
  r.relevantEndTime = 6.5;
  const CWMetroResult result(r);
  EXPECT_EQ(result.firstNonZeroEnergyBeatAfterRelevantStart(), 2);
  EXPECT_EQ(result.lastNonZeroEnergyBeatBeforeRelevantEnd(), 6);
  EXPECT_TRUE(result.nonZeroEnergyBeatsCountBiggerThan(3));
  EXPECT_FALSE(result.nonZeroEnergyBeatsCountBiggerThan(4));

  r.relevantStartTime = 3;
  r.relevantEndTime = 4.5;  // beats 3 and 4 carry no energy
  const CWMetroResult silent(r);
  EXPECT_EQ(silent.firstNonZeroEnergyBeatAfterRelevantStart(), 5) << "after the start, the end does not limit it";
  // The backward query keeps to both ends: beat 2 has energy but lies before the start at 3, so it
  // is not returned. The first query can thus give 5 while the last gives -1.
  EXPECT_EQ(silent.lastNonZeroEnergyBeatBeforeRelevantEnd(), -1);
  EXPECT_FALSE(silent.nonZeroEnergyBeatsCountBiggerThan(-10));
}

TEST(ResultObject, ComparableTypesNameTheFilledLists) {
  // These three bits are set even for a default-constructed result; one of them, 0x200000, is the
  // bit compareWith sets when the downbeat differs.
  constexpr std::uint64_t always = 0x700000;
  EXPECT_EQ(CWMetroResult().comparableTypes(), always);
  CMetroResult r = Beats({0.5}, 2);
  r.onsetList.emplace_back(0.1, -1, 1);
  EXPECT_EQ(CWMetroResult(r).comparableTypes(), always | 0x80 | 0x40 | 0x4);
  CMetroResult notes(2, false);
  notes.AddPitchEditNote(1, {CNote(60, eEnhNatural), 0.5}, -1);
  EXPECT_EQ(CWMetroResult(notes).comparableTypes(), always | 0x402);
  CMetroResult seeded(2, true);  // tempo, signature, chords, tuning, scale, key, swing
  EXPECT_EQ(CWMetroResult(seeded).comparableTypes(), always | 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x100);
}

TEST(ResultObject, ComparesWithAnotherAndWithItsInitialResult) {
  CMetroResult r = Beats({0.5, 1}, 2);
  const CWMetroResult a(r);
  EXPECT_EQ(a.compareWith(nullptr), 0xFFFFFFu);
  EXPECT_EQ(a.compareWith(&a), 0u);
  r.downbeatPosition += 0.002;
  // A shift of 2 ms is enough to count, and 0x200000 alone says that just the downbeat moved. The
  // temporary lives until the end of the whole expression, so the raw pointer stays valid during
  // the call.
  EXPECT_EQ(a.compareWith(std::make_unique<CWMetroResult>(r).get()), 0x200000u);
  EXPECT_TRUE(a.isInitialResult()) << "none stored";
  r.MakeInitialResult();
  EXPECT_TRUE(CWMetroResult(r).isInitialResult());
  r.beatList.emplace_back(1.5, -1, 1);
  EXPECT_FALSE(CWMetroResult(r).isInitialResult());
}

TEST(ResultObject, SummaryFactorsAndOptionalKeys) {
  struct Case {
    const char* name;
    MetroSignature signature;
    double tempo;  // beats 0.5 s apart
  };
  // Beats 0.5 s apart are 120 a minute, and the signature scales that: 6/8 by 1/2, 3/2 by 2 and
  // 1/1 by 4. Without a signature node the 120 stays as it is.
  const Case cases[] = {
      {"no signature node", eMetroSignUndef, 120},
      {"4/4", eMetroSign4_4, 120},
      {"6/8", eMetroSign6_8, 60},
      {"3/2", eMetroSign3_2, 240},
      {"1/1", eMetroSign1_1, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kit::Dict summary = CWMetroResult(Beats(Grid(0.5, 9), 4, c.signature)).summary();
    EXPECT_EQ(summary.find(CWMetroResultSummaryAnalysisQualityKey)->as_double(), 0.6);
    EXPECT_DOUBLE_EQ(*summary.find(CWMetroResultSummaryDominatingTempoKey)->as_double(), c.tempo);
    EXPECT_EQ(summary.find(CWMetroResultSummaryAnalysisSwingKey)->as_double(), 0.5);
    EXPECT_EQ(summary.find(CWMetroResultSummaryDominatingMusicalContent)->as_int(), -1);
    EXPECT_EQ(summary.find(CWMetroResultSummaryDominatingSongKeyRoot), nullptr);
    EXPECT_EQ(summary.find(CWMetroResultSummaryAudioRMS), nullptr);
    EXPECT_EQ(summary.size(), 4u);
  }

  // Beats outside [0, length] do not count; the signature is the last node's.
  CMetroResult r = Beats({-1, 0, 1, 2, 9}, 4);
  r.AddSignTime(1, eMetroSign6_8, -1);
  r.AddSwing(0, 0.62, -1);
  r.AddSignKey(0, CSignKeyHeavy(CScaleHeavy(CNote(9, eEnhNatural), eScaleMinor)), -1);
  r.AddAudioRMS(0, -14, -1);
  r.AddAudioPeak(0, -1, -1);
  r.AddMusicalContent(0, eMusicalContentClass1, -1);
  const kit::Dict summary = CWMetroResult(r).summary();
  // Beats 0, 1 and 2 are left, 1 s apart, which is 60 a minute; the 6/8 added at 1 halves it to
  // 30.
  EXPECT_DOUBLE_EQ(*summary.find(CWMetroResultSummaryDominatingTempoKey)->as_double(), 30);
  EXPECT_EQ(summary.find(CWMetroResultSummaryAnalysisSwingKey)->as_double(), 0.62);
  EXPECT_EQ(summary.find(CWMetroResultSummaryDominatingSongKeyRoot)->as_int(), 9);
  EXPECT_EQ(summary.find(CWMetroResultSummaryDominatingSongKeyType)->as_int(), 1);
  EXPECT_EQ(summary.find(CWMetroResultSummaryAudioRMS)->as_double(), -14);
  EXPECT_EQ(summary.find(CWMetroResultSummaryAudioPeak)->as_double(), -1);
  EXPECT_EQ(summary.find(CWMetroResultSummaryDominatingMusicalContent)->as_int(), 1);

  // Fewer than two beats in range, or no interval: 0.
  EXPECT_EQ(CWMetroResult(Beats({1}, 4)).summary().find(CWMetroResultSummaryDominatingTempoKey)->as_double(), 0);
  EXPECT_EQ(CWMetroResult(Beats({1, 1}, 4)).summary().find(CWMetroResultSummaryDominatingTempoKey)->as_double(), 0);
}

TEST(ResultObject, CopiesCarryTheMetadataEntriesInADictionaryOfTheirOwn) {
  CWMetroResult result(Beats(Grid(0.5, 4), 2));
  EXPECT_EQ(result.copy()->metaData(), nullptr);
  auto meta = std::make_shared<kit::Dict>();
  meta->set("swing-type", std::int64_t{2});
  result.setMetaData(meta);
  EXPECT_EQ(result.metaData(), meta) << "shared, not copied";

  const std::shared_ptr<CWMetroResult> copy = result.copy();
  ASSERT_NE(copy->metaData(), nullptr);
  EXPECT_NE(copy->metaData(), meta);
  EXPECT_EQ(*copy->metaData(), *meta);
  EXPECT_EQ(copy->beatPositions(), result.beatPositions());
  copy->internalResult()->beatList.clear();
  EXPECT_EQ(result.totalNumberOfBeats(), 4) << "the receiver stays as it is";

  // The metadata belongs to the wrapper and not to the raw result, so a wrapper made from the raw
  // result starts without it.
  EXPECT_EQ(CWMetroResult::resultWithCMetroResult(*result.internalResult())->metaData(), nullptr);
}

TEST(ResultObject, BeatInformationOnly) {
  CMetroResult r(6, true);
  r.downbeatPosition = 0;
  r.CreateBeatsFromTempoCurve(false);
  // Lists outside the beat information are filled here, on top of the chords, key, tuning and
  // scale the constructor seeds, because a size of 0 further down proves nothing for a list that
  // was empty from the start.
  r.onsetList.emplace_back(0.1, -1, 1);
  r.AddMusicalContent(0, eMusicalContentClass1, -1);
  r.AddRhythmicContent(0, eRhythmic, -1);
  r.AddMelodyNote(1, {CNote(60, eEnhNatural), 0.5}, -1);
  r.AddPitchEditNote(1, {CNote(62, eEnhNatural), 0.5}, -1);
  r.AddBassNote(1, CNote(36, eEnhNatural), -1);
  r.AddChordCandidates(1, {CMetroChordCandidate(0, 0, -1, 0.5)}, -1);
  r.beatCorrectionList.emplace_back(2, -1, 1);
  r.AddAudioRMS(0, -20, -1);
  r.AddAudioPeak(0, -3, -1);
  r.hints.AddBeatHint(1, 0, false);
  r.relevantStartTime = 0.25;
  r.flags = CMetroResult::kUserEdited;
  CWMetroResult result(r);
  result.setMetaData(std::make_shared<kit::Dict>());

  const std::shared_ptr<CWMetroResult> beats = result.resultContainingOnlyBeatInformation();
  const CMetroResult& b = *beats->internalResult();
  EXPECT_EQ(b.beatList.size(), r.beatList.size());
  EXPECT_EQ(b.onsetList.size(), 1u);
  EXPECT_EQ(b.tempoList.size(), 1u);
  EXPECT_EQ(b.signTimeList.size(), 1u);
  EXPECT_EQ(b.swingList.size(), 1u);
  EXPECT_EQ(b.relevantStartTime, 0.25);
  EXPECT_EQ(b.flags, CMetroResult::kUserEdited);
  EXPECT_NE(beats->metaData(), nullptr);
  for (std::size_t size : {b.chordList.size(), b.chordsFromSaliencesList.size(), b.chordCandidatesList.size(),
                           b.musicalContentList.size(), b.rhythmicContentList.size(), b.melodyList.size(),
                           b.pitchEditNoteList.size(), b.bassLineList.size(), b.signKeyList.size(),
                           b.tuningList.size(), b.scaleList.size(), b.beatCorrectionList.size(),
                           b.audioRMSList.size(), b.audioPeakList.size(), b.hints.beatHints.size()}) {
    EXPECT_EQ(size, 0u);
  }
  EXPECT_EQ(result.internalResult()->chordList.size(), 1u) << "the receiver keeps its lists";
}

}  // namespace
