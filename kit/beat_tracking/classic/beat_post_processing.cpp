/*
 * Collects two sets of peaks from one spectrum chain, novelty peaks and flux peaks, and later
 * weighs each set against a finished beat list. Setup has to come before Process, since it
 * connects the stages to their rings and passes on their timing. CorrectOffbeat works from the
 * collected peaks and `result`, so it belongs after the last Process call. The beat list is
 * replaced when both sets favour the midpoints; otherwise it stays as it was.
 */
#include "kit/beat_tracking/classic/beat_post_processing.h"

#include <cmath>
#include <numeric>
#include <ostream>

#include "kit/analysis/framework/data_sources.h"
#include "kit/analysis/modules/detail/stage_can_step.h"
#include "kit/result_model/beat_list.h"
#include "kit/rhythm/sign_time_estimator.h"

namespace {

constexpr int kMaxPasses = 26;
constexpr double kOffbeatRatio = 1.2;
constexpr double kSnapTolerance = 0.02;

// The two selectors share every setting here but w, which is 10 for the novelty and 5 for the
// flux.
void ConfigurePeaks(CMetroModulePeakSelector& peaks, std::int64_t w) {
  peaks.w = w;
  peaks.m = 2;
  peaks.delta = 0.2f;
  peaks.alpha = 0.9f;
  peaks.minimumValue = 0.01f;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const OnsetWeightStats& stats) {
  return os << "Beat: " << stats.beat << ", Offbeat: " << stats.offbeat << ", Other: " << stats.other << " ";
}

OnsetWeightStats OnsetWeightStatsOfEvents(const std::vector<MetroBeat>& beats, const std::vector<MetroBeat>& events,
                                          double tolerance) {
  OnsetWeightStats stats;
  for (const MetroBeat& p : BeatPositionsOfOnsets(beats, events.cbegin(), events.cend())) {
    // The returned events hold a position in beats in `time`, so f is the fraction of a beat. With
    // beats 1 s apart, an event 0.85 s after a beat gives f = 0.85; at tolerance 0.2 that exceeds
    // 0.8 and counts for the next beat.
    const double f = p.time - std::floor(p.time);
    if (f < tolerance || f > 1.0 - tolerance) {
      stats.beat += p.onsetWeight;
    } else if (std::abs(f - 0.5) < tolerance) {
      stats.offbeat += p.onsetWeight;
    } else {
      stats.other += p.onsetWeight;
    }
  }
  return stats;
}

CMetroBeatHMMPostProcessing::CMetroBeatHMMPostProcessing() : CMetroBase("BeatsPostProc"), chain(100, 0.3f) {
  ConfigurePeaks(noveltyPeaks, 10);
  ConfigurePeaks(onsetPeaks, 5);
}

CMetroBeatHMMPostProcessing::~CMetroBeatHMMPostProcessing() = default;

void CMetroBeatHMMPostProcessing::Setup(CMultiDimRingBuffer<float>& input, double sampleRate) {
  fluxRing.Configure(4096, 1, 0);
  fluxRing.Reset();
  chain.Setup(input, sampleRate);

  noveltyPeaks.SetInputBuffer(&chain.noveltyRing);
  noveltyPeaks.timeOffset = chain.novelty.outputTimeOffset;
  noveltyPeaks.framePeriod = chain.novelty.outputFramePeriod;
  noveltyPeaks.Initialize();

  flux.binsN = chain.spectrum.filter.bandCount;
  flux.SetInputBuffer(&chain.spectrumRing);
  flux.SetOutputBuffer(&fluxRing);
  flux.SetInputTimingInfo(chain.SpectrumStart(), chain.SpectrumPeriod());
  flux.Initialize();

  onsetPeaks.SetInputBuffer(&fluxRing);
  // Copied after flux.Initialize, so that the peak times follow the timing the flux was just set
  // up with.
  onsetPeaks.timeOffset = flux.outputTimeOffset;
  onsetPeaks.framePeriod = flux.outputFramePeriod;
  onsetPeaks.Initialize();
  corrected = false;
}

bool CMetroBeatHMMPostProcessing::CanProcess() const {
  return chain.CanProcess() || metro_modules::StageCanStep(flux) || noveltyPeaks.CanProcess() ||
         onsetPeaks.CanProcess();
}

bool CMetroBeatHMMPostProcessing::Process() {
  bool more = CanProcess();
  // The stages run from source to sink, so output of one can be used further down in the same
  // pass. True after the last pass means work is left and the caller has to call again.
  for (int pass = 0; pass < kMaxPasses && more; ++pass) {
    chain.Step();
    noveltyPeaks.Process();
    flux.Process();
    onsetPeaks.Process();
    more = CanProcess();
  }
  return more;
}

std::pair<OnsetWeightStats, OnsetWeightStats> CMetroBeatHMMPostProcessing::ExtractOffbeatData() const {
  return {OnsetWeightStatsOfEvents(result.beatList, onsetPeaks.peaks, offbeatTolerance),
          OnsetWeightStatsOfEvents(result.beatList, noveltyPeaks.peaks, offbeatTolerance)};
}

void CMetroBeatHMMPostProcessing::CorrectOffbeat() {
  const auto [onsets, novelty] = ExtractOffbeatData();
  // The 1e-6 keeps the ratio defined without peaks: 0 against 0 gives 1, below the gate. It also
  // pulls an exact 1.2 just under it, as 1.200001 / 1.000001 is about 1.1999998.
  auto offbeatHeavy = [](const OnsetWeightStats& s) { return (s.offbeat + 1e-6) / (s.beat + 1e-6) > kOffbeatRatio; };
  if (!offbeatHeavy(onsets) || !offbeatHeavy(novelty)) return;
  corrected = true;
  // End time 0: no new beat after the last midpoint.
  std::vector<MetroBeat> shifted = BeatsShiftedByHalfBeatInterval(result.beatList, 0.0);
  SnapBeatsToOnsets(result.onsetList, shifted, kSnapTolerance);
  result.beatList = std::move(shifted);
}

double CMetroBeatHMMPostProcessing::SumValuesAroundBeats(const CMonoAudioBuffer& buffer,
                                                         const std::vector<MetroBeat>& beats,
                                                         double fraction) const {
  std::size_t i = 0;
  while (i < beats.size() && beats[i].time < buffer.startTime) ++i;
  if (i == 0) i = 1;  // the first beat has no interval before it
  double sum = 0.0;
  for (; i + 1 < beats.size(); ++i) {
    const double t = beats[i].time;
    // With beats 1 s apart, fraction 0.5 and rate 10, the beat at 2 s covers 1.5 to 2.5 s, which
    // is samples 15 up to but not including 25.
    const double from = t - fraction * (t - beats[i - 1].time);
    const double to = t + fraction * (beats[i + 1].time - t);
    const auto end = static_cast<std::size_t>(buffer.rate * to);
    if (end > buffer.samples.size()) break;
    // A negative start is raised to 0 first, because converting a negative double to an unsigned
    // type is undefined.
    const auto begin = static_cast<std::size_t>(std::max(buffer.rate * from, 0.0));
    if (begin < end) sum += std::accumulate(buffer.samples.begin() + begin, buffer.samples.begin() + end, 0.0f);
  }
  return sum;
}
