/*
 * Pins down how metro results are compared, how a beat grid is judged and what the text outputs
 * contain. The equality tests start from one filled result, change a copy and compare it with an
 * unchanged one, so a table row shows which comparison notices which change. The integrity test
 * builds its own plain grids around fixed tempo limits. The output test compares whole texts, so a
 * changed separator or number format breaks it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "kit/result_model/metro_result.h"
#include "tb/files.h"

namespace {

// A result with something in most lists.
CMetroResult Rich() {
  // A duration of 8 with 16 beats at 0.5 s puts the last beat at 7.5. Key signature and melody
  // stay empty, which the mask expected from ComparableTypes depends on.
  CMetroResult r(8, false);
  for (int i = 0; i < 16; ++i) r.beatList.emplace_back(i * 0.5, 0.9, 1.0);
  r.onsetList.emplace_back(0.25, 0.5, 0.7);
  r.AddTempo(0, 120, 0.8);
  r.AddSignTime(0, eMetroSign4_4, 0.7);
  r.AddTuning(0, 440, 0.6);
  r.AddScale(0, CScaleHeavy(), 0.5);
  r.AddSwing(0, 0.5, -1);
  r.AddMusicalContent(0, eMusicalContentClass1, 0.4);
  r.AddChordCandidates(0, {{0, 0, -1, 0.5}, {9, 1, -1, 0.25}}, 0.3);
  r.downbeatPosition = 0;
  return r;
}

TEST(ResultEquality, TimesWithinOneMicrosecond) {
  // The shifts lie on both sides of the limit: half a microsecond passes, two fail, and 0 checks a
  // plain copy.
  const struct { double shift; bool equal; } cases[] = {{5e-7, true}, {2e-6, false}, {0, true}};
  for (const auto& c : cases) {
    CMetroResult a = Rich();
    CMetroResult b = a;
    b.tempoList[0].time += c.shift;
    b.beatList[3].time += c.shift;
    EXPECT_EQ(a == b, c.equal) << c.shift;
  }
}

TEST(ResultEquality, WhatEachTestLooksAt) {
  struct Case {
    const char* what;
    std::function<void(CMetroResult&)> change;
    bool equal, tolerant;  // operator==, IsEqualWithTolerance(0.001)
    std::uint32_t mask;
  };
  // Rows with true, true, 0 hold changes that none of the three comparisons reports. The downbeat
  // row moves by 0.002, over the 0.001 of CompareWith, yet IsEqualWithTolerance still holds
  // because it does not look at the downbeat.
  const Case cases[] = {
      {"confidences", [](CMetroResult& r) { r.tempoList[0].confidence += 0.01; r.beatList[1].confidence = 0.5; },
       true, false, CMetroResult::kCompareTempo | CMetroResult::kCompareBeats},
      {"small confidence", [](CMetroResult& r) { r.tuningList[0].confidence += 0.0005; }, true, true, 0},
      {"rhythmic content", [](CMetroResult& r) { r.AddRhythmicContent(1, eRhythmic, -1); }, false, true, 0},
      {"audio RMS", [](CMetroResult& r) { r.AddAudioRMS(1, -20, -1); }, false, true, 0},
      {"beat corrections", [](CMetroResult& r) { r.beatCorrectionList.emplace_back(1, -1, 1); }, true, true, 0},
      {"flags", [](CMetroResult& r) { r.flags = CMetroResult::kUserEdited; }, true, true, 0},
      {"hints", [](CMetroResult& r) { r.hints.AddBeatHint(1, 0, false); }, true, false, 0},
      {"candidate node times", [](CMetroResult& r) { r.chordCandidatesList[0].time = 0.25; }, true, false,
       CMetroResult::kCompareChords},
      {"candidate bass", [](CMetroResult& r) { r.chordCandidatesList[0].candidates[1].bass = 4; }, true, true, 0},
      {"candidate confidence", [](CMetroResult& r) { r.chordCandidatesList[0].candidates[1].confidence = 0.3; },
       false, false, CMetroResult::kCompareChords},
      {"downbeat", [](CMetroResult& r) { r.downbeatPosition += 0.002; }, false, true, CMetroResult::kCompareDownbeat},
      {"relevant end", [](CMetroResult& r) { r.relevantEndTime = 7; }, false, true,
       CMetroResult::kCompareRelevantRange},
      {"offset", [](CMetroResult& r) { r.offset = 0.5; }, false, false, CMetroResult::kCompareLengthAndOffset},
      {"pitch-edit note", [](CMetroResult& r) { r.AddPitchEditNote(1, {CNote(60, eEnhNatural), 1}, -1); }, false,
       false, CMetroResult::kCompareChords | CMetroResult::kCompareMelody},
      {"melody note", [](CMetroResult& r) { r.AddMelodyNote(1, {CNote(60, eEnhNatural), 1}, -1); }, false,
       false, CMetroResult::kCompareMelody},
      {"one beat fewer", [](CMetroResult& r) { r.beatList.pop_back(); }, false, false, CMetroResult::kCompareBeats},
      {"onset weight", [](CMetroResult& r) { r.onsetList[0].onsetWeight = 0.7005; }, false, true, 0},
      {"signature", [](CMetroResult& r) { r.signTimeList[0].signature = eMetroSign3_4; }, false, false,
       CMetroResult::kCompareSignTime},
  };
  const CMetroResult base = Rich();
  EXPECT_EQ(base.CompareWith(base), 0u);
  EXPECT_TRUE(base == base);
  for (const Case& c : cases) {
    // A fresh copy for each row keeps the changes from adding up.
    CMetroResult other = base;
    c.change(other);
    EXPECT_EQ(other == base, c.equal) << c.what;
    EXPECT_EQ(other.IsEqualWithTolerance(base, 0.001), c.tolerant) << c.what;
    EXPECT_EQ(other.CompareWith(base), c.mask) << c.what;
  }
}

TEST(ResultEquality, ComparableTypesAndBeatInfo) {
  // The three bits an empty result has: relevant range, downbeat, and length with offset.
  EXPECT_EQ(CMetroResult().ComparableTypes(), 0x700000u);
  CMetroResult notes;
  notes.AddPitchEditNote(0, {CNote(60, eEnhNatural), 1}, -1);
  // 0x402 is the chord bit plus the melody bit, both set by the one pitch-edit note.
  EXPECT_EQ(notes.ComparableTypes(), 0x700402u);
  // Nine list groups are filled; the bits for key signature and melody are absent.
  EXPECT_EQ(Rich().ComparableTypes(), 0x700000u | 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x40 | 0x80 | 0x100 | 0x200);

  CMetroResult a = Rich();
  CMetroResult b = Rich();
  // Tempo is no part of the beat information, so this difference must go unnoticed.
  b.tempoList[0].tempo = 90;
  EXPECT_TRUE(a.HasIdenticalBeatInfo(b));
  b.beatList[2].onsetWeight = 0.5;
  EXPECT_FALSE(a.HasIdenticalBeatInfo(b));
  // With recording contexts on both sides, theirs are compared.
  a.SetRecordingContext(&a);
  // Both contexts now point at a, so its beat list is compared with itself and the changed onset
  // weight in b no longer counts.
  b.SetRecordingContext(&a);
  EXPECT_TRUE(a.HasIdenticalBeatInfo(b));
}

TEST(ResultIntegrity, BeatGridRules) {
  // Beats start at 0 with the downbeat on the first, so a grid that fits its duration is intact
  // until a case alters it.
  const auto grid = [](double step, int count, double duration) {
    CMetroResult r(duration, false);
    for (int i = 0; i < count; ++i) r.beatList.emplace_back(i * step, -1, 1);
    r.downbeatPosition = 0;
    return r;
  };
  struct Case {
    const char* what;
    CMetroResult r;
    bool intact;
  };
  CMetroResult empty;
  CMetroResult late = grid(1.0, 4, 4);
  // The last gap becomes 3.0001 - 2 = 1.0001 s, just over the 1.0 s that 60 BPM allows.
  late.beatList.back().time = 3.0001;
  CMetroResult offGrid = grid(0.5, 8, 4);
  offGrid.downbeatPosition = 0.2;
  CMetroResult noDownbeat = grid(0.5, 8, 4);
  noDownbeat.downbeatPosition = -1;
  CMetroResult bars = grid(0.5, 16, 8);
  bars.downbeatPosition = 1;  // beat 2
  bars.AddSignTime(1, eMetroSign4_4, -1);
  bars.AddSignTime(3, eMetroSign3_4, -1);  // beat 6: one bar of 4/4, then 3/4
  CMetroResult badBar = bars;
  badBar.signTimeList[1].time = 2.5;  // beat 5: 3 beats are no whole 4/4 bar
  CMetroResult offPhase = bars;
  offPhase.downbeatPosition = 2;  // beat 4: two beats off the bars of the node in force
  CMetroResult shortEnd = grid(0.5, 8, 5);  // 1.5 s after the last beat
  const Case cases[] = {
      {"empty, no downbeat", empty, true},
      {"1.0 s", grid(1.0, 4, 4), true},
      {"0.5 s", grid(0.5, 8, 4), true},
      {"1.0001 s", late, false},
      {"downbeat off the beats", offGrid, false},
      {"no downbeat", noDownbeat, false},
      {"signature changes on bar lines", bars, true},
      {"signature change inside a bar", badBar, false},
      {"downbeat off the bars", offPhase, false},
      {"beats end too early", shortEnd, false},
  };
  // 60 and 120 BPM allow 1.0 s down to 0.5 s, so the two plain grids sit exactly on the limits and
  // show that these are inclusive.
  for (const Case& c : cases) EXPECT_EQ(c.r.CheckBeatInfoIntegrity(60, 120), c.intact) << c.what;
}

TEST(ResultDiagnostics, BeatCsvAndDescription) {
  const tb::files::TemporaryFolder folder(std::filesystem::temp_directory_path(), "beat-csv-");
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  CMetroResult none;
  none.WriteBeatInfoCSV((folder.path() / "none.csv").string());
  EXPECT_EQ(read(folder.path() / "none.csv"), "Time, BarPos\n\n");
  CMetroResult r(3, false);
  for (int i = 0; i < 6; ++i) r.beatList.emplace_back(i * 0.5 + 1.0 / 3, -1, 1);
  r.AddSignTime(0, eMetroSign3_4, -1);
  // The second beat is the downbeat, so in 3/4 the first beat is the last of its bar and the
  // phases run 2, 0, 1, 2, 0, 1.
  r.downbeatPosition = r.beatList[1].time;
  r.WriteBeatInfoCSV((folder.path() / "r.csv").string());
  EXPECT_EQ(read(folder.path() / "r.csv"),
            "Time, BarPos\n0.333333,2\n0.833333,0\n1.33333,1\n1.83333,2\n2.33333,0\n2.83333,1\n\n");

  std::ostringstream captured;
  // std::cout writes into captured until the old buffer is put back. That must happen before
  // captured is destroyed, or std::cout would keep a dangling buffer.
  auto* old = std::cout.rdbuf(captured.rdbuf());
  // With no beats there is no real mean interval; the expected -3.125 fixes what is printed then.
  CMetroResult(10, false).PrintShortDescription();
  r.PrintShortDescription();
  std::cout.rdbuf(old);
  EXPECT_EQ(captured.str(),
            "CMetroResult (10): AvgBPM=-3.125, NumBeats=0, NumOnsets=0\n"
            "CMetroResult (3): AvgBPM=120, NumBeats=6, NumOnsets=0\n");
}

}  // namespace
