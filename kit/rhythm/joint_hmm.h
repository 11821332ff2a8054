#pragma once
// The joint beat and time-signature state space of the variable-tempo decoder,
// as state objects (CMetroJointHMMConstructor) and as the compact tables the
// Viterbi pass runs on (CMetroJointHMMConfiguration).
//
// A state is one frame (100 per second) inside one beat of a bar, for every
// listed time signature and every beat interval (frames per beat) of a range.
// States are numbered time signature by time signature in list order, then
// interval ascending, then beat, then frame. Within a beat a state steps to the
// next frame (log probability 0); the last frame of a beat jumps to the first
// frame of the next beat at any interval of the same signature, and the last
// frame of a bar to the first frame of a bar of any signature, weighted by how
// close the two tempi are. The space is built by the shared builder
// tb/joint_space.h, so the engine's rhythm decoder numbers and weighs it
// identically. Values, no shared state; one thread at a time per object.
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kit/export.h"

using TimeSigPair = std::pair<int, int>;  // (beats per bar, note value)

struct CMetroJointHMMTransition {
  std::int32_t target = 0;
  double logProbability = 0;  // natural logarithm
};

struct CW_EXPORT CMetroJointHMMState {
  std::int32_t id = 0;
  std::int16_t interval = 0;  // frames per beat
  bool isBeatStart = false;
  bool isDownbeat = false;
  // 2 the first three frames of the bar, 1 the first three of another beat, 0 else.
  std::int16_t observationType = 0;
  std::int32_t timeSignatureIndex = 0;
  std::pair<std::int32_t, std::int32_t> timeSignature;
  std::vector<CMetroJointHMMTransition> transitions;  // ascending target

  CMetroJointHMMState(int id, int interval, TimeSigPair timeSignature, int timeSignatureIndex, bool isBeatStart,
                      bool isDownbeat, int observationType);
};

// "id n/d index beatStart downbeat type interval, Transitions: id->target:lp ..." (no line end).
CW_EXPORT std::ostream& operator<<(std::ostream& os, const CMetroJointHMMState& state);

class CW_EXPORT CMetroJointHMMConstructor {
 public:
  std::vector<TimeSigPair> timeSignatures;
  std::int32_t minInterval = 0;
  std::int32_t maxInterval = 0;
  double lambda = 100.0;           // sharpness of the tempo-change weight
  double minProbability = 1e-20;   // floor of the tempo-change weight
  std::vector<CMetroJointHMMState> states;  // indexed by id
  // Boundaries of the last time signature built, per beat position.
  std::vector<std::vector<std::int32_t>> beatEndStates;    // last frames of beats 0 .. n - 2
  std::vector<std::vector<std::int32_t>> beatStartStates;  // first frames of beats 1 .. n - 1
  std::vector<std::int32_t> barEndStates;    // over all signatures
  std::vector<std::int32_t> barStartStates;  // over all signatures
  // A signature listed more than once maps to its last position; every position maps back.
  std::map<TimeSigPair, std::int32_t> timeSignatureToIndex;
  std::map<std::int32_t, TimeSigPair> indexToTimeSignature;

  // Builds the whole space. A signature with fewer than one beat per bar, a note
  // value of 0 (no tempo to compare across bars) or a lower interval bound above
  // maxInterval gets no states but keeps its index. Throws tb::ValueError when the
  // space would hold more states than an int32 numbers.
  CMetroJointHMMConstructor(const std::vector<TimeSigPair>& timeSignatures, int minInterval, int maxInterval);

  // All states and transitions (run by the constructor).
  void CreateStates();
  // Appends one block (one signature at one interval) with its within-beat
  // transitions and registers its boundaries; the jumps between beats and bars
  // are left to the caller.
  void CreateStates(TimeSigPair timeSignature, int interval);
  // max(0.5 (exp(-lambda |a/b - 1|) + exp(-lambda |b/a - 1|)), minProbability); NaN gives the floor.
  double ComputeProbability(double a, double b) const;
};

// One state of the compact table: its id is its position.
struct JointConfigState {
  std::int16_t observationType = 0;
  std::int16_t interval = 0;
  std::int16_t timeSignatureIndex = 0;
};

struct JointHMMTransition {
  std::int32_t fromState = 0;
  std::int32_t toState = 0;
  float logProbability = 0;
};

class CW_EXPORT CMetroJointHMMConfiguration {
 public:
  std::int32_t minInterval = 0;
  std::int32_t maxInterval = 0;
  std::vector<TimeSigPair> timeSignatures;
  bool allowTimeSignatureChanges = true;  // read only by the parameter-file build
  std::vector<JointConfigState> states;
  std::vector<JointHMMTransition> transitions;  // grouped by source, ascending
  std::vector<bool> activeStates;  // target of at least one active transition
  // Indexes into `transitions` of the active part, ascending:
  std::vector<std::int32_t> singlePredecessorTransitions;  // target has exactly one predecessor
  // Target has several predecessors, log probability above -20 and the source's signature.
  std::vector<std::int32_t> prunedMultiPredecessorTransitions;
  std::vector<std::int32_t> multiPredecessorTransitions;  // target has several predecessors
  std::vector<std::int32_t> inactiveMultiPredecessorStates;  // ascending ids
  std::vector<bool> hasSinglePredecessor;   // over the whole table
  std::vector<std::int32_t> naturalPredecessor;  // a predecessor of the same interval and signature, else 0
  std::int32_t numStates = 0;
  std::int32_t numTransitions = 0;
  std::map<TimeSigPair, std::int32_t> timeSignatureToIndex;
  std::map<std::int32_t, TimeSigPair> indexToTimeSignature;

  // Builds the tables (replacing earlier ones) and makes everything active. The
  // run-time build is the one in use; loadFromFile reads the framework's
  // "DownBeatHMM/jointtimesighmm.mlbf" (none ships: no states). Throws
  // tb::ValueError when the space cannot be numbered in 16-bit intervals and
  // signature indexes.
  void Init(int minInterval, int maxInterval, const std::vector<TimeSigPair>& timeSignatures,
            bool allowTimeSignatureChanges, bool loadFromFile);
  void InitDynamically();
  // Appends the states of the listed signatures within the interval range and
  // the transitions between them (renumbered) from a parameter file; without
  // allowTimeSignatureChanges, transitions between signatures are left out.
  void InitFromMLBF(const std::string& path);

  void SetAllActive();
  // Restricts the active part to one signature and/or an interval range; a
  // value below 1 lifts the restriction of its pair. A signature that is not
  // listed selects index 0.
  void UpdateActiveTransitions(int numerator, int denominator, int minInterval, int maxInterval);
  // The three restrictions (both bounds kept; both excluded; the signature only).
  // Each expects the active lists and flags to be cleared.
  void UpdateActiveTransitionsWithTempoRange(int minInterval, int maxInterval);
  void UpdateActiveTransitionsWithSingleTimeSigAndTempoRange(int numerator, int denominator, int minInterval,
                                                             int maxInterval);
  void UpdateActiveTransitionsWithSingleTimeSig(int numerator, int denominator);

 private:
  void ClearActive();
  void FileTransition(std::int32_t index);
  template <class Test>
  void ActivateTargets(Test test);
};
