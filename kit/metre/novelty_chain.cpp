/*
 * Chains a spectrum stage to a novelty stage through two ring buffers owned by the chain. Setup
 * has to run before Step, because it connects the rings and derives the novelty stage's band count
 * and timing from the spectrum stage.
 */
#include "kit/metre/detail/novelty_chain.h"

#include "kit/analysis/modules/detail/stage_can_step.h"

namespace metre_detail {

SpectrumNoveltyChain::SpectrumNoveltyChain(std::int64_t kernelFrames, float widthFactor) {
  spectrum.transform.SetSpectrumLength(4096);
  spectrum.transform.SetHopLength(2048);
  novelty.K = kernelFrames;
  novelty.sigmaFactor = widthFactor;
}

void SpectrumNoveltyChain::Setup(CMultiDimRingBuffer<float>& input, double sampleRate) {
  spectrumRing.Configure(32768, 1, 0);
  noveltyRing.Configure(4096, 1, 0);
  spectrumRing.Reset();
  noveltyRing.Reset();
  spectrum.Setup(input, spectrumRing, sampleRate);
  novelty.D = spectrum.filter.bandCount;
  novelty.SetInputBuffer(&spectrumRing);
  novelty.SetOutputBuffer(&noveltyRing);
  // Places the first novelty value half a kernel after the first spectrum frame: 64 kernel frames
  // would add 32 spectrum periods.
  novelty.outputTimeOffset = SpectrumStart() + SpectrumPeriod() * static_cast<double>(novelty.K) / 2.0;
  novelty.outputFramePeriod = SpectrumPeriod();
  novelty.Initialize();
}

void SpectrumNoveltyChain::Step() {
  spectrum.transform.Process();
  spectrum.filter.Process();
  novelty.Process();
}

bool SpectrumNoveltyChain::CanProcess() const {
  return spectrum.CanProcess() || metro_modules::StageCanStep(novelty);
}

}  // namespace metre_detail
