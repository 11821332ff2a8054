#pragma once
// The module templates of the streaming framework. An analysis is a chain of
// modules joined by rings (ring_buffer.h): an input module writes the caller's
// blocks into a ring, feature modules read one ring and write the next, output
// modules read a ring and hand the values to their owner.
//
// A concrete module derives from one template (and from CMetroBase for its
// name and settings) and fills in the block sizes and ProcessBlock; the
// template's Process loop moves the rings. Lifecycle: the owner sets the ring
// pointers, calls Initialize once per run (it registers the module as a
// reader, calls Prepare, reads the block sizes, grows the rings' tails and
// resets the rings, so every module of a chain is initialised before data
// flow), then calls Process whenever data may have arrived. A module short of
// input or output room simply returns; Process is bounded to 1,000,001 passes.
//
// Threads: a module and its fields belong to the thread that runs its Process;
// the rings carry the data across threads (one writer per ring).
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/ring_buffer.h"
#include "kit/export.h"

// Longest read a continuous or output module asks for by default (2^24 frames).
inline constexpr std::int64_t kMetroMaxReadChunk = std::int64_t{1} << 24;
// Passes one Process call runs at most.
inline constexpr int kMetroMaxProcessPasses = 1'000'001;

// The root of the modules that read a ring.
template <class T>
class CW_EXPORT CMetroRBModule {
 public:
  using InputRing = CMultiDimRingBuffer<T>;

  virtual ~CMetroRBModule();

  // The ring this module reads (not owned).
  void SetInputBuffer(InputRing* ring) { input_ = ring; }
  InputRing* InputBuffer() const { return input_; }
  // Reading stops at this input position instead of at the write position;
  // -1 for none. Initialize clears it.
  void SetProcessEnd(std::int64_t position) { processEnd_ = position; }
  std::int64_t ProcessEnd() const { return processEnd_; }
  // -1 until Initialize registered the module with its input ring.
  int ReaderIndex() const { return readerIndex_; }
  std::int64_t ReadPosition() const { return input_->ReadPosition(readerIndex_); }

  // Registers, prepares and sizes; see each template.
  virtual void Initialize() = 0;
  // True when this reader has reached the write position of row 0.
  virtual bool InputExhausted() const;
  // Moves this reader on by n frames, never past the smallest write position.
  virtual void Skip(std::int64_t n);
  // Computes the module's own sizes and tables; runs before the block sizes
  // are read.
  virtual void Prepare() {}

 protected:
  // Registers as reader (once), clears the process end and calls Prepare.
  void BeginInitialize();
  // Contiguous readable frames, bounded by the process end.
  std::int64_t Readable() const;

  std::int64_t processEnd_ = -1;
  InputRing* input_ = nullptr;
  int readerIndex_ = -1;
};

// Frame/hop modules: each step reads FrameSize frames of every row, writes
// OutputFrameSize frames of every output row and advances by HopSize. At the
// end of the input a last frame shorter than FrameSize is zero-padded and
// processed with last = true; then the output ends.
template <class TIn, class TOut>
class CW_EXPORT CMetroRBToRBHoppingModule : public CMetroRBModule<TIn> {
 public:
  using OutputRing = CMultiDimRingBuffer<TOut>;

  void SetOutputBuffer(OutputRing* ring) { output_ = ring; }
  OutputRing* OutputBuffer() const { return output_; }
  // One step per Process call when set.
  void SetOneHop(bool oneHop) { oneHop_ = oneHop; }

  // Grows the input tail to FrameSize - 1 and the output tail to
  // OutputFrameSize - 1, then resets both rings.
  void Initialize() override;
  virtual std::int64_t FrameSize() const = 0;
  virtual std::int64_t HopSize() const = 0;
  virtual std::int64_t OutputFrameSize() const = 0;
  // Strides are the rings' row strides (size + tail), or FrameSize for the
  // zero-padded last frame.
  virtual void ProcessBlock(const TIn* input, int dimensions, std::int64_t inputStride, TOut* output,
                            std::int64_t outputStride, bool last) = 0;
  // Runs steps while a frame and room for its output are there. True when a
  // further step could run now.
  bool Process();

 protected:
  OutputRing* output_ = nullptr;
  std::int64_t frameSize_ = 0;
  std::int64_t hopSize_ = 0;
  std::int64_t outputFrameSize_ = 0;
  bool oneHop_ = false;
  std::vector<TIn> lastFrame_;  // the zero-padded last frame, sized at Initialize
};

// What a continuous module does with a last input remainder shorter than
// MinReadChunkSize.
enum MetroEndPolicy : int {
  kMetroEndPolicyDrop = 0,      // drop it and end the output (also any value but 1 and 2)
  kMetroEndPolicyHandOver = 1,  // hand it over as the final block
  kMetroEndPolicyZeroPad = 2,   // pad the input with zeros to MinReadChunkSize, then hand it over
};

// Sample-continuous modules: each call may take fewer frames than offered and
// reports how many it produced and consumed.
template <class TIn, class TOut>
class CW_EXPORT CMetroRBToRBContinousModule : public CMetroRBModule<TIn> {
 public:
  using OutputRing = CMultiDimRingBuffer<TOut>;

  void SetOutputBuffer(OutputRing* ring) { output_ = ring; }
  OutputRing* OutputBuffer() const { return output_; }
  int EndPolicy() const { return endPolicy_; }

  // Grows the input tail to MinReadChunkSize - 1 and the output tail to
  // MinWriteChunkSize - 1, then resets both rings.
  void Initialize() override;
  virtual std::int64_t MinReadChunkSize() const = 0;
  virtual std::int64_t MaxReadChunkSize() const { return kMetroMaxReadChunk; }
  virtual std::int64_t MinWriteChunkSize() const = 0;
  // Offered: inputCount frames of `dimensions` rows, room for outputCapacity
  // frames. Reports the frames produced (committed to every output row) and
  // consumed; a call that consumes nothing ends the Process call.
  virtual void ProcessBlock(const TIn* input, int dimensions, std::int64_t inputStride, TOut* output,
                            std::int64_t outputStride, std::int64_t outputCapacity, std::int64_t inputCount,
                            bool last, std::int64_t& produced, std::int64_t& consumed) = 0;
  // Runs blocks while MinReadChunkSize frames and MinWriteChunkSize of room
  // are there; after the input ended, applies the end policy to what is left.
  // True when a further block could run now.
  bool Process();

 protected:
  OutputRing* output_ = nullptr;
  std::int64_t minRead_ = 0;
  std::int64_t maxRead_ = kMetroMaxReadChunk;
  std::int64_t minWrite_ = 0;
  int endPolicy_ = kMetroEndPolicyHandOver;
};

// Sink modules: hand what their ring holds to their owner.
template <class T>
class CW_EXPORT CMetroRBOutputModule : public CMetroRBModule<T> {
 public:
  // The owner's side: told when the module has produced results (each
  // module says when). A module that reports keeps a Delegate pointer (not
  // owned; null: no report).
  class CW_EXPORT Delegate {
   public:
    virtual ~Delegate();
    virtual void NewResultsAvailable(CMetroRBOutputModule* module, void* context) = 0;
  };

  // Clears the done flag, reads the chunk sizes, grows the input tail to
  // MinReadChunkSize - 1 and resets the input ring.
  void Initialize() override;
  // Returns the frames consumed; `stride` is the ring's row stride.
  virtual std::int64_t ProcessBlock(const T* input, std::int64_t frames, int dimensions, std::int64_t stride,
                                    bool last) = 0;
  virtual std::int64_t MinReadChunkSize() const { return 1; }
  virtual std::int64_t MaxReadChunkSize() const { return kMetroMaxReadChunk; }

  // False when done; otherwise true when a minimum chunk is readable, or
  // anything at all (nothing included) once the input has ended.
  bool CanProcess() const;
  // Set once the input has ended and been consumed.
  bool Done() const { return done_; }
  // Hands over chunks while CanProcess; true when a further chunk could go now.
  bool Process();

 protected:
  std::int64_t minChunk_ = 1;
  std::int64_t maxChunk_ = kMetroMaxReadChunk;
  bool done_ = false;
};

// Input modules: turn the caller's blocks into frames of a ring.
template <class TIn, class TOut>
class CW_EXPORT CMetroBlockToRBModule {
 public:
  using OutputRing = CMultiDimRingBuffer<TOut>;

  virtual ~CMetroBlockToRBModule();
  void SetOutputBuffer(OutputRing* ring) { output_ = ring; }
  OutputRing* OutputBuffer() const { return output_; }

  virtual void Initialize() {}
  // Takes up to inputFrames frames and writes up to outputSpace frames at
  // `output` (row 0 at the write position); reports both counts.
  virtual void ProcessBlock(const TIn* input, std::int64_t inputFrames, TOut* output, std::int64_t outputSpace,
                            std::int64_t& consumed, std::int64_t& written) = 0;
  // One block into the ring as far as contiguous room allows; with `last`,
  // once everything offered was taken, ends the ring. Returns the frames
  // taken. Runs on the ring's writer thread.
  std::int64_t Write(const TIn* input, std::int64_t frames, bool last);

 protected:
  OutputRing* output_ = nullptr;
};

// Interleaved float frames to one mono row: one channel is copied (scaled
// when gain is not 1), more channels are summed in order and scaled by
// gain / channels.
class CW_EXPORT CMetroBlockToRBModuleReduceAndCopy : public CMetroBlockToRBModule<float, float> {
 public:
  void ProcessBlock(const float* input, std::int64_t inputFrames, float* output, std::int64_t outputSpace,
                    std::int64_t& consumed, std::int64_t& written) override;

  int channels = 1;  // interleaved channels of the input, >= 1
  float gain = 1.0f;
};

// MIDI notes copied as they are; maxEnd follows the latest note end seen at
// the end of each block.
class CW_EXPORT CMetroBlockToRBCopyMetroNote : public CMetroBlockToRBModule<MetroNote, MetroNote> {
 public:
  void Initialize() override { maxEnd = 0; }
  void ProcessBlock(const MetroNote* input, std::int64_t inputFrames, MetroNote* output, std::int64_t outputSpace,
                    std::int64_t& consumed, std::int64_t& written) override;

  double maxEnd = 0;
};

extern template class CMetroRBModule<float>;
extern template class CMetroRBModule<MetroNote>;
extern template class CMetroRBToRBHoppingModule<float, float>;
extern template class CMetroRBToRBContinousModule<float, float>;
extern template class CMetroRBOutputModule<float>;
extern template class CMetroRBOutputModule<MetroNote>;
extern template class CMetroBlockToRBModule<float, float>;
extern template class CMetroBlockToRBModule<MetroNote, MetroNote>;
