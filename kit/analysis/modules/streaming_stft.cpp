/*
 * Turns audio frames into magnitude and phase spectra, and turns such spectra back into samples by
 * overlap-add. Both modules take their lengths, flags and keyed parameters from one shared
 * settings class. Setters only store values; Prepare derives the FFT size from the spectrum length
 * and builds the FFT, window and buffers that ProcessBlock uses, so it must run first and again
 * after a change of length. The forward module treats each frame on its own. The inverse one
 * carries an overlap buffer from call to call and empties it when the stream ends.
 */
#include "kit/analysis/modules/streaming_stft.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "kit/analysis/modules/detail/params_text.h"
#include "kit/dsp/vdsp.h"
#include "kit/platform/log.h"

namespace {

// A function-local static is constructed on first use, so the logger is ready even if a settings
// object is created during static initialisation.
const kit::log::Logger& Log() {
  static const kit::log::Logger logger("CWMusicAnalysis", "STFT");
  return logger;
}

// The lower bound is tested before the cast, where a negative length would turn into a huge
// unsigned one. The power of two matters because the FFT is set up from a base-2 logarithm.
bool ValidSpectrumLength(std::int64_t length) {
  return length >= 1 && length <= CMetroSTFTSettings::kMaxSpectrumLength &&
         std::has_single_bit(static_cast<std::uint64_t>(length));
}

// Rounds half away from zero, as the window length asks.
std::int32_t RoundHalfAway(double v) { return static_cast<std::int32_t>(std::round(v)); }

}  // namespace

// ---- shared settings -------------------------------------------------------------

CMetroSTFTSettings::CMetroSTFTSettings(const char* name, double sampleRate_, int spectrumLength, int hopDivisor,
                                       bool timeEnergy_, bool freqPowerSpec_, bool aWeighting_)
    : timeEnergy(timeEnergy_),
      freqPowerSpec(freqPowerSpec_),
      aWeighting(aWeighting_),
      sampleRate(sampleRate_),
      name_(name) {
  // A constructor cannot refuse, so a bad length is replaced by a usable one. It is capped at the
  // maximum, then rounded down to a power of two: 1000 becomes 512, and anything below 1 becomes
  // 1.
  if (ValidSpectrumLength(spectrumLength)) {
    spectrumLength_ = spectrumLength;
  } else {
    spectrumLength_ = spectrumLength < 1 ? 1 : static_cast<std::int32_t>(std::bit_floor(static_cast<std::uint32_t>(
                                                   std::min<std::int64_t>(spectrumLength, kMaxSpectrumLength))));
    Log().errorf("%s: spectrum length %d is not a power of two from 1 to %d; using %d", name_, spectrumLength,
                 kMaxSpectrumLength, spectrumLength_);
  }
  // Must come before the hop, which is a fraction of the FFT size. A spectrum length of 1024 gives
  // 2048 samples, and a divisor of 4 then gives a hop of 512.
  UpdateFftSize();
  if (hopDivisor < 1) {
    Log().errorf("%s: hop divisor %d is below 1; using 1", name_, hopDivisor);
    hopDivisor = 1;
  }
  hopLength_ = fftSize_ / hopDivisor;
  // A divisor larger than the FFT size makes the integer division give 0, and a hop of 0 would
  // never advance.
  if (hopLength_ < 1) {
    Log().errorf("%s: a hop divisor of %d leaves no hop of %d samples; using a hop of 1", name_, hopDivisor,
                 fftSize_);
    hopLength_ = 1;
  }
}

// Stores the length only. The FFT size and the buffers keep their old size until the next Prepare,
// and the hop is not adapted to the new length.
bool CMetroSTFTSettings::SetSpectrumLength(std::int32_t length) {
  if (!ValidSpectrumLength(length)) {
    Log().errorf("%s: spectrum length %d refused (a power of two from 1 to %d); keeping %d", name_, length,
                 kMaxSpectrumLength, spectrumLength_);
    return false;
  }
  spectrumLength_ = length;
  return true;
}

// There is no upper limit: a hop may exceed the FFT size, and the inverse module sizes its overlap
// buffer for that case.
bool CMetroSTFTSettings::SetHopLength(std::int32_t hop) {
  if (hop < 1) {
    Log().errorf("%s: hop length %d refused (at least 1); keeping %d", name_, hop, hopLength_);
    return false;
  }
  hopLength_ = hop;
  return true;
}

void CMetroSTFTSettings::UpdateFftSize() {
  fftSize_ = 2 * spectrumLength_;
  // For a power of two, bit_width - 1 is the exact logarithm: 2048 needs 12 bits, so the result is
  // 11.
  log2Size_ = std::bit_width(static_cast<std::uint32_t>(fftSize_)) - 1;
}

// The key decides the type behind value: bool for the flags, float for lambda, std::int32_t for
// the two lengths. The caller must pass a pointer to just that type, as nothing here can check it.
// An unknown key is reported apart from a refused value, so that a module can go on to try its own
// keys.
int CMetroSTFTSettings::SetSharedValueForKey(const Keys& keys, const char* key, const void* value) {
  auto is = [key](const char* k) { return std::strcmp(key, k) == 0; };
  if (is(keys.timeEnergy)) {
    timeEnergy = *static_cast<const bool*>(value);
  } else if (is(keys.freqPowerSpec)) {
    freqPowerSpec = *static_cast<const bool*>(value);
  } else if (is(keys.aWeighting)) {
    aWeighting = *static_cast<const bool*>(value);
  } else if (is(keys.logMagnitude)) {
    logMagnitude = *static_cast<const bool*>(value);
  } else if (is(keys.lambda)) {
    lambda = *static_cast<const float*>(value);
  } else if (is(keys.spectrumLength)) {
    return SetSpectrumLength(*static_cast<const std::int32_t*>(value)) ? CMetroBase::kKeyTaken : kKeyRefused;
  } else if (is(keys.hopLength)) {
    return SetHopLength(*static_cast<const std::int32_t*>(value)) ? CMetroBase::kKeyTaken : kKeyRefused;
  } else {
    return CMetroBase::kKeyUnknown;
  }
  return CMetroBase::kKeyTaken;
}

void CMetroSTFTSettings::AddSharedParams(const Keys& keys, metro_modules::ParamsText& text) const {
  text.Add(keys.timeEnergy, timeEnergy)
      .Add(keys.freqPowerSpec, freqPowerSpec)
      .Add(keys.logMagnitude, logMagnitude)
      .Add(keys.lambda, lambda)
      .Add(keys.spectrumLength, spectrumLength_)
      .Add(keys.hopLength, hopLength_);
}

// The lengths pass through the checking setters, so an unusable number is logged and the current
// length stays. aWeighting is not read and keeps its value.
void CMetroSTFTSettings::ReadSharedParams(const Keys& keys, const kit::Dict& dictionary) {
  using metro_modules::DictBool;
  timeEnergy = DictBool(dictionary, keys.timeEnergy);
  freqPowerSpec = DictBool(dictionary, keys.freqPowerSpec);
  logMagnitude = DictBool(dictionary, keys.logMagnitude);
  lambda = static_cast<float>(metro_modules::DictNumber(dictionary, keys.lambda));
  SetSpectrumLength(metro_modules::DictInt(dictionary, keys.spectrumLength));
  SetHopLength(metro_modules::DictInt(dictionary, keys.hopLength));
}

// weights must have room for spectrumLength_ values, and fftSize_ must be up to date because it
// sets the bin width. The constants are squared corner frequencies, such as 20.6 * 20.6 = 424.36.
// The curve is not scaled to 1 at 1 kHz, where it gives about 0.794.
void CMetroSTFTSettings::ComputeAWeights(float* weights) const {
  // A linear gain with its upper pole at 12,200 Hz, as the kit's features were made.
  const float binHz = static_cast<float>(sampleRate) / static_cast<float>(fftSize_);
  // There is no gain at 0 Hz. The inverse module tests for this exact zero before it forms
  // reciprocals.
  weights[0] = 0.0f;
  for (std::int32_t k = 1; k < spectrumLength_; ++k) {
    const float f = static_cast<float>(k) * binHz;
    const float f2 = f * f;
    weights[k] = 1.4884e8f * f2 * f2 /
                 ((f2 + 1.4884e8f) * (f2 + 424.36f) * std::sqrt((f2 + 11599.29f) * (f2 + 544496.44f)));
  }
}

// ---- forward transform -----------------------------------------------------------

const char* const CMetroModuleStreamingSTFFT::sKeyPrefix = "StreamingFFT";
const char* const CMetroModuleStreamingSTFFT::sKeyTimeEnergy = "StreamingFFTTimeEnergy";
const char* const CMetroModuleStreamingSTFFT::sKeyFreqPowerSpec = "StreamingFFTFreqPowerSpec";
const char* const CMetroModuleStreamingSTFFT::sKeyAWeighting = "StreamingFFTAWeighting";
const char* const CMetroModuleStreamingSTFFT::sKeyLogMagnitude = "StreamingFFTLogMagnitude";
const char* const CMetroModuleStreamingSTFFT::sKeyLambda = "StreamingFFTLambda";
const char* const CMetroModuleStreamingSTFFT::sSpectrumLength = "StreamingFFTSpectrumLength";
const char* const CMetroModuleStreamingSTFFT::sHopLength = "StreamingFFTHopLength";
const char* const CMetroModuleStreamingSTFFT::sZeroPaddingFraction = "StreamingFFTZeroPaddingFraction";
const char* const CMetroModuleStreamingSTFFT::sScaleWindow = "StreamingFFTScaleWindow";

// The initialiser is positional and all entries have the same type. Swapping two of them would
// still compile, but would tie keys to the wrong settings.
const CMetroSTFTSettings::Keys CMetroModuleStreamingSTFFT::kKeys = {
    sKeyTimeEnergy, sKeyFreqPowerSpec, sKeyAWeighting, sKeyLogMagnitude, sKeyLambda, sSpectrumLength, sHopLength};

// The settings base is constructed before the members, so fftSize_ is already valid when
// windowScale is computed from it.
CMetroModuleStreamingSTFFT::CMetroModuleStreamingSTFFT(double sampleRate, int spectrumLength, int hopDivisor,
                                                       bool timeEnergy, bool freqPowerSpec, bool aWeighting,
                                                       bool extraFlag_)
    : CMetroBase("StreamingFFT"),
      CMetroSTFTSettings("StreamingFFT", sampleRate, spectrumLength, hopDivisor, timeEnergy, freqPowerSpec,
                         aWeighting),
      extraFlag(extraFlag_),
      windowScale(1.0f / static_cast<float>(fftSize_)) {}

CMetroModuleStreamingSTFFT::~CMetroModuleStreamingSTFFT() = default;

// UpdateFftSize comes before the rest because the FFT, the window and the buffers all take their
// size from it.
void CMetroModuleStreamingSTFFT::Prepare() {
  fft_.reset();
  UpdateFftSize();
  fft_ = std::make_unique<CLibFFT>(static_cast<unsigned>(log2Size_));
  MakeWindow();
  work_.Resize(fftSize_);
  split_.Resize(fftSize_);
  // Freed even when weighting is off, since ProcessBlock takes an empty buffer to mean that there
  // are no weights to apply.
  aWeights_.Free();
  if (aWeighting) {
    aWeights_.Resize(spectrumLength_);
    ComputeAWeights(aWeights_.data());
  }
}

// Writes the window shape into the first windowLength_ entries only. The remaining ones are the
// zero padding and hold whatever Resize left there, so they mute the end of the frame only if that
// is zero.
void CMetroModuleStreamingSTFFT::MakeWindow() {
  const std::int32_t n = fftSize_;
  window_.Resize(n);
  const double unpadded = double(n) - double(zeroPaddingFraction) * double(n);
  // The clamps hold the length between 0 and n, even for a padding fraction above 1 or below 0.
  // With n = 2048 and a fraction of 0.25 the window covers 1536 samples.
  windowLength_ = std::min(n, RoundHalfAway(std::max(unpadded, 0.0)));
  const std::int32_t length = windowLength_;
  float* w = window_.data();
  if (!windowEnabled) {
    vdsp::Fill(w, 1.0f, length);
  } else if (windowType == kWindowGeneralisedCosine) {
    // One parameter covers a family of windows: 0.5 gives Hann and 0.54 gives Hamming, which
    // starts at 2 * 0.54 - 1 = 0.08. Dividing by length makes the window periodic, so the starting
    // value is not repeated at the end.
    const float a = windowParam;
    for (std::int32_t i = 0; i < length; ++i) {
      const float angle = static_cast<float>(2.0 * std::numbers::pi * i / length);
      w[i] = a + (a - 1.0f) * std::cos(angle);
    }
  } else if (windowType == kWindowHann) {
    for (std::int32_t i = 0; i < length; ++i) {
      // Dividing by length - 1 makes this one symmetric, with zeros at both ends.
      w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (length - 1)));
    }
  } else if (windowType == kWindowBlackmanHarris) {
    for (std::int32_t i = 0; i < length; ++i) {
      const double x = std::numbers::pi * i / (length - 1);
      // The three coefficients add up to 1 at the centre. At the ends they leave 0.44959 - 0.49364
      // + 0.05677 = 0.01272.
      w[i] = static_cast<float>(0.44959 - 0.49364 * std::cos(2.0 * x) + 0.05677 * std::cos(4.0 * x));
    }
  }
  if (scaleWindow) vdsp::Scale(w, windowScale, w, n);
}

// Handles one frame of fftSize_ samples per dimension. With both outputs on, a dimension takes two
// output rows, magnitudes first and then phases, which is the layout the inverse module reads.
void CMetroModuleStreamingSTFFT::ProcessBlock(const float* input, int dimensions, std::int64_t inputStride,
                                              float* output, std::int64_t outputStride, bool /*last*/) {
  const std::int64_t n = fftSize_, bins = spectrumLength_;
  float* work = work_.data();
  // Real and imaginary parts share one buffer of n floats, n / 2 each.
  DSPSplitComplex split{split_.data(), split_.data() + n / 2};
  for (int d = 0; d < dimensions; ++d) {
    const float* x = input + d * inputStride;
    if (timeEnergy) {
      // Squares the samples before the window is applied, so the window weights energy and is not
      // squared itself. The result goes to work_, which leaves the input untouched.
      vdsp::Square(x, work, n);
      vdsp::Multiply(work, window_.data(), work, n);
    } else {
      vdsp::Multiply(x, window_.data(), work, n);
    }
    const auto order = static_cast<unsigned>(log2Size_);
    if (magnitudeOutput && !phaseOutput) {
      // Magnitudes alone need no packed spectrum in between.
      fft_->FwdFFT_R_Magnitudes(work, output, static_cast<int>(bins), freqPowerSpec, order);
    } else {
      // Phases have to be read from the complex spectrum, so this path fills split even when
      // magnitudes are wanted as well.
      fft_->FwdFFT_R(work, &split, order);
      if (magnitudeOutput) (freqPowerSpec ? SquaredMagnitude : Magnitude)(&split, output, static_cast<int>(bins), 1);
    }
    if (magnitudeOutput) {
      // Weights exist only when A-weighting was on at Prepare.
      if (aWeighting && !aWeights_.empty()) vdsp::Multiply(output, aWeights_.data(), output, bins);
      // Compression comes last, on the weighted values. SynthesiseFrame undoes the steps in the
      // opposite order, so the two must be changed together.
      if (logMagnitude) vdsp::LogCompress(output, lambda, bins);
      output += outputStride;
    }
    if (phaseOutput) {
      Phase(&split, output, static_cast<int>(bins), 1);
      output += outputStride;
    }
  }
}

int CMetroModuleStreamingSTFFT::SetValueForKey(const char* key, const void* value) {
  const int shared = SetSharedValueForKey(kKeys, key, value);
  // Taken and refused both end the search here; only an unknown key goes on to this module's own
  // two.
  if (shared != kKeyUnknown) return shared;
  if (std::strcmp(key, sZeroPaddingFraction) == 0) {
    zeroPaddingFraction = *static_cast<const float*>(value);
  } else if (std::strcmp(key, sScaleWindow) == 0) {
    scaleWindow = *static_cast<const bool*>(value);
  } else {
    return kKeyUnknown;
  }
  return kKeyTaken;
}

std::string CMetroModuleStreamingSTFFT::ParamsJSON(int indent) const {
  metro_modules::ParamsText text(indent);
  AddSharedParams(kKeys, text);
  text.Add(sZeroPaddingFraction, zeroPaddingFraction).Add(sScaleWindow, scaleWindow);
  return text.Finish();
}

void CMetroModuleStreamingSTFFT::InitWithJSONDictionary(const kit::Dict& dictionary) {
  ReadSharedParams(kKeys, dictionary);
  zeroPaddingFraction = static_cast<float>(metro_modules::DictNumber(dictionary, sZeroPaddingFraction));
  scaleWindow = metro_modules::DictBool(dictionary, sScaleWindow);
}

void CMetroModuleStreamingSTFFT::InitWithJsonString(const std::string& /*text*/) {}

// ---- inverse transform -----------------------------------------------------------

const char* const CMetroModuleStreamingInverseSTFFT::sKeyPrefix = "StreamingInverseFFT";
const char* const CMetroModuleStreamingInverseSTFFT::sKeyTimeEnergy = "StreamingInverseFFTTimeEnergy";
const char* const CMetroModuleStreamingInverseSTFFT::sKeyFreqPowerSpec = "StreamingInverseFFTFreqPowerSpec";
const char* const CMetroModuleStreamingInverseSTFFT::sKeyAWeighting = "StreamingInverseFFTAWeighting";
const char* const CMetroModuleStreamingInverseSTFFT::sKeyLogMagnitude = "StreamingInverseFFTLogMagnitude";
const char* const CMetroModuleStreamingInverseSTFFT::sKeyLambda = "StreamingInverseFFTLambda";
const char* const CMetroModuleStreamingInverseSTFFT::sSpectrumLength = "StreamingInverseFFTSpectrumLength";
const char* const CMetroModuleStreamingInverseSTFFT::sHopLength = "StreamingInverseFFTHopLength";
const char* const CMetroModuleStreamingInverseSTFFT::sZeroPaddingFraction =
    "StreamingInverseFFTZeroPaddingFraction";
const char* const CMetroModuleStreamingInverseSTFFT::sScaleWindow = "StreamingInverseFFTScaleWindow";

const CMetroSTFTSettings::Keys CMetroModuleStreamingInverseSTFFT::kKeys = {
    sKeyTimeEnergy, sKeyFreqPowerSpec, sKeyAWeighting, sKeyLogMagnitude, sKeyLambda, sSpectrumLength, sHopLength};

CMetroModuleStreamingInverseSTFFT::CMetroModuleStreamingInverseSTFFT(double sampleRate, int spectrumLength,
                                                                     int hopDivisor, bool timeEnergy,
                                                                     bool freqPowerSpec, bool aWeighting)
    : CMetroBase("StreamingInverseFFT"),
      CMetroSTFTSettings("StreamingInverseFFT", sampleRate, spectrumLength, hopDivisor, timeEnergy, freqPowerSpec,
                         aWeighting) {
  // After the last spectrum, samples are still waiting in overlap_, so the end of the stream has
  // to reach ProcessBlock.
  endPolicy_ = kMetroEndPolicyHandOver;
}

CMetroModuleStreamingInverseSTFFT::~CMetroModuleStreamingInverseSTFFT() = default;

void CMetroModuleStreamingInverseSTFFT::Prepare() {
  fft_.reset();
  UpdateFftSize();
  const std::int32_t n = fftSize_;
  // Emit takes a whole hop out of this buffer, so it must hold at least hopLength_ values even
  // when the hop is longer than a frame. The part beyond the frame then comes out as a gap.
  overlap_.Resize(std::max(n, hopLength_));
  frame_.Resize(n);
  // Prepare also starts a new stream: no frames counted, nothing left to drain.
  framesDone_ = 0;
  pending_ = 0;
  draining_ = false;
  fft_ = std::make_unique<CLibFFT>(static_cast<unsigned>(log2Size_));
  window_.Resize(n);
  for (std::int32_t j = 0; j < n; ++j) {
    const float angle = static_cast<float>(2.0 * std::numbers::pi * j / n);
    // A periodic Hann window, used twice per frame. Its squares add up to a constant when frames
    // overlap evenly, for example to 1.5 at a hop of n / 4.
    window_[j] = 0.5f - 0.5f * std::cos(angle);
  }
  work_.Resize(n);
  split_.Resize(n);
  reciprocalAWeights_.Free();
  if (aWeighting) {
    reciprocalAWeights_.Resize(spectrumLength_);
    ComputeAWeights(reciprocalAWeights_.data());
    for (std::int32_t k = 0; k < spectrumLength_; ++k) {
      float& a = reciprocalAWeights_[k];
      // A bin whose weight is 0 was lost in the forward direction. It gets 0 here instead of an
      // infinite gain.
      a = a == 0.0f ? 0.0f : 1.0f / a;
    }
  }
}

// Undoes the forward steps from last to first, returns to the time domain and adds the frame to
// the overlap. Both inputs must hold spectrumLength_ values and are only read.
void CMetroModuleStreamingInverseSTFFT::SynthesiseFrame(const float* magnitudes, const float* phases) {
  const std::int64_t n = fftSize_, bins = spectrumLength_;
  float* work = work_.data();
  float* re = split_.data();
  float* im = split_.data() + n / 2;
  std::copy(phases, phases + bins, im);
  std::copy(magnitudes, magnitudes + bins, work);
  // Compressed values are y = ln(1 + lambda * x), so x = (exp(y) - 1) / lambda. With lambda = 0.5
  // and y = ln 2 this gives 1 / 0.5 = 2.
  if (logMagnitude) {
    vdsp::Exp(work, work, bins);
    vdsp::AddScalar(work, -1.0f, work, bins);
    if (lambda != 1.0f) vdsp::Scale(work, 1.0f / lambda, work, bins);
  }
  if (aWeighting && !reciprocalAWeights_.empty()) {
    vdsp::Multiply(work, reciprocalAWeights_.data(), re, bins);
  } else {
    std::copy(work, work + bins, re);
  }
  // The root follows the weights because the forward module applied them to the squared
  // magnitudes.
  if (freqPowerSpec) vdsp::Sqrt(re, re, bins);
  DSPSplitComplex split{re, im};
  // Converts in place: re and im hold magnitude and phase before the call, real and imaginary
  // parts after it. The magnitudes have already moved out of work, so it is free to be passed
  // along here.
  Rectangular(&split, &split, work, static_cast<int>(n));
  fft_->InvFFT_R_IP(&split, static_cast<unsigned>(log2Size_));
  float* frame = frame_.data();
  CopyDataToSamples(&split, frame, static_cast<long>(n));
  if (timeEnergy) vdsp::Sqrt(frame, frame, n);
  const float* w = window_.data();
  vdsp::Multiply(frame, w, frame, n);
  // The window again on the way into the overlap: w^2 in all.
  float* sum = overlap_.data();
  for (std::int64_t j = 0; j < n; ++j) sum[j] += w[j] * frame[j];
  // Counted so that the end of the stream can tell a real overlap from an empty buffer.
  ++framesDone_;
}

// Hands out the first n samples, moves the rest to the front and clears the space behind them for
// the next frame. n must not exceed the buffer size. Copying forwards is valid here because the
// destination lies before the source.
void CMetroModuleStreamingInverseSTFFT::Emit(float* output, std::int64_t n) {
  float* sum = overlap_.data();
  const std::int64_t size = overlap_.size();
  std::copy(sum, sum + n, output);
  std::copy(sum + n, sum + size, sum);
  std::fill(sum + size - n, sum + size, 0.0f);
}

// Turns at most one spectrum into one hop of samples per call and reports what it used and wrote.
// Magnitudes start at input, phases one inputStride later.
void CMetroModuleStreamingInverseSTFFT::ProcessBlock(const float* input, int /*dimensions*/,
                                                     std::int64_t inputStride, float* output,
                                                     std::int64_t /*outputStride*/, std::int64_t outputCapacity,
                                                     std::int64_t inputCount, bool last, std::int64_t& produced,
                                                     std::int64_t& consumed) {
  produced = 0;
  consumed = 0;
  const std::int64_t bins = spectrumLength_, hop = hopLength_;
  auto startDraining = [this] {
    draining_ = true;
    // The final hop has already been emitted, so fftSize_ - hopLength_ samples remain, such as
    // 2048 - 512 = 1536. Nothing remains if no frame was made or the hop covers the whole frame.
    pending_ = framesDone_ > 0 ? std::max<std::int64_t>(fftSize_ - hopLength_, 0) : 0;
  };
  auto drain = [this](float* out, std::int64_t room) {
    // Limited by the free output, so the rest may take several calls; pending_ remembers how much
    // is left.
    const std::int64_t n = std::min(room, pending_);
    Emit(out, n);
    pending_ -= n;
    return n;
  };
  if (!draining_ && inputCount >= bins) {
    // Returns before any state changes, with both counts at 0, so the same spectrum can be offered
    // again when there is more room.
    if (outputCapacity < hop) return;
    SynthesiseFrame(input, input + inputStride);
    Emit(output, hop);
    produced = hop;
    consumed = bins;
    // Only a spectrum that is exactly the end of the input starts the draining. If values follow
    // it, a later call has to finish the stream.
    if (!(last && inputCount == bins)) return;
    startDraining();
    produced += drain(output + hop, outputCapacity - hop);
    // With 1024 bins, a hop of 512 and room for 1000 samples, 512 + 488 go out and 1048 stay
    // pending. Reporting 1023 values as consumed leaves one over, which brings another call.
    if (pending_ > 0) consumed = bins - 1;
    return;
  }
  // Too few values for a spectrum while more input may come: wait with both counts at 0.
  if (!last) return;
  // A last partial frame is no spectrum: dropped.
  if (!draining_) startDraining();
  produced = drain(output, outputCapacity);
  // Holding one value back (or reporting -1 for none) keeps the template
  // calling until the overlap is out.
  consumed = pending_ > 0 ? inputCount - 1 : inputCount;
}

int CMetroModuleStreamingInverseSTFFT::SetValueForKey(const char* key, const void* value) {
  return SetSharedValueForKey(kKeys, key, value);
}

std::string CMetroModuleStreamingInverseSTFFT::ParamsJSON(int indent) const {
  metro_modules::ParamsText text(indent);
  AddSharedParams(kKeys, text);
  return text.Finish();
}

void CMetroModuleStreamingInverseSTFFT::InitWithJSONDictionary(const kit::Dict& dictionary) {
  ReadSharedParams(kKeys, dictionary);
}

void CMetroModuleStreamingInverseSTFFT::InitWithJsonString(const std::string& /*text*/) {}
