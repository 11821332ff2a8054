/*
 * Drives each kind of module through small rings on one thread and checks what reaches
 * ProcessBlock, which blocks are marked last and when a ring or module ends. The copying, summing
 * and sink classes record their calls, and WriteRamp feeds them values that follow from the ring
 * position, so a result shows which frames were read. Rings are configured and attached before
 * Initialize, which resets them; data is written only afterwards, and SetEnd follows the last
 * write.
 */
#include "kit/analysis/framework/rb_modules.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "kit/analysis/framework/metro_base.h"

namespace {

using Ring = CMultiDimRingBuffer<float>;

// Fills the ring from `start` on with the values start, start + 1, ... and
// commits them; returns the frames written.
std::int64_t WriteRamp(Ring& ring, std::int64_t count) {
  std::int64_t done = 0;
  while (done < count) {
    const std::int64_t n = std::min(ring.WritableFrames(), count - done);
    // No reader runs during this loop, so a full ring would stay full; the caller gets the short
    // count.
    if (n == 0) break;
    const std::int64_t w = ring.WritePosition();
    for (int d = 0; d < ring.Dimensions(); ++d) {
      // Position p holds p + 1 in every row, also across calls, so a 0 can only come from padding.
      for (std::int64_t i = 0; i < n; ++i) ring.At(d, w)[i] = static_cast<float>(w + i + 1);
    }
    ring.Commit(n);
    done += n;
  }
  return done;
}

// Copies what it is handed (at most its output room), recording each call.
class CopyModule : public CMetroRBToRBContinousModule<float, float>, public CMetroBase {
 public:
  struct Call {
    std::int64_t count;
    bool last;
    float first;
  };
  CopyModule(std::int64_t minRead, int policy) : CMetroBase("Copy"), minReadSize(minRead) { endPolicy_ = policy; }
  std::int64_t MinReadChunkSize() const override { return minReadSize; }
  std::int64_t MinWriteChunkSize() const override { return 1; }
  void ProcessBlock(const float* input, int, std::int64_t, float* output, std::int64_t, std::int64_t capacity,
                    std::int64_t count, bool last, std::int64_t& produced, std::int64_t& consumed) override {
    const std::int64_t n = std::min(capacity, count);
    std::copy(input, input + n, output);
    // The count is what was offered, not what was copied. An empty call stores -1, as there is no
    // first frame to read.
    calls.push_back({count, last, count > 0 ? input[0] : -1.0f});
    produced = consumed = n;
  }
  std::int64_t minReadSize;
  std::vector<Call> calls;
};

TEST(ContinuousModule, EndPoliciesForAShortRemainder) {
  // MinReadChunkSize 4,096 and 1,000 frames left when the input ends.
  struct Case {
    int policy;
    bool handedOver;            // the remainder reaches ProcessBlock as the last block
    std::int64_t zerosWritten;  // padding written into the input ring
  };
  // Padding takes 4096 - 1000 = 3096 zeros. Policy 7 is none of the named ones and behaves like
  // drop.
  const Case cases[] = {{kMetroEndPolicyHandOver, true, 0}, {kMetroEndPolicyZeroPad, true, 3096},
                        {kMetroEndPolicyDrop, false, 0}, {7, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    Ring in, out;
    in.Configure(16384, 1, 0);
    out.Configure(16384, 1, 0);
    CopyModule module(4096, c.policy);
    module.SetInputBuffer(&in);
    module.SetOutputBuffer(&out);
    module.Initialize();
    WriteRamp(in, 1000);
    // 1000 frames are short of 4096 and the input is still open, so nothing may be handed over
    // yet.
    module.Process();
    EXPECT_TRUE(module.calls.empty());
    in.SetEnd();
    module.Process();
    EXPECT_TRUE(out.End());
    // With padding the reader stops at 1000 while the zeros move the write position to 4096, so
    // the input is not exhausted.
    EXPECT_TRUE(module.InputExhausted() || c.zerosWritten > 0);
    EXPECT_EQ(in.WritePosition(), 1000 + c.zerosWritten);
    if (c.handedOver) {
      ASSERT_EQ(module.calls.size(), 1u);
      // The padding is not counted: the module is told 1000 although 4096 frames lie in the ring.
      EXPECT_EQ(module.calls[0].count, 1000);
      EXPECT_TRUE(module.calls[0].last);
      EXPECT_EQ(module.calls[0].first, 1.0f);
      EXPECT_EQ(out.WritePosition(), 1000);
    } else {
      EXPECT_TRUE(module.calls.empty());
      EXPECT_EQ(out.WritePosition(), 0);
      EXPECT_EQ(module.ReadPosition(), 1000);
    }
  }
}

TEST(ContinuousModule, LongInputEndsWithTheLastFullBlock) {
  Ring in, out;
  in.Configure(1 << 14, 1, 0);
  out.Configure(1 << 14, 1, 0);
  CopyModule module(100, kMetroEndPolicyHandOver);
  module.SetInputBuffer(&in);
  module.SetOutputBuffer(&out);
  module.Initialize();
  WriteRamp(in, 1500);
  in.SetEnd();
  module.Process();
  // The minimum of 100 is a threshold, not a block size: all 1500 frames are contiguous and below
  // the maximum, so they go out in one call.
  ASSERT_EQ(module.calls.size(), 1u);
  EXPECT_TRUE(module.calls[0].last);  // everything offered at once is the end
  EXPECT_TRUE(out.End());
  EXPECT_FALSE(module.Process());
}

// Sums each frame of every row into one output value per row.
class SumModule : public CMetroRBToRBHoppingModule<float, float>, public CMetroBase {
 public:
  SumModule(std::int64_t frame, std::int64_t hop) : frame_(frame), hop_(hop) {}
  std::int64_t FrameSize() const override { return frame_; }
  std::int64_t HopSize() const override { return hop_; }
  std::int64_t OutputFrameSize() const override { return 1; }
  void ProcessBlock(const float* input, int dims, std::int64_t stride, float* output, std::int64_t outStride,
                    bool last) override {
    for (int d = 0; d < dims; ++d) {
      // Rows lie one stride apart in both rings, and the two strides differ.
      output[d * outStride] = std::accumulate(input + d * stride, input + d * stride + frame_, 0.0f);
    }
    lasts.push_back(last);
  }
  std::int64_t frame_, hop_;
  std::vector<bool> lasts;
};

TEST(HoppingModule, StepsByTheHopAndPadsTheLastFrame) {
  Ring in, out;
  in.Configure(8192, 2, 0);
  out.Configure(64, 2, 0);
  SumModule module(2048, 2048);
  module.SetInputBuffer(&in);
  module.SetOutputBuffer(&out);
  module.Initialize();
  // The ring was configured with a tail of 0; Initialize raised it to 2048 - 1.
  EXPECT_EQ(in.Tail(), 2047);

  WriteRamp(in, 2048 + 500);  // one full frame and 500 frames more
  // The input is still open, so the 500 extra frames wait and the full frame is not marked last.
  module.Process();
  ASSERT_EQ(module.lasts.size(), 1u);
  EXPECT_FALSE(module.lasts[0]);
  in.SetEnd();
  module.Process();
  ASSERT_EQ(module.lasts.size(), 2u);
  EXPECT_TRUE(module.lasts[1]);  // the zero-padded remainder
  EXPECT_TRUE(out.End());
  EXPECT_EQ(out.WritePosition(), 2);
  // Values 2049..2548 then zeros; row 1 the same.
  const double expected = (2049.0 + 2548.0) * 500 / 2;
  // The sum is 4597 * 250 = 1,149,250, found at position 1 because the full frame wrote position
  // 0.
  EXPECT_FLOAT_EQ(out.At(0, 1)[0], static_cast<float>(expected));
  EXPECT_FLOAT_EQ(out.At(1, 1)[0], static_cast<float>(expected));
  EXPECT_TRUE(module.InputExhausted());
}

TEST(HoppingModule, AnExactLastFrameIsMarkedLastAndOneHopStopsEachCall) {
  Ring in, out;
  in.Configure(64, 1, 0);
  out.Configure(64, 1, 0);
  SumModule module(4, 2);
  module.SetInputBuffer(&in);
  module.SetOutputBuffer(&out);
  module.Initialize();
  module.SetOneHop(true);
  WriteRamp(in, 8);
  in.SetEnd();
  // After one hop the reader is at 2 with 6 frames readable, so another frame of 4 fits.
  EXPECT_TRUE(module.Process());  // frame at 0; more could run
  EXPECT_TRUE(module.Process());  // frame at 2
  module.Process();               // frame at 4 is the last: 4 + 4 = 8
  EXPECT_EQ(module.lasts, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(out.End());
}

// Consumes whatever it is offered and remembers the call.
class SinkModule : public CMetroRBOutputModule<float> {
 public:
  explicit SinkModule(std::int64_t minChunk) : minChunkSize(minChunk) {}
  std::int64_t MinReadChunkSize() const override { return minChunkSize; }
  std::int64_t ProcessBlock(const float* input, std::int64_t frames, int, std::int64_t, bool last) override {
    values.insert(values.end(), input, input + frames);
    lasts.push_back(last);
    return frames;
  }
  std::int64_t minChunkSize;
  std::vector<float> values;
  std::vector<bool> lasts;
};

TEST(OutputModule, WaitsForChunksThenTakesTheRestAndIsDone) {
  Ring in;
  in.Configure(64, 1, 0);
  SinkModule sink(10);
  sink.SetInputBuffer(&in);
  sink.Initialize();
  WriteRamp(in, 7);
  EXPECT_FALSE(sink.CanProcess());
  sink.Process();
  EXPECT_TRUE(sink.values.empty());
  WriteRamp(in, 5);
  sink.Process();
  // 7 + 5 = 12 frames pass the minimum of 10 and are all taken, not just 10 of them.
  EXPECT_EQ(sink.values.size(), 12u);
  WriteRamp(in, 3);
  in.SetEnd();
  EXPECT_TRUE(sink.CanProcess());  // short, but the input has ended
  sink.Process();
  EXPECT_EQ(sink.values.size(), 15u);
  EXPECT_TRUE(sink.lasts.back());
  EXPECT_TRUE(sink.Done());
  EXPECT_FALSE(sink.CanProcess());
}

TEST(OutputModule, AnEmptyEndedInputIsDoneAtOnce) {
  Ring in;
  in.Configure(64, 1, 0);
  SinkModule sink(10);
  sink.SetInputBuffer(&in);
  sink.Initialize();
  in.SetEnd();
  sink.Process();
  EXPECT_TRUE(sink.Done());
  // Exactly one call with 0 frames, marked last, so a sink can finish its results even without
  // data.
  EXPECT_EQ(sink.lasts, std::vector<bool>{true});
}

TEST(OutputModule, ProcessEndStopsReading) {
  Ring in;
  in.Configure(64, 1, 0);
  SinkModule sink(1);
  sink.SetInputBuffer(&in);
  sink.Initialize();
  // This must follow Initialize, which clears the process end. Positions 0 to 3 are then read,
  // which hold 1 to 4.
  sink.SetProcessEnd(4);
  WriteRamp(in, 10);
  sink.Process();
  EXPECT_EQ(sink.values, (std::vector<float>{1, 2, 3, 4}));
}

TEST(InputModules, ReduceAndCopyMixesDownAndScales) {
  struct Case {
    int channels;
    float gain;
    std::vector<float> input;
    std::vector<float> mono;
  };
  // Stereo: (0.5 + 0.25) / 2 = 0.375. Three channels: the sum 1.2 times 1.5 / 3 gives 0.6.
  const Case cases[] = {
      {1, 1.0f, {0.5f, -0.25f}, {0.5f, -0.25f}},
      {1, 2.0f, {0.5f, -0.25f}, {1.0f, -0.5f}},
      {2, 1.0f, {0.5f, 0.25f, -1.0f, 1.0f}, {0.375f, 0.0f}},
      {3, 1.5f, {0.3f, 0.3f, 0.6f}, {0.6f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    Ring ring;
    ring.Configure(8, 1, 0);
    CMetroBlockToRBModuleReduceAndCopy reduce;
    reduce.channels = c.channels;
    reduce.gain = c.gain;
    reduce.SetOutputBuffer(&ring);
    // Write counts frames, not samples: 4 stereo samples are 2 frames.
    const auto frames = static_cast<std::int64_t>(c.input.size()) / c.channels;
    EXPECT_EQ(reduce.Write(c.input.data(), frames, true), frames);
    EXPECT_TRUE(ring.End());
    for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_FLOAT_EQ(ring.Row(0)[i], c.mono[i]);
  }
}

TEST(InputModules, WriteTakesWhatFitsAndEndsOnlyWhenAllIsTaken) {
  Ring ring;
  int reader = -1;
  ring.RegisterReader(reader);
  ring.Configure(4, 1, 0);
  CMetroBlockToRBModuleReduceAndCopy reduce;
  reduce.SetOutputBuffer(&ring);
  const std::vector<float> six(6, 1.0f);
  // Six frames meet room for four. Two are left over, so the last flag has no effect and the ring
  // stays open.
  EXPECT_EQ(reduce.Write(six.data(), 6, true), 4);
  EXPECT_FALSE(ring.End());
  EXPECT_EQ(reduce.Write(six.data(), 2, true), 0);  // full
  ring.Advance(reader, 4);
  EXPECT_EQ(reduce.Write(six.data(), 2, true), 2);
  EXPECT_TRUE(ring.End());
}

TEST(InputModules, NoteCopyFollowsTheLastNoteEnd) {
  CMultiDimRingBuffer<MetroNote> ring;
  ring.Resize(3, 1, 1);
  CMetroBlockToRBCopyMetroNote copy;
  copy.SetOutputBuffer(&ring);
  // A stale value that Initialize must clear; otherwise the maximum would stay at 5 instead of the
  // 2.5 expected below.
  copy.maxEnd = 5;
  copy.Initialize();
  EXPECT_EQ(copy.maxEnd, 0);
  // The notes end at 1 + 9 = 10 and 2 + 0.5 = 2.5, so the last end and the longest end differ.
  const MetroNote notes[] = {{1.0, 9.0, 60, 1.0}, {2.0, 0.5, 62, 1.0}};
  EXPECT_EQ(copy.Write(notes, 2, false), 2);
  EXPECT_EQ(copy.maxEnd, 2.5);  // the last note's end, not the longest
  EXPECT_EQ(ring.Row(0)[1].value, 62);
}

}  // namespace
