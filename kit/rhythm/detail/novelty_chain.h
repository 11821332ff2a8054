#pragma once
// The streaming self-similarity novelty front end that the metre estimator
// and the beat post-processing both run on the analyser's mono input: a
// filtered spectrum (spectrum length 4096, hop 2048) into a spectrum ring of
// 32768 values, then the SM novelty module into a novelty ring of 4096 values.
// Readers of the novelty ring (a collector, a peak picker) belong to the owner.
// Two chains on the same input may share one spectrum: the second is set up on
// the first's spectrum ring and runs its novelty module alone.
//
// Threads: the owner's processing thread only.
#include <cstdint>

#include "kit/analysis/framework/ring_buffer.h"
#include "kit/analysis/modules/filtered_spectrum.h"
#include "kit/analysis/modules/novelty_segments.h"
#include "kit/export.h"

namespace metre_detail {

class CW_EXPORT SpectrumNoveltyChain {
 public:
  // kernelFrames: the novelty kernel size K; widthFactor: its Gaussian width
  // as a fraction of K.
  SpectrumNoveltyChain(std::int64_t kernelFrames, float widthFactor);
  SpectrumNoveltyChain(const SpectrumNoveltyChain&) = delete;
  SpectrumNoveltyChain& operator=(const SpectrumNoveltyChain&) = delete;

  // Sizes and resets both rings, connects spectrum and novelty to the input
  // ring at `sampleRate` and initialises them.
  void Setup(CMultiDimRingBuffer<float>& input, double sampleRate);
  // As Setup, but the novelty module reads the spectrum ring of `source`
  // (set up before, with this chain's spectrum settings), which computes the
  // spectrum once for both; `source` must be stepped too. A chain keeps the
  // way it was first set up (its novelty module stays a reader of that ring).
  void SetupOnSpectrumOf(SpectrumNoveltyChain& source);
  // One pass: the spectrum's two stages (unless shared), then the novelty module.
  void Step();
  // True when the spectrum can process (unless shared) or the novelty module
  // has a full hop of input and room for its output.
  bool CanProcess() const;
  // Time of spectrum frame 0 and the spectrum frame period (seconds).
  double SpectrumStart() const { return Spectrum().filter.inputTimeOffset; }
  double SpectrumPeriod() const { return Spectrum().filter.inputFramePeriod; }

  CMetroModuleFilteredSpectrum spectrum;
  CMultiDimRingBuffer<float> spectrumRing;
  CMetroModuleSMNovelty novelty;
  CMultiDimRingBuffer<float> noveltyRing;

 private:
  // The spectrum the novelty module reads: this chain's own or the source's.
  const CMetroModuleFilteredSpectrum& Spectrum() const { return source_ ? source_->spectrum : spectrum; }
  // Sizes the novelty ring and connects the novelty module to `spectrumOf`'s spectrum ring.
  void ConnectNovelty(SpectrumNoveltyChain& spectrumOf);

  SpectrumNoveltyChain* source_ = nullptr;
};

}  // namespace metre_detail
