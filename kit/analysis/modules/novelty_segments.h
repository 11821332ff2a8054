#pragma once
// Modules for the end of a chain: a novelty curve and segment cutting.
//
// CMetroModuleSMNovelty ("SM Novelty", frame/hop): keeps the cosine
// self-similarity matrix S of the last K feature frames (D values each, one
// frame after another in one row) and writes per hop the novelty
// sum(S .* C) / K, with C a Gaussian-tapered checkerboard kernel that sums to
// 1: high where two self-similar stretches meet. S is filled in full on the
// first step after a reset of its input, then moved on by one frame per hop
// (only the newest frame is compared with the others).
//
// CMetroModuleStreamSegments ("Segmentation", output): cuts queued stretches
// (start, length in samples of the stream) out of its input and hands each
// complete one to its delegate; Result() holds the samples during that call.
//
// CMetroModuleStreamSegmentsDelayed ("Segmentation (2)", output): the same
// for owners that learn segment ends later: a segment is cut back when the
// next one starts, the last one waits until `delay` samples past its end have
// been processed, and the last `delay` samples before the processing front
// stay in the ring.
//
// Threads: the owner's processing thread; AppendSegment must not run while
// Process does.
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/modules/detail/aligned_floats.h"
#include "kit/export.h"

// exp(-(x^2 + y^2) / (2 sigma^2)) * s(x) * s(y), s(v) = 1 for v >= 0 and -1
// below: positive where x and y have the same sign.
struct CW_EXPORT GaussianCheckerboardKernel {
  float sigma = 1.0f;
  float operator()(float x, float y) const;
};

class CW_EXPORT CMetroModuleSMNovelty : public CMetroRBToRBHoppingModule<float, float>, public CMetroBase {
 public:
  CMetroModuleSMNovelty();
  ~CMetroModuleSMNovelty() override;

  // Builds the kernel for K and sigmaFactor and a zero S.
  void Prepare() override;
  std::int64_t FrameSize() const override { return D * K; }
  std::int64_t HopSize() const override { return D; }
  std::int64_t OutputFrameSize() const override { return 1; }
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, bool last) override;
  // Times of the output frames: each novelty value stands for the middle of
  // its K input frames.
  void SetInputTimingInfo(double inputOffset, double inputPeriod);

  const float* Kernel() const { return kernel_.data(); }
  const float* Similarity() const { return similarity_.data(); }

  std::int64_t D = 0;          // values per feature frame; set by the owner before Initialize
  std::int64_t K = 10;         // frames in the window (Prepare keeps 32 bits)
  float sigmaFactor = 0.125f;  // the kernel's standard deviation in units of K frames
  double outputTimeOffset = 0.0;  // seconds
  double outputFramePeriod = 0.0;

 private:
  float Cosine(const float* a, const float* b) const;

  metro_modules::AlignedFloats similarity_;  // K x K, row-major
  metro_modules::AlignedFloats kernel_;      // K x K, row-major
};

class CW_EXPORT CMetroModuleStreamSegments : public CMetroRBOutputModule<float>, public CMetroBase {
 public:
  CMetroModuleStreamSegments();
  ~CMetroModuleStreamSegments() override;

  // Queues [start, start + length); a segment that overlaps the last queued
  // one is trimmed at its head to begin where that one ends (and dropped when
  // nothing is left).
  void AppendSegment(std::int64_t start, std::int64_t length);
  void ClearSegments() { segments.clear(); }
  void Prepare() override { samples.clear(); }
  std::int64_t MinReadChunkSize() const override { return 1024; }
  std::int64_t MaxReadChunkSize() const override { return kMetroMaxReadChunk; }
  std::int64_t ProcessBlock(const float* input, std::int64_t frames, int dimensions, std::int64_t stride,
                            bool last) override;
  // The samples of the segment being handed over; valid during the
  // delegate's call only.
  const std::vector<float>& Result() const { return samples; }

  Delegate* delegate = nullptr;  // not owned
  std::deque<std::pair<std::int64_t, std::int64_t>> segments;  // (start, length)
  std::vector<float> samples;
  double segmentTime = 0.0;  // start of the last completed segment, seconds
  double sampleRateCopy = 44100.0;
  double samplePeriod = 1.0 / 44100.0;
  double sampleRate = 44100.0;
  // With nothing queued, keep the input (until the ring is full, then drop
  // up to dropCount samples) instead of consuming it.
  bool hold = false;
  std::int64_t dropCount = std::numeric_limits<std::int64_t>::max();
};

class CW_EXPORT CMetroModuleStreamSegmentsDelayed : public CMetroRBOutputModule<float>, public CMetroBase {
 public:
  static constexpr std::int64_t kOpenEnded = 1'000'000'000'000;  // a length with no end yet

  CMetroModuleStreamSegmentsDelayed();
  ~CMetroModuleStreamSegmentsDelayed() override;

  // Queues a segment (ignored unless start >= 0 and length > 0; the length is
  // kept to minimumChunk unless that is kOpenEnded or more). A segment that
  // starts before the last queued one ends cuts that one back to end there
  // (and drops it when nothing is left of it).
  void AppendSegment(std::int64_t start, std::int64_t length);
  void ClearSegments();
  void Prepare() override;
  // Samples processed so far by the owner; -1 takes the input ring's write
  // position instead.
  void SetSamplesProcessed(std::int64_t n) { samplesProcessed = n; }
  // Seconds per sample of a segment's start: segmentTime = factor x start.
  void SetTimeFactor(double factor) { timeFactor = factor; }
  std::int64_t MinReadChunkSize() const override { return minimumChunk; }
  std::int64_t MaxReadChunkSize() const override { return kMetroMaxReadChunk; }
  std::int64_t ProcessBlock(const float* input, std::int64_t frames, int dimensions, std::int64_t stride,
                            bool last) override;
  const std::vector<float>& Result() const { return samples; }

  Delegate* delegate = nullptr;  // not owned
  std::deque<std::pair<std::int64_t, std::int64_t>> segments;
  std::vector<float> samples;
  double segmentTime = 0.0;
  double timeFactor = 1.0 / 44100.0;
  std::int64_t delay = 0;
  std::int64_t minimumChunk = 441000;
  std::int64_t samplesProcessed = -1;

 private:
  std::int64_t End(const std::pair<std::int64_t, std::int64_t>& segment) const {
    return segment.second == kOpenEnded ? kOpenEnded : segment.first + segment.second;
  }
};
