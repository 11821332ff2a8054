#include "kit/analysis/framework/ring_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Writes `values` at the write position of every row and commits them.
void WriteFrames(CMultiDimRingBuffer<float>& ring, const std::vector<float>& values) {
  const auto n = static_cast<std::int64_t>(values.size());
  ASSERT_LE(n, ring.WritableFrames());
  for (int d = 0; d < ring.Dimensions(); ++d) {
    float* at = ring.At(d, ring.WritePosition(d));
    for (std::int64_t i = 0; i < n; ++i) at[i] = values[static_cast<std::size_t>(i)] + 100.0f * d;
  }
  ring.Commit(n);
}

std::vector<float> Iota(int n, float first) {
  std::vector<float> v(static_cast<std::size_t>(n));
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(RingBuffer, WrittenFramesAreMirroredIntoTheTail) {
  // Size 8, tail 3: 5 frames written at position 6 fill indices 6..10, and
  // after the commit indices 0..2 hold the copies of 8..10, in every row.
  CMultiDimRingBuffer<float> ring;
  int reader = -1;
  ring.RegisterReader(reader);
  ring.Configure(8, 2, 3);
  ASSERT_EQ(ring.Stride(), 11);
  WriteFrames(ring, Iota(6, 0));
  ring.Advance(reader, 6);
  ASSERT_EQ(ring.WritableFrames(), 5);
  WriteFrames(ring, {60, 70, 80, 90, 100});
  for (int d = 0; d < 2; ++d) {
    const float* row = ring.Row(d);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(row[i], row[8 + i]) << "row " << d << " index " << i;
    EXPECT_EQ(row[0], 80.0f + 100.0f * d);
    EXPECT_EQ(row[2], 100.0f + 100.0f * d);
  }
  // The reader sees the five new frames as one contiguous run.
  EXPECT_EQ(ring.ReadableFrames(reader), 5);
  EXPECT_EQ(*ring.At(1, 10), 200.0f);
}

TEST(RingBuffer, SmallWritesNearTheStartKeepTheMirror) {
  CMultiDimRingBuffer<float> ring;
  int reader = -1;
  ring.RegisterReader(reader);
  ring.Configure(8, 1, 3);
  WriteFrames(ring, {1, 2});
  EXPECT_EQ(ring.Row(0)[8], 1.0f);
  EXPECT_EQ(ring.Row(0)[9], 2.0f);
  WriteFrames(ring, {3, 4});
  EXPECT_EQ(ring.Row(0)[10], 3.0f);
}

TEST(RingBuffer, PositionsBoundEachOther) {
  CMultiDimRingBuffer<float> ring;
  int a = -1, b = -1;
  ring.RegisterReader(a);
  ring.RegisterReader(b);
  ring.Configure(8, 1, 3);
  EXPECT_EQ(ring.FreeFrames(), 8);

  WriteFrames(ring, Iota(8, 0));
  EXPECT_EQ(ring.FreeFrames(), 0);  // the slowest reader holds the writer
  EXPECT_EQ(ring.WritableFrames(), 0);
  ring.Advance(a, 8);
  EXPECT_EQ(ring.FreeFrames(), 0);
  ring.Advance(b, 3);
  EXPECT_EQ(ring.FreeFrames(), 3);

  // A reader never passes the write position.
  ring.Advance(b, 100);
  EXPECT_EQ(ring.ReadPosition(b), 8);
  // Caught up: nothing to read, the whole size free.
  EXPECT_EQ(ring.ReadableFrames(a), 0);
  EXPECT_EQ(ring.ReadableFrames(b), 0);
  EXPECT_EQ(ring.FreeFrames(), 8);
  // Contiguous room stops at the tail's end: index 0 + stride 11, bounded by 8 free.
  EXPECT_EQ(ring.WritableFrames(), 8);
}

TEST(RingBuffer, ResetKeepsDataAndGrowingTheTailLosesIt) {
  CMultiDimRingBuffer<float> ring;
  int reader = -1;
  ring.RegisterReader(reader);
  ring.Configure(8, 1, 0);
  WriteFrames(ring, {5, 6});
  ring.SetEnd();
  ring.Reset();
  EXPECT_EQ(ring.WritePosition(), 0);
  EXPECT_FALSE(ring.End());
  EXPECT_EQ(ring.Row(0)[0], 5.0f);

  ring.GrowTail(2);  // too short: new storage, positions reset
  EXPECT_EQ(ring.Tail(), 2);
  EXPECT_EQ(ring.Row(0)[0], 0.0f);
  ring.GrowTail(1);  // long enough already
  EXPECT_EQ(ring.Tail(), 2);

  // Configure keeps storage when nothing changes.
  ring.Row(0)[1] = 9;
  ring.Configure(8, 1, 2);
  EXPECT_EQ(ring.Row(0)[1], 9.0f);
  ring.Configure(12, 1, 2);  // 12 rounds down to 8: still the same
  EXPECT_EQ(ring.Size(), 8);
  EXPECT_EQ(ring.Row(0)[1], 9.0f);
}

TEST(RingBuffer, ZerosAreWrittenWithTheirMirrorAndBoundedByRoom) {
  CMultiDimRingBuffer<float> ring;
  int reader = -1;
  ring.RegisterReader(reader);
  ring.Configure(8, 2, 3);
  WriteFrames(ring, Iota(7, 1));
  ring.Advance(reader, 7);
  for (int d = 0; d < 2; ++d) std::fill(ring.Row(d), ring.Row(d) + ring.Stride(), 7.0f);
  EXPECT_EQ(ring.WriteZeros(20), 8);  // room for 8
  EXPECT_EQ(ring.WritePosition(1), 15);
  for (int d = 0; d < 2; ++d) {
    for (int i = 0; i < 11; ++i) EXPECT_EQ(ring.Row(d)[i], 0.0f) << d << "," << i;
  }
}

TEST(RingBuffer, NoteRingsAreZeroFilledAndKeptWhenUnchanged) {
  CMultiDimRingBuffer<MetroNote> notes;
  notes.Resize(4, 1, 3);
  EXPECT_EQ(notes.Size(), 16);
  EXPECT_EQ(notes.Tail(), 2);
  EXPECT_EQ(notes.Row(0)[17].time, 0.0);
  notes.Row(0)[1].length = 2.5;
  notes.Resize(4, 1, 3);
  EXPECT_EQ(notes.Row(0)[1].length, 2.5);
  notes.Resize(5, 1, 3);
  EXPECT_EQ(notes.Row(0)[1].length, 0.0);
}

}  // namespace
