#pragma once
// Modules that prepare audio for frame-centred analysis and pick onsets.
//
// CMetroModuleCenter ("FrameCenteringModule", continuous): writes padCount
// zeros, then the whole input, then padCount zeros, so that analysis frames
// can be centred on the first and last samples. It keeps its place when its
// output is full and carries on at the next call; frameCounter counts every
// value written. Threads: the analyser's thread only (see rb_modules.h).
#include <cstdint>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/export.h"

class CW_EXPORT CMetroModuleCenter : public CMetroRBToRBContinousModule<float, float>, public CMetroBase {
 public:
  CMetroModuleCenter();
  ~CMetroModuleCenter() override;

  // Restarts the padding and counters, then the template's Initialize.
  void Initialize() override;
  std::int64_t MinReadChunkSize() const override { return 1; }
  std::int64_t MaxReadChunkSize() const override { return 8192; }
  std::int64_t MinWriteChunkSize() const override { return 1; }
  void ProcessBlock(const float* input, int dimensions, std::int64_t inputStride, float* output,
                    std::int64_t outputStride, std::int64_t outputCapacity, std::int64_t inputCount, bool last,
                    std::int64_t& produced, std::int64_t& consumed) override;

  std::int32_t padCount = 0;  // zeros before and after the signal; set before Initialize
  std::uint32_t frontPadded = 0;
  std::uint32_t backPadded = 0;
  std::uint32_t frameCounter = 0;
  bool frontPending = true;
  bool inputDone = false;  // every input value has been copied
};
