#pragma once
// Beat markers from onsets (or transients) and user hints: the onsets are
// thinned by the onset filter, the hints enriched, the streaming multi-pattern
// beat HMM decodes the beats, then snapping, tempo-octave, offbeat and end
// corrections precede the markers, one per beat or per subdivision, each with
// its position in beats from a bar start and a flag for markers a user beat
// hint confirms.
//
// Configure with the setters, feed AddOnsets / AddTransients (each merges by
// time) and SetHints, then DetectBeats (again at will: it starts from
// scratch). No errors are reported: no onsets after filtering, cancellation
// or no beats give an empty result. One thread at a time; the progress
// callback runs on the caller's thread.
#include <cstdint>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/transients.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/metro_nodes.h"

// The caller's progress and cancellation interface for the onset-based beat
// analyses.
class CW_EXPORT MetroAnalysisProgressCB {
 public:
  virtual ~MetroAnalysisProgressCB();
  virtual void ReportProgress(float fraction) = 0;  // 0..1
  virtual bool IsCancelled() = 0;
};

// One beat marker.
struct CW_EXPORT MetroBeatMarker {
  static constexpr double kNoPosition = -1000000;
  double time = 0;                  // seconds
  double position = kNoPosition;    // beats from a bar start
  bool confirmedByHint = false;     // a user beat hint lies at the marker
};

class CW_EXPORT CMetroBeatMapping {
 public:
  using BeatHint = CMetroAnalyzerHints::BeatHint;
  // Material shorter than this (seconds) gets a beat hint at its first onset
  // when the user gave none.
  static const double sMaxFileLengthHintLength;

  CMetroBeatMapping();

  void SetSignTime(int numerator, int denominator) {
    signTimeNumerator = numerator;
    signTimeDenominator = denominator;
  }
  // resolutionMarkers markers for every resolutionBeats beats (2:1 marks the half beats).
  void SetResolution(int markers, int beats) {
    resolutionMarkers = markers;
    resolutionBeats = beats;
  }
  void SetResolutionNoteValue(int, int) {}
  void SetPreferedTempoRange(double minimum, double maximum) {
    preferredMinTempo = minimum;
    preferredMaxTempo = maximum;
  }
  // Not owned; null for none.
  void SetProgressCallback(MetroAnalysisProgressCB* callback) { progressCallback = callback; }
  void SetTotalLength(double seconds) { totalLength = seconds; }
  void SetTime0BarPos(double bars) { time0BarPos = bars; }
  void SetHints(const CMetroAnalyzerHints& h) { hints = h; }

  // Merges the onsets by time (held ones first on equal times); the length
  // grows to the last given onset.
  void AddOnsets(const std::vector<MetroBeat>& list);
  // The transients with positions in [firstSample, lastSample] as onsets at
  // position / sampleRate + timeOffset, weight = strength.
  void AddTransients(const CTransients& transients, double sampleRate, double timeOffset, long long firstSample,
                     long long lastSample);

  // The onsets and user beat hints (weight 2, interpolated ones 0.2) thinned
  // by the onset filter (0.4 s left, 0.45 s right).
  std::vector<MetroBeat> FilterOnsets() const;
  // The hints with tempo and grid hints derived; short material (below 18 s)
  // without beat hints gets one at the first onset. `filtered` must not be empty.
  CMetroAnalyzerHints EnhanceHintsForOnsets(const std::vector<MetroBeat>& filtered) const;
  // The beats the streaming beat HMM decodes from the onsets with the hints.
  std::vector<MetroBeat> RunHMM(const std::vector<MetroBeat>& filtered, const CMetroAnalyzerHints& enhanced) const;
  // Doubles or halves the beats towards the preferred range, or towards the
  // first tempo hint when there is one.
  void CorrectTempo(std::vector<MetroBeat>& beats, const std::vector<MetroBeat>& filtered,
                    const CMetroAnalyzerHints& enhanced) const;
  // The first beat hint on a whole position, or one derived from the first
  // beat hint; time -1 for none.
  BeatHint FirstFullBeatHint(const std::vector<MetroBeat>& beats, const CMetroAnalyzerHints& enhanced) const;
  // Shifts the beats by half an interval when the hint lies more than a third
  // of a beat from its closest beat.
  void CorrectOffbeat(std::vector<MetroBeat>& beats, const std::vector<MetroBeat>& filtered,
                      const BeatHint& full) const;
  std::vector<MetroBeatMarker> CreateMarkersFromBeats(const std::vector<MetroBeat>& beats,
                                                      const std::vector<MetroBeat>& filtered,
                                                      const CMetroAnalyzerHints& enhanced,
                                                      const BeatHint& full) const;

  // The whole chain; the reference stays valid until the next call.
  const std::vector<MetroBeatMarker>& DetectBeats();
  const std::vector<MetroBeatMarker>& Result() const { return result; }
  // Back to the constructed state, except time0BarPos,
  // normalizeNegativePositions and the global tempo hints.
  void Reset();

  std::vector<MetroBeat> onsets;
  CMetroAnalyzerHints hints;
  double totalLength = 0;
  std::int32_t resolutionMarkers = 1;
  std::int32_t resolutionBeats = 1;
  std::int32_t signTimeNumerator = 4;
  std::int32_t signTimeDenominator = 4;
  double time0BarPos = 0;
  double preferredMinTempo = 75;
  double preferredMaxTempo = 150;
  double snapWindow = 0.05;
  bool normalizeNegativePositions = true;
  std::vector<MetroBeatMarker> result;
  MetroAnalysisProgressCB* progressCallback = nullptr;

 private:
  friend std::vector<MetroBeatMarker> DetectBeatsFromTransientsOLD(MetroAnalysisProgressCB*, const CTransients&,
                                                                   const CMetroAnalyzerHints&, long long, double,
                                                                   int, int, int, int, double, double);
  // The earlier one-call form's variant of the chain (see DetectBeatsFromTransientsOLD).
  bool legacy_ = false;
  // Set by RunHMM when the legacy form was cancelled while feeding the HMM.
  mutable bool legacyCancelled_ = false;
};

// The whole chain over transients of `totalSamples` samples at `sampleRate`.
CW_EXPORT std::vector<MetroBeatMarker> DetectBeatsFromTransients(
    MetroAnalysisProgressCB* progress, const CTransients& transients, const CMetroAnalyzerHints& hints,
    long long totalSamples, double sampleRate, int resolutionMarkers, int resolutionBeats, int signTimeNumerator,
    int signTimeDenominator, double time0BarPos, double preferredMinTempo, double preferredMaxTempo);

// The earlier one-call form of the same chain over transients. It differs in
// these points: onsets before 0.03 s are dropped and grid hints come from the
// unfiltered onsets; short material gets no hint; the global tempo peaks weigh
// once; the HMM keeps its whole history and a cancellation while feeding it
// returns at once; halving and the full-beat hint, positions and flags use the
// caller's hints; no end extension, no leading marker, no bar position of
// time 0, and negative positions stay.
CW_EXPORT std::vector<MetroBeatMarker> DetectBeatsFromTransientsOLD(
    MetroAnalysisProgressCB* progress, const CTransients& transients, const CMetroAnalyzerHints& hints,
    long long totalSamples, double sampleRate, int resolutionMarkers, int resolutionBeats, int signTimeNumerator,
    int signTimeDenominator, double preferredMinTempo, double preferredMaxTempo);
