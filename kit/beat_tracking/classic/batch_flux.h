#pragma once
// The spectral-flux curve of a section of a data source in one synchronous
// call, and two helpers for such curves.
//
// CMetroBatchFluxAnalyzer drives the streaming chain (mono mix, STFT of 4096
// points, rectified flux, collector) from its own loop, one block of at most
// 65536 samples at a time, draining the chain after each block so the rings
// stay small for sections of any length. Value i of the curve belongs to time
// startTime + i x period; period = hop / rate, hop = int(rate / hops per
// second), and the first value lies one hop plus 1024 samples after the
// section start. One analyser serves one thread; it may be reused.
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/data_sources.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/framework/ring_buffer.h"
#include "kit/analysis/modules/onset_picking.h"
#include "kit/analysis/modules/streaming_stft.h"
#include "kit/analysis/modules/streaming_transients.h"
#include "kit/export.h"

class CW_EXPORT CMetroBatchFluxAnalyzer {
 public:
  // `frameSize` is kept for callers (the transform has its own fixed size);
  // `hopsPerSecond` is the number of curve values per second (above 0).
  CMetroBatchFluxAnalyzer(int frameSize, int hopsPerSecond);
  CMetroBatchFluxAnalyzer(const CMetroBatchFluxAnalyzer&) = delete;
  CMetroBatchFluxAnalyzer& operator=(const CMetroBatchFluxAnalyzer&) = delete;

  // Takes effect at the next SetupModules.
  void SetHopsPerSecond(int hopsPerSecond) { hopsPerSecond_ = hopsPerSecond; }
  int FrameSize() const { return frameSize_; }

  // Configures and connects the chain for a section of `frames` frames of
  // `channels` channels at `sampleRate` Hz starting at `startTime` seconds.
  void SetupModules(std::int64_t frames, int channels, double sampleRate, double startTime);

  // The curve of frames [first, end) of `source` (clipped to the source), the
  // section fed `repeats` times in a row. Empty (with its time base) for an
  // empty section, repeats <= 0, or a source without channels or rate. The
  // reference stays valid until the next Analyze or destruction.
  const CMonoAudioBuffer& Analyze(MetroAnalysisDataSource* source, std::int64_t first, std::int64_t end,
                                  int repeats);

 private:
  bool ChainCanStep() const;
  void DrainChain();

  int frameSize_;
  int hopsPerSecond_;
  CMetroBlockToRBModuleReduceAndCopy input_;
  CMultiDimRingBuffer<float> inputRing_;
  CMetroModuleStreamingSTFFT stft_;
  CMultiDimRingBuffer<float> spectrumRing_;
  CMetroModuleOnsets_Flux flux_;
  CMultiDimRingBuffer<float> fluxRing_;
  CMetroRBToMonoBufferModule collector_;
  CMonoAudioBuffer curve_;
};

// Autocorrelation of the buffer for lags 0 .. floor(L / 2) - 1 over a window
// of floor(L / 2) values; with `normalise` of the buffer scaled to zero mean
// and unit deviation first (a constant buffer only loses its mean). Start 0,
// the buffer's rate, no metadata.
CW_EXPORT CMonoAudioBuffer Autocorrelation(const CMonoAudioBuffer& buffer, bool normalise);

// Local maxima of a curve: centre k = i + 30 of each 60-value window, kept
// when lo <= k <= hi, curve[k] >= threshold, above 1.1 x the window's mean and
// not below any of curve[k - 10 .. k + 9]. Empty for 60 values or fewer.
CW_EXPORT std::vector<std::size_t> PeakIndices(const std::vector<float>& curve, float threshold, std::size_t lo,
                                               std::size_t hi);
