/*
 * Checks the queries, the downbeat move and the text dumps on small results whose answers can be
 * worked out by hand. Most query tests start from Grid, which builds evenly spaced beats in 4/4,
 * and then change single fields to reach an edge case. The trace tests compare exact text, so a
 * change of wording, spacing or precision in the dumps shows up here. The last test runs a second
 * thread to check that the text behind TraceStr belongs to the calling thread.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <thread>

#include "kit/result_model/metro_result.h"

namespace {

// Beats every `step` seconds from 0 while below `end`, 4/4 from 0, downbeat at 0.
CMetroResult Grid(double step, double end) {
  CMetroResult r;
  r.duration = end;
  // Adding step repeatedly collects rounding errors; the small margin keeps a sum that lands just
  // under end from adding one beat too many.
  for (double t = 0; t < end - 1e-9; t += step) r.beatList.emplace_back(t, -1, 1.0);
  r.AddSignTime(0, eMetroSign4_4, -1);
  r.downbeatPosition = 0;
  return r;
}

TEST(ResultQueries, BeatPositionAtTime) {
  CMetroResult r = Grid(1, 3);
  // The beats are 0, 1 and 2, so 0.5 is interpolated, 2.25 and 3 run on past the last beat and -1
  // runs back before the first.
  const struct { double time, expected; } cases[] = {{0.5, 0.5}, {3, 3}, {-1, -1}, {1, 1}, {2.25, 2.25}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(r.BeatPositionAtTime(c.time), c.expected) << c.time;
  // One beat has no interval to measure with, so the result is the -1 for "no position".
  r.beatList.resize(1);
  EXPECT_EQ(r.BeatPositionAtTime(0.5), -1);
}

TEST(ResultQueries, BeatsAroundTheRelevantRange) {
  CMetroResult r = Grid(1, 6);  // beats 0..5
  // A negative start is clamped to 0, and the beat exactly there still counts.
  r.relevantStartTime = -3;
  EXPECT_EQ(r.FirstBeatAfterRelevantStart(), 0);
  r.relevantStartTime = 1.5;
  r.relevantEndTime = 4;
  // The zero weights sit on beats 2 and 4, the outermost beats of the range 1.5 to 4. Both
  // searches must step inward and meet at beat 3, while the plain query still returns 2.
  r.beatList[2].onsetWeight = 0;
  r.beatList[4].onsetWeight = 0;
  EXPECT_EQ(r.FirstBeatAfterRelevantStart(), 2);
  EXPECT_EQ(r.FirstNonZeroEnergyBeatAfterRelevantStart(), 3);
  EXPECT_EQ(r.LastNonZeroEnergyBeatBeforeRelevantEnd(), 3);
  r.relevantEndTime = 1e12;  // lowered to the duration
  EXPECT_EQ(r.LastNonZeroEnergyBeatBeforeRelevantEnd(), 5);
  // Nothing lies strictly before the first beat, so end() is expected rather than the first beat.
  EXPECT_EQ(r.BeatIterBefore(0), r.beatList.end());
  EXPECT_EQ(r.BeatIterBefore(-1), r.beatList.end());
  // The next four lines ask about a time that is exactly a beat, where the strict and the
  // inclusive variants differ by one.
  EXPECT_EQ(r.BeatIterBefore(2) - r.beatList.begin(), 1);
  EXPECT_EQ(r.BeatIterAtOrBefore(2) - r.beatList.begin(), 2);
  EXPECT_EQ(r.BeatIterAfter(2) - r.beatList.begin(), 3);
  EXPECT_EQ(r.BeatIterAtOrAfter(2) - r.beatList.begin(), 2);
  EXPECT_EQ(r.BeatIterAfter(5), r.beatList.end());
  r.beatList.clear();
  EXPECT_EQ(r.FirstBeatAfterRelevantStart(), -1);
  EXPECT_EQ(r.LastNonZeroEnergyBeatBeforeRelevantEnd(), -1);
}

TEST(ResultQueries, BarPhaseOfClosestBeat) {
  const CMetroResult r = Grid(1, 16);
  // Bars start at 0, 4, 8 and 12. Beat 7 at 7.4 is counted back from the bar at 8 (4 - 1 = 3),
  // while 7.6 is already closest to beat 8 itself. Beat 15 has no later bar start in the list and
  // is counted forward from 12.
  const struct { double time; int phase; } cases[] = {{5.0, 1}, {7.4, 3}, {7.6, 0}, {0, 0}, {2.2, 2}, {15.2, 3}};
  for (const auto& c : cases) EXPECT_EQ(r.BarPhaseOfClosestBeatAtTime(c.time), c.phase) << c.time;
  // An empty result has neither bar nor beat and gives 0.
  EXPECT_EQ(CMetroResult().BarPhaseOfClosestBeatAtTime(1), 0);
}

TEST(ResultQueries, SetBarPhaseMovesTheDownbeat) {
  CMetroResult r = Grid(1, 16);
  // The closest beat to 6.1 is 6, and the downbeat takes the time of that beat, not the time asked
  // for.
  r.SetBarPhaseOfClosestBeatAtTime(6.1, 0);
  EXPECT_EQ(r.downbeatPosition, 6);
  EXPECT_EQ(r.BarPhaseOfClosestBeatAtTime(6.1), 0);
  r.SetBarPhaseOfClosestBeatAtTime(6.1, 3);  // beat 3 starts the bar
  EXPECT_EQ(r.downbeatPosition, 3);
  r.SetBarPhaseOfClosestBeatAtTime(1, 3);    // three before beat 1 lies before the list: one bar on
  EXPECT_EQ(r.downbeatPosition, 2);
  // A phase outside the bar, or no beats: nothing changes.
  for (const int phase : {-1, 4, 9}) {
    r.SetBarPhaseOfClosestBeatAtTime(6, phase);
    EXPECT_EQ(r.downbeatPosition, 2) << phase;
  }
  CMetroResult empty;
  empty.downbeatPosition = 1.5;
  empty.SetBarPhaseOfClosestBeatAtTime(1, 0);
  EXPECT_EQ(empty.downbeatPosition, 1.5);

  // Without a downbeat the position is stored and the signatures stay where they are.
  CMetroResult unsnapped = Grid(1, 16);
  // The node lies off the beats on purpose: if the signatures were snapped, 4.3 would not survive.
  // It is also in force at 5, where phase 0 is valid in 3/4.
  unsnapped.AddSignTime(4.3, eMetroSign3_4, -1);
  unsnapped.downbeatPosition = -1;
  unsnapped.SetBarPhaseOfClosestBeatAtTime(5, 0);
  EXPECT_EQ(unsnapped.downbeatPosition, 5);
  EXPECT_EQ(unsnapped.signTimeList.back().time, 4.3);
}

TEST(ResultQueries, LengthInGridUnits) {
  CMetroResult r = Grid(0.5, 10);
  EXPECT_DOUBLE_EQ(r.LengthInGridPosUnits(), 20);  // from the beats: 120 BPM over 10 s
  // Once tempos are stored they replace those derived from the beats: 4 s at 60 BPM give 4 beats,
  // and the remaining 6 s at 120 BPM give 12.
  r.AddTempo(0, 60, -1);
  r.AddTempo(4, 120, -1);
  EXPECT_DOUBLE_EQ(r.LengthInGridPosUnits(), 4 + 12);
  EXPECT_EQ(CMetroResult().LengthInGridPosUnits(), 0);
}

TEST(ResultTrace, NamesAndNodeLines) {
  // The last two rows are each just past one range: type 12 loses its suffix, root 12 loses its
  // letter but keeps the "m".
  const struct { int root, type; const char* name; } candidates[] = {
      {1, 10, "C#m7"}, {-1, 0, ""}, {0, 0, "C"}, {11, 8, "Bno3 7"}, {9, 12, "A"}, {12, 1, "m"}};
  for (const auto& c : candidates) {
    CMetroChordCandidate candidate;
    candidate.root = c.root;  // set directly: a copy would reduce the root modulo 12
    candidate.chordType = c.type;
    EXPECT_EQ(ChordCandidateName(candidate), c.name) << c.root << " " << c.type;
  }
  // 2, 4 and 24 are missing from the node-line table and print its fallback text.
  const struct { int signature; const char* text; } signatures[] = {
      {4, "0/-1"}, {9, "4/4"}, {25, "12/8"}, {1, "1/1"}, {2, "0/-1"}, {24, "0/-1"}, {19, "6/8"}};
  for (const auto& s : signatures)
    EXPECT_EQ(MetroSignTimeNode(2, -1, static_cast<MetroSignature>(s.signature)).TraceString(),
              std::string("t 2, conf Undef, CMetroSignTime:") + s.text);
  EXPECT_EQ(MetroTempoNode(1.5, 0.25, 120).TraceString(), "t 1.5, conf 0.25, Tempo 120");
  // MetroBeat prints the plain MetroInfo line, so its weight does not appear.
  EXPECT_STREQ(MetroBeat(0.125, -1, 1).TraceStr(), "t 0.125, conf Undef");
}

TEST(ResultTrace, DumpOfASmallResult) {
  CMetroResult r(4, false);
  r.offset = 1;
  // Printed as music start 0, since the dump shows the clamped value.
  r.relevantStartTime = -2;
  r.AddTempo(0, 120, -1);
  r.AddSignTime(0, eMetroSign3_4, 0.5);
  CHarmAnlsChordForMetro chord;
  chord.root = 9;
  // Minor third, fifth and minor seventh above root 9, which is A, have to come out as Am7.
  chord.intervals = CSemitones{0, 3, 7, 10};
  r.AddChord(0, chord, 1);
  r.AddChordCandidates(0, {{1, 10, -1, 0.75}}, -1);
  r.AddSignKey(0, CSignKeyHeavy(CScaleHeavy(CNote(9, eEnhNatural), eScaleMinor)), -1);
  // A third has no finite decimal form, so the expected text pins the 14 digits used for weights.
  r.beatList.emplace_back(0.5, -1, 1.0 / 3);
  std::ostringstream os;
  os << r;
  EXPECT_EQ(os.str(),
            "MetroResult (offset 1, length 4, music start 0):\n"
            " Tempo:\n  0: 120, (conf Undef)\n"
            " Signature:\n  0: 3/4 (conf 0.5)\n"
            " Chords:\n  0: Am7, (conf 1)\n"
            " Chords From Saliences:\n"
            " ChordCandidates:\n  0:\n    C#m7 : 0.75\n"
            " Scale:\n"
            " SignKeys:\n  0: A minor, (conf Undef)\n"
            " Tuning:\n"
            " Beats (onsetWeight):\n  0.5: weight 0.33333333333333, (conf Undef)\n");
  EXPECT_EQ(r.TraceString(), os.str());
  // The comparison with the full text holds only while this dump stays within the 1022 characters
  // of the buffer.
  EXPECT_EQ(std::string(r.TraceStr()), os.str());

  const std::string paste = r.TraceAsInitializerList();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // also shows that the first JSON quote is escaped.
  EXPECT_EQ(paste.rfind("const string resultJsonString = \"{\\\"", 0), 0u) << paste.substr(0, 60);
  EXPECT_NE(paste.find("\"\nNSData* jsonData"), std::string::npos);
  EXPECT_NE(paste.find("\n{\n\tconst CMetroResult expectedResult"), std::string::npos);
}

TEST(ResultTrace, TraceStrKeepsEachThreadsTextAndCutsLongDumps) {
  CMetroResult longOne = Grid(0.01, 100);  // thousands of beat lines
  const char* mine = longOne.TraceStr();
  EXPECT_EQ(std::string(mine).size(), 1022u);
  std::string theirs;
  // The text is copied into a string inside the thread, because the buffer ends with its thread.
  // The join makes theirs ready to read on the next line.
  std::thread([&] { theirs = CMetroResult(2, false).TraceStr(); }).join();
  EXPECT_EQ(theirs.rfind("MetroResult (offset 0, length 2", 0), 0u);
  EXPECT_EQ(std::string(mine, 11), "MetroResult") << "the other thread's call left this buffer alone";
  EXPECT_EQ(std::string(mine).size(), 1022u);
}

}  // namespace
