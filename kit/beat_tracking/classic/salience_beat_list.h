#pragma once
// The beat list of a decoded beat-HMM path. The HMM reports, for positions in
// time, where each lies inside its beat (phase) and how long the beat is there
// (period); onsets that fall on a beat anchor the grid, the positions between
// anchors fill gaps, and the grid is extended back to a start and on to an end.
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_nodes.h"

// One decoded position. Its previous beat lies at time - beatPhase x beatPeriod,
// its next at time + (1 - beatPhase) x beatPeriod.
struct SalienceBeatPosInfo {
  double time = 0;        // seconds
  double beatPhase = 0;   // [0, 1): 0 on the beat, near 1 just before the next
  double beatPeriod = 0;  // seconds
  bool isOnset = false;   // taken at an onset (only these anchor the grid)
};

// Replaces `beats` by the grid of `positions` (in time order) over
// [startTime, endTime): anchors are onset positions within `phaseTolerance` of
// a beat (the position nearest a beat when none is). Fewer than two positions
// leave `beats` as it is. Beats carry confidence -1 and onset weight 1.
CW_EXPORT void CreateBeatListFromSalienceBeatPositions(const std::vector<SalienceBeatPosInfo>& positions,
                                                       double phaseTolerance, double startTime, double endTime,
                                                       std::vector<MetroBeat>& beats);

// Appends t to the ascending `times` when it is empty or when t lies between
// 0.7 and 1.5 periods after the last; true when it appended.
CW_EXPORT bool AppendBeatIfSpaced(std::vector<double>& times, double t, double period);
// The same for a descending list: t between 0.7 and 1.5 periods before the last.
CW_EXPORT bool AppendEarlierBeatIfSpaced(std::vector<double>& times, double t, double period);
