#pragma once
// Modules around the transients of a stream.
//
// CMetroRBToMonoBufferModule appends everything it reads (row 0) to a
// growing float vector that its owner reads and trims: onset times, or the
// beat tracker's spectrum frames, which it rotates with Roll.
//
// CMetroModuleStreamingTransients ("Transients") and
// CMetroModuleStreamingTransientsFromTimeHints ("TransientsFromHints") feed
// the samples of their input ring to a transient service of CWDSP (the second
// with the owner's onset times as hints); CMetroModulePreprocessorStreaming-
// TransientOnsets ("Transients2Onsets") turns one's finished list into onsets;
// CMetroModuleStreamingTransientsCNN ("TransientsCNN") is the network-guided
// chain: centred audio, three mel spectra, the onset network, onset picking,
// and the transient service with the picked onsets as hints.
//
// Times in seconds are sample positions of the service divided by the rate the
// module was given. Each transients module hands its last block to its service
// once and ignores what comes after; a new run needs a new Prepare
// (Initialize). Threads: the analyser's thread only (see rb_modules.h).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/modules/detail/aligned_floats.h"
#include "kit/analysis/modules/filtered_spectrum.h"
#include "kit/analysis/modules/onset_picking.h"
#include "kit/analysis/modules/onsets_cnn.h"
#include "kit/export.h"
#include "kit/dsp/transient_service.h"
#include "kit/result_model/metro_nodes.h"

class CW_EXPORT CMetroRBToMonoBufferModule : public CMetroRBOutputModule<float> {
 public:
  CMetroRBToMonoBufferModule();
  ~CMetroRBToMonoBufferModule() override;

  // Empties the samples; their capacity stays.
  void Prepare() override;
  // Appends the frames of row 0 and consumes them all; when they do not fit,
  // the capacity grows to exactly size + max(frames, growthStep).
  std::int64_t ProcessBlock(const float* input, std::int64_t frames, int dimensions, std::int64_t stride,
                            bool last) override;
  // Room for n samples (nothing changes when there is room already); a large
  // buffer is asked for in large pages.
  void Reserve(std::size_t n);

  // Rotates the samples left by n (n .. size - 1 to the front) and returns n;
  // changes nothing and returns 0 unless 0 < n < size.
  std::int64_t Roll(std::int64_t n);
  // Keeps the first n samples and returns n; changes nothing and returns 0
  // unless 0 <= n < size.
  std::int64_t RemoveElementsFrom(std::int64_t n);

  std::vector<float> samples;
  double sampleRate = 44100.0;         // for the owner; the module does not use it
  double samplePeriod = 1.0 / 44100.0;  // for the owner
  std::int64_t growthStep = 1024;
};

// One onset per transient, in list order: t = start / rate, confidence -1,
// onset value = length / rate.
CW_EXPORT std::vector<MetroBeat> LengthWeightedOnsetsOf(const CTransients& transients, double sampleRate);

class CW_EXPORT CMetroModuleStreamingTransients : public CMetroRBOutputModule<float>, public CMetroBase {
 public:
  static const char* const sKeyLowBands;  // "CWMetroTransientAnalysisOnLowBands", value not read
  static const char* const sKeyFactor;    // "TransientModuleFactor", double

  explicit CMetroModuleStreamingTransients(std::int64_t minimumChunk);
  ~CMetroModuleStreamingTransients() override;

  // A new service (sampleRate, serviceCount, 1.0, bandLimit); a scaled copy
  // buffer while the input factor is not 1.
  void Prepare() override;
  std::int64_t MinReadChunkSize() const override { return minimumChunk; }
  std::int64_t MaxReadChunkSize() const override { return kMaxChunk; }
  // Hands the samples (scaled when a scaled buffer exists) to the service;
  // the last block finishes it. Tells the delegate when the list grew.
  // Returns `frames`.
  std::int64_t ProcessBlock(const float* input, std::int64_t frames, int dimensions, std::int64_t stride,
                            bool last) override;
  // Moves the reader on and the service's clock by n.
  void Skip(std::int64_t n) override;
  // The two keys above; the band limit takes effect at the next Prepare.
  int SetValueForKey(const char* key, const void* value) override;

  float AverageEnergy() const;
  CTransients Result() const;
  std::vector<MetroBeat> LengthWeightedOnsets() const;

  static constexpr std::int64_t kMaxChunk = 131072;

  std::unique_ptr<CWDSPTransientService> service;  // none until Prepare
  double sampleRate = 44100.0;
  std::int32_t serviceCount = 16;  // the service's minimum gap
  std::int64_t minimumChunk;
  double bandLimit = 5000.0;
  bool finished = false;  // the last block went to the service
  float inputFactor = 1.0f;
  Delegate* delegate = nullptr;  // not owned

 private:
  metro_modules::AlignedFloats scaled_;
};

class CW_EXPORT CMetroModuleStreamingTransientsFromTimeHints : public CMetroRBOutputModule<float>,
                                                               public CMetroBase {
 public:
  // `timeHints` (seconds, ascending) belongs to the owner, is read at every
  // block and must outlive the module.
  CMetroModuleStreamingTransientsFromTimeHints(const std::vector<double>& timeHints, std::int64_t minimumChunk);
  ~CMetroModuleStreamingTransientsFromTimeHints() override;

  // A new service (sampleRate, 16, 2.0, 5000, with hints).
  void Prepare() override;
  std::int64_t MinReadChunkSize() const override { return minimumChunk; }
  std::int64_t MaxReadChunkSize() const override { return CMetroModuleStreamingTransients::kMaxChunk; }
  // The service's answer; the last block also rescales its list in time.
  std::int64_t ProcessBlock(const float* input, std::int64_t frames, int dimensions, std::int64_t stride,
                            bool last) override;

  CTransients Result() const;
  std::vector<MetroBeat> LengthWeightedOnsets() const;

  const std::vector<double>& timeHints;
  std::unique_ptr<CWDSPTransientService> service;  // none until Prepare
  double sampleRate = 44100.0;
  std::int64_t minimumChunk;
  bool finished = false;
};

class CW_EXPORT CMetroModulePreprocessorStreamingTransientOnsets : public CMetroBase {
 public:
  CMetroModulePreprocessorStreamingTransientOnsets();
  ~CMetroModulePreprocessorStreamingTransientOnsets() override;

  // Gives the transients module the rate and the ring and initialises it.
  void Setup(CMultiDimRingBuffer<float>& ring, double sampleRate);
  // Runs the transients module. Once it has finished, (re)builds the onsets
  // and returns false; otherwise returns whether it could take more now.
  bool Process();

  CMetroModuleStreamingTransients transients{4096};
  std::vector<MetroBeat> onsets;
  // Divide the onset values by the largest (left as they are when that is
  // not above 0).
  bool normaliseWeights = false;
  bool useSecondWeight = false;
};

// The onset network's spectrum: magnitudes of a half-scaled Hann-windowed
// transform of `spectrumLength` bins every `hop` samples, through `bands` mel
// bands from 27.5 Hz to 16 kHz normalised by their weight sums, not logged.
CW_EXPORT void ConfigureOnsetSpectrum(CMetroModuleFilteredSpectrum& spectrum, std::int32_t spectrumLength,
                                      std::int32_t hop, std::int32_t bands);

class CW_EXPORT CMetroModuleStreamingTransientsCNN : public CMetroBase {
 public:
  // The owner's vectors receive the onset times (seconds) and the network's
  // activations (100 per second); both must outlive the chain.
  CMetroModuleStreamingTransientsCNN(std::vector<double>& onsetTimes, std::vector<float>& activations);
  ~CMetroModuleStreamingTransientsCNN() override;
  CMetroModuleStreamingTransientsCNN(const CMetroModuleStreamingTransientsCNN&) = delete;
  CMetroModuleStreamingTransientsCNN& operator=(const CMetroModuleStreamingTransientsCNN&) = delete;

  // Builds the chain on `ring` (audio at `inputSampleRate`, not owned; the
  // spectra and the service work as if it were 44.1 kHz and the service's
  // time-scale factor corrects its list), resets the rings and empties the
  // onset times (not the activations). May be repeated.
  void Setup(CMultiDimRingBuffer<float>& ring, double inputSampleRate);
  // One pass over the chain; the transient stage stays 0.2 s of audio behind
  // the activations examined until the input has ended. Repeat while
  // CanProcess.
  void Process();
  bool CanProcess() const;
  // Does nothing.
  void SetProcessEnd(std::int64_t position);
  CTransients Result() const;
  // While the stream runs: appends to `out` the transients of Result() from
  // index `from` on whose start and weight can no longer change (all but the
  // newest), as Result() will give them once the stream has ended; returns
  // the index after the last one appended. Nothing once the stream has ended.
  std::size_t SettledTransients(std::size_t from, CTransients& out) const;

  float internalSampleRate = 44100.0f;
  std::array<std::uint16_t, 3> bandCounts{80, 80, 80};
  std::uint16_t contextFrames = 15;
  std::uint16_t hop = 441;
  std::vector<double>& onsetTimes;
  std::vector<float>& activations;
  std::array<CMetroModuleCenter, 3> centring;
  std::array<CMetroModuleFilteredSpectrum, 3> spectra;
  CMetroModuleOnsetsCNN onsets;
  CMetroModuleOnsetActivationToTimestamps timestamps;
  CMetroModuleStreamingTransientsFromTimeHints transientStage;
  CMetroRBToMonoBufferModule monoBuffer;

 private:
  CMultiDimRingBuffer<float>* input_ = nullptr;
  // A, B, C: centred audio; D: interleaved spectrum frames; E: activations;
  // F: onset times.
  std::array<CMultiDimRingBuffer<float>, 6> rings_;
};
