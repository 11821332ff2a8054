#pragma once
// Interactive beat-grid edits offered to editing front ends: dragging an
// anchor beat (the neighbours stretch towards an anchored side or move along
// on a free side), changing the distance between two beats, re-spacing a
// section, setting the bar start where the user clicks, and replacing the
// beats of a section by a constant, average, previous, following, within-bar,
// half or double tempo.
//
// Times are seconds, tempi beats per minute. List forms take a sorted beat
// list and return a new one; result forms change the result in place. Nothing
// is reported: an edit that cannot be made returns its input (a copy of the
// list, the unchanged anchor time, 0) and leaves the result untouched. Plain
// functions; the caller owns the list or result and must not share it during
// a call.
#include <cstdint>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_result.h"

// ---- Anchor-beat editing ----

// The part of `delta` the anchor may move: held inside [from, to], and with an
// anchored side the stretched intervals between the anchor and that side's
// boundary beat kept within [60 / (maxTempo - 5), 60 / (minTempo + 5)] and at
// least 0.2 s between the anchor and the boundary beat.
CW_EXPORT double AdjustDeltaForAnchorMove(const std::vector<MetroBeat>& beats, MetroBeatList::const_iterator anchor,
                                          double delta, double from, double to, bool leftAnchored,
                                          bool rightAnchored, double minTempo, double maxTempo);

// The list with the anchor moved by `delta` inside [from, to]: an anchored side
// is stretched so its boundary beat stays, a free side moves by the same
// fraction of a beat. With allowRegrid, a stretch beyond 0.625..1.625 over
// whole bars re-grids the stretched beats to fewer or more bars first. A copy
// when the anchor or its new time lies outside the section, or delta is 0.
// `unusedTempo` takes no part.
CW_EXPORT std::vector<MetroBeat> ShiftBeatsByMovingAnchorBeat(const std::vector<MetroBeat>& beats,
                                                              MetroBeatList::const_iterator anchor, double delta,
                                                              double from, double to, bool leftAnchored,
                                                              bool rightAnchored, std::int32_t beatsPerBar,
                                                              bool allowRegrid, double unusedTempo, double maxTempo);

// Moves the beat nearest anchorTime by the admissible part of `delta`, fits
// the list to [0, duration] and keeps the moved beat's place in its bar.
// Returns the moved beat's new time (anchorTime when nothing moved). The tempo
// list is not rebuilt.
CW_EXPORT double ShiftBeatsByMovingAnchorBeatInResult(CMetroResult& result, double anchorTime, double delta,
                                                      double from, double to, bool leftAnchored,
                                                      bool rightAnchored, double minTempo, double maxTempo);

// Stretches every interval of the section [from, to] around the beat nearest
// anchorTime so that the interval to the beat nearest otherTime grows by
// `delta`, within the tempo limits; the beat list becomes the section's beats
// and the tempo list follows. Returns the other beat's new time, 0 when
// nothing changed. A section of fewer than two beats is not limited, and a
// factor that is not above 0 is refused.
CW_EXPORT double ScaleTempoByChangingBeatInterval(CMetroResult& result, double anchorTime, double otherTime,
                                                  double delta, double from, double to, double minTempo,
                                                  double maxTempo);

// The beats before `first`, then `first` itself, count - 1 beats spread over
// [time(first), time(last)] and snapped onto the onsets there (0.1 s), then
// the beats from `last` on. Empty for an empty list or first not before last.
CW_EXPORT std::vector<MetroBeat> ChangeNumOfBeatsInSection(const std::vector<MetroBeat>& beats, std::int32_t count,
                                                           MetroBeatList::const_iterator first,
                                                           MetroBeatList::const_iterator last,
                                                           const std::vector<MetroBeat>& onsets);

// ---- Downbeat commands ----

namespace TempoEditCommands {
// Puts the downbeat on the beat nearest `time` when it lies within 10 ms.
// False only for a result without beats.
CW_EXPORT bool SetDownbeatAtTime(CMetroResult& result, double time);
// The same; a click further from every beat first shifts the whole grid so a
// beat lands on it (optionally snapped onto onsets), and the snap flag
// follows `snap`. False only for a result without beats.
CW_EXPORT bool SetDownbeatAtTimeAndAllowBeatShift(CMetroResult& result, double time, double minTempo,
                                                  double maxTempo, bool snap, double snapTolerance);
}  // namespace TempoEditCommands

// ---- Section replacement ----

// Beats at `tempo` over [from, to]: forward from the first beat at or after
// from, or backward from the last beat not after to. A copy when no beat is
// made.
CW_EXPORT std::vector<MetroBeat> ReplaceSectionByConstTempoBeats(const std::vector<MetroBeat>& beats, double from,
                                                                 double to, double tempo, bool forward);
// Even spacing between the beats nearest from and to, keeping the beat count.
CW_EXPORT std::vector<MetroBeat> ReplaceSectionByAvgTempoBeats(const std::vector<MetroBeat>& beats, double from,
                                                               double to);
// Forward at the tempo of the `count` beats before the section.
CW_EXPORT std::vector<MetroBeat> ReplaceSectionByPrevTempoBeats(const std::vector<MetroBeat>& beats, double from,
                                                                double to, int count);
// Backward at the tempo of the `count` beats from the section's end.
CW_EXPORT std::vector<MetroBeat> ReplaceSectionByFollowingTempoBeats(const std::vector<MetroBeat>& beats,
                                                                     double from, double to, int count);

CW_EXPORT void ReplaceSectionByConstTempoBeatsInResult(CMetroResult& result, double from, double to, double tempo);
CW_EXPORT void ReplaceSectionByAvgTempoBeatsInResult(CMetroResult& result, double from, double to);
// These two keep the downbeat on its bar phase.
CW_EXPORT void ReplaceSectionByPrevTempoBeatsInResult(CMetroResult& result, double from, double to);
CW_EXPORT void ReplaceSectionByFollowingTempoBeatsInResult(CMetroResult& result, double from, double to);
// Spaces the beats of every whole bar of the section evenly between its bar
// starts. Without a bar at `to` it runs to the last whole bar.
CW_EXPORT void ReplaceSectionByConstTempoWithinBarInResult(CMetroResult& result, double from, double to);
CW_EXPORT void ReplaceSectionByHalfTempoBeats(CMetroResult& result, double from, double to, double phaseTime,
                                              double minTempo);
// Nothing when from is not below to; a positive snapTolerance puts the new
// beats onto onsets.
CW_EXPORT void ReplaceSectionByDoubleTempoBeats(CMetroResult& result, double from, double to, double snapTolerance,
                                                double maxTempo);
