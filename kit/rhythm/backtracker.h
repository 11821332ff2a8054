#pragma once
// Stores for the back-pointers of a Viterbi pass over T frames and N states,
// and the walk back from the best final state.
//
// The matrix store keeps every state's winning predecessor at every frame
// (4 bytes x T x N). The optimized store keeps nothing per frame for a state
// with one predecessor (it is fixed) and a 16-bit index into a pool of possible
// predecessors for a state with several: in the joint beat space only beat and
// bar starts have several, so a 4-minute song needs megabytes, not gigabytes.
// A store serves one pass on one thread: built before the first frame, updated
// once per frame in ascending order, read once by GetPath.
#include <cstdint>
#include <vector>

#include "kit/export.h"
#include "kit/rhythm/joint_hmm.h"

class CW_EXPORT CMetroBeatTrackerHMMBacktracker {
 public:
  std::int32_t numFrames = 0;
  std::int32_t numStates = 0;

  CMetroBeatTrackerHMMBacktracker(int numStates, int numFrames);
  virtual ~CMetroBeatTrackerHMMBacktracker();
  // Records the winners of `frame` (0 <= frame < numFrames): backPointers[s] is
  // the predecessor of state s.
  virtual void Update(int frame, const std::vector<std::int32_t>& backPointers) = 0;
  // The state of every frame, ending with `finalState`.
  virtual std::vector<std::int32_t> GetPath(int finalState) const = 0;
};

class CW_EXPORT CMetroBeatTrackerHMMBacktrackerMatrix final : public CMetroBeatTrackerHMMBacktracker {
 public:
  std::vector<std::int32_t> backPointers;  // numFrames rows of numStates

  CMetroBeatTrackerHMMBacktrackerMatrix(int numStates, int numFrames);
  void Update(int frame, const std::vector<std::int32_t>& backPointers) override;
  // All zeros for no frames.
  std::vector<std::int32_t> GetPath(int finalState) const override;
};

class CW_EXPORT CMetroBeatTrackerHMMStatePredHistory {
 public:
  std::int32_t numSteps = 0;
  bool isSinglePredecessor = false;
  std::int32_t predecessor = 0;      // the fixed predecessor of a single-predecessor state
  std::vector<std::int16_t> history;  // per step, a pool index; only for several predecessors

  explicit CMetroBeatTrackerHMMStatePredHistory(int numSteps);
  void SetToSinglePredecessor();
  void SetToMultiPredecessors();  // sizes the history to numSteps (zeros)
  int GetPredecesorAtStep(int step) const;
  void UpdatePredecessorAtStep(int step, int value);  // nothing for a single-predecessor state
};

class CW_EXPORT CMetroBeatTrackerHMMBacktrackerOptimized final : public CMetroBeatTrackerHMMBacktracker {
 public:
  // The pool index is a signed 16-bit value.
  static constexpr std::size_t kMaxPoolSize = 32767;

  std::vector<std::int32_t> predecessorCount;       // transitions entering each state
  std::vector<std::int32_t> multiPredecessorStates;  // ascending
  std::vector<std::int32_t> singlePredecessorStates;  // ascending
  std::vector<CMetroBeatTrackerHMMStatePredHistory> histories;  // one per state
  std::vector<std::int16_t> poolIndex;  // position in predecessorPool, -1 when absent
  // Sources of the transitions into multi-predecessor states, once each, in
  // order of first appearance.
  std::vector<std::int32_t> predecessorPool;

  // From a transition table; throws tb::ValueError when more than kMaxPoolSize
  // states precede multi-predecessor states (their indexes would not fit).
  CMetroBeatTrackerHMMBacktrackerOptimized(const std::vector<JointHMMTransition>& transitions, int numStates,
                                           int numFrames);
  // From parallel lists of sources and targets of equal length.
  CMetroBeatTrackerHMMBacktrackerOptimized(const std::vector<int>& sources, const std::vector<int>& targets,
                                           int numStates, int numFrames);
  // Not copied: it points into its own histories (a move keeps them).
  CMetroBeatTrackerHMMBacktrackerOptimized(const CMetroBeatTrackerHMMBacktrackerOptimized&) = delete;
  CMetroBeatTrackerHMMBacktrackerOptimized& operator=(const CMetroBeatTrackerHMMBacktrackerOptimized&) = delete;
  CMetroBeatTrackerHMMBacktrackerOptimized(CMetroBeatTrackerHMMBacktrackerOptimized&&) = default;
  CMetroBeatTrackerHMMBacktrackerOptimized& operator=(CMetroBeatTrackerHMMBacktrackerOptimized&&) = default;

  void SetupBacktrackingContainer(const std::vector<int>& predecessors);
  void CreateMapping(const std::vector<JointHMMTransition>& transitions);
  void CreateMapping(const std::vector<int>& sources, const std::vector<int>& targets);

  // Stores only the multi-predecessor states' winners; each must be a pool state.
  void Update(int frame, const std::vector<std::int32_t>& backPointers) override;
  // Walks back from `finalState`; frames the walk does not reach stay 0 (also
  // all frames for a final state outside the space). The walk ends at a state
  // without a predecessor or a stored index outside the pool.
  std::vector<std::int32_t> GetPath(int finalState) const override;

 private:
  // The history rows of multiPredecessorStates, in that order: Update writes one
  // entry per row per frame without visiting the per-state records.
  std::vector<std::int16_t*> multiHistories_;

  template <class Source, class Target>
  void Build(std::size_t count, Source source, Target target);
  template <class Source, class Target>
  void Map(std::size_t count, Source source, Target target);
};
