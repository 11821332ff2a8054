#pragma once
// The Viterbi pass both downbeat decoders make over a fixed beat list: one step
// per beat, a uniform start, back-pointers in the matrix store. Only the
// scoring of a step differs between the two state spaces.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/rhythm/backtracker.h"
#include "kit/rhythm/detail/score_buffer.h"
#include "kit/rhythm/downbeat_hmm.h"
#include "kit/rhythm/tracker_types.h"
#include "kit/rhythm/tracker_utils.h"

namespace kit_metre_detail {

// Drops from `beats` those whose frame (round(time x fps)) lies outside the
// observations, then returns the most likely state per remaining beat; empty
// without beats or states. `step(frame, row, previous, current, back)` scores
// one beat: it keeps in current[to] the best of previous[from] + transition +
// observation and its source in back[to]; current starts at kUnreached and
// back at 0 for every step.
template <class Step>
std::vector<unsigned> DecodeBeatSteps(const DownbeatObservations& observations, std::vector<Beat>& beats,
                                      unsigned fps, std::size_t numStates, Step step) {
  std::erase_if(beats, [&](const Beat& b) {
    const int frame = beat_time_to_frame(b.time, fps);
    return frame < 0 || static_cast<std::size_t>(frame) >= observations.size();
  });
  const std::size_t count = beats.size();
  if (count == 0 || numStates == 0) return {};

  ScoreBuffer previous(numStates), current(numStates);
  previous.fill(static_cast<float>(std::log(1.0 / static_cast<double>(numStates))));
  CMetroBeatTrackerHMMBacktrackerMatrix store(static_cast<int>(numStates), static_cast<int>(count));
  std::vector<std::int32_t> back(numStates);
  for (std::size_t t = 0; t < count; ++t) {
    current.fill(kUnreached);
    std::fill(back.begin(), back.end(), 0);
    const int frame = beat_time_to_frame(beats[t].time, fps);
    step(frame, observations[static_cast<std::size_t>(frame)], std::as_const(previous), current, back.data());
    store.Update(static_cast<int>(t), back);
    std::swap(previous, current);
  }
  const std::vector<std::int32_t> path = store.GetPath(static_cast<int>(previous.argmax()));
  return std::vector<unsigned>(path.begin(), path.end());
}

}  // namespace kit_metre_detail
