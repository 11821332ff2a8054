/*
 * Checks that building a table truncates its counts and reserves its rows, that building again
 * discards old entries, that destroying empties it, and that the shared empty table has one empty
 * row.
 */
#include "kit/analysis/modules/sparse_transition_table.h"

#include <gtest/gtest.h>

TEST(SparseTransitionTable, InitStoresSixteenBitCountsAndReservesRows) {
  const struct {
    int targets;
    unsigned rows, reserve;
    std::uint16_t wantTargets, wantRows;
  } cases[] = {
      {0, 1, 0, 0, 1},
      {70000, 5, 10, 4464, 5},
      {3, 0, 4, 3, 0},
  };
  // 70000 targets do not fit in 16 bits: 70000 - 65536 = 4464 is what the table keeps.
  for (const auto& c : cases) {
    SparseTransitionTable table;
    SparseTransitionTableInit(table, c.targets, c.rows, c.reserve);
    EXPECT_EQ(table.targetCount, c.wantTargets) << c.targets;
    EXPECT_EQ(table.rowCount, c.wantRows);
    ASSERT_EQ(table.rows.size(), c.wantRows);
    for (const auto& row : table.rows) {
      EXPECT_TRUE(row.empty());
      EXPECT_GE(row.capacity(), c.reserve);
    }
  }
}

TEST(SparseTransitionTable, ReinitReplacesRowsAndDestroyEmpties) {
  SparseTransitionTable table;
  SparseTransitionTableInit(table, 4, 4, 2);
  // Gives row 1 an entry, so the check after the second build can tell a fresh row from a kept
  // one.
  table.rows[1].push_back({3, 0.5});
  SparseTransitionTableInit(table, 2, 2, 1);
  ASSERT_EQ(table.rows.size(), 2u);
  EXPECT_TRUE(table.rows[1].empty());
  SparseTransitionTableDestroy(table);
  EXPECT_TRUE(table.rows.empty());
  EXPECT_EQ(table.rowCount, 0);
  EXPECT_EQ(table.targetCount, 0);
}

TEST(SparseTransitionTable, ProcessWideEmptyTable) {
  EXPECT_EQ(sEmptySparseTransitionTable.targetCount, 0);
  EXPECT_EQ(sEmptySparseTransitionTable.rowCount, 1);
  ASSERT_EQ(sEmptySparseTransitionTable.rows.size(), 1u);
  EXPECT_TRUE(sEmptySparseTransitionTable.rows[0].empty());
}
