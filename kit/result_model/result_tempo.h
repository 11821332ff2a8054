#pragma once
// Whole-result beat editing: average, half, double and scaled tempo, tempo
// clamping, whole-bar tempo spans, time stretching, offbeat shifting and
// downbeat moves; snapping a result's beats onto its onsets, beat hints or a
// reference result, the onset nearest a time, and merging a section of one
// result into another. The rules these share (downbeat update, committing a
// new beat list, the downbeat beat nearest the downbeat time) are here too.
//
// Functions change the result they are given in place (the ...Result forms
// return a converted copy); they report nothing and leave the result
// untouched when there is nothing to do. The caller owns the result and must
// not share it with another thread during a call.
#include <cstddef>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_result.h"

// ---- Shared rules ----

// Sets the downbeat time to `time`; when the result had a downbeat, beats and
// signature changes beyond a single one at 0, the signature changes are
// re-aligned with the bars (CMetroResult::SnapSignTimes).
CW_EXPORT void UpdateDownbeatPosition(CMetroResult& result, double time);
// Fits `beats` to [0, duration] (margin 0.02 s) as the result's beat list and
// rebuilds the tempo list from it (equal tempi merged). Fewer than two beats
// are taken as they are.
CW_EXPORT void CommitBeatList(CMetroResult& result, const std::vector<MetroBeat>& beats);
// The tempo list rebuilt from the beats (equal tempi merged, 0 to the duration).
CW_EXPORT void RebuildTempoList(CMetroResult& result);
// Index of the bar-start beat nearest the downbeat time (of its bar and the
// next one); the first bar's when the downbeat time lies in no bar; the beat
// count when the result has no bar at all.
CW_EXPORT std::size_t DownbeatBeatIndexNearestDownbeat(const CMetroResult& result);

// ---- Tempo conversions ----

// A constant grid fitted to the beats with onset weight (AvgTempoBeats2 with
// roundingDistance and resolution as rounding tolerance and tempo step, 0.02 s
// pre-roll); the downbeat moves onto its nearest beat.
CW_EXPORT void ConvertResultToAvgTempo(CMetroResult& result, double roundingDistance, double resolution);
// Every second beat (even or odd indices); the swing list is emptied.
CW_EXPORT void ConvertResultToHalfTempo(CMetroResult& result, bool keepEven);
// Half tempo keeping the bar-start beat nearest the downbeat.
CW_EXPORT void ConvertResultToHalfTempoKeepDownbeat(CMetroResult& result);
// Double tempo; with snap the new beats go onto onsets (0.02 s), else the
// beats are doubled over [0, duration] (or to the last beat) up to 990 BPM.
CW_EXPORT void ConvertResultToDoubleTempo(CMetroResult& result, bool snap);
// ScaledTempoBeats at numerator/denominator from fixedBeatIndex (negative: the
// bar-start beat nearest the downbeat), no lead-in; with snap the beats go
// onto onsets (0.02 s) and get onset weights.
CW_EXPORT void ConvertResultToScaledTempo(CMetroResult& result, int numerator, int denominator, int fixedBeatIndex,
                                          bool snap);
// Converted copies: half tempo keeping even beats when phase is not 0; half
// tempo keeping the downbeat; double and scaled tempo with snapping.
CW_EXPORT CMetroResult HalfTempoResult(const CMetroResult& result, double phase);
CW_EXPORT CMetroResult HalfTempoResultKeepDownbeat(const CMetroResult& result);
CW_EXPORT CMetroResult DoubleTempoResult(const CMetroResult& result);
CW_EXPORT CMetroResult ScaledTempoResult(const CMetroResult& result, int numerator, int denominator,
                                         int fixedBeatIndex);
// Brings a 4/4 result's mean tempo into [minTempo, maxTempo]: halved above the
// maximum, doubled with snapping below the minimum (a result swung by 0.6 or
// more is never doubled). True when the result changed.
CW_EXPORT bool ClampTempo(CMetroResult& result, double minTempo, double maxTempo);
// Spaces the beats evenly between anchor beats every bars x beats-per-bar
// beats from the first downbeat, so the tempo changes only every `bars` bars.
// Nothing for fewer than three beats or bars below 1; for an undefined
// signature only the tempo list is rebuilt.
CW_EXPORT void ReduceTempoEvents(CMetroResult& result, int bars);
// Multiplies every time of the result (all node lists, duration, relevant
// range clamped to the old duration first, downbeat) by `factor`. Nothing for
// a factor of 1, not above 0 or not finite.
CW_EXPORT void StretchByTimeFactor(CMetroResult& result, double factor);
// The beats replaced by their offbeats snapped to onsets (0.02 s), with onset
// weights; the downbeat stays.
CW_EXPORT void ShiftBeatsByHalfBeatInterval(CMetroResult& result);
// Moves the downbeat `beats` beats earlier or later, one beat per step while
// there is one.
CW_EXPORT void ShiftDownbeatPositionByBeats(CMetroResult& result, int beats, bool earlier);

// ---- Snapping and merging ----

// The beats in [from, to] snapped to the onsets in [from, to]; then the tempo
// list, the downbeat (onto its nearest beat; the first beat when there was
// none) and the signature changes follow.
CW_EXPORT void SnapBeatsInResult(CMetroResult& result, double from, double to, double tolerance);
// The beats in [from, to] snapped to the beat hints' times; the tempo list follows.
CW_EXPORT void SnapBeatsInResultToHints(CMetroResult& result, double from, double to, double tolerance);
// Inside each lock range of the hints, the beats go back onto the reference
// result's beats within `tolerance`; the tempo list follows.
CW_EXPORT void ResetLockedBeatsInResult(CMetroResult& result, const CMetroResult& reference, double tolerance);
// The onset nearest `time` within |tolerance| (the later on a tie), or -1.
CW_EXPORT double ClosestOnsetWithinIntervalOrMinusOne(const CMetroResult& result, double time, double tolerance);
// Copies the beats and signature changes of [from, to) of `source` into
// `destination`, dropping source beats within 60 / tempo s and source changes
// within 0.5 s of what the destination keeps around the section; a source
// downbeat strictly inside the section becomes the destination's. `unused`
// has no effect; the tempo list is not rebuilt.
CW_EXPORT void MergeResults(const CMetroResult& source, CMetroResult& destination, double from, double to,
                            double unused, double tempo);
