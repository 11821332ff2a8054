#pragma once
// Short-time spectra of a sample stream, and audio back from them.
//
// CMetroModuleStreamingSTFFT (frame/hop module, name "StreamingFFT"): every
// hop it windows fftSize = 2 x spectrumLength samples, transforms them with
// CLibFFT (kit/dsp/clibfft.h: spectra are twice the DFT) and writes
// per input row a block of spectrumLength magnitudes (bins 0 .. spectrumLength
// - 1; optionally squared, A-weighted and compressed to ln(1 + lambda x)) and,
// when asked, a block of phases. Each block goes to the next output row, so
// the output ring needs (input rows) x (enabled blocks) rows.
//
// CMetroModuleStreamingInverseSTFFT (continuous module, name
// "StreamingInverseFFT"): reads spectrumLength magnitudes (row 0) and phases
// (row 1) per frame, undoes the compression, power and A-weighting, inverts
// the transform and overlap-adds the frames with a periodic Hann synthesis
// window applied twice (w^2), writing hopLength samples per frame. At the end
// of the input it also writes the fftSize - hopLength samples still pending
// in the overlap, so the whole signal comes back.
//
// Settings: fields are read at the next Prepare (buffers, window, FFT size)
// or at the next frame (flags, lambda). The spectrum length and the hop are
// checked where they are set (a power of two from 1 to 2^29, a hop of at least
// 1): a refused value leaves the previous one and writes one log line. The
// constructor, which has no previous value, takes the nearest sound one.
// Threads: the analyser's thread only (see rb_modules.h).
#include <cstdint>
#include <memory>
#include <string>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/modules/detail/aligned_floats.h"
#include "kit/export.h"
#include "kit/dsp/clibfft.h"

namespace kit {
class Dict;
}
namespace metro_modules {
class ParamsText;
}

// What the forward and inverse transforms share: the sizes, the flags that
// shape a spectrum, and the keys that set them.
class CW_EXPORT CMetroSTFTSettings {
 public:
  // SetValueForKey's answer for a known key whose value was refused.
  static constexpr int kKeyRefused = 1;
  static constexpr std::int32_t kMaxSpectrumLength = std::int32_t{1} << 29;

  // Power of two from 1 to kMaxSpectrumLength; false (and one log line) when
  // refused. Takes effect at the next Prepare; the hop stays as it is.
  bool SetSpectrumLength(std::int32_t length);
  // At least 1; false (and one log line) when refused.
  bool SetHopLength(std::int32_t hop);

  std::int32_t SpectrumLength() const { return spectrumLength_; }
  std::int32_t HopLength() const { return hopLength_; }
  // 2 x the spectrum length as of the last Prepare (or construction).
  std::int32_t FftSize() const { return fftSize_; }
  std::int32_t Log2Size() const { return log2Size_; }

  bool timeEnergy = false;     // square the samples before windowing
  bool freqPowerSpec = false;  // squared magnitudes (power spectrum)
  bool aWeighting = false;     // weight the bins with the A-curve (set before Prepare)
  bool logMagnitude = false;   // compress with ln(1 + lambda x)
  float lambda = 1.0f;         // factor inside the compression
  double sampleRate = 0;       // Hz; only the A-weighting reads it

 protected:
  struct Keys {
    const char* timeEnergy;
    const char* freqPowerSpec;
    const char* aWeighting;
    const char* logMagnitude;
    const char* lambda;
    const char* spectrumLength;
    const char* hopLength;
  };

  // hopLength = fftSize / hopDivisor.
  CMetroSTFTSettings(const char* name, double sampleRate, int spectrumLength, int hopDivisor, bool timeEnergy,
                     bool freqPowerSpec, bool aWeighting);
  ~CMetroSTFTSettings() = default;

  // kKeyTaken, kKeyRefused, or CMetroBase::kKeyUnknown when `key` is not one of `keys`.
  int SetSharedValueForKey(const Keys& keys, const char* key, const void* value);
  // TimeEnergy, FreqPowerSpec, LogMagnitude, Lambda, SpectrumLength, HopLength.
  void AddSharedParams(const Keys& keys, metro_modules::ParamsText& text) const;
  void ReadSharedParams(const Keys& keys, const kit::Dict& dictionary);
  // fftSize and its log2 from the spectrum length.
  void UpdateFftSize();
  // A(f) of every bin (bin 0 gets 0), f = k x sampleRate / fftSize.
  void ComputeAWeights(float* weights) const;

  const char* name_;
  std::int32_t spectrumLength_ = 1;
  std::int32_t fftSize_ = 2;
  std::int32_t log2Size_ = 1;
  std::int32_t hopLength_ = 1;
};

class CW_EXPORT CMetroModuleStreamingSTFFT : public CMetroRBToRBHoppingModule<float, float>,
                                             public CMetroBase,
                                             public CMetroSTFTSettings {
 public:
  static const char* const sKeyPrefix;            // "StreamingFFT"
  static const char* const sKeyTimeEnergy;        // bool
  static const char* const sKeyFreqPowerSpec;     // bool
  static const char* const sKeyAWeighting;        // bool
  static const char* const sKeyLogMagnitude;      // bool
  static const char* const sKeyLambda;            // float
  static const char* const sSpectrumLength;       // int32
  static const char* const sHopLength;            // int32
  static const char* const sZeroPaddingFraction;  // float
  static const char* const sScaleWindow;          // bool

  enum WindowType : std::int32_t {
    kWindowGeneralisedCosine = 0,  // a + (a - 1) cos(2 pi n / L), periodic
    kWindowHann = 1,               // symmetric
    kWindowBlackmanHarris = 2,     // three terms, symmetric
  };

  // hopLength = 2 x spectrumLength / hopDivisor; windowScale = 1 / fftSize.
  // `extraFlag` is stored and not consulted.
  CMetroModuleStreamingSTFFT(double sampleRate, int spectrumLength, int hopDivisor, bool timeEnergy,
                             bool freqPowerSpec, bool aWeighting, bool extraFlag);
  ~CMetroModuleStreamingSTFFT() override;

  std::int64_t FrameSize() const override { return fftSize_; }
  std::int64_t HopSize() const override { return hopLength_; }
  std::int64_t OutputFrameSize() const override { return spectrumLength_; }
  // Makes the FFT, the window and the buffers.
  void Prepare() override;
  // One frame of fftSize samples per input row; `last` is not used.
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, bool last) override;
  // The keys above; an unknown key changes nothing and answers kKeyUnknown.
  int SetValueForKey(const char* key, const void* value) override;

  // The parameter text (TimeEnergy, FreqPowerSpec, LogMagnitude, Lambda,
  // SpectrumLength, HopLength, ZeroPaddingFraction, ScaleWindow); see
  // detail/params_text.h for the layout.
  std::string ParamsJSON(int indent) const;
  // The same keys; a missing key reads as 0 or false.
  void InitWithJSONDictionary(const kit::Dict& dictionary);
  // Accepts any text and changes nothing.
  void InitWithJsonString(const std::string& text);

  // The window of the last Prepare: fftSize values, zeros behind the window.
  const float* Window() const { return window_.data(); }
  // The window length L of the last Prepare.
  std::int32_t WindowLength() const { return windowLength_; }

  bool extraFlag = false;
  bool magnitudeOutput = true;
  bool phaseOutput = false;
  bool windowEnabled = true;  // false: the first L window values are 1
  float windowParam = 0.5f;   // a of window type 0
  float windowScale;          // applied to the window when scaleWindow is set
  float zeroPaddingFraction = 0.5f;  // of each frame left as zeros behind the window
  bool scaleWindow = true;
  std::int32_t windowType = kWindowGeneralisedCosine;  // any other value: an all-zero window

 private:
  static const Keys kKeys;
  void MakeWindow();

  std::unique_ptr<CLibFFT> fft_;
  metro_modules::AlignedFloats window_;
  metro_modules::AlignedFloats work_;
  metro_modules::AlignedFloats split_;
  metro_modules::AlignedFloats aWeights_;  // only when aWeighting was set at Prepare
  std::int32_t windowLength_ = 0;
};

class CW_EXPORT CMetroModuleStreamingInverseSTFFT : public CMetroRBToRBContinousModule<float, float>,
                                                    public CMetroBase,
                                                    public CMetroSTFTSettings {
 public:
  static const char* const sKeyPrefix;            // "StreamingInverseFFT"
  static const char* const sKeyTimeEnergy;        // bool
  static const char* const sKeyFreqPowerSpec;     // bool
  static const char* const sKeyAWeighting;        // bool
  static const char* const sKeyLogMagnitude;      // bool
  static const char* const sKeyLambda;            // float
  static const char* const sSpectrumLength;       // int32
  static const char* const sHopLength;            // int32
  static const char* const sZeroPaddingFraction;  // not acted on
  static const char* const sScaleWindow;          // not acted on

  // hopLength = 2 x spectrumLength / hopDivisor; end policy 1.
  CMetroModuleStreamingInverseSTFFT(double sampleRate, int spectrumLength, int hopDivisor, bool timeEnergy,
                                    bool freqPowerSpec, bool aWeighting);
  ~CMetroModuleStreamingInverseSTFFT() override;

  std::int64_t MinReadChunkSize() const override { return spectrumLength_; }
  std::int64_t MinWriteChunkSize() const override { return hopLength_; }
  // Makes the FFT, the synthesis window and the buffers; restarts the overlap.
  void Prepare() override;
  // One frame per call: spectrumLength values of rows 0 and 1 in, hopLength
  // samples out. At the end of the input a partial frame is dropped and the
  // pending overlap written; until it all is, one input value is held back so
  // the output does not end early.
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, std::int64_t outputCapacity, std::int64_t inputCount, bool last,
                    std::int64_t& produced, std::int64_t& consumed) override;
  // TimeEnergy, FreqPowerSpec, AWeighting, LogMagnitude, Lambda,
  // SpectrumLength and HopLength; any other key answers kKeyUnknown.
  int SetValueForKey(const char* key, const void* value) override;

  // TimeEnergy, FreqPowerSpec, LogMagnitude, Lambda, SpectrumLength, HopLength.
  std::string ParamsJSON(int indent) const;
  void InitWithJSONDictionary(const kit::Dict& dictionary);
  void InitWithJsonString(const std::string& text);

  const float* Window() const { return window_.data(); }

 private:
  static const Keys kKeys;
  void SynthesiseFrame(const float* magnitudes, const float* phases);
  // Moves the first n overlap values to `output`.
  void Emit(float* output, std::int64_t n);

  std::unique_ptr<CLibFFT> fft_;
  metro_modules::AlignedFloats window_;
  metro_modules::AlignedFloats work_;
  metro_modules::AlignedFloats split_;
  metro_modules::AlignedFloats reciprocalAWeights_;
  metro_modules::AlignedFloats frame_;
  metro_modules::AlignedFloats overlap_;  // max(fftSize, hop) sums; the first ones are due next
  std::int64_t framesDone_ = 0;
  std::int64_t pending_ = 0;  // overlap values still to write once draining
  bool draining_ = false;
};
