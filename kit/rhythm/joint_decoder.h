#pragma once
// The joint time-signature and beat decoder: one Viterbi pass over the joint
// state space (kit/rhythm/joint_hmm.h) turns three frame-wise network
// activations (beat, beat that is not a downbeat, downbeat; 100 frames per
// second) into beats with downbeat flags and time signatures.
//
// Hints are soft: a violated beat, downbeat or time-signature hint costs
// `hintPenalty` in log score rather than forbidding a step, so the path with
// the fewest violations wins. A tempo hint (tempo, factor) narrows the beat
// intervals to [rate x 60 / (tempo x factor), factor x 60 x rate / tempo]; a
// time-signature hint in force restricts the space to that signature. Without
// hints the time signature cannot change along the path. Scores are float
// natural logarithms. An object serves one thread at a time.
#include <array>
#include <cstdint>
#include <vector>

#include "kit/export.h"
#include "kit/rhythm/joint_hmm.h"
#include "kit/rhythm/tracker_hints.h"

// One row per frame: log densities of observation types 0 (no beat), 1 (beat,
// not a downbeat) and 2 (downbeat).
using JointObservations = std::vector<std::array<float, 3>>;

class CW_EXPORT CMetroJointTimeSigBeatHMM {
 public:
  CMetroJointHMMConfiguration configuration;
  double hintPenalty = 100000.0;
  std::int32_t minInterval = 0;  // frames per beat
  std::int32_t maxInterval = 0;

  // Builds the space (see CMetroJointHMMConfiguration::Init).
  void Init(int minInterval, int maxInterval, const std::vector<TimeSigPair>& timeSignatures,
            bool allowTimeSignatureChanges, bool loadFromFile);

  // The most likely state per frame. Empty for no frames, and for a space
  // without states (an empty time-signature list or a range without intervals).
  // Hints are read by frame at their own frame rate; the active part of the
  // configuration is left as the last hint restricted it.
  std::vector<std::int32_t> OptimizedViterbi(const JointObservations& observations, const BeatTrackerHints& hints);
  // One beat per run of beat frames (observation types 1 and 2) of the path,
  // placed between frames by ComputePlacement; the run's last state gives its
  // downbeat flag and time signature. Path entries outside the space, or beyond
  // the observations, end a run.
  std::vector<Beat> PostProcessHMMResult(const JointObservations& observations, const std::vector<std::int32_t>& path,
                                         int frameRate);
  // Seconds of the beat that `frames` (one run) stand for: the frame with the
  // largest observation of `type` (the first of equal maxima), moved towards its
  // neighbours by their log-density weights. 0 for an empty run.
  static float ComputePlacement(const JointObservations& observations, const std::vector<int>& frames, int type,
                                int frameRate);
  std::vector<Beat> Process(const JointObservations& observations, const BeatTrackerHints& hints, int frameRate);
  // Rows for frames [first, end) of the three activations, each clipped to
  // [1e-6, 0.999999] (NaN to 1e-6): type 0 is ln((1 - beat) / (lambda - 1)),
  // types 1 and 2 the logs of the other two. Stops at the shortest input.
  static JointObservations LogObservationDensities(const std::vector<float>& beat,
                                                   const std::vector<float>& beatNoDownbeat,
                                                   const std::vector<float>& downbeat, double lambda, unsigned first,
                                                   unsigned end);
};
