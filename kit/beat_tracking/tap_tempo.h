#pragma once
// Tempo information from the user's taps (the beat hints of a hint set): every
// interval between consecutive taps is a tempo measurement, and measurements
// of similar tempo merge into TapTempoInfo records. Plain functions and
// values, safe from any thread.
#include <vector>

#include "kit/export.h"
#include "kit/result_model/analyzer_hints.h"

struct CW_EXPORT TapTempoInfo {
  double minTempo = 0;   // BPM, lowest merged measurement
  double maxTempo = 0;   // BPM, highest
  double tempo = 0;      // BPM, weighted mean
  double startTime = 0;  // s, first tap covered
  double endTime = 0;    // s, last tap covered
  double weight = 0;     // merged intervals (global view: their share of the range's intervals)

  // Weighted mean tempo, wider range and span (a NaN loses to a number), summed weight.
  void Add(const TapTempoInfo& other);
  // This tempo is double (half) the given one within the tolerance: 1 - ratio < tolerance.
  bool IsDoubleTempo(double tempo, double tolerance) const;
  bool IsHalfTempo(double tempo, double tolerance) const;
};

// Clusters of similar tempo over the taps in [startTime, endTime], largest weight first.
CW_EXPORT std::vector<TapTempoInfo> GlobalTapTempoInfoFromHints(const CMetroAnalyzerHints& hints, double startTime,
                                                                double endTime, double maxDeviation);
// Runs of neighbouring taps with a steady tempo in [startTime, endTime), by start
// time; intervals between two downbeat taps are not measured; runs of fewer than
// two intervals are dropped.
CW_EXPORT std::vector<TapTempoInfo> TapTempoInfoSequences(const CMetroAnalyzerHints& hints, double startTime,
                                                          double endTime, double maxDeviation);
// "TapTempoInfoList:" and one line per record on standard output.
CW_EXPORT void TraceTapTempoInfoList(const std::vector<TapTempoInfo>& list);
