#pragma once
// Modules that prepare audio for frame-centred analysis and pick onsets.
//
// CMetroModuleCenter ("FrameCenteringModule", continuous): writes padCount
// zeros, then the whole input, then padCount zeros, so that analysis frames
// can be centred on the first and last samples. It keeps its place when its
// output is full and carries on at the next call; frameCounter counts every
// value written.
//
// CMetroModuleOnsetActivationToTimestamps (continuous): onsets from a stream
// of network activations, one float time per onset on its output ring and in
// the owner's vector of times.
//
// CMetroModuleOnsets_Flux ("Spectral Flux", frame/hop): one onset-function
// value per pair of consecutive spectra.
//
// CMetroModulePeakSelector ("Peak Selector", output): onsets at the peaks of
// an onset function above an adaptive threshold.
//
// CMetroModuleOnsetFilter ("OnsetFilter"): a list filter that drops onsets
// masked by stronger neighbours.
//
// CMetroModuleOnsetContext_FFT ("ODF_FFT"): a streaming STFT and a spectral
// flux in one, audio in, onset function out.
//
// Onsets are MetroBeat nodes: time in seconds, confidence -1, the onset value
// as their weight. Threads: the analyser's thread only (see rb_modules.h).
#include <cstdint>
#include <span>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/modules/detail/aligned_floats.h"
#include "kit/analysis/modules/streaming_stft.h"
#include "kit/export.h"
#include "kit/result_model/metro_nodes.h"

class CW_EXPORT CMetroModuleCenter : public CMetroRBToRBContinousModule<float, float>, public CMetroBase {
 public:
  CMetroModuleCenter();
  ~CMetroModuleCenter() override;

  // Restarts the padding and counters, then the template's Initialize.
  void Initialize() override;
  std::int64_t MinReadChunkSize() const override { return 1; }
  std::int64_t MaxReadChunkSize() const override { return 8192; }
  std::int64_t MinWriteChunkSize() const override { return 1; }
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, std::int64_t outputCapacity, std::int64_t inputCount, bool last,
                    std::int64_t& produced, std::int64_t& consumed) override;

  std::int32_t padCount = 0;  // zeros before and after the signal; set before Initialize
  std::uint32_t frontPadded = 0;
  std::uint32_t backPadded = 0;
  std::uint32_t frameCounter = 0;
  bool frontPending = true;
  bool inputDone = false;  // every input value has been copied
};

class CW_EXPORT CMetroModuleOnsetActivationToTimestamps : public CMetroRBToRBContinousModule<float, float>,
                                                          public CMetroBase {
 public:
  // `onsetTimes` (seconds) belongs to the owner and must outlive the module;
  // `frameRate`: activations per second; `window`: activations examined per
  // step (the onset is the largest of them at position 2).
  CMetroModuleOnsetActivationToTimestamps(std::vector<double>& onsetTimes, double frameRate, std::uint8_t window);
  ~CMetroModuleOnsetActivationToTimestamps() override;

  // Counters back to 0.
  void Prepare() override;
  std::int64_t MinReadChunkSize() const override { return 5; }
  std::int64_t MinWriteChunkSize() const override { return 1; }
  // The first call looks at frames 0 and 1 and consumes nothing; later calls
  // consume one activation each. Values past the offered ones count as 0.
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, std::int64_t outputCapacity, std::int64_t inputCount, bool last,
                    std::int64_t& produced, std::int64_t& consumed) override;

  std::vector<double>& onsetTimes;
  double frameRate;
  std::uint8_t window;
  float threshold = 0.4f;          // an onset's activation must exceed it
  std::uint32_t frameCounter = 0;  // index of the activation at window position 2
  std::uint32_t onsetCount = 0;
};

class CW_EXPORT CMetroModuleOnsets_Flux : public CMetroRBToRBHoppingModule<float, float>, public CMetroBase {
 public:
  enum FluxType : std::int32_t {
    kFluxRectified = 0,  // sum of the bins' rises (the one every owner uses)
    kFluxSigned = 1,     // sum of the differences over the lower half of the bins
    kFluxMedianRise = 2,  // n x the median rise
    kFluxMedianChange = 3,  // n x the median absolute change
    kFluxPhase = 4,      // magnitude change and phase deviation, from two input rows
  };

  CMetroModuleOnsets_Flux();
  ~CMetroModuleOnsets_Flux() override;

  std::int64_t FrameSize() const override { return 2 * binsN; }
  std::int64_t HopSize() const override { return binsN; }
  std::int64_t OutputFrameSize() const override { return 1; }
  // The difference buffer; a bin count of 0 or less, or one reaching past the
  // spectrum, becomes "up to the last bin"; flux type 4's state starts at 0.
  void Prepare() override;
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, bool last) override;

  // The output's timing from the input's: offset + period, period.
  void SetInputTimingInfo(double inputOffset, double inputPeriod);
  // Writes `count` zeros to the output ring and moves the output time offset
  // back by as many periods (nothing for count <= 0).
  void PadZeros(int count);

  std::int32_t fluxType = kFluxRectified;
  std::int64_t binsN = 0;            // values per input spectrum; set by the owner
  double outputTimeOffset = 0;       // seconds of the first output value
  double outputFramePeriod = 0;      // seconds between output values
  std::int32_t firstBin = 0;
  std::int32_t binCount = 0;         // 0: up to the last bin

 private:
  metro_modules::AlignedFloats difference_;
  std::vector<float> previousMagnitude_;  // flux type 4
  std::vector<float> previousPhase_;      // flux type 4
  float previousS1_ = 0;
  float previousS2_ = 0;
};

class CW_EXPORT CMetroModulePeakSelector : public CMetroBase, public CMetroRBOutputModule<float> {
 public:
  static const char* const sKeyM;      // "OnsetsFluxPeaksM", int32
  static const char* const sKeyW;      // "OnsetsFluxPeaksW", int32
  static const char* const sKeyDelta;  // "OnsetsFluxPeaksDelta", double
  static const char* const sKeyAlpha;  // "OnsetsFluxPeaksAlpha", double

  CMetroModulePeakSelector();
  ~CMetroModulePeakSelector() override;

  // The four keys above; any other writes "PeakSelector: Unknown parameter:
  // <key>" to the log and changes nothing.
  int SetValueForKey(const char* key, const void* value) override;
  // Empties the peaks; the running threshold starts at 0.
  void Prepare() override;
  // Candidates need (m + 1) w + 1 values: m w before them, w after.
  std::int64_t MinReadChunkSize() const override { return (m + 1) * w + 1; }
  // Appends the peaks among the offered values (reports to the delegate when
  // it found one) and keeps the last (m + 1) w values for the next block,
  // unless this is the last.
  std::int64_t ProcessBlock(const float* input, std::int64_t frames, int dimensions, std::int64_t stride,
                            bool last) override;

  std::vector<MetroBeat> peaks;
  std::int64_t w = 10;      // half width of the local-maximum window, frames
  std::int64_t m = 2;       // the mean runs over m w frames before the candidate (and w after)
  float delta = 0.1f;       // the candidate must exceed the mean by this share of it
  float alpha = 0.5f;       // decay of the running threshold
  float g = 0;              // running threshold
  float minimumValue = 0.01f;
  double timeOffset = 0;    // seconds of input frame 0
  double framePeriod = 0;   // seconds per input frame
  bool last = false;        // the last flag of the latest block
  Delegate* delegate = nullptr;  // not owned; told when a block found peaks
};

class CW_EXPORT CMetroModuleOnsetFilter : public CMetroBase {
 public:
  static const char* const sKeyDistLeft;   // "OnsetFilterDistLeft", double
  static const char* const sKeyDistRight;  // "OnsetFilterDistRight", double

  // Distances in seconds; onsets before minimumTime never pass. Room for
  // 1,000 onsets is reserved in both lists.
  CMetroModuleOnsetFilter(double leftDistance, double rightDistance, double minimumTime);
  ~CMetroModuleOnsetFilter() override;

  // kKeyTaken for the two keys above, kKeyUnknown otherwise.
  int SetValueForKey(const char* key, const void* value) override;
  void Reserve(std::size_t count);
  // Empties both lists.
  void Reset();
  // Appends one onset: one at the newest time raises that onset's value to
  // the larger of the two, an earlier one is dropped. Then decides every onset
  // at least the right distance before the newest.
  void AppendOnset(const MetroBeat& onset);
  // Appends onsets in ascending time (the caller keeps the order), then
  // decides as AppendOnset does.
  void AppendOnsets(std::span<const MetroBeat> onsets);
  // Decides the undecided input onsets before `upTo` (seconds): an onset
  // passes unless a neighbour within the left or right distance masks it (a
  // neighbour of value v at distance d masks values below v (1 - d / distance)).
  void DoFilter(double upTo);
  // Decides all remaining onsets.
  void Finish();

  double leftDistance;
  double rightDistance;
  double minimumTime;
  std::vector<MetroBeat> inputOnsets;     // ascending in time
  std::vector<MetroBeat> filteredOnsets;  // the output, ascending in time
};

class CW_EXPORT CMetroModuleOnsetContext_FFT : public CMetroBase {
 public:
  // A 512-bin transform every 441 samples (half of each 1024-sample frame
  // zero padding, generalised cosine window a = 0.5 scaled by 1/4096,
  // magnitudes) and a rectified flux.
  CMetroModuleOnsetContext_FFT();
  ~CMetroModuleOnsetContext_FFT() override;
  CMetroModuleOnsetContext_FFT(const CMetroModuleOnsetContext_FFT&) = delete;
  CMetroModuleOnsetContext_FFT& operator=(const CMetroModuleOnsetContext_FFT&) = delete;

  // Joins input -> transform -> inner ring -> flux -> output and initialises
  // both (which resets the rings); the flux's output timing follows the rate.
  void Setup(CMultiDimRingBuffer<float>& input, CMultiDimRingBuffer<float>& output, double sampleRate);
  void Process();
  // True when either stage could take a step now.
  bool CanProcess() const;

  CMetroModuleStreamingSTFFT transform;
  CMetroModuleOnsets_Flux flux;

 private:
  CMultiDimRingBuffer<float> internalRing_;
};
