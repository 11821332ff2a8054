#pragma once
// The observation side of the multi-pattern beat HMM: the onset window that
// moves by one step at a time (CMetroModuleSalienceHMMStreamObs) and the two
// models that score a window's onsets for every hidden state against
// per-pattern templates of where onsets fall within the beat.
//
// Patterns, in index order: quarter (when on), eighth, triplet (when on), then
// swing patterns whose off-beat moves from just past 0.5 up to the maximum
// swing position. Each template spans a cycle of four beats in 2,000 bins and
// is kept as a density (sums to 1) and as its running sum.
//
// One stream owns one model and uses it from one thread; the tables are
// read-only between Initialize calls.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/beat_tracking/classic/beat_hmm_models.h"
#include "kit/beat_tracking/classic/detail/beat_hmm_kernels.h"
#include "kit/export.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/metro_nodes.h"
#include "kit/rhythm/gaussian.h"

// Onset events and the window of one HMM step. Step n observes the events in
// [t0 + n x stepSize, t0 + n x stepSize + windowSize), t0 the first event's
// time. Beat hints are merged into the events as markers (confidence 1,
// weight 3 for a downbeat hint, 2 for any other).
template <typename State, typename Event, typename Value>
class CW_EXPORT CMetroModuleSalienceHMMStreamObs : public CMetroBase {
 public:
  explicit CMetroModuleSalienceHMMStreamObs(std::string name) : CMetroBase(std::move(name)) {}

  // "ObservationStepSize" and "ObservationWindowSize" (doubles). The models
  // derived from this base answer their own keys only, so through them the
  // step and window stay at 1 s.
  int SetValueForKey(const char* key, const void* value) override;
  void SetStateMapping(const BeatHMMStateMapping* mapping) { stateMapping = mapping; }
  // Forgets events and window and the step count; keeps the completion time
  // and the pending hints.
  virtual void Initialize();
  // Likelihood of the current window's events for state `s`.
  virtual Value Observation(State s) const = 0;

  // Beat hints still to be merged, replaced by `hints` (kept latest first).
  void SetPendingBeatHints(const std::vector<CMetroAnalyzerHints::BeatHint>& hints);
  void ClearPendingBeatHints() { pendingHints.clear(); }
  // Appends `events` (ascending) with the markers of pending hints due before
  // each; an event less than 2 ms after the last stored one is dropped. The
  // first events fix t0 and the first window. `completion` becomes the time up
  // to which all events are known.
  void AppendEvents(const Event* first, const Event* last, double completion);
  // Merges the pending markers earlier than `time` (all of them when `time`
  // is not above 0) and moves the completion time to the step boundary after
  // the last event, plus 1 ms, so that the last partial window can be stepped.
  void FlushHintMarkers(double time);
  // True when events exist and the window's end is covered by the completion time.
  bool CanStep() const { return !onsets.empty() && windowEnd <= completionTime; }
  // Moves the window on by one step.
  void AdvanceWindow();

  // Events of the current window: [windowBegin, windowStop).
  std::size_t windowBegin = 0;
  std::size_t windowStop = 0;

  double firstStepTime = 0;
  double completionTime = 0;
  double windowStart = 0;
  double windowEnd = 0;
  std::vector<Event> onsets;
  std::vector<CMetroAnalyzerHints::BeatHint> pendingHints;  // latest first
  double stepSize = 1.0;
  double windowSize = 1.0;
  std::int64_t stepCount = 0;
  const BeatHMMStateMapping* stateMapping = nullptr;

 private:
  void AppendMarker(const CMetroAnalyzerHints::BeatHint& hint);
  void StartWindow();
  void AdvanceWindowStop();
};

extern template class CMetroModuleSalienceHMMStreamObs<unsigned short, MetroBeat, double>;
using BeatHMMStreamObs = CMetroModuleSalienceHMMStreamObs<unsigned short, MetroBeat, double>;

// One pattern's template.
struct ObservationPattern {
  double cycleLength = 4.0;       // beats
  Histogramm onsetDensity;        // sums to 1
  Histogramm cumulativeDensity;   // running sum of onsetDensity
};

// The model every beat HMM uses: per onset, the template's density at the
// onset's phase times the probability that the stretch since the previous
// onset was silent, and the silent stretch up to the window's end.
class CW_EXPORT CMetroBeatHMMObservationMultiplePatterns : public BeatHMMStreamObs {
 public:
  CMetroBeatHMMObservationMultiplePatterns();

  // The "ObservationMatch..." keys of its table (doubles; the Use flags read
  // one byte). A width (Sig..., Sigma...) that is not above 0 is refused: the
  // old value stays and the refusal is logged.
  int SetValueForKey(const char* key, const void* value) override;
  // Clears the window, lowers the three penalty weights to minProb where they
  // exceed it and builds the pattern templates. Builds none when the mapping
  // has a single pattern.
  void Initialize() override;
  double Observation(unsigned short s) const override;
  // Observation(s) of every state s of the mapping, in state order, into `out`
  // (NumStates() values): the same arithmetic, with what a window, a tempo or
  // a phase shares worked out once. Reads the templates as Initialize left them.
  void Observations(double* out) const;
  // Off-beat position of a pattern, in beats: 0.5 for straight patterns.
  double SubbeatPositionForPatternIdx(int pattern) const;
  bool IsSwingPatternIdx(int pattern) const { return pattern >= firstSwingPattern; }

  std::int32_t tableBins = 2000;
  double cycleLength = 4.0;
  double minProb = 0.004;
  double sigBeat = 0.025;
  double sigmaBeatPenalty = 0.04;
  double weightBeatPenalty = 0.02;
  double sigSubbeat = 0.025;
  double weightSubbeat = 0.3;
  double sigmaSubbeatPenalty = 0.04;
  double weightSubbeatPenalty = 0.02;
  double weightSwingSubbeat = 0.4;
  double sigmaSwingNormalPosPenalty = 0.02;
  double weightSwingNormalPosPenalty = 0.02;
  double weightTriplet = 0.1;
  double maxSwingPos = 0.75;
  bool useQuarter = true;
  bool useTriplet = false;
  std::int32_t firstSwingPattern = 2;
  std::vector<ObservationPattern> patterns;

 private:
  mutable std::vector<double> gaps_;   // Observations: time from each event of the window to the next
  mutable std::vector<double> speed_;  // Observations: beats per second of each tempo
  // The templates side by side, as the walk of all of them reads them
  // (beat_hmm_kernels.h), made by Initialize.
  void LaySideBySide();
  beat_hmm_detail::TemplateGrid grid_{};
  std::vector<double> densitySideBySide_;
  std::vector<double> cumulativeSideBySide_;
  std::size_t sideBySideCount_ = 0;
  mutable std::vector<double> lanes_;        // Observations: the walk's scratch
  mutable std::vector<std::int32_t> bins_;   // and its bin indices
};

// A simpler sibling that adds the weighted template densities at the onsets'
// phases (no silent stretches). No analysis path uses it.
class CW_EXPORT CMetroBeatHMMObservationMultiplePatternsAdditive : public BeatHMMStreamObs {
 public:
  CMetroBeatHMMObservationMultiplePatternsAdditive();

  // Its table's keys; a non-positive "ObservationMatchSigBeat" is refused.
  int SetValueForKey(const char* key, const void* value) override;
  void Initialize() override;
  double Observation(unsigned short s) const override;

  std::int32_t tableBins = 2000;
  double cycleLength = 4.0;
  double minProb = 0.0;
  double sigBeat = 0.025;
  double weightSubbeat = 0.2;
  double weight16Subbeat = 0.1;
  double maxSwingPos = 0.75;
  bool useQuarter = true;
  bool use8th = true;
  bool use16th = true;
  bool useTriplet = false;
  std::int32_t firstSwingPattern = 2;
  std::vector<ObservationPattern> patterns;
};
