#pragma once
// The beat-list toolbox of the beat editor: measures of a beat list, onset
// weights and snapping onto onsets, half, double, average and scaled tempo over
// whole lists or sections, single-beat moves, constant-tempo grids, range
// fitting, integrity checks and small repairs, and beats and grid positions
// laid along a tempo curve.
//
// Beat and onset lists are sorted by time (seconds); tempi are beats per
// minute. Inputs are never changed unless a parameter says so. Beats made here
// have confidence -1 and onset weight 1; copied beats keep all three fields.
// No function reports an error: degenerate input gives the neutral answer
// stated at each function (an edit that cannot be made gives its input back).
// Lower bound, upper bound and the nearest-beat rule are those of
// kit/result_model/downbeat_iterator.h. Plain functions, safe from any thread
// on lists the caller owns.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/metro_nodes.h"

// Beat lists laid from a tempo or an interval stop after this many beats, so
// that no tempo or time range can make them run without end.
inline constexpr std::size_t kMaxBeatsPerWalk = std::size_t{1} << 20;

// Beat period of a tempo in seconds: 60 / tempo, or 1 s for a tempo that is
// not above 0 or not finite.
CW_EXPORT double BeatPeriodOfTempo(double tempo);

// One entry of a tempo grid: a tempo change with its grid position in beats.
struct MetroTempoGridNode {
  double time = 0;          // seconds
  double gridPosition = 0;  // beats; the anchor beat is 1
  double tempo = 0;         // beats per minute
};

// With two or more beats: sorts by time and drops every beat less than 0.1 s
// after the previous kept beat.
CW_EXPORT void CheckAndRepairBeatList(std::vector<MetroBeat>& beats);

// The beats fitted to [start, end]: the beats from the first one at or after
// start up to end, continued before it with its following interval (only when
// it is the list's first beat) while above start - margin, and after the last
// beat in the range with the interval to the next list beat (or the list's
// last interval) while below end + margin. A first beat before start is moved
// to start and a last beat at or after end to end - 0.0001. When every beat lies
// before start: a grid with the last interval, aligned to the last beat, from
// start up to end + 0.01. A backward fill that would pass the end keeps only
// its beats inside the range. Empty for fewer than two beats, start not below
// end, or a range between two beats; an unchanged copy when an interval needed
// to continue the list (or to lay the grid) is not positive.
CW_EXPORT std::vector<MetroBeat> AdjustBeatListRange(double start, double end, const std::vector<MetroBeat>& beats,
                                                     double margin);

// Appends to `output` the beats of [from, to] moved by `fraction` of their
// local interval: forwards towards the next beat for a positive fraction,
// backwards from the previous one for a negative fraction; only moved beats in
// [from, to) are kept. A magnitude above 1 keeps its fractional part; 0 or +-1
// appends the beats unchanged. Nothing for fewer than two beats, from not
// below to, or no beat at or after from.
CW_EXPORT void ShiftBeatsByIbiFractionInRange(const std::vector<MetroBeat>& beats, double from, double to,
                                              double fraction, std::vector<MetroBeat>& output);

// Beats from `from` (included) up to `to` (excluded) along the tempo curve. A
// beat within `tolerance` of a tempo change lands on it; a beat interval that
// spans changes is shared between the tempi in steps of 1/resolution of a
// beat. After the last node the last tempo goes on. Empty for an empty tempo
// list or a start that is not finite; at most maxBeats beats.
CW_EXPORT std::vector<MetroBeat> CreateBeatsFromTempoCurveForwardFromTime(const std::vector<MetroTempoNode>& tempo,
                                                                          double from, double to,
                                                                          double tolerance, int resolution,
                                                                          std::size_t maxBeats = kMaxBeatsPerWalk);

// The list with its beats in [from, to) replaced by `newBeats` (those inside
// [from, to)); new beats closer than `margin` to the beats kept on either side
// are dropped. An unchanged copy when the section holds no beat of the list
// or no new beat is left; empty for an empty list.
CW_EXPORT std::vector<MetroBeat> ReplaceSectionBeats(const std::vector<MetroBeat>& beats,
                                                     const std::vector<MetroBeat>& newBeats, double from,
                                                     double to, double margin);

// The beats of [first, sectionStart), `newBeats` and [sectionEnd, end) of the
// list joined; new beats within `margin` of the kept neighbours are dropped.
// `sectionStart` and `sectionEnd` are indices into `beats` (the size for its
// end). An unchanged copy when no new beat is left.
CW_EXPORT std::vector<MetroBeat> SpliceSectionBeats(const std::vector<MetroBeat>& beats, std::size_t sectionStart,
                                                    std::size_t sectionEnd, const std::vector<MetroBeat>& newBeats,
                                                    double margin);

// Every second beat of [from, to], phased so that the first beat at or after
// phaseTime stays, spliced into the list (margin 0.05 s). An unchanged copy
// for fewer than two beats, no beat in the range, or a doubled interval in
// the section outside [6e-5 s, 60 / minTempo].
CW_EXPORT std::vector<MetroBeat> ReplaceSectionByHalfTempo(const std::vector<MetroBeat>& beats, double from,
                                                           double to, double phaseTime, double minTempo);

// A beat added midway between each pair of beats in [from, to] (the section
// also continued at its first and last interval inside the range), spliced
// into the list (margin 60 / maxTempo). Empty for from not below to; an
// unchanged copy for fewer than two beats, no beat in the range, or a halved
// interval outside [60 / maxTempo, 600 s].
CW_EXPORT std::vector<MetroBeat> ReplaceSectionByDoubleTempo(const std::vector<MetroBeat>& beats, double from,
                                                             double to, double maxTempo);

// One grid node per tempo node, grid positions counted from 1 at the anchor
// and rounded to 1/resolution of a beat.
CW_EXPORT std::vector<MetroTempoGridNode> TempoGridListWithBeatAnchor(const std::vector<MetroTempoNode>& tempo,
                                                                      double anchorTime, int resolution);

// ---- Measures ----

// Beat-unit factor of a signature: tempo in quarter notes per minute = factor /
// mean beat interval. 240 for value 1, 120 for x/2, 60 for x/4, 30 for x/8, 60
// for anything else.
CW_EXPORT double BeatUnitFactorOfSignature(MetroSignature signature);

// Average tempo of a beat list in quarter notes per minute. No data; the
// per-segment measure is virtual so that a derived class can replace it in the
// signature-weighted average.
class CW_EXPORT MetroResultUtils {
 public:
  virtual ~MetroResultUtils();
  // Beat-unit factor / mean interval of the beats in [startTime, endTime]
  // (order free), the parts of the range before the first or after the last
  // beat inside it counted as fractions of their neighbouring intervals. A range
  // before the first beat measures the first interval, one after the last beat
  // the last interval, one between two beats their interval. 0 for fewer than
  // two beats or nothing to measure.
  virtual double AverageTempoForBeats(const std::vector<MetroBeat>& beats, MetroSignature signature,
                                      double startTime, double endTime) const;
  // Time-weighted mean over [0, endTime] of AverageTempoForBeats over the
  // segments the signature changes open (the last runs to endTime); time
  // before the first change counts as tempo 0. startTime takes no part. 0 for
  // no signature changes; a segment that ends at time 0 adds nothing.
  virtual double AverageTempoForBeatsAndSignatures(const std::vector<MetroBeat>& beats,
                                                   std::vector<MetroSignTimeNode> signs, double startTime,
                                                   double endTime) const;
};

// The interval (seconds) that contains `time`: a beat exactly at `time` opens
// it; before the first beat the first interval, after the last the last. 0 for
// fewer than two beats.
CW_EXPORT double ComputeIbiAtTime(double time, const std::vector<MetroBeat>& beats);

// Smallest, largest and mean interval of a range of beats; kNoIbi for fewer
// than two beats.
inline constexpr double kNoIbi = -19.2;
CW_EXPORT double MinIbi(MetroBeatList::const_iterator first, MetroBeatList::const_iterator last);
CW_EXPORT double MaxIbi(MetroBeatList::const_iterator first, MetroBeatList::const_iterator last);
CW_EXPORT double MeanIbi(MetroBeatList::const_iterator first, MetroBeatList::const_iterator last);

// The time difference `delta` of the beat `moved` in beat intervals: whole
// beats to the beat nearest moved + delta plus the fraction of the interval
// after it (or before it, negative). 0 when the range has fewer than two beats
// or `moved` lies outside it.
CW_EXPORT double IbiDeltaFromTimeDelta(MetroBeatList::const_iterator first, MetroBeatList::const_iterator last,
                                       MetroBeatList::const_iterator moved, double delta);

// Whether every interval of the range divided by `factor` lies in
// [60 / highestTempo, 60 / lowestTempo]. False for a factor not above 0 and for
// a single beat; true for an empty range.
CW_EXPORT bool CanApplyTempoFactor(double factor, MetroBeatList::const_iterator first,
                                   MetroBeatList::const_iterator last, double lowestTempo, double highestTempo);

// ---- Onset weights and snapping ----

// Sets each beat's onset weight from its nearest onset: that onset's weight x
// (1 - d / window), 0 from d = window on, d being the distance in local beat
// intervals (the interval before the beat; for the first beat the one after
// it). Callers pass window 0.25. Nothing for fewer than two beats or onsets.
CW_EXPORT void ComputeOnsetWeightsForBeats(const std::vector<MetroBeat>& onsets, std::vector<MetroBeat>& beats,
                                           double window);

// Moves beats onto onsets in one forward walk: a beat takes the nearest onset
// within `tolerance` (the earlier of two equally near), every onset in its
// window is used up, and the moved beat is compared again with the next unused
// onset. A beat never moves onto or past the next beat of the range (or of the
// list, for the list forms): it keeps its time then. Confidence and onset
// weight stay.
CW_EXPORT void SnapBeatsToOnsets(MetroBeatList::iterator beatFirst, MetroBeatList::iterator beatLast,
                                 MetroBeatList::const_iterator onsetFirst, MetroBeatList::const_iterator onsetLast,
                                 double tolerance);
CW_EXPORT void SnapBeatsToOnsets(const std::vector<MetroBeat>& onsets, std::vector<MetroBeat>& beats,
                                 double tolerance);
// The same walk over the beats and onsets in [from, to] only.
CW_EXPORT void SnapBeatsToOnsetsInRange(const std::vector<MetroBeat>& onsets, std::vector<MetroBeat>& beats,
                                        double from, double to, double tolerance);
// The same walk, the heaviest onset of the window winning (the earlier of two
// equally heavy).
CW_EXPORT void SnapBeatsToStrongOnsets(const std::vector<MetroBeat>& onsets, std::vector<MetroBeat>& beats,
                                       double tolerance);
// True when some beat lies exactly on an onset and no beat has an onset less
// than `tolerance` after it that it missed (onsets before a beat are not
// looked at). False when either list is empty.
CW_EXPORT bool BeatsSnappedToOnsets(const std::vector<MetroBeat>& beats, const std::vector<MetroBeat>& onsets,
                                    double tolerance);

// ---- Shifted lists ----

// The offbeats: half an interval before the first beat (when above -0.01 s,
// at least 0), every midpoint, and half an interval after the last beat when
// before endTime. A copy for fewer than two beats.
CW_EXPORT std::vector<MetroBeat> BeatsShiftedByHalfBeatInterval(const std::vector<MetroBeat>& beats, double endTime);
// The same, snapped to the onsets (SnapBeatsToOnsets).
CW_EXPORT std::vector<MetroBeat> BeatsShiftedByHalfBeatIntervalSnappedToOnsets(const std::vector<MetroBeat>& beats,
                                                                               const std::vector<MetroBeat>& onsets,
                                                                               double endTime, double tolerance);

// ---- Half, double and average tempo ----

// Every second beat: positions 0, 2, 4, ... with keepFirst, else 1, 3, 5, ...
CW_EXPORT std::vector<MetroBeat> HalfTempoBeats(const std::vector<MetroBeat>& beats, bool keepFirst);
// Every second beat, phased so that the beat the first beat hint's bar
// position points at stays (beats 0, 2, 4, ... without a hint or with fewer
// than three beats).
CW_EXPORT std::vector<MetroBeat> HalfTempoBeatsWithHints(const std::vector<MetroBeat>& beats,
                                                         const CMetroAnalyzerHints& hints);
// ReplaceSectionByDoubleTempo with each new midpoint moved onto the nearest
// onset closer than `tolerance` (one forward walk over the onsets; a midpoint
// never leaves its pair of beats).
CW_EXPORT std::vector<MetroBeat> ReplaceSectionByDoubleTempoSnapNewBeats(const std::vector<MetroBeat>& beats,
                                                                         const std::vector<MetroBeat>& onsets,
                                                                         double from, double to, double tolerance,
                                                                         double maxTempo);
// ReplaceSectionByDoubleTempo over [0, endTime] (endTime not above 0: the last
// beat). Empty for no beats.
CW_EXPORT std::vector<MetroBeat> DoubleTempoBeats(const std::vector<MetroBeat>& beats, double endTime,
                                                  double maxTempo);
// DoubleTempoBeats at 990 BPM, snapped to the onsets, with onset weights (window 0.25).
CW_EXPORT std::vector<MetroBeat> DoubleTempoBeatsSnappedToOnsets(const std::vector<MetroBeat>& beats,
                                                                 const std::vector<MetroBeat>& onsets,
                                                                 double endTime, double tolerance);
// A constant grid through the first beat at the mean interval (with
// roundToIntegerTempo, the nearest whole tempo when within 0.006 BPM): lead-in
// beats from time 0 on and beats after the list up to endTime carry onset
// weight 0; the grid beats of the list carry the weights of the beats at their
// positions. Empty for fewer than three beats or a mean interval not above 0.
CW_EXPORT std::vector<MetroBeat> AvgTempoBeats(const std::vector<MetroBeat>& beats, double endTime,
                                               bool roundToIntegerTempo);
// A constant grid along the least-squares line through (index, time): the
// tempo rounded to a whole value when within roundingTolerance BPM (> 0), then
// to the nearest multiple of tempoStep (not 0); beats from -preRoll up to
// endTime, a negative first beat moved to 0. A copy for fewer than two beats;
// empty when the interval is not above 0.
CW_EXPORT std::vector<MetroBeat> AvgTempoBeats2(const std::vector<MetroBeat>& beats, double endTime,
                                                double roundingTolerance, double tempoStep, double preRoll);

// ---- Scaled tempo ----

// The range with every interval multiplied by `factor` around the beat
// `fixed`, which is copied unchanged. A copy of the range when `fixed` lies
// outside it.
CW_EXPORT std::vector<MetroBeat> ScaledTempoBeatsSimple(MetroBeatList::const_iterator first,
                                                         MetroBeatList::const_iterator last,
                                                         MetroBeatList::const_iterator fixed, double factor);
// The list at num/den of its tempo (2/1 doubles, 1/2 halves, 3/2 turns two
// beats into three), reduced by their common divisor: from the anchor beat
// phase mod den (a phase outside the list counts as 0), every den beats are
// replaced by num evenly spaced ones; a lead-in at the new interval goes back
// to `lower` (less `margin`); the tail after the last whole group is spaced at
// the scaled interval of the rest, and the list is continued at its last
// interval up to max(last beat, upper) + margin, where the last beat is held.
// Callers pass the material's length as lower and 0 as upper for no lead-in
// and an end at the last beat. A copy for fewer than two beats, num or den not
// above 0, num equal to den, or too few beats for one group; at most
// kMaxBeatsPerWalk beats.
CW_EXPORT std::vector<MetroBeat> ScaledTempoBeats(const std::vector<MetroBeat>& beats, std::int32_t num,
                                                  std::int32_t den, std::int32_t phase, double lower, double upper,
                                                  double margin);
// ScaledTempoBeats(beats, num, den, phase, lower, 0, 0.01) snapped to the
// onsets, with onset weights (window 0.25).
CW_EXPORT std::vector<MetroBeat> ScaledTempoBeatsSnappedToOnsets(const std::vector<MetroBeat>& beats,
                                                                 std::int32_t num, std::int32_t den,
                                                                 std::int32_t phase,
                                                                 const std::vector<MetroBeat>& onsets, double lower,
                                                                 double tolerance);

// ---- Single beats, constant grids, list length ----

// Moves the beat nearest `from` to `to` when it stays more than `minGap` from
// its neighbours (the first beat may go down to 0, the last up to before
// endTime); it keeps confidence and onset weight. False, nothing changed, for
// an empty list, to equal to from, a negative to, or no room.
CW_EXPORT bool MoveSingleBeat(std::vector<MetroBeat>& beats, double from, double to, double endTime, double minGap);
// The same for the beat at `index`. With noStore the list is never changed and
// the answer is true only for an allowed move of the first beat earlier or of
// the last beat later.
CW_EXPORT bool MoveSingleBeatAtIndex(std::vector<MetroBeat>& beats, std::int32_t index, double to, double endTime,
                                     double minGap, bool noStore);
// A grid at `tempo` through `anchor`, back to above -tolerance and on to before
// endTime; a grid time within `tolerance` of an onset takes the onset's time
// and weight, and the grid goes on from there. Grid beats without an onset
// have onset weight 0. Expects a tolerance below the interval; a tempo not
// above 0 counts as one beat per second.
CW_EXPORT std::vector<MetroBeat> CreateBeatListForConstTempoSnappedToOnsets(double tempo, double anchor,
                                                                            const std::vector<MetroBeat>& onsets,
                                                                            double endTime, double tolerance);
// Appends `count` beats at the last interval (nothing for fewer than two beats
// or an interval not above 0).
CW_EXPORT void AppendConstantTempoBeats(std::int32_t count, std::vector<MetroBeat>& beats);
// Cuts the beats after endTime, or continues the list at its last interval up
// to before endTime. Nothing for fewer than two beats.
CW_EXPORT void AdjustBeatListLength(double endTime, std::vector<MetroBeat>& beats);

// ---- Integrity and in-place repairs ----

// False for a first beat before 0 (or not a number), a beat earlier than the
// one before it, or an interval outside [60 / maxTempo, 60 / minTempo]. True
// for an empty list. `unused` has no effect.
CW_EXPORT bool CheckBeatListIntegrity(const std::vector<MetroBeat>& beats, double minTempo, double maxTempo,
                                      bool unused);
// Whether the share of beats with an onset weight other than 0 is above
// `threshold`; the share goes to *ratio when given (not a number for an empty
// list).
CW_EXPORT bool IsBeatListRhytmic(const std::vector<MetroBeat>& beats, float threshold, float* ratio);
// Whether the beats (extrapolated by one interval at an end more than 0.2 s
// inside) start within `tolerance` of 0 and end within it of loopLength.
CW_EXPORT bool CheckIfLoop(const std::vector<MetroBeat>& beats, double loopLength, double tolerance);
// Puts a beat at 0 (the first beat when it lies before 0.1 s) and one just
// before loopLength (the last beat when it lies after loopLength - 0.1 s).
CW_EXPORT void EnforceVariableTempoLoop(std::vector<MetroBeat>& beats, double loopLength);
// From the first beat at or after `from` (not the first of the list) to the
// first beat after `to`: a beat less than `tolerance` from where the two beats
// before it predict it moves there, so nearly equal intervals become equal.
CW_EXPORT void RemoveMiniTempoChangesInPlace(std::vector<MetroBeat>& beats, double from, double to,
                                             double tolerance);
// For the beats in [from, to]: an interval whose tempo lies within
// relativeTolerance x r of a whole tempo r becomes exactly 60 / r (the second
// beat moves).
CW_EXPORT void RoundToIntegerTempoInPlace(std::vector<MetroBeat>& beats, double from, double to,
                                          double relativeTolerance);
