#pragma once
// A time range of an earlier result that a new analysis of the network beat
// tracker keeps. Plain values; no operation reports an error.
#include <cstdint>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/rhythm/tracker_hints.h"
#include "kit/rhythm/tracker_types.h"

class CMetroResult;

struct LockedRangeTimeSig {
  double time = 0;
  std::int32_t numerator = 0;
  std::int32_t denominator = 0;
};

// A time range of an earlier result whose beats, bar starts and time signatures
// a new analysis keeps. The result must hold at least two beats; a result
// without time-signature nodes counts as 4/4.
class CW_EXPORT LockedRange {
 public:
  double startTime = 0;  // the result beat closest to the requested start
  double endTime = 0;    // the result beat closest to the requested end
  std::vector<LockedRangeTimeSig> timeSignatures;
  std::vector<Beat> beats;

  LockedRange(double startTime, double duration, const CMetroResult& result, const BeatTrackerHints& hints);
  LockedRange(const CMetroAnalyzerHints::LockRangeHint& hint, const CMetroResult& result,
              const BeatTrackerHints& hints);
  // Appends the range's beats and signature changes.
  void Init(double startTime, double duration, const CMetroResult& result, const BeatTrackerHints& hints);
};
