#pragma once
// The streaming self-similarity novelty front end that the metre estimator
// and the beat post-processing both run on the analyser's mono input: a
// filtered spectrum (spectrum length 4096, hop 2048) into a spectrum ring of
// 32768 values, then the SM novelty module into a novelty ring of 4096 values.
// Readers of the novelty ring (a collector, a peak picker) belong to the owner.
//
// Threads: the owner's processing thread only.
#include <cstdint>

#include "kit/analysis/framework/ring_buffer.h"
#include "kit/analysis/modules/filtered_spectrum.h"
#include "kit/analysis/modules/novelty_segments.h"

namespace metre_detail {

class SpectrumNoveltyChain {
 public:
  // kernelFrames: the novelty kernel size K; widthFactor: its Gaussian width
  // as a fraction of K.
  SpectrumNoveltyChain(std::int64_t kernelFrames, float widthFactor);
  SpectrumNoveltyChain(const SpectrumNoveltyChain&) = delete;
  SpectrumNoveltyChain& operator=(const SpectrumNoveltyChain&) = delete;

  // Sizes and resets both rings, connects spectrum and novelty to the input
  // ring at `sampleRate` and initialises them.
  void Setup(CMultiDimRingBuffer<float>& input, double sampleRate);
  // One pass: the spectrum's two stages, then the novelty module.
  void Step();
  // True when the spectrum can process or the novelty module has a full hop
  // of input and room for its output.
  bool CanProcess() const;
  // Time of spectrum frame 0 and the spectrum frame period (seconds).
  double SpectrumStart() const { return spectrum.filter.inputTimeOffset; }
  double SpectrumPeriod() const { return spectrum.filter.inputFramePeriod; }

  CMetroModuleFilteredSpectrum spectrum;
  CMultiDimRingBuffer<float> spectrumRing;
  CMetroModuleSMNovelty novelty;
  CMultiDimRingBuffer<float> noveltyRing;
};

}  // namespace metre_detail
