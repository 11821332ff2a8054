#pragma once
// The network tracker's variable-tempo decoder: beats, downbeats and time
// signatures from the network's frame-wise activations in one Viterbi pass over
// the joint beat and time-signature space (kit/rhythm/joint_decoder.h), letting
// tempo and bar length follow the music and honouring the hints.
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/rhythm/joint_hmm.h"
#include "kit/rhythm/tracker_hints.h"

class CW_EXPORT CMetroVariableBeatDetector {
 public:
  std::uint32_t frameRate = 100;   // frames per second of the activations
  float threshold = 0.05f;         // activation level GetStartStop looks for
  float observationLambda = 16.0f;  // lambda of the observation densities

  CMetroVariableBeatDetector() = default;
  void SetThreshold(float value) { threshold = value; }

  // Decodes three activation rows of equal length (beat, beat that is not a
  // downbeat, downbeat; one value per frame) within `tempoRange` (slowest,
  // fastest BPM), widened by the hints, with bars of the candidate lengths (6
  // counts as 6/8, any other n as n/4) and the hinted signatures. Returns the
  // beats in time order, each with its downbeat flag and time signature; empty
  // for empty activations or when no state can be built (no signature, or a
  // range without intervals). Throws tb::ValueError when the range implies more
  // states than can be numbered (a slowest tempo near 0).
  std::vector<Beat> ComputeBeatsAndDownbeats(const std::vector<float>& beatActivations,
                                             const std::vector<float>& beatNoDownbeatActivations,
                                             const std::vector<float>& downbeatActivations,
                                             std::pair<int, int> tempoRange, const std::vector<int>& beatsPerBar,
                                             bool allowTimeSignatureChanges, const BeatTrackerHints& hints) const;

  // The frame range [start, stop) holding the activations that reach
  // `threshold`: start is the first such frame among all but the last, stop one
  // past the last such frame after start. (n - 1, n) when none is found; (0, 1)
  // for one value, (0, 0) for none. The second list is not read.
  std::pair<int, int> GetStartStop(const std::vector<float>& activations, const std::vector<float>& unused) const;

  // The steps ComputeBeatsAndDownbeats takes, for callers that need them alone:
  // the tempo range widened by the hinted tempi and the fastest tempo the beat
  // hints imply;
  static std::pair<int, int> TempoRangeWithHints(std::pair<int, int> tempoRange, const BeatTrackerHints& hints);
  // the sorted, distinct signatures of the candidates and the hints;
  static std::vector<TimeSigPair> TimeSignatures(const std::vector<int>& beatsPerBar, const BeatTrackerHints& hints);
  // the beat intervals in frames, (trunc(rate x 60 / fastest), trunc(rate x 60 / slowest)).
  std::pair<int, int> IntervalRange(std::pair<int, int> tempoRange) const;
};
