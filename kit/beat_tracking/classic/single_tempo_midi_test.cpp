/*
 * Checks the pulse curve frame by frame and the tempo analysis end to end. The curve is read
 * straight from the source and compared with hand-computed values. The tempo cases go through
 * SingleTempoAnalysisMIDI, once with a regular note grid and then with inputs that must give the
 * empty result.
 */
#include "kit/beat_tracking/classic/single_tempo_midi.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

MetroNote Note(double time, double weight = 0.8) {
  MetroNote n;
  n.time = time;
  n.length = 0.1;
  n.value = 60;
  n.weight = weight;
  return n;
}

TEST(SingleTempoMidi, PulsesOfTheSpikeSource) {
  // A note at 1.0 s draws frames 122..133, its peak at frame 128.
  MetroAnalysisSpikeDataSource<MetroNote> one({Note(1.0)}, 2.0);
  EXPECT_EQ(one.NumFrames(), 256);
  EXPECT_EQ(one.NumChannels(), 1);
  std::vector<float> frames(20, -1.0f);
  EXPECT_EQ(one.Read(frames.data(), 120, 16), 16);
  // Frame 122 is the pulse's first frame, but its kernel value is 0, so the slope shows from 123
  // on.
  const std::vector<float> expected = {0, 0, 0, 1 / 6.f, 2 / 6.f, 3 / 6.f, 4 / 6.f, 5 / 6.f,
                                       1, 5 / 6.f, 4 / 6.f, 3 / 6.f, 2 / 6.f, 1 / 6.f, 0, 0};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(frames[i], expected[i]) << "frame " << 120 + i;
  EXPECT_EQ(frames[16], -1.0f);  // nothing written past the request

  // Overlapping pulses take the larger value, not the sum; the end is clipped.
  MetroAnalysisSpikeDataSource<MetroNote> two({Note(1.0), Note(1.0 + 3 / 128.0)}, 1.04);
  std::vector<float> overlap(16, -1.0f);
  // 1.04 x 128 = 133.12 truncates to 133 frames, so 13 of the 16 requested lie inside.
  EXPECT_EQ(two.Read(overlap.data(), 120, 16), 133 - 120);
  EXPECT_FLOAT_EQ(overlap[128 - 120], 1.0f);
  EXPECT_FLOAT_EQ(overlap[131 - 120], 1.0f);
  // The first note has fallen to 5/6 here while the second has risen to 4/6; a sum would give 1.5.
  EXPECT_FLOAT_EQ(overlap[129 - 120], 5 / 6.f);
  EXPECT_FLOAT_EQ(overlap[15], 0.0f);
}

TEST(SingleTempoMidi, NotesAt120Bpm) {
  std::vector<MetroNote> notes;
  for (int k = 0; k < 120; ++k) notes.push_back(Note(0.5 * k, k % 4 == 0 ? 1.0 : 0.5));
  const CMetroResult result = SingleTempoAnalysisMIDI(notes, 60);
  ASSERT_FALSE(result.tempoList.empty());
  EXPECT_NEAR(result.tempoList[0].tempo, 120, 0.5);
  ASSERT_GT(result.beatList.size(), 100u);
  EXPECT_NEAR(result.beatList[1].time - result.beatList[0].time, 0.5, 0.005);
  EXPECT_EQ(result.onsetList.size(), notes.size());
  EXPECT_DOUBLE_EQ(result.onsetList[1].onsetWeight, 0.5);
  EXPECT_NEAR(result.downbeatPosition, 0, 0.01);
}

TEST(SingleTempoMidi, EmptyInputGivesTheEmptyResult) {
  EXPECT_TRUE(SingleTempoAnalysisMIDI({}, 60).beatList.empty());
  const CMetroResult none = SingleTempoAnalysisMIDI({Note(1)}, 0);
  EXPECT_TRUE(none.beatList.empty());
  EXPECT_TRUE(none.tempoList.empty());
  EXPECT_EQ(none.duration, 0);
}

}  // namespace
