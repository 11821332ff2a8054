/*
 * Finds onsets in audio or in network activations, in steps that can resume from call to call. A
 * short-time transform feeds a spectral flux, which yields one value per pair of neighbouring
 * spectra. A peak picker turns such a curve into timed peaks, and a list filter drops onsets
 * masked by stronger neighbours. Separately, activations can be read straight into onset times,
 * and a padding stage surrounds a signal with zeros. Progress and history live in members between
 * calls, so sizes and settings must be in place before a stage is initialised, and a new stream
 * needs that reset first.
 */
#include "kit/analysis/modules/onset_picking.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

#include "kit/analysis/modules/detail/stage_can_step.h"
#include "kit/platform/log.h"
#include "kit/result_model/downbeat_iterator.h"

CMetroModuleCenter::CMetroModuleCenter() : CMetroBase("FrameCenteringModule") { endPolicy_ = kMetroEndPolicyHandOver; }

CMetroModuleCenter::~CMetroModuleCenter() = default;

// padCount survives a restart, but progress must not: a stale inputDone would make the next
// stream's samples be skipped, and stale pad counts would shorten its zeros.
void CMetroModuleCenter::Initialize() {
  frontPending = true;
  inputDone = false;
  frontPadded = backPadded = frameCounter = 0;
  CMetroRBToRBContinousModule<float, float>::Initialize();
}

// Works through three phases, front zeros, copy and back zeros, and can stop in any of them when
// the output fills. With padCount 5 and room for 3 values per call, the first call writes 3 zeros
// and the second writes 2 zeros and 1 input value. A negative padCount counts as 0.
void CMetroModuleCenter::ProcessBlock(const float* input, int /*dimensions*/, std::int64_t /*inputStride*/,
                                      float* output, std::int64_t /*outputStride*/, std::int64_t outputCapacity,
                                      std::int64_t inputCount, bool last, std::int64_t& produced,
                                      std::int64_t& consumed) {
  const std::int64_t pad = std::max(padCount, 0);
  produced = 0;
  consumed = 0;
  auto zeros = [&](std::uint32_t& padded) {
    const std::int64_t k = std::min(outputCapacity - produced, pad - static_cast<std::int64_t>(padded));
    if (k <= 0) return;
    std::fill(output + produced, output + produced + k, 0.0f);
    padded += static_cast<std::uint32_t>(k);
    frameCounter += static_cast<std::uint32_t>(k);
    produced += k;
  };
  if (frontPending) {
    zeros(frontPadded);
    if (frontPadded < pad) {
      // Output full: nothing else fits. With no input left, -1 keeps the
      // template from taking "all consumed" for the end.
      if (last && inputCount == 0) consumed = -1;
      return;
    }
    frontPending = false;
  }
  if (!inputDone) {
    const std::int64_t k = std::max<std::int64_t>(0, std::min(inputCount, outputCapacity - produced));
    std::copy(input, input + k, output + produced);
    frameCounter += static_cast<std::uint32_t>(k);
    produced += k;
    consumed = k;
    if (!last || k < inputCount) return;
    // One already copied value may be left unconsumed below and offered again; this flag keeps it
    // from being copied twice.
    inputDone = true;
  }
  if (!last) return;
  zeros(backPadded);
  // Until the back padding is out, one value stays unconsumed (or -1 is
  // reported when there is none), so the template does not end the output.
  consumed = backPadded >= pad ? inputCount : inputCount - 1;
}

// ---- activations to onset times ----------------------------------------------

CMetroModuleOnsetActivationToTimestamps::CMetroModuleOnsetActivationToTimestamps(std::vector<double>& onsetTimes_,
                                                                               double frameRate_,
                                                                               std::uint8_t window_)
    : CMetroBase("CMetroModuleOnsetActivationToTimestamps"),
      onsetTimes(onsetTimes_),
      frameRate(frameRate_),
      window(window_) {
  endPolicy_ = kMetroEndPolicyHandOver;
}

CMetroModuleOnsetActivationToTimestamps::~CMetroModuleOnsetActivationToTimestamps() = default;

// frameCounter at 0 also marks the first call for ProcessBlock. The owner's onsetTimes is not
// emptied, so a second run appends to it.
void CMetroModuleOnsetActivationToTimestamps::Prepare() {
  frameCounter = 0;
  onsetCount = 0;
}

void CMetroModuleOnsetActivationToTimestamps::ProcessBlock(const float* input, int /*dimensions*/,
                                                           std::int64_t /*inputStride*/, float* output,
                                                           std::int64_t /*outputStride*/,
                                                           std::int64_t /*outputCapacity*/, std::int64_t inputCount,
                                                           bool /*last*/, std::int64_t& produced,
                                                           std::int64_t& consumed) {
  produced = 0;
  consumed = 0;
  const auto onset = [&](double time) {
    output[produced++] = static_cast<float>(time);
    onsetTimes.push_back(time);
    ++onsetCount;
  };
  if (frameCounter == 0) {
    // The first two frames have no two frames before them. A stream shorter
    // than four activations is read as if zeros followed it.
    const auto x = [&](std::int64_t i) { return i < inputCount ? input[i] : 0.0f; };
    // Frame 0 wins a tie with frame 1, just as the window search further down favours the earlier
    // of equal values. At most one of the two frames becomes an onset.
    if (x(0) >= x(1) && x(0) >= x(2) && x(0) > threshold) {
      onset(0.0);
    } else if (x(1) > x(0) && x(1) >= x(2) && x(1) > x(3) && x(1) > threshold) {
      onset(1.0 / frameRate);
    }
    // Nothing was consumed, so the next window starts at activation 0 and its position 2 is
    // activation 2, which is what the counter now says.
    frameCounter = 2;
    return;
  }
  // One activation per call; never more than is offered, so an empty
  // remainder at the end also ends the output.
  consumed = std::min<std::int64_t>(1, inputCount);
  // A partial window decides nothing: its activation is consumed and the counter stays where it
  // is.
  if (window > inputCount) return;
  const float* largest = std::max_element(input, input + window);  // the first of equal values
  // Position 2 must hold the maximum, so an onset has to beat the two activations before it and be
  // no smaller than those after it in the window. At 100 activations per second, frameCounter 37
  // gives 0.37 s.
  if (largest - input == 2 && *largest > threshold) onset(double(frameCounter) / frameRate);
  ++frameCounter;
}

// ---- spectral flux ----------------------------------------------------------

CMetroModuleOnsets_Flux::CMetroModuleOnsets_Flux() : CMetroBase("Spectral Flux") {}

CMetroModuleOnsets_Flux::~CMetroModuleOnsets_Flux() = default;

// Needs binsN, firstBin and fluxType to be final: they size the scratch buffer and decide whether
// the phase history exists. With 512 bins, firstBin 100 and binCount 500, the count becomes 412.
void CMetroModuleOnsets_Flux::Prepare() {
  difference_.Resize(binsN);
  if (binCount <= 0 || firstBin + binCount > binsN) binCount = static_cast<std::int32_t>(binsN - firstBin);
  if (fluxType == kFluxPhase) {
    previousMagnitude_.assign(static_cast<std::size_t>(std::max<std::int64_t>(binsN, 0)), 0.0f);
    previousPhase_.assign(previousMagnitude_.size(), 0.0f);
    previousS1_ = previousS2_ = 0;
  }
}

void CMetroModuleOnsets_Flux::ProcessBlock(const float* input, int /*dimensions*/, std::int64_t inputStride,
                                           float* output, std::int64_t /*outputStride*/, bool /*last*/) {
  const std::int64_t n = binsN;
  const float* x0 = input;
  const float* x1 = input + n;
  // The range is clamped again here because the fields are public and Prepare does not limit
  // firstBin. A start past the spectrum gives an empty range instead of a read out of bounds.
  const std::int64_t s = std::clamp<std::int64_t>(firstBin, 0, n);
  const std::int64_t k = std::clamp<std::int64_t>(binCount, 0, n - s);
  float* d = difference_.data();
  switch (fluxType) {
    case kFluxRectified: {
      float sum = 0.0f;
      // Falling bins add nothing: a rise from 0.2 to 0.5 beside a fall from 0.9 to 0.4 gives 0.3.
      for (std::int64_t j = s; j < s + k; ++j) sum += std::max(x1[j] - x0[j], 0.0f);
      *output = sum;
      return;
    }
    case kFluxSigned: {
      float sum = 0.0f;
      // firstBin and binCount play no part in this variant.
      for (std::int64_t j = 0; j < n / 2; ++j) sum += x1[j] - x0[j];
      *output = sum;
      return;
    }
    case kFluxMedianRise:
    case kFluxMedianChange: {
      if (k == 0) {
        *output = 0.0f;
        return;
      }
      for (std::int64_t j = 0; j < k; ++j) {
        const float change = x1[s + j] - x0[s + j];
        d[j] = fluxType == kFluxMedianRise ? std::max(change, 0.0f) : std::abs(change);
      }
      // Only the middle element needs its sorted place, so a full sort is avoided. For an even
      // count this is the upper median: with k = 4, the third smallest. Reordering d is harmless,
      // since it is refilled at each call.
      std::nth_element(d, d + k / 2, d + k);
      *output = static_cast<float>(n) * d[k / 2];
      return;
    }
    case kFluxPhase: {
      // Row 0 and row 1 hold the two spectra of each frame; frame t + 1 of
      // each row carries the phases.
      const float* r0 = input;
      const float* r1 = input + inputStride;
      float s1 = 0, s2 = 0, total = 0;
      std::int64_t counted = 0;
      for (std::int64_t j = 0; j < n; ++j) {
        const float change = r1[j] - r0[j];
        const float magnitude = std::abs(change);
        // Phase difference between the rows, less an advance of a quarter turn per bin index.
        const double p = double(r1[n + j]) - double(r0[n + j]) - double(j) * std::numbers::pi / 2;
        double q = std::trunc(p / std::numbers::pi);
        // Moving an odd quotient away from zero to the next even one removes whole turns, so the
        // result lies between -1 and 1 in units of pi. For p = 3.5 pi, q goes from 3 to 4 and the
        // phase is -0.5; for p = 2.5 pi, q stays 2 and the phase is 0.5.
        if (std::fmod(q, 2.0) != 0) q += q > 0 ? 1 : -1;
        const auto phase = static_cast<float>((p - q * std::numbers::pi) / std::numbers::pi);
        const std::size_t u = static_cast<std::size_t>(j);
        // Only bins that rise or hold enter the sums, but the history below is updated for every
        // bin, so the next frame compares against its direct predecessor.
        if (change >= 0) {
          ++counted;
          if (previousMagnitude_[u] > 0) s1 += std::abs(change - previousMagnitude_[u]);
          s2 += std::abs(phase - previousPhase_[u]);
          total += magnitude;
        }
        previousMagnitude_[u] = magnitude;
        previousPhase_[u] = phase;
      }
      // With no rising bin the averages stay 0 and the division is skipped. The output adds the
      // mean rise over all n bins to the change in average phase deviation since the previous
      // frame.
      if (counted > 0) {
        s1 /= static_cast<float>(counted);
        s2 /= static_cast<float>(counted);
      }
      *output = (n > 0 ? total / static_cast<float>(n) : 0.0f) + std::abs(previousS2_ - s2);
      previousS1_ = s1;
      previousS2_ = s2;
      return;
    }
    default:
      *output = 0.0f;
  }
}

// Each flux value compares two spectra and is dated at the later one, hence the one-period shift.
void CMetroModuleOnsets_Flux::SetInputTimingInfo(double inputOffset, double inputPeriod) {
  outputTimeOffset = inputOffset + inputPeriod;
  outputFramePeriod = inputPeriod;
}

// Moving the offset back keeps real values at their true times: 3 zeros at 0.01 s per value move
// it by 0.03 s. Call it after SetInputTimingInfo, which would overwrite the shift.
void CMetroModuleOnsets_Flux::PadZeros(int count) {
  if (count <= 0 || output_ == nullptr) return;
  output_->WriteZeros(count);
  outputTimeOffset -= double(count) * outputFramePeriod;
}

// ---- peak selector ----------------------------------------------------------

const char* const CMetroModulePeakSelector::sKeyM = "OnsetsFluxPeaksM";
const char* const CMetroModulePeakSelector::sKeyW = "OnsetsFluxPeaksW";
const char* const CMetroModulePeakSelector::sKeyDelta = "OnsetsFluxPeaksDelta";
const char* const CMetroModulePeakSelector::sKeyAlpha = "OnsetsFluxPeaksAlpha";

CMetroModulePeakSelector::CMetroModulePeakSelector() : CMetroBase("Peak Selector") {}

CMetroModulePeakSelector::~CMetroModulePeakSelector() = default;

// The key alone decides how the pointer is read: int32 for the two sizes, double for the two
// factors, which are then narrowed to float. A null value is logged as unknown even for a known
// key.
int CMetroModulePeakSelector::SetValueForKey(const char* key, const void* value) {
  const std::string_view k = key ? key : "";
  if (value != nullptr) {
    if (k == sKeyM) {
      m = *static_cast<const std::int32_t*>(value);
      return kKeyTaken;
    }
    if (k == sKeyW) {
      w = *static_cast<const std::int32_t*>(value);
      return kKeyTaken;
    }
    if (k == sKeyDelta) {
      delta = static_cast<float>(*static_cast<const double*>(value));
      return kKeyTaken;
    }
    if (k == sKeyAlpha) {
      alpha = static_cast<float>(*static_cast<const double*>(value));
      return kKeyTaken;
    }
  }
  kit::log::write(kit::log::Level::error, "CWMusicAnalysis", "PeakSelector",
                  "PeakSelector: Unknown parameter: " + std::string(k));
  return kKeyUnknown;
}

void CMetroModulePeakSelector::Prepare() {
  peaks.clear();
  g = 0;
  last = false;
}

// Slides a window of (m + 1) w + 1 values and tests the one at index m w. With the defaults that
// is 31 values and index 20, so the first 20 frames of a stream and its last 10 are never
// candidates.
std::int64_t CMetroModulePeakSelector::ProcessBlock(const float* f, std::int64_t frames, int /*dimensions*/,
                                                    std::int64_t /*stride*/, bool lastBlock) {
  const std::int64_t length = (m + 1) * w + 1;
  last = lastBlock;
  // Too few values for one candidate: wait for more, or discard them at the end of the stream.
  if (frames < length) return lastBlock ? frames : std::max<std::int64_t>(frames - length + 1, 0);
  const std::int64_t r = ReadPosition();
  const std::size_t before = peaks.size();
  for (std::int64_t k = 0; k + length <= frames; ++k) {
    const float e = f[k + m * w];
    // Covers w values on each side of the candidate, indices 10 to 30 by default. m must be at
    // least 1, or the window would begin before the block.
    const float localMax = *std::max_element(f + k + (m - 1) * w, f + k + (m + 1) * w + 1);
    const float previous = g;
    // The threshold jumps up to a larger value and otherwise decays towards the current one. With
    // alpha 0.5, a threshold of 0.8 and a value of 0.4 give 0.6. It is updated for every
    // candidate, peak or not, and carries over between blocks.
    g = std::max(e, e + alpha * (previous - e));
    float sum = 0.0f;
    for (std::int64_t i = 0; i < length; ++i) sum += f[k + i];
    const double mean = static_cast<double>(sum / static_cast<float>(length));
    // The comparison uses the threshold from before this value, since g is already at least e.
    // With delta 0.1, a mean of 0.5 requires 0.55. minimumValue rejects silence, where zeros would
    // pass the other tests.
    if (e >= minimumValue && e >= localMax && mean + double(delta) * mean <= double(e) && e >= previous) {
      peaks.emplace_back(timeOffset + framePeriod * double(r + k + m * w), -1.0, double(e));
    }
  }
  if (peaks.size() > before && delegate != nullptr) delegate->NewResultsAvailable(this, nullptr);
  // Consuming exactly the tested candidates' count means none is tested twice or missed: 100
  // frames at the defaults test 70 and keep 30.
  return lastBlock ? frames : frames - length + 1;
}

// ---- onset filter -----------------------------------------------------------

const char* const CMetroModuleOnsetFilter::sKeyDistLeft = "OnsetFilterDistLeft";
const char* const CMetroModuleOnsetFilter::sKeyDistRight = "OnsetFilterDistRight";

CMetroModuleOnsetFilter::CMetroModuleOnsetFilter(double leftDistance_, double rightDistance_, double minimumTime_)
    : CMetroBase("OnsetFilter"), leftDistance(leftDistance_), rightDistance(rightDistance_), minimumTime(minimumTime_) {
  Reserve(1000);
}

CMetroModuleOnsetFilter::~CMetroModuleOnsetFilter() = default;

int CMetroModuleOnsetFilter::SetValueForKey(const char* key, const void* value) {
  const std::string_view k = key ? key : "";
  if (value == nullptr) return kKeyUnknown;
  if (k == sKeyDistLeft) {
    leftDistance = *static_cast<const double*>(value);
    return kKeyTaken;
  }
  if (k == sKeyDistRight) {
    rightDistance = *static_cast<const double*>(value);
    return kKeyTaken;
  }
  return kKeyUnknown;
}

void CMetroModuleOnsetFilter::Reserve(std::size_t count) {
  inputOnsets.reserve(count);
  filteredOnsets.reserve(count);
}

// Both lists go together because DoFilter finds its starting place from the last kept onset.
void CMetroModuleOnsetFilter::Reset() {
  inputOnsets.clear();
  filteredOnsets.clear();
}

void CMetroModuleOnsetFilter::AppendOnset(const MetroBeat& onset) {
  if (!inputOnsets.empty() && onset.time <= inputOnsets.back().time) {
    MetroBeat& newest = inputOnsets.back();
    if (onset.time == newest.time) newest.onsetWeight = std::max(newest.onsetWeight, onset.onsetWeight);
  } else {
    inputOnsets.push_back(onset);
  }
  // Later onsets cannot come before the newest, so anything further back than the right distance
  // has all its right neighbours. With 0.05 s and a newest time of 1.00, onsets before 0.95 are
  // decided.
  DoFilter(inputOnsets.back().time - rightDistance);
}

// Unlike AppendOnset, this neither merges equal times nor drops late ones. The whole batch is
// inserted before deciding, so its members can mask each other.
void CMetroModuleOnsetFilter::AppendOnsets(std::span<const MetroBeat> onsets) {
  if (onsets.empty()) return;
  inputOnsets.insert(inputOnsets.end(), onsets.begin(), onsets.end());
  DoFilter(inputOnsets.back().time - rightDistance);
}

void CMetroModuleOnsetFilter::DoFilter(double upTo) {
  if (inputOnsets.empty()) return;
  // Onsets up to the last one kept are decided.
  std::size_t p = filteredOnsets.empty() ? 0 : UpperBoundIndex(inputOnsets, filteredOnsets.back().time);
  // Rejected onsets after the last kept one are examined again at each call; with unchanged
  // distances their neighbours are the same, and so is the outcome.
  for (; p < inputOnsets.size() && inputOnsets[p].time < upTo; ++p) {
    const MetroBeat& onset = inputOnsets[p];
    bool masked = false;
    // Walks backwards and stops at the first onset out of reach, which relies on ascending times.
    // Neighbours come from the input list, so an onset that was itself masked can still mask
    // others.
    for (std::size_t q = p; q-- > 0 && onset.time - inputOnsets[q].time <= leftDistance;) {
      const double d = onset.time - inputOnsets[q].time;
      // The mask fades linearly with distance: with a left distance of 0.1 s, a neighbour of
      // weight 1.0 lying 0.04 s earlier masks weights below 0.6.
      if (onset.onsetWeight < inputOnsets[q].onsetWeight * (1.0 - d / leftDistance)) {
        masked = true;
        break;
      }
    }
    for (std::size_t q = p + 1; !masked && q < inputOnsets.size() && inputOnsets[q].time - onset.time <= rightDistance;
         ++q) {
      const double d = inputOnsets[q].time - onset.time;
      if (onset.onsetWeight < inputOnsets[q].onsetWeight * (1.0 - d / rightDistance)) masked = true;
    }
    // The time limit applies only to the output, so an onset before it can still mask later ones.
    if (!masked && onset.time >= minimumTime) filteredOnsets.push_back(onset);
  }
}

// The limit lies past the newest onset because DoFilter excludes its bound; right neighbours are
// whatever has arrived by now.
void CMetroModuleOnsetFilter::Finish() {
  if (!inputOnsets.empty()) DoFilter(inputOnsets.back().time + 10.0);
}

// ---- onset function from audio ------------------------------------------------

CMetroModuleOnsetContext_FFT::CMetroModuleOnsetContext_FFT()
    : CMetroBase("ODF_FFT"), transform(44100.0, 512, 2, false, false, false, false) {
  transform.SetSpectrumLength(512);
  // The hop is counted in samples: 10 ms at 44,100 Hz, about 9.2 ms at 48,000 Hz.
  transform.SetHopLength(441);
  transform.zeroPaddingFraction = 0.5f;
  transform.windowType = CMetroModuleStreamingSTFFT::kWindowGeneralisedCosine;
  transform.windowParam = 0.5f;
  transform.windowEnabled = true;
  transform.scaleWindow = true;
  transform.windowScale = 1.0f / 4096.0f;
  transform.magnitudeOutput = true;
  transform.phaseOutput = false;
  transform.logMagnitude = false;
  transform.lambda = 1.0f;
  transform.timeEnergy = false;
  transform.freqPowerSpec = false;
  transform.aWeighting = false;
  flux.fluxType = CMetroModuleOnsets_Flux::kFluxRectified;
}

CMetroModuleOnsetContext_FFT::~CMetroModuleOnsetContext_FFT() = default;

void CMetroModuleOnsetContext_FFT::Setup(CMultiDimRingBuffer<float>& input, CMultiDimRingBuffer<float>& output,
                                         double sampleRate) {
  internalRing_.Configure(std::int64_t{1} << 17, 1, 0);
  transform.sampleRate = sampleRate;
  transform.SetInputBuffer(&input);
  transform.SetOutputBuffer(&internalRing_);
  transform.Initialize();
  // The flux takes its frame, hop and buffer sizes from binsN, so this must precede its
  // Initialize.
  flux.binsN = transform.SpectrumLength();
  // At 44,100 Hz, (512 + 441) / 44100 is about 0.0216 s. This overwrites any shift made by
  // PadZeros, so padding belongs after Setup.
  flux.outputTimeOffset = double(transform.SpectrumLength() + transform.HopLength()) / sampleRate;
  flux.outputFramePeriod = double(transform.HopLength()) / sampleRate;
  flux.SetInputBuffer(&internalRing_);
  flux.SetOutputBuffer(&output);
  flux.Initialize();
}

// The transform runs first so that the flux can use its new spectra in the same call.
void CMetroModuleOnsetContext_FFT::Process() {
  transform.Process();
  flux.Process();
}

bool CMetroModuleOnsetContext_FFT::CanProcess() const {
  return metro_modules::StageCanStep(transform) || metro_modules::StageCanStep(flux);
}
