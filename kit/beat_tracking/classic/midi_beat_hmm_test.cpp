/*
 * Feeds short made-up note lists to the MIDI beat analyser and checks the beats, onsets, tempo,
 * signature and duration in its result. Notes go in through WriteInput in blocks, RunJob(false)
 * processes after each block, and RunJob(true) closes the stream. Settings are made by key, and
 * where a test sets one before a run it does so before Init. Two free functions, the conversion of
 * notes to onsets and the insertion of a beat at zero, are tested directly without an analyser.
 */
#include "kit/beat_tracking/classic/midi_beat_hmm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

namespace {

// The 1e-9 keeps a note from landing on `end` when the summed steps come out a hair short. From 0
// to 20 by 0.5 this gives 40 notes, the last at 19.5 and ending at 19.6.
std::vector<MetroNote> NoteTrain(double first, double interval, double end, double weight = 1.0) {
  std::vector<MetroNote> notes;
  for (double t = first; t < end - 1e-9; t += interval) notes.push_back({t, 0.1, 60, weight});
  return notes;
}

// The analyser driven as the MIDI entry point does: Init, notes in blocks
// with a processing pass after each, then the final job.
void Analyse(CMetroMidiBeatHMM& hmm, const std::vector<MetroNote>& notes, std::size_t block = 16) {
  hmm.Init();
  for (std::size_t i = 0; i < notes.size(); i += block) {
    // The last block may be shorter than `block`, so the count is cut to the notes that remain.
    const std::int64_t n = static_cast<std::int64_t>(std::min(block, notes.size() - i));
    // A failed ASSERT leaves only this helper; the calling test runs on with whatever result the
    // analyser holds.
    ASSERT_EQ(hmm.WriteInput(notes.data() + i, n), n);
    hmm.RunJob(false);
  }
  hmm.RunJob(true);
}

TEST(MidiBeatHMM, NotesAndTheirText) {
  const std::vector<MetroNote> notes = {{0.5, 0.25, 60, 0.8}, {1.0, 0.5, 64, 0.4}};
  const std::vector<MetroBeat> onsets = OnsetsFromNotes(notes);
  ASSERT_EQ(onsets.size(), 2u);
  EXPECT_EQ(onsets[1].time, 1.0);
  // A note has no confidence to pass on, so the onset carries -1, while the note's fourth value
  // becomes the onset weight.
  EXPECT_EQ(onsets[1].confidence, -1.0);
  EXPECT_EQ(onsets[1].onsetWeight, 0.4);
  std::ostringstream text;
  text << notes[0];
  EXPECT_EQ(text.str(), "(0.5, 0.25, 60, 0.8)");
}

TEST(MidiBeatHMM, KeysAndConstruction) {
  CMetroMidiBeatHMM hmm(12);
  EXPECT_EQ(hmm.onsetFilter.leftDistance, 0.3);   // the MIDI preset
  EXPECT_EQ(hmm.onsetFilter.rightDistance, 0.5);
  EXPECT_EQ(hmm.onsetFilter.minimumTime, -0.01);
  EXPECT_EQ(hmm.beatHMM.Lookback(), 1200);
  EXPECT_TRUE(hmm.preliminaryBeats);
  // Values are passed by address, and the type behind the pointer goes with the key: bool, double
  // or int.
  const bool off = false;
  const double two = 2.0, sd = 3.0;
  const int patterns = 3;
  EXPECT_EQ(hmm.SetValueForKey("CWMetroPreliminaryBeats", &off), CMetroBase::kKeyTaken);
  EXPECT_FALSE(hmm.preliminaryBeats);
  EXPECT_EQ(hmm.SetValueForKey("CWMetroIgnoreOnsetsBeforeTime", &two), CMetroBase::kKeyTaken);
  EXPECT_EQ(hmm.onsetFilter.minimumTime, 2.0);
  EXPECT_EQ(hmm.SetValueForKey("TransitionTempoStd", &sd), CMetroBase::kKeyTaken);
  EXPECT_EQ(hmm.beatHMM.TempoStdDev(), 3.0);
  EXPECT_EQ(hmm.SetValueForKey("BeatHMMParamStateMappingNumPattern", &patterns), CMetroBase::kKeyTaken);
  EXPECT_EQ(hmm.beatHMM.Mapping().numPatterns, 3);
  // Keys that merely resemble a known one must not be taken: the number of patterns can be set,
  // but the number of tempos and the lowest tempo in the same family cannot.
  for (const char* key : {"OnsetFilterOther", "BeatHMMParamStateMappingNumTempo", "BeatHMMParamStateMappingMinTempo",
                          "CWMetroEarlyStrongOnsetIsDownbeat", "unknown"})
    EXPECT_NE(hmm.SetValueForKey(key, &two), CMetroBase::kKeyTaken) << key;
}

TEST(MidiBeatHMM, BeatAtZeroOnlyWhenExtrapolatedJustBefore) {
  struct Case {
    double first;
    bool added;
  };
  // Beats 0.5 s apart: the one before the first lies at first - 0.5.
  for (const Case& c : {Case{0.49, true}, Case{0.47, false}, Case{0.51, false}, Case{0.5, false}}) {
    // With 0.49 the earlier beat falls at -0.01 and one is added. 0.47 puts it at -0.03, too far
    // back; 0.51 and 0.5 put it at 0.01 and 0, which are not before zero.
    std::vector<MetroBeat> beats = {MetroBeat(c.first, -1, 1), MetroBeat(c.first + 0.5, -1, 1)};
    EXPECT_EQ(InsertBeatAtZeroWhenExtrapolatedJustBefore(beats), c.added) << c.first;
    EXPECT_EQ(beats.size(), c.added ? 3u : 2u);
    if (c.added) { EXPECT_EQ(beats[0].time, 0.0); }
  }
}

TEST(MidiBeatHMM, ShortStreamsGiveAnEmptyResult) {
  CMetroMidiBeatHMM hmm(12);
  Analyse(hmm, {{0.0, 0.3, 60, 1}, {0.3, 0.5, 62, 1}});  // the last ends at 0.8 s
  EXPECT_TRUE(hmm.CurrentResult().beatList.empty());
  // The duration is the end of the last note, 0.3 + 0.5, and is set even though there are no
  // beats.
  EXPECT_DOUBLE_EQ(hmm.CurrentResult().duration, 0.8);
}

TEST(MidiBeatHMM, NotesAt120BPMGiveAHalfSecondGrid) {
  CMetroMidiBeatHMM hmm(12);
  Analyse(hmm, NoteTrain(0.0, 0.5, 20.0));
  const CMetroResult& r = hmm.CurrentResult();
  // Forty notes may give two beats fewer, which leaves room at the ends of the grid; the spacing
  // inside it is checked strictly below.
  ASSERT_GE(r.beatList.size(), 38u);
  for (std::size_t i = 1; i < r.beatList.size(); ++i)
    EXPECT_NEAR(r.beatList[i].time - r.beatList[i - 1].time, 0.5, 0.01) << i;
  ASSERT_FALSE(r.tempoList.empty());
  EXPECT_NEAR(r.tempoList[0].tempo, 120.0, 0.5);
  ASSERT_EQ(r.signTimeList.size(), 1u);
  EXPECT_EQ(r.signTimeList[0].signature, eMetroSign4_4);
  EXPECT_NEAR(r.downbeatPosition, 0.0, 0.01);
  EXPECT_NEAR(r.duration, 19.6, 1e-9);
  EXPECT_EQ(r.onsetList.size(), 40u);
}

TEST(MidiBeatHMM, PreliminaryBeatsOnlyWhenAsked) {
  for (bool preliminary : {true, false}) {
    CMetroMidiBeatHMM hmm(12);
    hmm.SetValueForKey("CWMetroPreliminaryBeats", &preliminary);
    hmm.Init();
    // Blocks of two seconds, a processing pass after each, no final job.
    const std::vector<MetroNote> notes = NoteTrain(0.0, 0.5, 10.0);
    // The train has 20 notes, a multiple of 4, so each block is full; another length would need
    // the shorter last block that Analyse allows for.
    for (std::size_t i = 0; i < notes.size(); i += 4) {
      ASSERT_EQ(hmm.WriteInput(notes.data() + i, 4), 4);
      hmm.RunJob(false);
    }
    // No final job has run, so beats found here can only come from the passes after the blocks.
    EXPECT_EQ(hmm.CurrentResult().beatList.empty(), !preliminary) << preliminary;
  }
}

TEST(MidiBeatHMM, IgnoredEarlyNotesAndWeightsOfZero) {
  CMetroMidiBeatHMM hmm(12);
  const double two = 2.0;
  hmm.SetValueForKey("CWMetroIgnoreOnsetsBeforeTime", &two);
  Analyse(hmm, NoteTrain(0.0, 0.5, 10.0, 0.0));
  const CMetroResult& r = hmm.CurrentResult();
  // Guards the front() below, which needs a list that is not empty.
  ASSERT_FALSE(r.onsetList.empty());
  EXPECT_GE(r.onsetList.front().time, 2.0);
  for (const MetroBeat& o : r.onsetList) EXPECT_EQ(o.onsetWeight, 0.0);  // not 0 / 0
}

}  // namespace
