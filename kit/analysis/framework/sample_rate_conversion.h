#pragma once
// Sample-rate conversion on the way into an analyser.
//
// Strategies analyse at an internal processing rate (the network beat tracker
// at 44,100 Hz) while callers feed the file's own rate. The input module of
// every audio analyser, CMetroInputModuleModuleSRC, writes the mono input
// straight into the analysis ring when the two rates are within 1 Hz, and
// otherwise into a converter ring of its own, from which the continuous
// module CMetroModuleStreamingSRC makes the analysis signal.
//
// The converter is the kit's streaming resampler (libsoxr): quality 32, 64, 96
// or 127 picks the filter (kit/platform/resampler.h); the complexity code is
// kept, not used. Converters take what they are handed at once (they keep
// their own history), except for the last block: there the frames count as
// consumed only once the filter has been drained into the output, so a
// remainder whose output does not fit is handed again on the next Process
// call and nothing of the end is lost.
//
// Threads: the converter ring and module belong to the feeding thread, which
// is the analysis ring's single writer while conversion is active.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/export.h"

namespace kit {
class Dict;
}
namespace kit::resample {
class StreamResampler;
}

class CW_EXPORT CMetroModuleStreamingSRC : public CMetroRBToRBContinousModule<float, float>, public CMetroBase {
 public:
  static constexpr std::int64_t kMinReadChunk = 4096;

  // `destinationRate`: the internal processing rate, Hz.
  explicit CMetroModuleStreamingSRC(double destinationRate);
  ~CMetroModuleStreamingSRC() override;

  // One converter per row (channels, at least 1); the minimum write chunk is
  // trunc(destination rate x 4,096 / source rate), 0 when the source rate is
  // not a positive number. A converter that cannot be made stays absent and
  // converts nothing.
  void Prepare() override;
  std::int64_t MinReadChunkSize() const override { return kMinReadChunk; }
  std::int64_t MinWriteChunkSize() const override { return minWriteChunk; }
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, std::int64_t outputCapacity, std::int64_t inputCount, bool last,
                    std::int64_t& produced, std::int64_t& consumed) override;

  void CreateConverters(int count);
  void DisposeConverters();

  // "{\n" + 2n spaces + "\"destSampleRate\" : " + the rate + "\n" + n spaces + "}",
  // the text starting with n spaces.
  std::string ParamsJSON(int indent) const;
  // The destination rate from "destSampleRate" (0 when absent).
  void InitWithJSONDictionary(const kit::Dict& dictionary);

  int channels = 0;
  int converterCount = 0;
  double sourceRate = 0;
  double destinationRate = 0;
  std::int64_t minWriteChunk = 0;
  std::uint32_t complexity;  // 'norm' by default
  std::uint32_t quality;     // 64 (medium) by default

 private:
  struct InputState {
    // Frames of the current last block the converter has taken but that do
    // not count as consumed before it has drained.
    std::int64_t taken = 0;
  };
  std::vector<std::unique_ptr<kit::resample::StreamResampler>> converters_;
  std::vector<InputState> states_;
};

// The input side of an audio analyser: reduce to mono, then convert or not.
class CW_EXPORT CMetroInputModuleModuleSRC {
 public:
  CMetroInputModuleModuleSRC();

  // Decides between converting and writing straight into `analysisRing` and
  // initialises the modules (which resets the rings). An internal rate of 0
  // becomes the input rate. Run by the analyser's Init, and again by a
  // strategy that changed the rates or converter settings.
  void Setup();
  // Interleaved frames in, as far as the rings take them now: writes, runs
  // the converter, writes again while that makes room. Returns frames taken.
  std::int64_t Write(const float* frames, std::int64_t count);
  // Runs the converter when conversion is active; true when it could do more.
  bool Convert();
  // The input has ended: ends the converter ring and converts what is left,
  // filter tail included, as far as the analysis ring has room. True once the
  // analysis signal is complete (always true without conversion).
  bool FlushConverter();

  double SourceRate() const { return converter.sourceRate; }
  double DestinationRate() const { return converter.destinationRate; }
  bool ConversionActive() const { return conversionActive; }

  CMetroBlockToRBModuleReduceAndCopy reduce;
  CMultiDimRingBuffer<float> converterRing;
  CMetroModuleStreamingSRC converter;
  CMultiDimRingBuffer<float>* analysisRing = nullptr;
  bool conversionActive = false;

  static constexpr std::int64_t kConverterRingFrames = 131072;
  static constexpr std::int64_t kConverterRingTail = 4095;
};
