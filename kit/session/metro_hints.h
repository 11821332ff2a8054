#pragma once
// CWMetroHints: a hint set (CMetroAnalyzerHints) as an object, so that hints
// can travel in an analysis option dictionary; tap times a user gives become
// beat hints here.
//
// A plain value holder: build it on one thread and hand it over. Nothing here
// throws but allocation.
#include <vector>

#include "kit/export.h"
#include "kit/result_model/analyzer_hints.h"

class CW_EXPORT CWMetroHints {
 public:
  // The default hint set: every list empty, no downbeat hint, no snapping.
  CWMetroHints() = default;
  // The default set, then compileTaps(taps).
  explicit CWMetroHints(const std::vector<double>& taps);
  // A copy of `hints`.
  explicit CWMetroHints(const CMetroAnalyzerHints& hints) : hints_(hints) {}

  static CWMetroHints metroHintsWithTaps(const std::vector<double>& taps) { return CWMetroHints(taps); }

  // The held hint set, which an analyser reads (and a caller may edit).
  CMetroAnalyzerHints* analyzerHints() { return &hints_; }
  const CMetroAnalyzerHints* analyzerHints() const { return &hints_; }

  // The time-signature hints become exactly one hint, `signature` from time 0.
  void setSignature(MetroSignature signature);
  // Tap times (seconds, any order) become the beat hints {tap, no bar position},
  // sorted by time and grouped; the other hints stay. No taps reset the whole
  // set to the default. Times that are not numbers sort first.
  void compileTaps(const std::vector<double>& taps);
  // Times of the beat hints, in list order.
  std::vector<double> beatHintTimes() const;

 private:
  CMetroAnalyzerHints hints_;
};
