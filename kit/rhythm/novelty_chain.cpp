/*
 * Runs a spectrum stage into a novelty stage through ring buffers, with the option of several
 * chains sharing one spectrum. Setup gives a chain its own spectrum, while SetupOnSpectrumOf makes
 * it read another chain's ring. Step then advances only the novelty stage, so the source chain
 * must outlive the sharing one and be stepped itself.
 */
#include "kit/rhythm/detail/novelty_chain.h"

#include "kit/analysis/modules/detail/stage_can_step.h"

namespace metre_detail {

SpectrumNoveltyChain::SpectrumNoveltyChain(std::int64_t kernelFrames, float widthFactor) {
  spectrum.transform.SetSpectrumLength(4096);
  spectrum.transform.SetHopLength(2048);
  novelty.K = kernelFrames;
  novelty.sigmaFactor = widthFactor;
}

void SpectrumNoveltyChain::Setup(CMultiDimRingBuffer<float>& input, double sampleRate) {
  source_ = nullptr;
  spectrumRing.Configure(32768, 1, 0);
  spectrumRing.Reset();
  spectrum.Setup(input, spectrumRing, sampleRate);
  ConnectNovelty(*this);
}

void SpectrumNoveltyChain::SetupOnSpectrumOf(SpectrumNoveltyChain& source) {
  source_ = &source;
  ConnectNovelty(source);
}

void SpectrumNoveltyChain::ConnectNovelty(SpectrumNoveltyChain& spectrumOf) {
  noveltyRing.Configure(4096, 1, 0);
  noveltyRing.Reset();
  novelty.D = spectrumOf.spectrum.filter.bandCount;
  novelty.SetInputBuffer(&spectrumOf.spectrumRing);
  novelty.SetOutputBuffer(&noveltyRing);
  // Shifts the output times by half the kernel length: with K = 64, by 32 spectrum periods.
  novelty.outputTimeOffset = SpectrumStart() + SpectrumPeriod() * static_cast<double>(novelty.K) / 2.0;
  novelty.outputFramePeriod = SpectrumPeriod();
  novelty.Initialize();
}

void SpectrumNoveltyChain::Step() {
  if (source_ == nullptr) {
    spectrum.transform.Process();
    spectrum.filter.Process();
  }
  novelty.Process();
}

bool SpectrumNoveltyChain::CanProcess() const {
  // A sharing chain reports only its novelty stage, matching what Step would run.
  return (source_ == nullptr && spectrum.CanProcess()) || metro_modules::StageCanStep(novelty);
}

}  // namespace metre_detail
