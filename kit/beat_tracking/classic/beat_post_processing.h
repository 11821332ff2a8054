#pragma once
// CMetroBeatHMMPostProcessing ("BeatsPostProc"): decides whether the classic
// detector's beats sit on the offbeats of the music and, if so, moves every
// beat by half a beat interval. While the audio streams in it runs its own
// chain on the analyser's input (a filtered spectrum feeding a self-similarity
// novelty curve and a spectral flux, whose peaks it collects); at the end it
// compares the peak weight on the beats with the weight halfway between them.
//
// Life: construct; Setup per analysis; Process while audio arrives (bounded
// to 26 passes); at the end the owner copies its result into `result`, clears
// `corrected`, calls CorrectOffbeat and copies `result` back when `corrected`
// is set. The caller owns the input ring. One thread at a time; no locks.
#include <iosfwd>
#include <utility>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/ring_buffer.h"
#include "kit/analysis/modules/onset_picking.h"
#include "kit/export.h"
#include "kit/result_model/metro_result.h"
#include "kit/rhythm/detail/novelty_chain.h"

class CMonoAudioBuffer;

// Summed weights of events near a beat, near the midpoint between two beats,
// and elsewhere.
struct OnsetWeightStats {
  double beat = 0.0;
  double offbeat = 0.0;
  double other = 0.0;
};
// "Beat: b, Offbeat: o, Other: x " in the stream's current number format.
CW_EXPORT std::ostream& operator<<(std::ostream& os, const OnsetWeightStats& stats);

// The weights of `events` against `beats` by beat fraction f: beat below
// `tolerance` or above 1 - tolerance, offbeat within `tolerance` of 0.5,
// otherwise other. All zero with fewer than two beats or no event.
CW_EXPORT OnsetWeightStats OnsetWeightStatsOfEvents(const std::vector<MetroBeat>& beats,
                                                    const std::vector<MetroBeat>& events, double tolerance);

class CW_EXPORT CMetroBeatHMMPostProcessing : public CMetroBase {
 public:
  CMetroBeatHMMPostProcessing();
  ~CMetroBeatHMMPostProcessing() override;
  CMetroBeatHMMPostProcessing(const CMetroBeatHMMPostProcessing&) = delete;
  CMetroBeatHMMPostProcessing& operator=(const CMetroBeatHMMPostProcessing&) = delete;

  // Connects the chain to the analyser's input ring and clears `corrected`.
  void Setup(CMultiDimRingBuffer<float>& input, double sampleRate);
  // At most 26 passes over the chain; returns CanProcess after them.
  bool Process();
  bool CanProcess() const;

  // Onset-peak statistics first, novelty-peak statistics second, against
  // the beats of `result`.
  std::pair<OnsetWeightStats, OnsetWeightStats> ExtractOffbeatData() const;
  // When both statistics weigh the offbeat more than 1.2 times the beat, the
  // beats of `result` become their midpoints (none after the last beat),
  // snapped to the result's onsets within 0.02 s, and `corrected` is set.
  void CorrectOffbeat();
  // Sum of the buffer's samples in a window around each beat from the first
  // one at or after the buffer's start (not the list's first) to the last but
  // one, reaching `fraction` of the interval to each neighbour; stops at the
  // first window that runs past the buffer.
  double SumValuesAroundBeats(const CMonoAudioBuffer& buffer, const std::vector<MetroBeat>& beats,
                              double fraction) const;

  metre_detail::SpectrumNoveltyChain chain;
  CMetroModulePeakSelector noveltyPeaks;
  CMetroModuleOnsets_Flux flux;
  CMultiDimRingBuffer<float> fluxRing;
  CMetroModulePeakSelector onsetPeaks;
  CMetroResult result;
  bool corrected = false;
  double offbeatTolerance = 0.2;  // in beats
};
