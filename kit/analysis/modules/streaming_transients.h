#pragma once
// Output modules around the transients of a stream.
//
// CMetroRBToMonoBufferModule appends everything it reads (row 0) to a
// growing float vector that its owner reads and trims: onset times, or the
// beat tracker's spectrum frames, which it rotates with Roll.
// Threads: the analyser's thread only (see rb_modules.h).
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/rb_modules.h"
#include "kit/export.h"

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
