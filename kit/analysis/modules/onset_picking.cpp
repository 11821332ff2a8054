#include "kit/analysis/modules/onset_picking.h"

#include <algorithm>

CMetroModuleCenter::CMetroModuleCenter() : CMetroBase("FrameCenteringModule") { endPolicy_ = kMetroEndPolicyHandOver; }

CMetroModuleCenter::~CMetroModuleCenter() = default;

void CMetroModuleCenter::Initialize() {
  frontPending = true;
  inputDone = false;
  frontPadded = backPadded = frameCounter = 0;
  CMetroRBToRBContinousModule<float, float>::Initialize();
}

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
    inputDone = true;
  }
  if (!last) return;
  zeros(backPadded);
  // Until the back padding is out, one value stays unconsumed (or -1 is
  // reported when there is none), so the template does not end the output.
  consumed = backPadded >= pad ? inputCount : inputCount - 1;
}
