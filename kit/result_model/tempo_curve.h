#pragma once
// The two views of one rhythm converted into each other: a beat list into a
// tempo curve (one tempo per beat interval) and a tempo curve into beats laid
// through one known beat. Both take their inputs read-only and return new
// lists; beats made here have confidence -1 and onset weight 1, tempo nodes
// confidence -1. A tempo that is not above 0 or not finite counts as one beat
// per second, and no walk makes more than kMaxBeatsPerWalk entries.
#include <cstddef>
#include <limits>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_nodes.h"

// Tempo nodes from the intervals of a sorted beat list, from the first beat at
// or after startTime up to endTime (0: just after the last beat).
//   mergeEqualTempi: a node only where the tempo changes by 1e-6 BPM or more
//     from the previous interval; none after the last beat.
//   otherwise: a node on every beat before endTime, then the last tempo carried
//     on at the last interval up to endTime.
// Fewer than two beats give the one node {0, -1, 120}; a start after the
// second-to-last beat gives none.
CW_EXPORT std::vector<MetroTempoNode> RawTempoListFromBeats(const std::vector<MetroBeat>& beats,
                                                            bool mergeEqualTempi, double startTime,
                                                            double endTime);

// Beats along a sorted tempo curve through anchorTime: backwards to time 0 and
// forwards up to endTime (a beat at exactly endTime stays). A beat within
// `tolerance` of a tempo change lands on it; a beat that spans a change is
// shared between the tempi in steps of 1/resolution of a beat. Empty for an
// empty tempo list. Each way stops after maxBeats beats (and kMaxBeatsPerWalk).
CW_EXPORT std::vector<MetroBeat> CreateBeatsFromTempoCurveAndBeatAnchor(const std::vector<MetroTempoNode>& tempo,
                                                                        double anchorTime, double endTime,
                                                                        double tolerance, int resolution,
                                                                        std::size_t maxBeats = std::numeric_limits<std::size_t>::max());
