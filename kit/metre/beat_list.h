#pragma once
// Beat-list tools of the beat editor that the result model calls: repair,
// range fitting, fractional shifts, half and double tempo over a section, and
// beats and grid positions laid along a tempo curve.
//
// Beat lists are sorted by time (seconds); inputs are never changed unless a
// parameter says so. Beats made here have confidence -1 and onset weight 1.
// No function reports an error: degenerate input gives the neutral answer
// stated at each function. Plain functions, safe from any thread on lists the
// caller owns.
#include <cstddef>
#include <vector>

#include "kit/export.h"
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
// start up to end + 0.01. Empty for fewer than two beats, start not below end,
// or a range between two beats; an unchanged copy when an interval needed to
// continue the list is not positive.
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
// list or a start that is not finite; at most kMaxBeatsPerWalk beats.
CW_EXPORT std::vector<MetroBeat> CreateBeatsFromTempoCurveForwardFromTime(const std::vector<MetroTempoNode>& tempo,
                                                                          double from, double to,
                                                                          double tolerance, int resolution);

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
