#include "kit/analysis/modules/sparse_transition_table.h"

void SparseTransitionTableInit(SparseTransitionTable& table, int targetCount, unsigned rowCount,
                               unsigned reservePerRow) {
  SparseTransitionTableDestroy(table);
  const auto rows16 = static_cast<std::uint16_t>(rowCount);
  std::vector<std::vector<SparseTransitionEntry>> rows(rows16);
  for (auto& row : rows) row.reserve(reservePerRow);
  // Only a fully built set of rows is installed: a failure above releases the
  // rows made so far with the local vector.
  table.rows = std::move(rows);
  table.targetCount = static_cast<std::uint16_t>(targetCount);
  table.rowCount = rows16;
}

void SparseTransitionTableDestroy(SparseTransitionTable& table) {
  std::vector<std::vector<SparseTransitionEntry>>().swap(table.rows);
  table.targetCount = 0;
  table.rowCount = 0;
}

namespace {

SparseTransitionTable MakeEmptyTable() {
  SparseTransitionTable table;
  SparseTransitionTableInit(table, 0, 1, 0);
  return table;
}

}  // namespace

const SparseTransitionTable sEmptySparseTransitionTable = MakeEmptyTable();
