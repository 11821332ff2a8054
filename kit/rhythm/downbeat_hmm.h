#pragma once
// Downbeats and time signatures for a beat list whose times are fixed: a
// hidden state is "this beat is beat i of a bar of signature s", one HMM step
// per beat. Within a bar the chain is deterministic; a bar end moves to the
// first beat of a bar of the same signature (probability 1 - 0.00001 (K - 1),
// K the list length) or of another listed signature (0.00001 each).
// The constant-tempo path of the network tracker labels its beat grid with it.
// Values, no shared state; one thread at a time per object.
#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <vector>

#include "kit/export.h"
#include "kit/rhythm/joint_hmm.h"
#include "kit/rhythm/tracker_hints.h"

struct CMetroDownbeatHMMTransition {
  int target = 0;
  double logProbability = 0;  // natural logarithm
};

struct CW_EXPORT CMetroDownbeatHMMState {
  int id = 0;
  bool isFirstBeat = false;  // the downbeat
  bool isLastBeat = false;
  std::int16_t observationType = 0;  // 1 for the first beat of a bar, else 0
  int timeSignatureIndex = 0;
  TimeSigPair timeSignature;
  std::vector<CMetroDownbeatHMMTransition> transitions;

  CMetroDownbeatHMMState(int id, TimeSigPair timeSignature, int timeSignatureIndex, bool isFirstBeat,
                         bool isLastBeat);
};

// "id first last type index, Transitions: id->target:lp ..." (no line end).
CW_EXPORT std::ostream& operator<<(std::ostream& os, const CMetroDownbeatHMMState& state);

class CW_EXPORT CMetroDownbeatHMMConstructor {
 public:
  double changeProbability = 0.00001;
  std::vector<TimeSigPair> timeSignatures;  // duplicates kept
  std::vector<CMetroDownbeatHMMState> states;
  std::map<TimeSigPair, int> timeSignatureToIndex;  // the last position of a repeated signature
  std::map<int, TimeSigPair> indexToTimeSignature;  // every position

  // Entries with fewer than one beat per bar add no states but count in K.
  explicit CMetroDownbeatHMMConstructor(const std::vector<TimeSigPair>& timeSignatures);
  void CreateStates();
};

struct DownbeatConfigState {
  std::int16_t observationType = 0;
  std::uint8_t downbeat = 0;
  std::int16_t timeSignatureIndex = 0;
};

using DownbeatConfigTransition = JointHMMTransition;

class CW_EXPORT CMetroDownbeatHMMConfiguration {
 public:
  std::vector<TimeSigPair> timeSignatures;
  bool flag = false;  // kept, read by nothing
  std::map<TimeSigPair, int> timeSignatureToIndex;
  std::map<int, TimeSigPair> indexToTimeSignature;
  std::vector<DownbeatConfigState> states;
  std::vector<DownbeatConfigTransition> transitions;  // grouped by source, ascending
  int numStates = 0;
  int numTransitions = 0;

  // Builds the tables from the list, replacing any earlier ones.
  void Init(const std::vector<TimeSigPair>& timeSignatures, bool flag);
  void InitDynamically();
};

// One row per frame: ln of the beat-without-downbeat and of the downbeat activation.
using DownbeatObservations = std::vector<std::array<float, 2>>;

class CW_EXPORT CMetroDownBeatTimeSigHMM {
 public:
  CMetroDownbeatHMMConfiguration configuration;
  double hintPenalty = 100000;  // subtracted per violated hint

  void Init(const std::vector<TimeSigPair>& timeSignatures, bool flag);
  // Rows for frames [first, end), each activation clipped to [1e-6, 0.999999]
  // (NaN to 1e-6) before the logarithm. Stops at the shorter input.
  static DownbeatObservations LogObservationDensities(const std::vector<float>& nonDownbeat,
                                                      const std::vector<float>& downbeat, unsigned first,
                                                      unsigned end);
  // Removes from `beats` those whose frame (round(time x fps)) lies outside the
  // observations, then returns the most likely state per remaining beat. A
  // signature change without a time-signature hint, a state off the hinted
  // signature and a non-downbeat at a downbeat hint each cost hintPenalty.
  // Empty when no beat is left or the space has no states.
  std::vector<unsigned> Viterbi(const DownbeatObservations& observations, std::vector<Beat>& beats,
                                const BeatTrackerHints& hints, unsigned fps);
  // The beats with downbeat flags and signatures of their states; throws
  // std::out_of_range when the path is shorter than the list.
  std::vector<Beat> PostProcessHMMResult(const std::vector<Beat>& beats, const std::vector<unsigned>& path);
  // Viterbi, then the labels of the remaining beats; empty when the space has no states.
  std::vector<Beat> Process(const DownbeatObservations& observations, std::vector<Beat>& beats,
                            const BeatTrackerHints& hints, unsigned fps);
};
