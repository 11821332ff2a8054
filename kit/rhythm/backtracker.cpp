/*
 * Records which predecessor won each state at each frame of a Viterbi pass, then follows those
 * records backwards into one state per frame. The matrix store copies a full row per frame. The
 * optimized store first counts the transitions entering each state; only states entered by two or
 * more get a history row, which holds indexes into a shared pool of source states. Build must
 * count before SetupBacktrackingContainer and Map run, since both choose by those counts. Update
 * then fills the rows, and GetPath turns the indexes back into states through the same pool.
 */
#include "kit/rhythm/backtracker.h"

#include <algorithm>
#include <string>

#include "tb/error.h"

CMetroBeatTrackerHMMBacktracker::CMetroBeatTrackerHMMBacktracker(int states, int frames)
    : numFrames(frames), numStates(states) {}

CMetroBeatTrackerHMMBacktracker::~CMetroBeatTrackerHMMBacktracker() = default;

// Negative sizes are raised to 0 before the cast, which would otherwise turn -1 into a huge count.
// The product is taken in size_t because states times frames can exceed the range of int.
CMetroBeatTrackerHMMBacktrackerMatrix::CMetroBeatTrackerHMMBacktrackerMatrix(int states, int frames)
    : CMetroBeatTrackerHMMBacktracker(states, frames),
      backPointers(static_cast<std::size_t>(std::max(states, 0)) * static_cast<std::size_t>(std::max(frames, 0)), 0) {}

void CMetroBeatTrackerHMMBacktrackerMatrix::Update(int frame, const std::vector<std::int32_t>& pointers) {
  // Rows lie one after another: with 32 states, frame 2 fills entries 64 to 95. The caller must
  // pass at least numStates pointers.
  std::copy_n(pointers.begin(), numStates, backPointers.begin() + static_cast<std::ptrdiff_t>(frame) * numStates);
}

std::vector<std::int32_t> CMetroBeatTrackerHMMBacktrackerMatrix::GetPath(int state) const {
  std::vector<std::int32_t> path(static_cast<std::size_t>(std::max(numFrames, 0)), 0);
  for (int t = numFrames - 1; t >= 0; --t) {
    path[static_cast<std::size_t>(t)] = state;
    if (state < 0 || state >= numStates) break;  // nothing to read further back
    // Row t holds the predecessors of the states at frame t, so this lookup yields the state for
    // frame t - 1.
    state = backPointers[static_cast<std::size_t>(t) * static_cast<std::size_t>(numStates) +
                         static_cast<std::size_t>(state)];
  }
  return path;
}

// A new record is neither single nor filled: the flag is false and the history empty. GetPath
// recognises a state without predecessors by exactly this combination.
CMetroBeatTrackerHMMStatePredHistory::CMetroBeatTrackerHMMStatePredHistory(int steps) : numSteps(steps) {}

void CMetroBeatTrackerHMMStatePredHistory::SetToSinglePredecessor() { isSinglePredecessor = true; }

void CMetroBeatTrackerHMMStatePredHistory::SetToMultiPredecessors() {
  isSinglePredecessor = false;
  // The zeros are valid pool indexes, so a step that Update has not written reads as the first
  // pool entry, not as missing.
  history.resize(static_cast<std::size_t>(std::max(numSteps, 0)), 0);
}

// The two cases return different things: a single-predecessor state gives the state id itself, any
// other gives a pool index that still has to go through predecessorPool.
int CMetroBeatTrackerHMMStatePredHistory::GetPredecesorAtStep(int step) const {
  return isSinglePredecessor ? predecessor : history[static_cast<std::size_t>(step)];
}

void CMetroBeatTrackerHMMStatePredHistory::UpdatePredecessorAtStep(int step, int value) {
  if (!isSinglePredecessor) history[static_cast<std::size_t>(step)] = static_cast<std::int16_t>(value);
}

template <class Source, class Target>
void CMetroBeatTrackerHMMBacktrackerOptimized::Build(std::size_t count, Source source, Target target) {
  predecessorCount.assign(static_cast<std::size_t>(numStates), 0);
  std::vector<int> predecessor(static_cast<std::size_t>(numStates), 0);
  for (std::size_t k = 0; k < count; ++k) {
    // Transitions are counted, not distinct sources, so the same pair listed twice makes its
    // target a multi-predecessor state with one pool entry.
    ++predecessorCount[static_cast<std::size_t>(target(k))];
    predecessor[static_cast<std::size_t>(target(k))] = source(k);  // the last one entering wins
  }
  histories.assign(static_cast<std::size_t>(numStates), CMetroBeatTrackerHMMStatePredHistory(numFrames));
  SetupBacktrackingContainer(predecessor);
  Map(count, source, target);
}

template <class Source, class Target>
void CMetroBeatTrackerHMMBacktrackerOptimized::Map(std::size_t count, Source source, Target target) {
  poolIndex.assign(static_cast<std::size_t>(numStates), -1);
  predecessorPool.clear();
  for (std::size_t k = 0; k < count; ++k) {
    if (predecessorCount[static_cast<std::size_t>(target(k))] < 2) continue;
    std::int16_t& index = poolIndex[static_cast<std::size_t>(source(k))];
    if (index >= 0) continue;
    // Tested before the push, so the pool may hold exactly 32767 states; the largest index is then
    // 32766, which fits the 16-bit entries.
    if (predecessorPool.size() == kMaxPoolSize)
      throw tb::ValueError("back-pointer store: more than " + std::to_string(kMaxPoolSize) +
                           " states precede states with several predecessors");
    index = static_cast<std::int16_t>(predecessorPool.size());
    predecessorPool.push_back(source(k));
  }
}

CMetroBeatTrackerHMMBacktrackerOptimized::CMetroBeatTrackerHMMBacktrackerOptimized(
    const std::vector<JointHMMTransition>& transitions, int states, int frames)
    : CMetroBeatTrackerHMMBacktracker(states, frames) {
  Build(
      transitions.size(), [&](std::size_t k) { return transitions[k].fromState; },
      [&](std::size_t k) { return transitions[k].toState; });
}

CMetroBeatTrackerHMMBacktrackerOptimized::CMetroBeatTrackerHMMBacktrackerOptimized(const std::vector<int>& sources,
                                                                                   const std::vector<int>& targets,
                                                                                   int states, int frames)
    : CMetroBeatTrackerHMMBacktracker(states, frames) {
  Build(
      std::min(sources.size(), targets.size()), [&](std::size_t k) { return sources[k]; },
      [&](std::size_t k) { return targets[k]; });
}

void CMetroBeatTrackerHMMBacktrackerOptimized::SetupBacktrackingContainer(const std::vector<int>& predecessors) {
  multiPredecessorStates.clear();
  singlePredecessorStates.clear();
  multiHistories_.clear();
  for (std::int32_t i = 0; i < numStates; ++i) {
    CMetroBeatTrackerHMMStatePredHistory& h = histories[static_cast<std::size_t>(i)];
    h.predecessor = predecessors[static_cast<std::size_t>(i)];
    const std::int32_t count = predecessorCount[static_cast<std::size_t>(i)];
    if (count > 1) {
      h.SetToMultiPredecessors();
      multiPredecessorStates.push_back(i);
      // The pointer is taken only after SetToMultiPredecessors has sized the row, and stays valid
      // as long as neither the row nor `histories` is reallocated. Entry k here belongs to entry k
      // of multiPredecessorStates, which Update relies on.
      multiHistories_.push_back(h.history.data());
    } else if (count == 1) {
      h.SetToSinglePredecessor();
      singlePredecessorStates.push_back(i);
    }
  }
}

// Reuses the counts made by Build instead of recounting, and renumbers the pool. Indexes already
// recorded would then point at other states, so it has to come before the first Update.
void CMetroBeatTrackerHMMBacktrackerOptimized::CreateMapping(const std::vector<JointHMMTransition>& transitions) {
  Map(
      transitions.size(), [&](std::size_t k) { return transitions[k].fromState; },
      [&](std::size_t k) { return transitions[k].toState; });
}

void CMetroBeatTrackerHMMBacktrackerOptimized::CreateMapping(const std::vector<int>& sources,
                                                             const std::vector<int>& targets) {
  Map(
      std::min(sources.size(), targets.size()), [&](std::size_t k) { return sources[k]; },
      [&](std::size_t k) { return targets[k]; });
}

void CMetroBeatTrackerHMMBacktrackerOptimized::Update(int frame, const std::vector<std::int32_t>& pointers) {
  const auto step = static_cast<std::size_t>(frame);
  for (std::size_t k = 0; k < multiPredecessorStates.size(); ++k) {
    const auto s = static_cast<std::size_t>(multiPredecessorStates[k]);
    // Only the winners of multi-predecessor states are read. A winner outside the pool is stored
    // as -1, where GetPath ends its walk.
    multiHistories_[k][step] = poolIndex[static_cast<std::size_t>(pointers[s])];
  }
}

std::vector<std::int32_t> CMetroBeatTrackerHMMBacktrackerOptimized::GetPath(int state) const {
  std::vector<std::int32_t> path(static_cast<std::size_t>(std::max(numFrames, 0)), 0);
  if (numFrames < 1 || state < 0) return path;
  // `i` is the frame number plus one, so the state goes to entry i - 1 and the history is read at
  // that same step to find the state one frame earlier. Setting the state to -1 fails the loop
  // condition, which leaves the earlier frames at 0.
  for (int i = numFrames; state >= 0 && state < numStates; --i) {
    path[static_cast<std::size_t>(i) - 1] = state;
    if (i == 1) break;
    const CMetroBeatTrackerHMMStatePredHistory& h = histories[static_cast<std::size_t>(state)];
    if (h.isSinglePredecessor) {
      state = h.predecessor;
    } else if (!h.history.empty() && h.history[static_cast<std::size_t>(i) - 1] >= 0) {
      state = predecessorPool[static_cast<std::size_t>(h.history[static_cast<std::size_t>(i) - 1])];
    } else {
      state = -1;  // no predecessor, or one outside the pool: nothing to walk back to
    }
  }
  return path;
}
