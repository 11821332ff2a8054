#pragma once
// Beat lists of one fixed tempo: plain grids, grids fitted through onsets,
// loop grids, a grid made to start at the material's start, and the first
// downbeat of a 4/4 grid chosen from the beats' onset weights.
//
// Times are seconds, tempi beats per minute, lists sorted by time. Beats made
// here have confidence -1 and onset weight 1 unless stated. No function
// reports an error: a grid or bar size below 0 (or a bar size of 0) gives an
// empty list. Plain functions, safe from any thread on lists the caller owns.
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_nodes.h"

// Beats at start, start + 60/bpm, ... up to end (an end on the grid included).
// Empty for end < start.
CW_EXPORT std::vector<MetroBeat> CreateConstTempoBeats(double bpm, double start, double end);

// A grid through `anchor` (moved towards start by whole periods), shifted by
// the mean deviation of the onsets within `tolerance` of its points, then
// brought into [start, start + 60/bpm); beats from there to before end. Empty
// when no onset lies within the tolerance of the grid or the range is empty.
CW_EXPORT std::vector<MetroBeat> CreateConstTempoBeatsWithOnsetsAndAnchor(double bpm, double anchor,
                                                                         const std::vector<MetroBeat>& onsets,
                                                                         double start, double end, double tolerance);

// The grid through one of the early onsets (those within eight beats of start,
// or at least ten) that gathers the most onset weight, with its onset weights
// set (window 0.25). Empty when no grid gathers any weight or bpm is not
// above 0.
CW_EXPORT std::vector<MetroBeat> CreateConstTempoBeatsWithOnsetWeight(double bpm, const std::vector<MetroBeat>& onsets,
                                                                     double start, double end);

// The same search with weights from a tight window (0.0225 of a beat), bar
// starts counted double (and the middle of an even bar 1.5 times), and a bonus
// for the first strong onset (weight above 0.5) as anchor: x4.5 within 0.2 s
// of start, else x1.5. Empty for a bar size below 1.
CW_EXPORT std::vector<MetroBeat> CreateConstTempoBeatsWithOnsetWeightAndBarsize(double bpm,
                                                                               const std::vector<MetroBeat>& onsets,
                                                                               int barSize, double start, double end);

// Replaces the beats by a grid at 0, P, 2P, ... up to loopLength, P being the
// loop length divided by the whole number of mean beat intervals it holds.
// Nothing for fewer than two beats or first and last beats at one time; a
// loop shorter than half an interval keeps one beat at 0.
CW_EXPORT void EnforceConstTempoLoop(std::vector<MetroBeat>& beats, double loopLength);

// Makes the grid start at time 0: a first beat within `tolerance` of 0 moves
// there with the list; a grid whose beat before the first would lie within it
// is shifted onto 0 and gains that beat; otherwise a strong first onset (weight
// above 0.5, before 3 x tolerance) near the grid's start gets a beat and the
// list follows it. Nothing for fewer than two beats or a first beat at 0.
CW_EXPORT void CheckBeatAtFront(std::vector<MetroBeat>& beats, const std::vector<MetroBeat>& onsets, double tolerance);

// Time of the first downbeat of a 4/4 grid: for material shorter than 40 s or
// at most 31 beats, the first beat (or the 4th when a beat fits before the
// first); otherwise the bar phase whose onset weights stand out most, by phase
// means and by correlation with bar-long step kernels. 0 for no beats.
CW_EXPORT double SimpleDownbeatAnalysis(const std::vector<MetroBeat>& beats, const std::vector<MetroBeat>& onsets,
                                        double length);
