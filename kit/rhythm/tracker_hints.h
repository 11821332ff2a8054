#pragma once
// The network beat tracker's hint model: the user's beat, time-signature and
// tempo hints indexed by frame, and their checks against decoded beats.
//
// Frames run at the hints' frame rate (100 per second in the tracker); a time t
// is frame round(t x rate), halves away from zero (beat_time_to_frame of
// kit/rhythm/tracker_utils.h). Times are seconds, tempi BPM. Plain values: one
// thread at a time may change an instance, and no operation reports an error.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/metro_nodes.h"
#include "kit/rhythm/tracker_types.h"

struct BeatTrackerBeatHint {
  double time = 0;
  std::int32_t frame = 0;
  double weight = 1;
  bool downbeat = false;
};

struct BeatTrackerTimeSigHint {
  double time = 0;
  std::int32_t frame = 0;
  double weight = 1;
  std::int32_t numerator = 0;
  std::int32_t denominator = 0;
};

// A tempo section starts here: tempi from tempo / deviation to tempo x
// deviation are allowed. Tempo 0 (deviation 0) ends the section.
struct BeatTrackerTempoHint {
  double time = 0;
  std::int32_t frame = 0;
  double weight = 1;
  double tempo = 0;
  double deviation = 0;
};

// The user's hints in frames. Each list is sorted by time; adding within 0.01 s
// (strictly) of an existing entry of the same list updates that entry instead.
// Every add and shift recomputes the entry's frame; SnapToBeats moves times only.
// Negative times are legal; the checks against beat lists skip such beat hints.
class CW_EXPORT BeatTrackerHints {
 public:
  std::vector<BeatTrackerBeatHint> beatHints;
  std::vector<BeatTrackerTimeSigHint> timeSigHints;
  std::vector<BeatTrackerTempoHint> tempoHints;
  std::uint32_t framesPerSecond = 100;
  // Used where no time-signature hint applies; 0/0 (none) until the owner sets it.
  std::int32_t defaultNumerator = 0;
  std::int32_t defaultDenominator = 0;

  explicit BeatTrackerHints(unsigned int framesPerSecond);
  // Takes over the beat, time-signature and tempo hints of `hints` (beat hints at
  // bar position 0 are downbeats; tempo hints get deviation 1.5; every weight 1).
  // Global tempo hints, the downbeat hint, beat groups and lock ranges are not taken.
  BeatTrackerHints(const CMetroAnalyzerHints& hints, unsigned int framesPerSecond);

  BeatTrackerHints GetShiftedVersion(double offset) const;
  BeatTrackerHints GetMaskedVersion(double start, double end) const;

  // Adds a hint or updates the earliest one within 0.01 s: a beat hint takes the
  // new flag and weight; a time-signature or tempo hint takes the new values but
  // keeps its weight. A time-signature hint that is appended (not updated) at a
  // time other than -1 also adds a downbeat beat hint of weight 1 there.
  void AddBeatHint(double time, bool downbeat, double weight);
  void AddTimeSigHint(double time, int numerator, int denominator, double weight);
  void AddTempoHint(double time, double tempo, double deviation, double weight);
  void AddHint(const CMetroAnalyzerHints::BeatHint& hint, double weight = 1.0);
  void AddHint(const CMetroAnalyzerHints::TimeSignatureHint& hint, double weight = 1.0);
  void AddHint(const CMetroAnalyzerHints::TempoHint& hint, double weight = 1.0);  // deviation 1.5

  // Empties the three lists; the frame rate and the default signature stay.
  void ClearHints();
  // Removes the entries with start - tolerance < time < end + tolerance.
  void RemoveAllHintsInTimeRange(double start, double end, double tolerance);
  void RemoveAllBeatHintsInTimeRange(double start, double end, double tolerance);
  void RemoveAllTimeSigHintsInTimeRange(double start, double end, double tolerance);
  void RemoveAllTempoHintsInTimeRange(double start, double end, double tolerance);
  void ShiftInPlace(double offset);
  // Keeps the entries with start <= time <= end; times and frames unchanged.
  void MaskInPlace(double start, double end);
  // Adds tempo sections found in runs of regularly spaced beat hints: a run of
  // beats needs one whole bar of equally spaced hints from a downbeat to the
  // next; a run of bar starts needs three downbeats with two consistent bars.
  // A run's end is marked with a tempo-0 hint. Sections starting where an
  // existing tempo hint is in force are dropped (their tempo fills the next
  // existing end marker).
  void AddInferredTempoHints();

  bool HasHints() const;
  int NumBeatHints() const;
  int NumTimeSigHints() const;
  int NumTempoHints() const;
  int NumDownBeatHints() const;
  bool BeatHint(int frame) const;      // some beat hint lies at exactly this frame
  bool DownbeatHint(int frame) const;  // some downbeat hint lies at exactly this frame
  // Of the last hint whose frame <= frame: 0 when there is none.
  int TimeSigHintNumerator(int frame) const;
  int TimeSigHintDenominator(int frame) const;
  double TempoHint(int frame) const;
  std::pair<double, double> TempoHintWithDeviation(int frame) const;  // (tempo, deviation); (0, 0) for none
  // Denominator of the last time-signature hint within `tolerance` (strictly) of time; 0 for none.
  int TimeSigHintDenominator(double time, double tolerance) const;
  // The last time-signature hint before time + tolerance; when there is none
  // (numerator 0), the default signature if `useDefault`, else (0, 0).
  std::pair<int, int> ActiveTimeSigHintAtTime(double time, double tolerance, bool useDefault) const;
  bool HasTimeSigHintAtTime(double time, double tolerance) const;
  // Index of the beat hint nearest in time (the earlier on a tie); -1 for none.
  int ClosestBeatHintIndex(double time) const;
  std::vector<int> GetOccurringTimeSigNumerators() const;                  // ascending, duplicates kept
  std::vector<std::pair<int, int>> GetOccurringTimeSignatures() const;     // ascending, duplicates kept
  // tempo x deviation and tempo / deviation of every tempo hint above 0, ascending.
  std::vector<float> GetOccurringTempi() const;
  // All tempo hints above 0 lie within 0.001 BPM of the first one (true for none).
  bool TempoHintsApproxConstant() const;
  // (slowest, fastest) tempo implied by neighbouring beat hints; a pair of
  // downbeat hints spans a bar of the numerator in force. (0, 0) for fewer than
  // two beat hints.
  std::pair<double, double> ComputeMinAndMaxTempoFromHints() const;
  // One (present, downbeat, beat) triple per frame of [startFrame, startFrame +
  // numFrames): (1, 1, 0) at a downbeat hint, (1, 0, 1) at another beat hint,
  // zeros elsewhere. Throws std::length_error for a negative count.
  std::vector<std::array<float, 3>> GetHintsForConditioning(int numFrames, int startFrame) const;
  void LogHints() const {}

  // The beat hints (time >= 0) that no beat of the same flag meets within 0.005 s.
  std::vector<BeatTrackerBeatHint> GetIgnoredBeatHints(const std::vector<Beat>& beats) const;
  static bool IsBeatConstraintFulfilled(const std::vector<Beat>& beats, double time, bool downbeat);
  // Moves the beat nearest to each hint (time >= 0; the later on a tie) onto the
  // hint when it lies within 0.05 s; an empty list becomes one beat per hint.
  // `beats` must be sorted by time.
  void ResetToClosestHints(std::vector<Beat>& beats) const;
  // The first beat exactly at a hint's time takes the hint's downbeat flag.
  void EnforceConsistencyWithHints(std::vector<Beat>& beats) const;
  // Hints within `tolerance` (strictly) of a beat move onto it, beat by beat in order.
  void SnapToBeats(std::vector<MetroBeat> beats, double tolerance);
};
