#pragma once
// A prior over beat intervals from the user's beat hints near a point in time:
// one weight per interval in frames, 0 for the best-supported intervals and
// down to -D/15 elsewhere (D the number of hint pairs that counted). Recent
// pairs and pairs close to the point count more. Writes trace lines to
// standard output while it works. One object per decoding, one thread.
#include <utility>

#include "kit/export.h"
#include "kit/rhythm/detail/score_buffer.h"
#include "kit/rhythm/tracker_hints.h"

class CW_EXPORT TempoWeighting {
 public:
  std::int32_t maxInterval;
  std::uint32_t frameRate;
  kit_metre_detail::ScoreBuffer weights;  // maxInterval + 1 entries, 64-byte aligned

  // The minimum interval is accepted and not used. maxInterval must not be negative.
  TempoWeighting(int minInterval, int maxInterval, unsigned frameRate);

  // Rebuilds the weights for `frame` from the hint pairs before and around it.
  void ComputeWeighting(const BeatTrackerHints& hints, int frame);
  // Adds the contribution of one hint pair (rank 0 nearest the current time,
  // distance measured from a) and returns its count, 0 when it is rejected.
  int ProcessDatapoint(const BeatTrackerBeatHint& a, const BeatTrackerBeatHint& b, double currentTime, double rank,
                       std::pair<int, int> timeSignature);

 private:
  int Contribute(const BeatTrackerBeatHint& a, const BeatTrackerBeatHint& b, double delta, double rank,
                 std::pair<int, int> timeSignature);
};
