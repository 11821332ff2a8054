#pragma once
// Section reanalysis: the beats of one section of a result detected anew from
// its onsets with the streaming beat HMM, the beats outside kept. Either end
// can be locked (its beat stays and the new beats meet it); an expected
// interval and intervals at the two ends, and the user's beat and tempo hints,
// take part; tempo hints the new beats miss by 2, 1/2, 3, 1/3 or 3/2 correct
// them section by section. Exported for the host application.
//
// Runs on the caller's thread; the progress callback is called there between
// chunks of onsets and may stop the run, which leaves everything unchanged.
// Intervals of 0 or less count as not given.
#include <vector>

#include "kit/beat_tracking/classic/beat_mapping.h"  // MetroAnalysisProgressCB
#include "kit/export.h"
#include "kit/result_model/metro_result.h"

// Beats of [from, to] in absolute time from the onsets there; empty without
// onsets in the range or when the callback stops the run.
CW_EXPORT std::vector<MetroBeat> AnalyzeBeatsFromOnsets(const std::vector<MetroBeat>& onsets, double from, double to,
                                                        bool lockStart, bool lockEnd,
                                                        const CMetroAnalyzerHints& hints, double expectedInterval,
                                                        double startInterval, double endInterval,
                                                        MetroAnalysisProgressCB* callback);

// The list with the section between `first` and `last` (the end of the list:
// open) replaced by beats detected from the onsets and the beat hints; empty
// when nothing could be detected.
CW_EXPORT std::vector<MetroBeat> ReanalyzeSection(const std::vector<MetroBeat>& beats,
                                                  MetroBeatList::const_iterator first,
                                                  MetroBeatList::const_iterator last,
                                                  const std::vector<MetroBeat>& onsets,
                                                  const CMetroAnalyzerHints& hints, double maxTempo,
                                                  double expectedInterval, double startInterval,
                                                  double endInterval, MetroAnalysisProgressCB* callback);

// Reanalyses [from, to] of the result; downbeat hints set the downbeat and,
// for a section from 0, the signature. Returns the time of the section's first
// beat after the change (0 with an open start or nothing changed).
CW_EXPORT double ReanalyzeSectionInResult(CMetroResult& result, double from, double to, bool lockStart,
                                          bool lockEnd, const CMetroAnalyzerHints& hints, double maxTempo,
                                          double expectedInterval, double startInterval, double endInterval,
                                          MetroAnalysisProgressCB* callback);
