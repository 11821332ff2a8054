#pragma once
// A row-wise sparse matrix of transition probabilities: per row one short list
// of (index, probability) entries. The table gives rows no meaning of their
// own; its user decides whether a row belongs to a source or to a target state
// and keeps each row sorted by index (insert at the lower bound, overwrite an
// existing index).
#include <cstdint>
#include <vector>

#include "kit/export.h"

struct SparseTransitionEntry {
  std::uint16_t target = 0;  // state index the entry points to
  double probability = 0;
};

struct SparseTransitionTable {
  std::uint16_t targetCount = 0;  // states a row may point to
  std::uint16_t rowCount = 0;
  std::vector<std::vector<SparseTransitionEntry>> rows;  // rowCount rows
};

// Stores both counts truncated to 16 bits, makes that many empty rows and
// reserves `reservePerRow` entries in each. Replaces whatever the table held.
// Allocation failures throw (std::bad_alloc, std::length_error) and leave the
// table empty.
CW_EXPORT void SparseTransitionTableInit(SparseTransitionTable& table, int targetCount, unsigned rowCount,
                                         unsigned reservePerRow);
// Releases every row and the list of rows; the counts become 0.
CW_EXPORT void SparseTransitionTableDestroy(SparseTransitionTable& table);

// The process-wide empty table: target count 0, one row, nothing reserved.
// Built before any user can reach it, read-only afterwards.
CW_EXPORT extern const SparseTransitionTable sEmptySparseTransitionTable;
