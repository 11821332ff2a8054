#pragma once
// The network beat tracker's front end on its own, as an analysis strategy:
// the analysis ring at 44.1 kHz, frame centring (1024 zeros on each side,
// so frame t stands for t / 100 s), the filtered spectrum with the tracker's
// settings and a mono buffer collecting the 128-band frames. For the melspec
// demo (kit_probe melspec) and the front-end benchmark; the tracker builds the
// same chain inside itself.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/analyzer.h"
#include "kit/analysis/modules/filtered_spectrum.h"
#include "kit/analysis/modules/onset_picking.h"
#include "kit/analysis/modules/streaming_transients.h"

namespace kit::front_end {

class MelFrontEndStrategy : public CMetroAnalyzer<CMetroInputModuleModuleSRC> {
 public:
  static constexpr int kBands = 128;
  static constexpr double kRate = 44100.0;
  static constexpr double kFramesPerSecond = 100.0;
  static constexpr std::int32_t kPad = 1024;  // half the FFT: frames centred on their hop

  void Setup(Ring& ring) override {
    centredRing_.Configure(std::int64_t{1} << 16, 1, 0);
    spectrumRing_.Configure(std::int64_t{1} << 15, 1, 0);
    centering_.padCount = kPad;
    centering_.SetInputBuffer(&ring);
    centering_.SetOutputBuffer(&centredRing_);
    centering_.Initialize();
    spectrum_.UseBeatTrackerSettings();
    spectrum_.Setup(centredRing_, spectrumRing_, kRate);
    frames_.SetInputBuffer(&spectrumRing_);
    frames_.Initialize();
  }

  bool ProcessOneIteration() override {
    const bool more = centering_.Process();
    spectrum_.Process();
    frames_.Process();
    return more || spectrum_.CanProcess() || frames_.CanProcess();
  }

  CMetroResult& CurrentResult() override { return result_; }

  // Room for `frames` band frames up front: the collector grows by small
  // steps otherwise, copying everything at each step.
  void ReserveFrames(std::int64_t frames) {
    frames_.Reserve(static_cast<std::size_t>(std::max<std::int64_t>(frames, 0) * kBands));
  }

  // kBands values per frame, frame after frame.
  const std::vector<float>& Frames() const { return frames_.samples; }
  std::int64_t FrameCount() const { return static_cast<std::int64_t>(frames_.samples.size()) / kBands; }

 private:
  CMultiDimRingBuffer<float> centredRing_;
  CMultiDimRingBuffer<float> spectrumRing_;
  CMetroModuleCenter centering_;
  CMetroModuleFilteredSpectrum spectrum_;
  CMetroRBToMonoBufferModule frames_;
  CMetroResult result_;
};

}  // namespace kit::front_end
