/*
 * Checks the two value holders, CWMetroInfo and CWMetroHints, through their public calls. The
 * entry tests cover defaults, the kind mask, what each factory carries over or drops, and the
 * independence of held copies. The hint tests follow taps through compileTaps into the beat list
 * and its groups, and check which other hints survive a call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/session/metro_hints.h"
#include "kit/session/metro_info.h"

namespace {

const CNoteWithLength kNote{CNote(64, eEnhNatural), 0.25};
const CScaleHeavy kAMinor(CNote(9, eEnhNatural), eScaleMinor);

// The intervals are the same for each caller, so the root alone tells one test chord from another.
CHarmAnlsChordForMetro Chord(int root) {
  CHarmAnlsChordForMetro chord;
  chord.root = root;
  chord.intervals = CSemitones{0, 4, 7};
  return chord;
}

TEST(MetroInfo, FreshEntryHoldsNothing) {
  const CWMetroInfo info = CWMetroInfo::metroInfo();
  EXPECT_EQ(info.type(), 0u);
  // 0x3fff is the 14 declared kinds together (1 + 2 + 4 + ... + 8192 = 16383), and the last mask
  // also covers bits that no kind uses. Type 0 shares no bit with either.
  for (std::uint64_t mask : {std::uint64_t{1}, std::uint64_t{0x3fff}, ~std::uint64_t{0}}) {
    EXPECT_FALSE(info.hasInfo(mask)) << mask;
  }
  EXPECT_EQ(info.musicalContent(), -1);
  EXPECT_EQ(info.rhythmicContent(), -1);
  // This is lowest(), the most negative double, not min(), which is the smallest positive normal
  // one. The literal in the tempo check pins the same value in figures.
  EXPECT_EQ(info.timePosition(), std::numeric_limits<double>::lowest());
  EXPECT_EQ(info.tempo(), -1.7976931348623157e308);
  EXPECT_EQ(info.signTime(), eMetroSignUndef);
  EXPECT_EQ(info.chord(), nullptr);
  EXPECT_EQ(info.melodyNote(), nullptr);
  EXPECT_EQ(info.scale(), nullptr);
  EXPECT_EQ(info.signKey(), nullptr);
}

TEST(MetroInfo, KindBitsAnswerHasInfo) {
  const CWMetroInfo info = CWMetroInfo::metroInfoWithTime(1.5, CWMetroInfoTypeTempo | CWMetroInfoTypeChord);
  EXPECT_EQ(info.timePosition(), 1.5);
  EXPECT_TRUE(info.hasInfo(CWMetroInfoTypeChord));
  // One shared bit is enough: the type is 1 | 2 = 3 and this mask is 2 | 128 = 130, so the AND
  // leaves 2. The next mask is 128 | 32 = 160, which leaves 0.
  EXPECT_TRUE(info.hasInfo(CWMetroInfoTypeChord | CWMetroInfoTypeBeat));
  EXPECT_FALSE(info.hasInfo(CWMetroInfoTypeBeat | CWMetroInfoTypeSignKey));
}

TEST(MetroInfo, FactoryFromAnotherEntryTakesTheMusicalValuesOnly) {
  // Time and kind differ from those asked of the copy below, so taking either from the source
  // would show.
  CWMetroInfo source = CWMetroInfo::metroInfoWithTime(3, CWMetroInfoTypeSwing);
  source.setTempo(97.5);
  source.setTuning(442);
  source.setSignTime(eMetroSign6_8);
  source.setMusicalContent(2);
  const CHarmAnlsChordForMetro chord = Chord(7);
  source.setChord(&chord);
  source.setMelodyNote(&kNote);
  source.setScale(&kAMinor);
  const CSignKeyHeavy key(kAMinor);
  source.setSignKey(&key);
  // From here on come the values the factory must leave behind. Each is set away from its default
  // of 0 or -1, otherwise a stray copy would go unnoticed.
  source.setConfidence(0.9);
  source.setSwing(0.6);
  source.setRhythmicContent(1);
  source.setOnsetIntensity(0.7);
  source.setAudioRMSDb(-12);
  source.setAudioPeakDb(-2);

  const CWMetroInfo copy = CWMetroInfo::metroInfoWithTime(5, CWMetroInfoTypeTempo, &source);
  EXPECT_EQ(copy.timePosition(), 5);
  // Exactly the requested bit, although a chord, note, scale and key come along:
  // hasInfo(CWMetroInfoTypeChord) is false here while chord() is not null.
  EXPECT_EQ(copy.type(), CWMetroInfoTypeTempo);
  EXPECT_EQ(copy.tempo(), 97.5);
  EXPECT_EQ(copy.tuning(), 442);
  EXPECT_EQ(copy.signTime(), eMetroSign6_8);
  EXPECT_EQ(copy.musicalContent(), 2);
  ASSERT_NE(copy.chord(), nullptr);
  EXPECT_EQ(*copy.chord(), chord);
  // Compares addresses, not chords: each entry must point into its own storage.
  EXPECT_NE(copy.chord(), source.chord()) << "an own copy";
  ASSERT_NE(copy.melodyNote(), nullptr);
  EXPECT_EQ(copy.melodyNote()->note, kNote.note);
  ASSERT_NE(copy.scale(), nullptr);
  EXPECT_EQ(*copy.scale(), kAMinor);
  ASSERT_NE(copy.signKey(), nullptr);
  EXPECT_EQ(*copy.signKey(), key);
  // Not taken over.
  EXPECT_EQ(copy.confidence(), 0);
  EXPECT_EQ(copy.swing(), 0);
  EXPECT_EQ(copy.rhythmicContent(), -1);
  EXPECT_EQ(copy.onsetIntensity(), 0);
  EXPECT_EQ(copy.audioRMSDb(), 0);
  EXPECT_EQ(copy.audioPeakDb(), 0);

  const CWMetroInfo from_nothing = CWMetroInfo::metroInfoWithTime(5, CWMetroInfoTypeTempo, nullptr);
  // Without a source the tempo stays at the unset marker rather than 0.
  EXPECT_EQ(from_nothing.tempo(), CWMetroInfo::kUnset);
}

TEST(MetroInfo, FullFactoryKeepsDefinedScaleAndKeyOnly) {
  const CHarmAnlsChordForMetro chord = Chord(2);
  const CSignKeyHeavy key(kAMinor);
  // A scale type is given, but the default note has no defined root, and that alone makes the
  // factory drop the scale.
  const CScaleHeavy no_scale(CNote(), eScaleMajor);
  struct Case {
    const char* name;
    const CScaleHeavy* scale;
    const CSignKeyHeavy* key;
    bool scale_kept, key_kept;
  };
  const Case cases[] = {
      {"both defined", &kAMinor, &key, true, true},
      {"undefined scale and key", &no_scale, &CSignKeyHeavy_Undef, false, false},
      {"none given", nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure message inside the loop, as the checks are the same for
    // each row.
    SCOPED_TRACE(c.name);
    const CWMetroInfo info = CWMetroInfo::metroInfoWithTime(2, 120, eMetroSign3_4, 440, 1, &kNote, &chord, c.scale,
                                                            c.key, CWMetroInfoTypeScale);
    EXPECT_EQ(info.timePosition(), 2);
    EXPECT_EQ(info.tempo(), 120);
    EXPECT_EQ(info.signTime(), eMetroSign3_4);
    EXPECT_EQ(info.tuning(), 440);
    EXPECT_EQ(info.musicalContent(), 1);
    EXPECT_EQ(info.onsetIntensity(), 0);
    // The scale bit stays set even in the rows where the scale is dropped, so a caller must test
    // scale() for null and not rely on hasInfo.
    EXPECT_EQ(info.type(), CWMetroInfoTypeScale);
    ASSERT_NE(info.chord(), nullptr);
    EXPECT_EQ(*info.chord(), chord);
    EXPECT_EQ(info.scale() != nullptr, c.scale_kept);
    EXPECT_EQ(info.signKey() != nullptr, c.key_kept);
  }
}

TEST(MetroInfo, SettersReplaceOrClearTheHeldCopies) {
  CWMetroInfo info;
  CHarmAnlsChordForMetro chord = Chord(0);
  info.setChord(&chord);
  chord.root = 5;  // the entry keeps its own copy
  EXPECT_EQ(info.chord()->root, 0);
  info.setChord(&chord);
  EXPECT_EQ(info.chord()->root, 5);
  const CWMetroInfo copy = info;  // copies carry their own copies too
  // Clearing happens after the copy was taken, so the copy's chord, still with root 5, shows that
  // the two entries share nothing.
  info.setChord(nullptr);
  EXPECT_EQ(info.chord(), nullptr);
  ASSERT_NE(copy.chord(), nullptr);
  EXPECT_EQ(copy.chord()->root, 5);
}

TEST(MetroHints, FreshObjectHoldsTheDefaultSet) {
  const CWMetroHints hints;
  // Refers to the set inside `hints`, so it is valid only as long as that object lives.
  const CMetroAnalyzerHints& set = *hints.analyzerHints();
  EXPECT_TRUE(set.beatHints.empty());
  EXPECT_TRUE(set.tempoHints.empty());
  EXPECT_TRUE(set.timeSignatureHints.empty());
  EXPECT_TRUE(set.globalTempoHints.empty());
  EXPECT_TRUE(set.lockRangeHints.empty());
  EXPECT_EQ(set.downbeatHint, -100);
  EXPECT_FALSE(set.snapToHints);
}

TEST(MetroHints, TapsBecomeSortedGroupedBeatHints) {
  const CWMetroHints hints = CWMetroHints::metroHintsWithTaps({2.0, 1.0, 3.0});
  // Taps go in as 2, 1, 3, so this holds only if they were sorted.
  EXPECT_EQ(hints.beatHintTimes(), (std::vector<double>{1.0, 2.0, 3.0}));
  for (const auto& hint : hints.analyzerHints()->beatHints) {
    EXPECT_EQ(hint.beatPosition, -1.0);
    EXPECT_FALSE(hint.isGridHint);
    EXPECT_FALSE(hint.callerFlag);
  }
  // One second apart: one group.
  EXPECT_EQ(hints.analyzerHints()->groupStarts, (std::vector<std::int32_t>{0}));

  // A tap that is not a number sorts first instead of upsetting the sort.
  const CWMetroHints odd({3.0, std::nan(""), 1.0});
  // Checked element by element because NaN is unequal to itself, so comparing whole vectors would
  // fail even on the right result. The size is asserted first to keep the indexing in range.
  const std::vector<double> times = odd.beatHintTimes();
  ASSERT_EQ(times.size(), 3u);
  EXPECT_TRUE(std::isnan(times[0]));
  EXPECT_EQ(times[1], 1.0);
  EXPECT_EQ(times[2], 3.0);
}

TEST(MetroHints, TapsKeepOtherHintsAndNoTapsResetEverything) {
  CWMetroHints hints;
  // Gives the set one hint of three other kinds, so that the two paths of compileTaps can be told
  // apart: with taps it touches only the beat hints and their groups, without taps it assigns a
  // default set over everything.
  hints.setSignature(eMetroSign3_4);
  hints.analyzerHints()->AddTempoHint(0, 90);
  hints.analyzerHints()->downbeatHint = 0.5;
  hints.compileTaps({0.5, 1.0});
  EXPECT_EQ(hints.beatHintTimes(), (std::vector<double>{0.5, 1.0}));
  EXPECT_EQ(hints.analyzerHints()->timeSignatureHints.size(), 1u);
  EXPECT_EQ(hints.analyzerHints()->tempoHints.size(), 1u);

  hints.compileTaps({});
  const CMetroAnalyzerHints& set = *hints.analyzerHints();
  EXPECT_TRUE(set.beatHints.empty());
  EXPECT_TRUE(set.groupStarts.empty());
  EXPECT_TRUE(set.timeSignatureHints.empty()) << "the signature hint goes too";
  EXPECT_TRUE(set.tempoHints.empty());
  EXPECT_EQ(set.downbeatHint, -100);
}

TEST(MetroHints, SetSignatureLeavesOnlyTheLastOne) {
  CWMetroHints hints;
  hints.setSignature(eMetroSign3_4);
  hints.setSignature(eMetroSign6_8);
  // A second call must replace the first hint, not append to it: two entries here would mean that
  // 3/4 was still in the list.
  const auto& list = hints.analyzerHints()->timeSignatureHints;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].time, 0);
  EXPECT_EQ(list[0].signature, eMetroSign6_8);
}

}  // namespace
