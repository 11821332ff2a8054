#pragma once
// Onset detection with the onset network as analysis strategies.
//
// CMetroStrategyOnsetDetectionCNN ("OnsetDetectionCNN", strategy 2) only
// collects three 80-band mel spectra at 100 frames per second while audio
// streams in; PostProcess rates every frame with the network and picks the
// peaks of the activations. CMetroStrategyOnsetDetectionCNNOnline
// ("OnsetDetectionCNNOnline", strategy 3) hands the audio to the network-
// guided transient chain and turns its transient list into onsets at the end.
// Both results hold only onsets (MetroBeat: time, confidence, "onset" weight).
//
// A network that cannot be loaded, or a prediction that fails, rates its
// frames 0, so such a run finds no onsets. Threads: the analyser's queue only.
#include <array>
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/analyzer.h"
#include "kit/analysis/modules/filtered_spectrum.h"
#include "kit/analysis/modules/onset_picking.h"
#include "kit/analysis/modules/onsets_cnn.h"
#include "kit/analysis/modules/streaming_transients.h"
#include "kit/export.h"
#include "kit/result_model/metro_result.h"

class CMonoAudioBuffer;

class CW_EXPORT CMetroStrategyOnsetDetectionCNN : public CMetroAnalyzer<CMetroInputModuleModuleSRC>,
                                                  public CMetroBase {
 public:
  CMetroStrategyOnsetDetectionCNN();
  ~CMetroStrategyOnsetDetectionCNN() override;

  // Takes no key.
  int SetValueForKey(const char* key, const void* value) override;
  // Converts to 44.1 kHz, centres and collects the three spectra.
  void Setup(Ring& ring) override;
  bool ProcessOneIteration() override;
  // Frame counts of the spectra to the trace (standard error), then
  // predictOnsets on the log-compressed spectra.
  void PostProcess() override;
  CMetroResult& CurrentResult() override { return result; }
  std::int64_t InputBlockFrames() const override { return 1; }

  bool canProcess() const;
  // One activation per frame (frames beyond the signal count as 0), peaks
  // above 0.5 within +-2 frames become onsets at frame x 0.01 s.
  void predictOnsets();

  std::vector<float> activations;
  std::vector<float> strengths;  // the activation at picked frames, 0 elsewhere
  std::array<std::uint16_t, 3> spectrumBands{80, 80, 80};
  std::uint16_t contextFrames = 15;
  std::uint16_t networkBands = 80;
  CMetroResult result;
  std::array<CMetroModuleCenter, 3> centring;
  std::array<CMetroModuleFilteredSpectrum, 3> spectra;
  std::array<CMetroRBToMonoBufferModule, 3> collectors;
  std::array<std::vector<float>, 3> spectrograms;  // band-major
  std::vector<double> onsetTimes;

 private:
  // B1..B3 centred audio, C1..C3 spectrum frames.
  std::array<CMultiDimRingBuffer<float>, 6> rings_;
  bool working_ = true;  // some module could work at the last pass
};

class CW_EXPORT CMetroStrategyOnsetDetectionCNNOnline : public CMetroAnalyzer<CMetroInputModuleModuleSRC>,
                                                        public CMetroBase {
 public:
  CMetroStrategyOnsetDetectionCNNOnline();
  ~CMetroStrategyOnsetDetectionCNNOnline() override;

  // Takes no key.
  int SetValueForKey(const char* key, const void* value) override;
  // Analyses at 44.1 kHz (the input is converted when its rate differs).
  void Setup(Ring& ring) override;
  bool ProcessOneIteration() override;
  // One onset per transient: t = position / rate, confidence 1, the
  // transient's first weight as its onset weight.
  void PostProcess() override;
  CMetroResult& CurrentResult() override { return result; }
  std::int64_t InputBlockFrames() const override { return 1; }

  CTransients Transients() const;

  std::vector<double> onsetTimes;
  std::vector<float> activations;
  CMetroResult result;
  CMetroModuleStreamingTransientsCNN module{onsetTimes, activations};
};

// Frames i < count whose value exceeds `threshold` and is the first maximum
// of the values within round(window x rate) frames of i, ascending.
CW_EXPORT std::vector<std::int32_t> peakPicking(const float* values, std::uint64_t count, float rate, float window,
                                                float threshold);
// Smooths each of `dimensions` interleaved dimensions along time with a
// normalised Hann window of `windowLength` values (centred for odd lengths;
// zeros beyond the ends). Windows below 3 have no weight and leave the
// buffer unchanged. Returns the buffer's samples.
CW_EXPORT float* smoothFeatureVector(std::int32_t windowLength, CMonoAudioBuffer* buffer, std::int32_t dimensions);
// Scales each frame of `dimensions` values starting at a multiple of 12 to
// unit length (an all-zero frame becomes not-a-number).
CW_EXPORT void l2Normalization(float* values, std::int32_t count, std::int32_t dimensions);
// Frames of 12 values whose first `dimensions` values sum to 0: `first` gets
// the last frame of a leading silent run, `last` the first of a trailing run
// (left as they are when there is no such run).
CW_EXPORT void removeFeatureSilence(CMonoAudioBuffer& buffer, std::int32_t dimensions, float& first, float& last);
