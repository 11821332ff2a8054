/*
 * Checks both back-pointer stores on joint beat spaces built by Space and on a three-state
 * transition list small enough to follow by hand. The tests cover which states get a history, what
 * the pool holds, the path walked back, and the pool limit. The matrix store serves as the
 * reference for the optimized one.
 */
#include "kit/rhythm/backtracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "tb/error.h"

namespace {

CMetroJointHMMConfiguration Space(std::vector<TimeSigPair> signatures, int lo, int hi) {
  CMetroJointHMMConfiguration c;
  c.Init(lo, hi, signatures, true, false);
  return c;
}

TEST(Backtracker, OneIntervalWalksTheFixedPredecessors) {
  const auto c = Space({{4, 4}}, 8, 8);
  CMetroBeatTrackerHMMBacktrackerOptimized store(c.transitions, c.numStates, 40);
  EXPECT_TRUE(store.multiPredecessorStates.empty());
  EXPECT_EQ(store.singlePredecessorStates.size(), 32u);
  EXPECT_TRUE(store.predecessorPool.empty());
  std::vector<std::int32_t> pointers(32, 3);  // would be wrong if anything were stored
  for (int f = 0; f < 40; ++f) store.Update(f, pointers);
  const auto path = store.GetPath(5);
  ASSERT_EQ(path.size(), 40u);
  // The walk has gone 39 - f states back from 5 around a ring of 32: frame 34 is state 0 and frame
  // 33 is state 31. Since % keeps the sign in C++, 32 is added before the second modulo.
  for (int f = 0; f < 40; ++f) EXPECT_EQ(path[static_cast<std::size_t>(f)], ((5 - (39 - f)) % 32 + 32) % 32) << f;

  for (int outside : {-1, 32, 1000}) {
    EXPECT_EQ(store.GetPath(outside), std::vector<std::int32_t>(40, 0)) << outside;
  }
  EXPECT_TRUE(CMetroBeatTrackerHMMBacktrackerOptimized(c.transitions, c.numStates, 0).GetPath(5).empty());
}

TEST(Backtracker, PoolHoldsTheBeatAndBarEndsInOrderOfAppearance) {
  const auto c = Space({{4, 4}}, 8, 9);  // ids 0..31 at interval 8, 32..67 at 9
  const CMetroBeatTrackerHMMBacktrackerOptimized store(c.transitions, c.numStates, 3);
  // Beats start every 8 states in the first block and every 9 in the second, which begins at 32.
  // The pool below holds the state just before each next beat or bar start, such as 7 before 8 and
  // 31 at the end of the first bar.
  EXPECT_EQ(store.multiPredecessorStates, (std::vector<std::int32_t>{0, 8, 16, 24, 32, 41, 50, 59}));
  EXPECT_EQ(store.predecessorPool, (std::vector<std::int32_t>{7, 15, 23, 31, 40, 49, 58, 67}));
  EXPECT_EQ(store.poolIndex[31], 3);
  EXPECT_EQ(store.poolIndex[8], -1);
  EXPECT_EQ(store.histories[8].history.size(), 3u);
  EXPECT_TRUE(store.histories[9].history.empty());
  EXPECT_EQ(store.histories[9].GetPredecesorAtStep(2), 8);
}

TEST(Backtracker, MatrixAndOptimizedStoresAgree) {
  const auto c = Space({{3, 4}, {4, 4}}, 8, 11);
  const int frames = 60;
  std::vector<std::vector<std::int32_t>> predecessors(static_cast<std::size_t>(c.numStates));
  for (const auto& t : c.transitions) predecessors[static_cast<std::size_t>(t.toState)].push_back(t.fromState);
  CMetroBeatTrackerHMMBacktrackerMatrix matrix(c.numStates, frames);
  CMetroBeatTrackerHMMBacktrackerOptimized optimized(c.transitions, c.numStates, frames);
  std::mt19937 random(27);
  for (int f = 0; f < frames; ++f) {
    std::vector<std::int32_t> pointers(static_cast<std::size_t>(c.numStates));
    for (std::size_t s = 0; s < pointers.size(); ++s) {
      const auto& from = predecessors[s];
      // Winners are drawn from real transitions because the optimized store ignores the pointer of
      // a single-predecessor state; an arbitrary one would make the stores differ. Each state
      // needs a predecessor here, or size() - 1 would wrap around.
      pointers[s] = from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    }
    matrix.Update(f, pointers);
    optimized.Update(f, pointers);
  }
  for (int last = 0; last < c.numStates; last += 7) {
    const auto path = optimized.GetPath(last);
    EXPECT_EQ(path, matrix.GetPath(last)) << last;
    // Every step of the path is a transition of the space.
    for (std::size_t f = 1; f < path.size(); ++f) {
      // This check does not depend on the matrix store, so it also catches an error common to both
      // walks.
      const auto& from = predecessors[static_cast<std::size_t>(path[f])];
      EXPECT_NE(std::find(from.begin(), from.end(), path[f - 1]), from.end()) << last << " at " << f;
    }
  }
}

TEST(Backtracker, ParallelListsAndThePoolLimit) {
  // 0 -> 2, 1 -> 2, 2 -> 0: state 2 has two predecessors, 1 none.
  CMetroBeatTrackerHMMBacktrackerOptimized store({0, 1, 2}, {2, 2, 0}, 3, 4);
  EXPECT_EQ(store.multiPredecessorStates, std::vector<std::int32_t>{2});
  EXPECT_EQ(store.singlePredecessorStates, std::vector<std::int32_t>{0});
  EXPECT_EQ(store.predecessorPool, (std::vector<std::int32_t>{0, 1}));
  for (int f = 0; f < 4; ++f) store.Update(f, {2, 0, f % 2});
  // Frame 3 came from 1 (no predecessor of its own): the walk stops there.
  EXPECT_EQ(store.GetPath(2), (std::vector<std::int32_t>{0, 0, 1, 2}));
  // State 0 at frame 3 has the fixed predecessor 2; at frame 2 state 2 recorded 2 % 2 = 0, and
  // state 0 leads to 2 again at frame 0.
  EXPECT_EQ(store.GetPath(0), (std::vector<std::int32_t>{2, 0, 2, 0}));

  std::vector<int> sources, targets;
  for (int s = 0; s <= 32767; ++s) {
    sources.push_back(s);
    targets.push_back(40000);
  }
  // The loop made 32768 distinct sources for one target, one more than the pool takes; removing
  // the last pair reaches the limit exactly.
  EXPECT_THROW(CMetroBeatTrackerHMMBacktrackerOptimized(sources, targets, 40001, 1), tb::ValueError);
  sources.pop_back();
  targets.pop_back();
  EXPECT_EQ(CMetroBeatTrackerHMMBacktrackerOptimized(sources, targets, 40001, 1).predecessorPool.size(), 32767u);
}

}  // namespace
