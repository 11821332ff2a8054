#pragma once
// Tempo lists and musical grid units: tempo lists in quarter notes per minute
// (QPM = BPM x 4 / the signature's denominator) from beats or from bars, time
// and grid-position lookups on a tempo grid list, and conversions of grid
// positions and tempi between signature beats and quarter notes. The grid list
// itself (MetroTempoGridNode, TempoGridListWithBeatAnchor) and beats laid along
// a tempo curve are in beat_list.h.
//
// Times in seconds; lists sorted by time; tempo nodes made here have
// confidence -1. A tempo not above 0 counts as one beat per second. Plain
// functions on lists the caller owns; nothing reports an error.
#include <vector>

#include "kit/export.h"
#include "kit/result_model/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/metro_nodes.h"

// 0.5 for 8, 2.0 for 2, 1.0 for any other denominator.
CW_EXPORT double TempoFactorForSignDenominator(int denominator);

// QPM factor of a signature: 4 / its denominator (1 for an undefined one).
CW_EXPORT double QPMFactorOfSignature(MetroSignature signature);

// One tempo node (QPM) per beat interval whose start (or, with
// useIntervalEnd, end) beat lies at or after `from`, up to the first interval
// that starts after `to`, plus one at the last beat when it lies before `to`.
// A signature change takes effect from the interval that ends no more than
// 0.01 s before it. mergeEqualTempi keeps a node only where the tempo changes
// by more than 1e-6. Empty for fewer than two beats.
CW_EXPORT std::vector<MetroTempoNode> QPMTempoListFromBeats(const std::vector<MetroBeat>& beats,
                                                            const std::vector<MetroSignTimeNode>& signs,
                                                            double from, double to, bool mergeEqualTempi,
                                                            bool useIntervalEnd);

// One tempo node (QPM) per bar from the bar of `first` up to the bar before
// `stop`, at the downbeats in [from, to) (with useBarEnd, bars whose next
// downbeat lies at or after from), with a lead-in node for the beats before
// the first downbeat and a node for the bar where the walk stopped. Both
// iterators walk the same result. Empty when both stand on the same beat or
// `first` is at the end; a `stop` before `first` ends the walk at the last bar.
CW_EXPORT std::vector<MetroTempoNode> QPMTempoListFromBars(CMetroDownbeatIterator first, CMetroDownbeatIterator stop,
                                                           double from, double to, bool mergeEqualTempi,
                                                           bool useBarEnd);

// Grid position (beats) at `time`, and time at a grid position, along the
// grid node in force (the first node before all of them). 0 for an empty grid.
CW_EXPORT double GridPositionAtTime(const std::vector<MetroTempoGridNode>& grid, double time);
CW_EXPORT double TimeAtGridPosition(const std::vector<MetroTempoGridNode>& grid, double position);

// Turns grid positions from signature beats into quarter notes (and, for the
// QPM form, tempi into QPM), following the signature changes that lie no more
// than 0.05 s after a grid node. When `quarterSigns` is given it receives the
// signature changes with their times in quarter-note positions. Nothing for
// an empty grid or signature list.
CW_EXPORT void ConvertToQuarterUnitsAndQPM(std::vector<MetroTempoGridNode>& grid,
                                           const std::vector<MetroSignTimeNode>& signs,
                                           std::vector<MetroSignTimeNode>* quarterSigns);
CW_EXPORT void ConvertToQuarterUnits(std::vector<MetroTempoGridNode>& grid,
                                     const std::vector<MetroSignTimeNode>& signs,
                                     std::vector<MetroSignTimeNode>* quarterSigns);

// Tempi between signature beats and QPM. First a node is inserted at every
// signature change (from the first tempo node on) that lies more than 0.05 s
// from the tempo node in force and from the one after it; then each tempo is
// multiplied by 4 / denominator (QPM) or denominator / 4 (raw) of the
// signature in force. Nothing for an empty tempo or signature list.
CW_EXPORT void ConvertTempoToQPM(std::vector<MetroTempoNode>& tempo, const std::vector<MetroSignTimeNode>& signs);
CW_EXPORT void ConvertTempoToRaw(std::vector<MetroTempoNode>& tempo, const std::vector<MetroSignTimeNode>& signs);
