/*
 * Turns tap times into beat hints inside the held hint set and reads them back. The beat list is
 * built aside, sorted, then swapped in whole, so a second call replaces the earlier taps.
 */
#include "kit/session/metro_hints.h"

#include <algorithm>
#include <cmath>

CWMetroHints::CWMetroHints(const std::vector<double>& taps) { compileTaps(taps); }

void CWMetroHints::setSignature(MetroSignature signature) { hints_.SetSingleSignatureHint(signature); }

void CWMetroHints::compileTaps(const std::vector<double>& taps) {
  if (taps.empty()) {
    hints_ = CMetroAnalyzerHints();
    return;
  }
  std::vector<CMetroAnalyzerHints::BeatHint> hints;
  hints.reserve(taps.size());
  for (const double tap : taps) hints.push_back({tap, -1.0, false, false});
  // A strict order even for taps that are not numbers (NaN first), which a
  // plain comparison of times does not give.
  std::stable_sort(hints.begin(), hints.end(), [](const auto& a, const auto& b) {
    const bool a_nan = std::isnan(a.time), b_nan = std::isnan(b.time);
    // Plain `<` is false both ways for NaN, so NaN would tie with 1.0 and with 3.0 although 1.0 <
    // 3.0, and the sort needs ties to be transitive.
    if (a_nan || b_nan) return a_nan && !b_nan;
    return a.time < b.time;
  });
  hints_.beatHints = std::move(hints);
  hints_.GroupBeatHints();
}

std::vector<double> CWMetroHints::beatHintTimes() const {
  std::vector<double> times;
  times.reserve(hints_.beatHints.size());
  for (const auto& hint : hints_.beatHints) times.push_back(hint.time);
  return times;
}
