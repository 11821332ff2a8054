#pragma once
// A song's segments as a tree: the whole file at the root (level -1), its
// sections (level 0), their subsections (level 1) and so on, with quick-access
// lists per level and of the leaves, rebuilt on the next query after any
// change of children. Queries and edits answer the codes of
// MetroSegmentNode::TMetroSegmentError. No locking: one thread at a time.
#include <cstdint>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_nodes.h"

class CW_EXPORT MetroSegmentTree {
 public:
  using Ptr = MetroSegmentNode::Ptr;
  using List = MetroSegmentNode::List;

  // A root at time 0 named "file" (level -1, id -1) linked to this tree.
  MetroSegmentTree();
  // Nodes point at their tree: a tree is neither copied nor moved.
  MetroSegmentTree(const MetroSegmentTree&) = delete;
  MetroSegmentTree& operator=(const MetroSegmentTree&) = delete;

  Ptr root;
  List leaves;               // nodes without children, depth first
  std::vector<List> levels;  // entry L: the nodes of level L, depth first
  bool needsRebuild = true;
  std::int32_t maxLeafId = -1;

  int BuildTreeQuickAccess();
  // Level: 0 and above one level, -1 every level (0 first), -2 the leaves;
  // below -2, or a level the tree lacks, answers 1.
  int GetSegmentsAtLevel(List& out, int level);
  // The segment in force at `time` (the last starting at or before it; the
  // first when all start later) per chosen list; 2 for a negative time, 4 when
  // nothing is found.
  int GetSegmentsAtTimeAndLevel(List& out, double time, int level);
  int GetSegmentsWithNameAndLevel(List& out, const std::string& name, int level);
  // 3 for an id of -2 or less.
  int GetSegmentsWithIdAndLevel(List& out, std::int32_t id, int level);

 private:
  // The lists a level argument chooses, or 1.
  int Chosen(int level, std::vector<const List*>& lists) const;
};
