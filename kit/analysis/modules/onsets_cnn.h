#pragma once
// The onset network as a streaming module.
//
// CMetroModelOnsetsCNN ("OnsetsCNN") owns the onset networks and their input
// buffers, and rates up to windowCount windows per call: 15 spectrogram frames
// of 240 values (three 80-band spectra in a row), compressed to log10(1 + x)
// and reordered to [spectrum][band][frame], give the onset activation of the
// middle frame. Each rated window appends its activation to the owner's
// vector. With windowCount 1 the window network (OnsetDetectionCNN) rates one
// window per prediction; with more, the strip network (OnsetDetectionCNNStrip,
// the same weights) rates up to 256 neighbouring windows per prediction, which
// shares the convolutions' work between them (its activations equal the
// window network's to float rounding). A strip that the call's windows do not
// fill is padded with zero frames, whose windows are not read.
//
// CMetroModuleOnsetsCNN (continuous module) runs the model on a ring of such
// frames: every call reads 14 + windowCount frames and consumes one per window
// (its first frames), so activation i belongs to input frame i + 7. The first
// 7 frames of the stream and, on the stream's last block, its last 7 frames
// count as zeros: they are the context beyond the signal. A remainder of
// fewer than 15 frames at the end rates nothing; it is consumed and the
// output ends.
//
// Failures: a network that cannot be loaded rates every window 0 (the module
// keeps consuming); so does a prediction that fails, and one that has not
// finished when the wait (predictionTimeout) runs out, whose late answer is
// dropped.
//
// Threads: the owner's thread calls everything; the predictions run on the
// global queue while that thread waits (or on that thread, when the owner
// asks for it). Compressed frames are kept, so each
// frame is compressed once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/modules/detail/aligned_floats.h"
#include "kit/export.h"
#include "kit/machine_learning/generated_models.h"
#include "kit/platform/dispatch.h"
#include "kit/result_model/metro_result.h"

class CW_EXPORT CMetroModelOnsetsCNN : public CMetroBase {
 public:
  // Activations are appended to `output`, which must outlive the model.
  explicit CMetroModelOnsetsCNN(std::vector<float>& output);
  ~CMetroModelOnsetsCNN() override;
  CMetroModelOnsetsCNN(const CMetroModelOnsetsCNN&) = delete;
  CMetroModelOnsetsCNN& operator=(const CMetroModelOnsetsCNN&) = delete;

  // Allocates the buffers and loads one network per slot (a window, or a strip
  // of up to 256 windows when windowCount is above 1; CPU only); ready when
  // every network loaded.
  void initCoreMLModel();
  // Rates the windows that `available` input values hold (at most
  // windowCount): writes their activations to `output` and appends them to
  // the owner's vector. Reports produced = windows rated and consumed = one
  // frame per window, or everything offered when `last` is set and
  // `available` is no whole number of frames; fewer than 15 frames rate
  // nothing and consume nothing. `unused` is not read.
  void predictWithCoreMLModel(const float* input, float* output, std::int64_t& consumed, std::int64_t& produced,
                              std::int64_t available, std::int64_t unused, bool last);
  // Releases the networks and buffers (after waiting for late predictions);
  // `ready` stays as it is.
  void Clear();
  // Clear, then initCoreMLModel.
  void Setup();

  // Values per frame (channelCount x melBands) and per call (frames x that).
  std::int64_t FrameValues() const { return std::int64_t{channelCount} * melBands; }
  std::int64_t InputValues() const { return FrameValues() * (contextFrames + windowCount - 1); }

  // Windows rated by the networks.
  std::atomic<std::int64_t> predictionCount{0};
  std::vector<float>& output;
  std::vector<std::shared_ptr<OnsetDetectionCNN>> models;            // windowCount 1
  std::vector<std::shared_ptr<OnsetDetectionCNNStrip>> stripModels;  // windowCount above 1
  // [3, 80, 15] each, or [1, 3, 80, 270] for strips.
  std::vector<std::shared_ptr<OnsetDetectionCNNInput>> inputs;
  std::int32_t windowCount = 1;
  bool ready = false;
  kit::ml::ModelConfiguration configuration{kit::ml::ComputeUnits::cpuOnly};
  kit::dispatch::Group group;
  std::int32_t contextFrames = 15;
  std::int32_t melBands = 80;
  std::int32_t channelCount = 3;
  // How long a call waits for its predictions.
  std::chrono::milliseconds predictionTimeout{2000};
  // The predictions run on the owner's thread, one after another, and the wait
  // does not apply: for networks that run on this process's CPU, where a
  // hand-off to the queue costs more than the window itself.
  bool predictOnCallingThread = false;
  // Frames at the start of the next call's input that count as zeros (the
  // module sets 7 on its first block); cleared by that call.
  std::int32_t zeroLeadingFrames = 0;

 private:
  struct Answers;
  // Windows per slot and slots per call.
  std::int64_t SlotWindows() const { return windowCount > 1 ? OnsetDetectionCNNStrip::kWindows : 1; }
  std::int64_t SlotCount() const { return (windowCount + SlotWindows() - 1) / SlotWindows(); }
  std::vector<std::int64_t> SlotShape() const;
  // Fills slot s's input with the frames of m windows, the first starting at
  // absolute frame `first` (zeros after them in a strip), replacing an input
  // a late prediction still reads.
  std::shared_ptr<OnsetDetectionCNNInput>& Fill(std::int64_t s, std::int64_t first, std::int64_t m);
  // The compressed frame of absolute index j (a ring of the frames in use).
  float* Compressed(std::int64_t j) {
    return inputBuffer_.data() + (j % (contextFrames + windowCount - 1)) * FrameValues();
  }

  metro_modules::AlignedFloats inputBuffer_;  // compressed frames, a ring
  std::int64_t firstFrame_ = 0;               // absolute index of the next call's first input frame
  std::int64_t compressedEnd_ = 0;            // frames before this one are in inputBuffer_
  std::shared_ptr<Answers> answers_;
  std::vector<const float*> framePointers_;  // the frames of one slot, sized once
};

class CW_EXPORT CMetroModuleOnsetsCNN : public CMetroRBToRBContinousModule<float, float>, public CMetroBase {
 public:
  // Activations are appended to `activations`, which must outlive the module.
  explicit CMetroModuleOnsetsCNN(std::vector<float>& activations);
  ~CMetroModuleOnsetsCNN() override;

  // 14 + windowCount frames in, up to windowCount activations out per call.
  std::int64_t MinReadChunkSize() const override { return model.InputValues(); }
  std::int64_t MaxReadChunkSize() const override { return model.InputValues(); }
  std::int64_t MinWriteChunkSize() const override { return model.windowCount; }
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, std::int64_t outputCapacity, std::int64_t inputCount, bool last,
                    std::int64_t& produced, std::int64_t& consumed) override;
  // A fresh result; the networks are loaded again.
  void Prepare() override;
  // Forwards to the model.
  void Predict(const float* input, float* output, std::int64_t& consumed, std::int64_t& produced,
               std::int64_t available, std::int64_t unused, bool last);

  CMetroModelOnsetsCNN model;
  CMetroResult result{0.0, false};
  // Set only by the owner (0 and false when it builds the module): a second
  // Prepare neither zeroes the first frames again nor releases twice.
  std::int64_t blockCount = 0;
  bool released = false;
};
