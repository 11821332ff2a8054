#pragma once
// Downbeats for a fixed beat list, one HMM step per beat, on a state space
// read from a parameter file ("DownBeatHMM/downbeathmm.mlbf" among the
// framework's resources; none ships, tests write their own). The file holds
// states and transitions as parallel feature vectors; the allowed bar lengths
// and two flags prune and shape the space when it is loaded. Labels downbeats
// only (numerator and denominator 0). Values; one thread at a time per object.
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/rhythm/downbeat_hmm.h"
#include "kit/rhythm/tracker_hints.h"

class CW_EXPORT CMetroDownBeatTrackerHMM {
 public:
  std::vector<int> stateDownbeat;         // 1 for a downbeat state
  std::vector<int> stateType;             // observation column (0 or 1)
  std::vector<int> stateBeatInBar;        // kept, not used in decoding
  std::vector<int> stateNumBeatsInBar;    // beats per bar of the state's bar
  std::vector<int> stateTimeSignatureId;  // kept, not used in decoding
  std::vector<unsigned> transitionFromState;  // renumbered over the kept states
  std::vector<unsigned> transitionToState;
  std::vector<float> transitionDensities;     // log scores, added as stored
  int numStates = 0;
  int numTransitions = 0;
  double hintPenalty = 0;  // 100000 after Init
  std::vector<int> allowedBeatsPerBar;
  bool allowBarLengthChanges = false;     // false: no transition joins two bar lengths
  bool penalizeBarLengthChanges = false;  // a change without a signature hint costs hintPenalty

  CMetroDownBeatTrackerHMM() = default;
  // Loads at once with an empty allowed list (no state with 0..12 beats per
  // bar is kept) and no hint penalty.
  explicit CMetroDownBeatTrackerHMM(const std::string& path);

  void Init(const std::vector<int>& allowedBeatsPerBar, bool allowBarLengthChanges, bool penalizeBarLengthChanges);
  void InitFromMLBF(const std::string& path);
  // Appends to the tables: states whose bar length is not disallowed (0..12
  // minus the allowed list; other lengths are always kept) and the transitions
  // between kept states, renumbered. A transition naming a state past the
  // state vectors is left out; states are counted over the shortest state vector.
  void AdaptData(const std::vector<int>& downbeat, const std::vector<int>& type,
                 const std::vector<int>& beatInBar, const std::vector<int>& numBeatsInBar,
                 const std::vector<int>& timeSignatureId, const std::vector<int>& from, const std::vector<int>& to,
                 const std::vector<float>& densities);

  static DownbeatObservations LogObservationDensities(const std::vector<float>& nonDownbeat,
                                                      const std::vector<float>& downbeat, unsigned first,
                                                      unsigned end) {
    return CMetroDownBeatTimeSigHMM::LogObservationDensities(nonDownbeat, downbeat, first, end);
  }
  // Drops the beats whose frame lies outside the observations, then the most
  // likely state per beat; empty without beats or states.
  std::vector<unsigned> Viterbi(const DownbeatObservations& observations, std::vector<Beat>& beats,
                                const BeatTrackerHints& hints, unsigned fps);
  // Beat times with the states' downbeat flags; throws std::out_of_range when
  // the path is shorter than the list.
  std::vector<Beat> PostProcessHMMResult(const std::vector<Beat>& beats, const std::vector<unsigned>& path);
  std::vector<Beat> Process(const DownbeatObservations& observations, std::vector<Beat>& beats,
                            const BeatTrackerHints& hints, unsigned fps);
};
