/*
 * Moves frames between rings and the code that computes on them, in bounded Process loops that
 * never wait. A loop first notes the input's end flag and write position, then hands blocks to
 * ProcessBlock, commits any output and advances the reader. Ring-to-ring modules pass the end on
 * by ending their output ring, output modules set a done flag, and input modules end the ring once
 * the last block was taken whole. Initialize resets the rings, so it must run before data flows.
 */
#include "kit/analysis/framework/rb_modules.h"

#include <algorithm>
#include <cstring>

// ---- root ------------------------------------------------------------------

template <class T>
CMetroRBModule<T>::~CMetroRBModule() = default;

template <class T>
bool CMetroRBModule<T>::InputExhausted() const {
  return input_->ReadPosition(readerIndex_) == input_->WritePosition(0);
}

template <class T>
void CMetroRBModule<T>::Skip(std::int64_t n) {
  input_->Advance(readerIndex_, n);
}

template <class T>
void CMetroRBModule<T>::BeginInitialize() {
  input_->RegisterReader(readerIndex_);
  // A limit from an earlier run is dropped here, so SetProcessEnd has to be called after
  // Initialize.
  processEnd_ = -1;
  Prepare();
}

template <class T>
std::int64_t CMetroRBModule<T>::Readable() const {
  std::int64_t n = input_->ReadableFrames(readerIndex_);
  // A reader already past the process end gives a negative count here, which the clamp below turns
  // into 0.
  if (processEnd_ >= 0) n = std::min(n, processEnd_ - ReadPosition());
  return std::max<std::int64_t>(n, 0);
}

namespace {

// The last step of an RB-to-RB module's Initialize: tails long enough for
// one block each, then both rings back to position 0.
template <class TIn, class TOut>
void GrowTailsAndReset(CMultiDimRingBuffer<TIn>& in, std::int64_t inputBlock, CMultiDimRingBuffer<TOut>& out,
                       std::int64_t outputBlock) {
  // A block may start in the last slot of the ring and run on for block - 1 frames, so 2048-frame
  // blocks need a tail of 2047 to stay contiguous.
  in.GrowTail(inputBlock - 1);
  out.GrowTail(outputBlock - 1);
  in.Reset();
  out.Reset();
}

}  // namespace

// ---- frame/hop modules ---------------------------------------------------------

template <class TIn, class TOut>
void CMetroRBToRBHoppingModule<TIn, TOut>::Initialize() {
  this->BeginInitialize();
  frameSize_ = FrameSize();
  outputFrameSize_ = OutputFrameSize();
  hopSize_ = HopSize();
  GrowTailsAndReset(*this->input_, frameSize_, *output_, outputFrameSize_);
  // One frame for each row the input ring has now, so the ring needs its dimensions before
  // Initialize. Process only refills this buffer.
  lastFrame_.assign(static_cast<std::size_t>(std::max<std::int64_t>(frameSize_, 0) * this->input_->Dimensions()),
                    TIn{});
}

template <class TIn, class TOut>
bool CMetroRBToRBHoppingModule<TIn, TOut>::Process() {
  auto* in = this->input_;
  if (output_->End()) return false;
  // The end flag is read before the write position. A writer commits its last frames and then sets
  // the end, so a true flag means w is final; in the other order w could miss frames and the
  // output would end early.
  const bool ended = in->End();
  const std::int64_t w = in->WritePosition(0);
  const std::int64_t f = frameSize_, g = outputFrameSize_;
  for (int pass = 0; pass < kMetroMaxProcessPasses; ++pass) {
    const std::int64_t readable = this->Readable();
    if (readable < f || output_->WritableFrames() < g) break;
    const std::int64_t r = this->ReadPosition();
    // The last frame must end exactly at the final write position: with frame 4, hop 2 and 8
    // frames of input, the frame at 4 qualifies (4 + 4 = 8).
    const bool last = ended && readable == f && r + f == w;
    ProcessBlock(in->At(0, r), in->Dimensions(), in->Stride(), output_->At(0, output_->WritePosition(0)),
                 output_->Stride(), last);
    output_->Commit(g);
    if (last) {
      // The last frame is consumed whole, not by the hop, so no overlap remains to be padded into
      // another frame.
      in->Advance(this->readerIndex_, f);
      output_->SetEnd();
      break;
    }
    in->Advance(this->readerIndex_, hopSize_);
    if (oneHop_) break;
  }
  // Covers an end that misses the frame grid, and one seen only after the last full frame was
  // processed. In the second case just the overlap is left, or nothing (n = 0), which gives an
  // all-zero block. Without output room a later call tries again.
  if (ended && !output_->End()) {
    const std::int64_t r = this->ReadPosition();
    const std::int64_t n = w - r;
    if (n < f && output_->WritableFrames() >= g) {
      // The remainder, zero-padded to one frame, is the last block.
      const int dims = in->Dimensions();
      std::fill(lastFrame_.begin(), lastFrame_.end(), TIn{});
      for (int d = 0; d < dims; ++d) {
        if (n > 0) std::memcpy(static_cast<void*>(lastFrame_.data() + d * f), in->At(d, r), n * sizeof(TIn));
      }
      ProcessBlock(lastFrame_.data(), dims, f, output_->At(0, output_->WritePosition(0)), output_->Stride(), true);
      output_->Commit(g);
      in->Advance(this->readerIndex_, n);
      output_->SetEnd();
    }
  }
  return !output_->End() && this->Readable() >= f && output_->WritableFrames() >= g;
}

// ---- continuous modules --------------------------------------------------------

template <class TIn, class TOut>
void CMetroRBToRBContinousModule<TIn, TOut>::Initialize() {
  this->BeginInitialize();
  minRead_ = MinReadChunkSize();
  maxRead_ = MaxReadChunkSize();
  minWrite_ = MinWriteChunkSize();
  GrowTailsAndReset(*this->input_, minRead_, *output_, minWrite_);
}

template <class TIn, class TOut>
bool CMetroRBToRBContinousModule<TIn, TOut>::Process() {
  auto* in = this->input_;
  if (output_->End()) return false;
  const bool ended = in->End();
  const std::int64_t w = in->WritePosition(0);
  const int dims = in->Dimensions();
  for (int pass = 0; pass < kMetroMaxProcessPasses; ++pass) {
    const std::int64_t nIn = this->Readable();
    if (nIn < minRead_) break;
    const std::int64_t nOut = output_->WritableFrames();
    if (nOut < minWrite_) break;
    const std::int64_t r = this->ReadPosition();
    // Last means this one call offers all remaining input: contiguous, not cut by the process end
    // and within maxRead_. When the data wraps, its first part goes out with last = false.
    const bool last = ended && w - r == nIn && w - r <= maxRead_;
    std::int64_t produced = 0, consumed = 0;
    ProcessBlock(in->At(0, r), dims, in->Stride(), output_->At(0, output_->WritePosition(0)), output_->Stride(),
                 nOut, std::min(nIn, maxRead_), last, produced, consumed);
    output_->Commit(produced);
    // Without progress on the input, the loop would repeat the same offer up to the pass limit.
    if (consumed <= 0) break;
    in->Advance(this->readerIndex_, consumed);
    // If the module took only part, the output stays open and the rest is offered again.
    if (last && consumed == nIn) {
      output_->SetEnd();
      break;
    }
  }
  if (ended && !output_->End()) {
    const std::int64_t r = this->ReadPosition();
    const std::int64_t remainder = in->WritePosition(0) - r;
    // One frame of output room is enough here, whatever minWrite_ is. A remainder of 0 also
    // passes, so a module that is handed the remainder gets a final empty call in which it can
    // flush.
    if (remainder <= minRead_ && in->ReadableFrames(this->readerIndex_) == remainder &&
        output_->WritableFrames() >= 1) {
      if (endPolicy_ != kMetroEndPolicyHandOver && endPolicy_ != kMetroEndPolicyZeroPad) {
        in->Advance(this->readerIndex_, remainder);
        output_->SetEnd();
        return false;
      }
      // Policy 2 pads the input ring itself, as a writer would, so the module
      // sees one whole chunk; the remainder count stays what is handed over.
      if (endPolicy_ == kMetroEndPolicyZeroPad && minRead_ - remainder > 0) in->WriteZeros(minRead_ - remainder);
      std::int64_t produced = 0, consumed = 0;
      ProcessBlock(in->At(0, r), dims, in->Stride(), output_->At(0, output_->WritePosition(0)), output_->Stride(),
                   output_->WritableFrames(), remainder, true, produced, consumed);
      output_->Commit(produced);
      in->Advance(this->readerIndex_, consumed);
      if (consumed == remainder) output_->SetEnd();
    }
  }
  return !output_->End() && this->Readable() >= minRead_ && output_->WritableFrames() >= minWrite_;
}

// ---- output modules ------------------------------------------------------------

template <class T>
CMetroRBOutputModule<T>::Delegate::~Delegate() = default;

template <class T>
void CMetroRBOutputModule<T>::Initialize() {
  this->BeginInitialize();
  done_ = false;
  minChunk_ = MinReadChunkSize();
  maxChunk_ = MaxReadChunkSize();
  this->input_->GrowTail(std::max<std::int64_t>(minChunk_, 1) - 1);
  this->input_->Reset();
}

template <class T>
bool CMetroRBOutputModule<T>::CanProcess() const {
  if (done_) return false;
  // An ended input counts even with nothing readable, because the module still needs its last call
  // to set done_.
  return this->input_->End() || this->Readable() >= minChunk_;
}

template <class T>
bool CMetroRBOutputModule<T>::Process() {
  if (done_) return false;
  auto* in = this->input_;
  const bool ended = in->End();
  const std::int64_t w = in->WritePosition(0);
  for (int pass = 0; pass < kMetroMaxProcessPasses; ++pass) {
    const std::int64_t r = this->ReadPosition();
    std::int64_t n = this->Readable();
    if (n < (ended ? 0 : minChunk_)) break;
    n = std::min(n, maxChunk_);
    const bool last = ended && r + n == w;
    const std::int64_t consumed = ProcessBlock(in->At(0, r), n, in->Dimensions(), in->Stride(), last);
    if (consumed > 0) {
      in->Advance(this->readerIndex_, consumed);
      if (ended && this->ReadPosition() == w) {
        done_ = true;
        break;
      }
    } else {
      // An empty final call finishes the module although nothing was consumed. Frames the module
      // declined are not lost: it is not done and gets them again at the next Process.
      if (ended && n == 0 && r == w) done_ = true;
      break;
    }
  }
  return CanProcess();
}

// ---- input modules -------------------------------------------------------------

template <class TIn, class TOut>
CMetroBlockToRBModule<TIn, TOut>::~CMetroBlockToRBModule() = default;

template <class TIn, class TOut>
std::int64_t CMetroBlockToRBModule<TIn, TOut>::Write(const TIn* input, std::int64_t frames, bool last) {
  std::int64_t consumed = 0;
  if (frames >= 1) {
    const std::int64_t space = output_->WritableFrames();
    if (space > 0) {
      std::int64_t written = 0;
      ProcessBlock(input, frames, output_->At(0, output_->WritePosition(0)), space, consumed, written);
      output_->Commit(written);
    }
  }
  // An empty block with last set ends the ring too, as 0 of 0 frames were taken. After a partial
  // write the caller must offer the rest with last set again.
  if (last && consumed == frames) output_->SetEnd();
  return consumed;
}

void CMetroBlockToRBModuleReduceAndCopy::ProcessBlock(const float* input, std::int64_t inputFrames, float* output,
                                                      std::int64_t outputSpace, std::int64_t& consumed,
                                                      std::int64_t& written) {
  // Clamped at 0 because the cast to size_t below would turn a negative count into a huge one.
  const std::int64_t n = std::max<std::int64_t>(0, std::min(inputFrames, outputSpace));
  const int c = std::max(channels, 1);
  if (c == 1) {
    if (gain == 1.0f) {
      std::memcpy(output, input, static_cast<std::size_t>(n) * sizeof(float));
    } else {
      for (std::int64_t i = 0; i < n; ++i) output[i] = input[i] * gain;
    }
  } else if (c == 2) {
    // The common stereo case as its own loop, which the compiler vectorises.
    const float scale = gain / 2.0f;
    for (std::int64_t i = 0; i < n; ++i) output[i] = (input[2 * i] + input[2 * i + 1]) * scale;
  } else {
    const float scale = gain / static_cast<float>(c);
    for (std::int64_t i = 0; i < n; ++i) {
      const float* frame = input + i * c;
      float sum = frame[0] + frame[1];
      for (int k = 2; k < c; ++k) sum += frame[k];
      output[i] = sum * scale;
    }
  }
  consumed = n;
  written = n;
}

void CMetroBlockToRBCopyMetroNote::ProcessBlock(const MetroNote* input, std::int64_t inputFrames, MetroNote* output,
                                                std::int64_t outputSpace, std::int64_t& consumed,
                                                std::int64_t& written) {
  const std::int64_t n = std::max<std::int64_t>(0, std::min(inputFrames, outputSpace));
  std::copy(input, input + n, output);
  if (inputFrames > 0) {
    // Uses the last note offered, whether or not it fitted. Offering the rest again ends in the
    // same note, so maxEnd does not change.
    const MetroNote& lastNote = input[inputFrames - 1];
    maxEnd = std::max(maxEnd, lastNote.time + lastNote.length);
  }
  consumed = n;
  written = n;
}

// The template bodies exist only here, so a new element type needs a line in this list and an
// extern template line in the header.
template class CMetroRBModule<float>;
template class CMetroRBModule<MetroNote>;
template class CMetroRBToRBHoppingModule<float, float>;
template class CMetroRBToRBContinousModule<float, float>;
template class CMetroRBOutputModule<float>;
template class CMetroRBOutputModule<MetroNote>;
template class CMetroBlockToRBModule<float, float>;
template class CMetroBlockToRBModule<MetroNote, MetroNote>;
