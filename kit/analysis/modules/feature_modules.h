#pragma once
// Four small feature modules: a spectrum averager (low-pass, weighted average
// over an odd number of frames, or stacking), an orthonormal DCT-II per frame,
// a positive flux per bin range, and a running RMS level in decibels every
// 10 ms (or every hopSeconds). The owner sets the sizes marked "set by the owner" before
// Initialize; nothing is checked. Threads: the analyser's thread only (see
// rb_modules.h).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/modules/detail/aligned_floats.h"
#include "kit/export.h"

namespace kit {
class Dict;
}

class CW_EXPORT CMetroModuleSpectrumAverager : public CMetroRBToRBHoppingModule<float, float>, public CMetroBase {
 public:
  enum Algorithm : std::int32_t {
    kPassThrough = 0,
    kLowPass = 1,     // state += fLP0 x (frame - state)
    kTriangular = 2,  // weighted average of W frames
    kHann = 3,        // the same with Hann weights (zero at both ends)
    kStack = 4,       // W frames side by side
  };

  // A three-frame triangular average.
  CMetroModuleSpectrumAverager();
  ~CMetroModuleSpectrumAverager() override;

  std::int64_t FrameSize() const override { return processingAlg > 1 ? N * winLength : N; }
  std::int64_t HopSize() const override { return N; }
  std::int64_t OutputFrameSize() const override { return processingAlg == kStack ? N * winLength : N; }
  // Re-applies SetProcessingAlg(processingAlg, paramAlg1), clears the state and
  // sets the output time to the window's middle frame.
  void Prepare() override;
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, bool last) override;
  // "ProcessingAlg" (int32), "paramAlg1" (float: the low-pass coefficient, or
  // the window length W, made odd and at least 3). Only "paramAlg1" answers kKeyTaken.
  int SetValueForKey(const char* key, const void* value) override;

  // The weights (divided by their sum) and W for an algorithm; `unused` is ignored.
  void SetProcessingAlg(std::int32_t algorithm, float parameter, float unused = 0);
  // Input timing; the output time is offset + period x trunc(W / 2 - 0.5).
  void SetTimingInfo(double timeOffset, double period);
  const std::vector<float>& Weights() const { return weights_; }

  std::string ParamsJSON(int indent) const;
  // A missing key reads as 0; Prepare re-applies the algorithm.
  void InitWithJSONDictionary(const kit::Dict& dictionary);

  std::int32_t processingAlg = kTriangular;
  float paramAlg1 = 3.0f;
  float fLP0 = 1.0f;
  float asymetry = 1.0f;  // written to the parameter text only
  std::int32_t winLength = 1;
  std::int64_t N = 0;           // values per frame; set by the owner
  double outputTimeOffset = 0;  // seconds of the first output frame
  double framePeriod = 0;       // seconds between frames

 private:
  std::vector<float> weights_;
  metro_modules::AlignedFloats state_;
  double inputTimeOffset_ = 0;
};

class CW_EXPORT CMetroModuleDCT : public CMetroRBToRBHoppingModule<float, float>, public CMetroBase {
 public:
  CMetroModuleDCT();
  ~CMetroModuleDCT() override;

  std::int64_t FrameSize() const override { return N; }
  std::int64_t HopSize() const override { return N; }
  std::int64_t OutputFrameSize() const override { return M; }
  // The M x N matrix of the orthonormal DCT-II.
  void Prepare() override;
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, bool last) override;

  std::int64_t M = 0;  // coefficients; set by the owner
  std::int64_t N = 0;  // values per input frame; set by the owner

 private:
  std::vector<float> matrix_;  // entry (j, k) at j + k x M
};

class CW_EXPORT CMetroModuleMultiFlux : public CMetroRBToRBHoppingModule<float, float>, public CMetroBase {
 public:
  CMetroModuleMultiFlux();
  ~CMetroModuleMultiFlux() override;

  std::int64_t FrameSize() const override { return 2 * F; }
  std::int64_t HopSize() const override { return F; }
  std::int64_t OutputFrameSize() const override { return 1; }
  void Prepare() override;
  // One mean positive difference per range, into the range's output row.
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, bool last) override;
  int SetValueForKey(const char*, const void*) override { return kKeyUnknown; }

  // A range of `count` bins from `start`: compares value start + count + k with
  // start + k for k < count. One output row per range, in order.
  void AddDimSpecRange(std::int32_t start, std::int32_t count) { ranges.emplace_back(start, count); }
  void SetInputTimingInfo(double inputOffset, double inputPeriod) {
    outputTimeOffset = inputOffset + inputPeriod;
    outputFramePeriod = inputPeriod;
  }

  std::int64_t F = 0;  // values per frame; set by the owner
  double outputTimeOffset = 0;
  double outputFramePeriod = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> ranges;

 private:
  metro_modules::AlignedFloats work_;
};

class CW_EXPORT CMetroModuleRMS : public CMetroRBToRBContinousModule<float, float>, public CMetroBase {
 public:
  explicit CMetroModuleRMS(double sampleRate);
  ~CMetroModuleRMS() override;

  std::int64_t MinReadChunkSize() const override { return 1; }
  std::int64_t MinWriteChunkSize() const override { return 1; }
  // S = round(rate x hopSeconds); the level, peak and phase start at 0.
  void Prepare() override;
  // Per sample: level += 1e-10 + coefficient x (1e7 x^2 - level); every S
  // samples the peak level since the last value as 10 log10(peak x 1e-7) dB.
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, std::int64_t outputCapacity, std::int64_t inputCount, bool last,
                    std::int64_t& produced, std::int64_t& consumed) override;
  // Skips whole periods of n samples: the input moves on by them and the
  // output by as many values, which no reader will see.
  void Skip(std::int64_t n) override;

  double sampleRate;
  double hopSeconds = 0.01;  // seconds per value; set before Initialize
  float outputPeriod = 0.01f;
  std::int64_t samplesPerValue = 0;
  std::int64_t phase = 0;
  float level = 0;
  float peak = 0;
  float coefficient;
};
