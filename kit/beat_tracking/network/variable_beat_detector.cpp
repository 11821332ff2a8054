/*
 * Decodes beats, downbeats and time signatures from three activation rows.
 * ComputeBeatsAndDownbeats refreshes the hint frames on its own copy, turns the hint-widened tempo
 * range into beat intervals, merges the candidate and hinted signatures, and hands all of it to
 * the HMM, whose Viterbi path becomes the beat list. The methods leave the detector unchanged.
 * GetStartStop stands apart from that path and is the one user of `threshold` here.
 */
#include "kit/beat_tracking/network/variable_beat_detector.h"

#include <algorithm>

#include "kit/rhythm/joint_decoder.h"
#include "kit/rhythm/tracker_utils.h"

namespace {

template <class Hint>
void RecomputeFrames(std::vector<Hint>& list, unsigned fps) {
  for (Hint& h : list) h.frame = beat_time_to_frame(h.time, fps);
}

}  // namespace

std::pair<int, int> CMetroVariableBeatDetector::TempoRangeWithHints(std::pair<int, int> range,
                                                                    const BeatTrackerHints& hints) {
  // Relies on the hinted tempi being in ascending order, since only the first and last are
  // compared. With bounds 133.3 and 300, a range of (60, 180) becomes (60, 300).
  auto [lo, hi] = range;
  const std::vector<float> tempi = hints.GetOccurringTempi();
  if (!tempi.empty()) {
    if (tempi.front() < static_cast<float>(lo)) lo = saturating_trunc(tempi.front());
    if (tempi.back() > static_cast<float>(hi)) hi = saturating_trunc(tempi.back());
  }
  // Leave room above the fastest tempo that neighbouring beat hints imply.
  const double fastest = hints.ComputeMinAndMaxTempoFromHints().second;
  // Compared with `hi` after the tempo hints have raised it; 0 means no tempo is implied. An
  // implied 300 over a limit of 250 gives 360.
  if (fastest != 0 && fastest > hi) hi = saturating_trunc(1.2 * fastest);
  return {lo, hi};
}

std::vector<TimeSigPair> CMetroVariableBeatDetector::TimeSignatures(const std::vector<int>& beatsPerBar,
                                                                   const BeatTrackerHints& hints) {
  std::vector<TimeSigPair> list;
  for (int n : beatsPerBar) list.emplace_back(n, n == 6 ? 8 : 4);
  for (const auto& signature : hints.GetOccurringTimeSignatures()) list.push_back(signature);
  // std::unique drops only neighbouring duplicates, so the list must be sorted first.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

std::pair<int, int> CMetroVariableBeatDetector::IntervalRange(std::pair<int, int> tempoRange) const {
  // The division is done in double, so a tempo of 0 gives infinity, which saturates instead of
  // dividing integers by zero.
  const double rate = frameRate;
  return {saturating_trunc(rate * 60.0 / tempoRange.second), saturating_trunc(rate * 60.0 / tempoRange.first)};
}

std::vector<Beat> CMetroVariableBeatDetector::ComputeBeatsAndDownbeats(
    const std::vector<float>& beatActivations, const std::vector<float>& beatNoDownbeatActivations,
    const std::vector<float>& downbeatActivations, std::pair<int, int> tempoRange,
    const std::vector<int>& beatsPerBar, bool allowTimeSignatureChanges, const BeatTrackerHints& hints) const {
  if (beatActivations.empty()) return {};
  BeatTrackerHints frameHints(hints);
  // Uses the hints' own rate, not `frameRate`, so hints meet the right activation frames only when
  // both rates agree.
  RecomputeFrames(frameHints.beatHints, frameHints.framesPerSecond);
  RecomputeFrames(frameHints.timeSigHints, frameHints.framesPerSecond);
  RecomputeFrames(frameHints.tempoHints, frameHints.framesPerSecond);

  const auto [minInterval, maxInterval] = IntervalRange(TempoRangeWithHints(tempoRange, frameHints));
  const std::vector<TimeSigPair> signatures = TimeSignatures(beatsPerBar, frameHints);
  const JointObservations observations = CMetroJointTimeSigBeatHMM::LogObservationDensities(
      beatActivations, beatNoDownbeatActivations, downbeatActivations, observationLambda, 0,
      static_cast<unsigned>(beatActivations.size()));

  CMetroJointTimeSigBeatHMM decoder;
  decoder.Init(minInterval, maxInterval, signatures, allowTimeSignatureChanges, false);
  const std::vector<std::int32_t> path = decoder.OptimizedViterbi(observations, frameHints);
  return decoder.PostProcessHMMResult(observations, path, static_cast<int>(frameRate));
}

std::pair<int, int> CMetroVariableBeatDetector::GetStartStop(const std::vector<float>& activations,
                                                             const std::vector<float>& /*unused*/) const {
  const auto n = static_cast<int>(activations.size());
  if (n == 0) return {0, 0};
  if (n == 1) return {0, 1};
  int start = -1;
  // Stops before the last frame; if only that one reaches the threshold, the fallback below still
  // returns (n - 1, n).
  for (int i = 0; i + 1 < n; ++i) {
    if (activations[static_cast<std::size_t>(i)] >= threshold) {
      start = i;
      break;
    }
  }
  if (start < 0) return {n - 1, n};
  for (int i = n - 1; i > start; --i) {
    if (activations[static_cast<std::size_t>(i)] >= threshold) return {start, i + 1};
  }
  return {start, start + 1};
}
