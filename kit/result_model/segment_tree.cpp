// Segment nodes' tree operations and the segment tree.
#include "kit/result_model/segment_tree.h"

#include <algorithm>

namespace {
// These are the codes the tests read as 0, 1, 2, 3 and 4, in this order.
constexpr int kOk = MetroSegmentNode::eSegmentOK;
constexpr int kLevel = MetroSegmentNode::eSegmentLevel;
constexpr int kOrder = MetroSegmentNode::eSegmentOrder;
constexpr int kOwner = MetroSegmentNode::eSegmentOwner;
constexpr int kNothing = MetroSegmentNode::eSegmentNothing;
}  // namespace

// A deep copy clones the children recursively with keepLinks off, so the clones have neither
// parent nor tree, not even a link to the new node. A shallow copy shares the child nodes, whose
// parent link still names the node they were inserted under.
MetroSegmentNode::MetroSegmentNode(const MetroSegmentNode& source, bool deep, bool keepLinks)
    : MetroInfo(source.time, source.confidence), level(source.level), name(source.name), id(source.id) {
  if (deep) {
    // A whole new subtree; its nodes carry no parent link.
    for (const Ptr& child : source.children) children.push_back(std::make_shared<MetroSegmentNode>(*child, true, false));
  } else {
    children = source.children;
  }
  if (!keepLinks) return;
  Ptr up;
  // The links are taken over in order, and the first missing one ends the copy. A source without a
  // living parent, such as the root, therefore passes on no tree either.
  if (source.GetParent(up) != kOk) return;
  parent = up;
  MetroSegmentTree* owner = nullptr;
  if (source.GetTree(owner) != kOk) return;
  tree = owner;
}

int MetroSegmentNode::GetParent(Ptr& out) const {
  Ptr up = parent.lock();
  if (!up) return kNothing;
  out = std::move(up);
  return kOk;
}

int MetroSegmentNode::GetTree(MetroSegmentTree*& out) const {
  if (tree == nullptr) return kNothing;
  out = tree;
  return kOk;
}

// Because out is cleared first, a kNothing answer leaves it empty. The shallow form hands out the
// tree's own nodes, so changing them changes the tree; the deep form hands out unlinked clones.
int MetroSegmentNode::GetChildren(List& out, bool deep, const Ptr& newParent) const {
  out.clear();
  if (children.empty()) return kNothing;
  if (!deep) {
    out = children;
    return kOk;
  }
  if (!newParent) return kNothing;
  for (const Ptr& child : children) out.push_back(std::make_shared<MetroSegmentNode>(*child, true, false));
  return kOk;
}

// Finds the shared pointer that owns a node known only by its address. When the node is not among
// the children, out stays untouched, and InsertChild relies on that to see a null pointer.
void MetroSegmentNode::SmartPointerForChild(const MetroSegmentNode* child, Ptr& out) const {
  const auto it = std::find_if(children.begin(), children.end(), [&](const Ptr& c) { return c.get() == child; });
  if (it != children.end()) out = *it;
}

// Appends to out without clearing it, because the recursion shares one list. Each leaf is thus
// compared with the last leaf of any earlier branch too: 50 under one branch followed by 46 under
// the next answers kOrder. Equal times pass, and a node without children adds nothing, not even
// itself.
int MetroSegmentNode::GetBranchLeaves(List& out) const {
  for (const Ptr& child : children) {
    if (child->children.empty()) {
      if (!out.empty() && out.back()->time > child->time) return kOrder;
      out.push_back(child);
    } else if (const int code = child->GetBranchLeaves(out); code != kOk) {
      return code;
    }
  }
  return kOk;
}

int MetroSegmentNode::GetSegmentsAtLevel(List& out, int wanted) const {
  if (wanted <= level) return kLevel;
  // The parents of the wanted level answer kOk even when they have no children.
  // BuildTreeQuickAccess depends on this: one level below the deepest, it gets kOk with an empty
  // list and stops.
  if (wanted == level + 1) {
    out.insert(out.end(), children.begin(), children.end());
    return kOk;
  }
  if (children.empty()) return kNothing;
  // A branch that reaches the level is enough: a leaf among the children must
  // not hide the deeper segments of its siblings.
  int code = kNothing;
  bool anyFound = false;
  for (const Ptr& child : children) {
    code = child->GetSegmentsAtLevel(out, wanted);
    anyFound = anyFound || code == kOk;
  }
  return anyFound ? kOk : code;
}

// The walk up stops at the root, whose level is -1, so the root's name never becomes part of the
// text: B2 under B gives "B/B2".
std::string MetroSegmentNode::GetSegmentName(bool qualified, const std::string& separator) const {
  std::string text = name;
  if (!qualified) return text;
  for (Ptr up = parent.lock(); up && up->level >= 0; up = up->parent.lock()) text = up->name + separator + text;
  return text;
}

// Only the child itself gets a level and links, not nodes already below it, so build from the top
// down and insert a node before its own children.
int MetroSegmentNode::InsertChild(const Ptr& child, bool rebuild, const Ptr* rootOwner) {
  if (time > child->time) return kOrder;
  child->level = level + 1;
  // The child's parent link has to be made from a shared pointer to this node. A nested node finds
  // its own in its parent's list; the root is in no list, so the caller must hand over the pointer
  // that owns it. A node that is not attached anywhere ends with kOwner.
  Ptr self;
  if (level == -1) {
    if (rootOwner == nullptr || !*rootOwner) return kOwner;
    self = *rootOwner;
  } else if (const Ptr up = parent.lock()) {
    up->SmartPointerForChild(this, self);
  }
  if (!self) return kOwner;
  child->parent = self;
  child->tree = tree;
  // Searching for the first later start puts a child behind those with the same time, so equal
  // starts keep their order of insertion.
  const auto at = std::upper_bound(children.begin(), children.end(), child->time,
                                   [](double t, const Ptr& c) { return t < c->time; });
  children.insert(at, child);
  if (tree == nullptr) return kOk;
  tree->needsRebuild = true;
  // A failed rebuild does not undo the insertion: the child stays, and the tree stays marked for
  // another rebuild.
  return rebuild ? tree->BuildTreeQuickAccess() : kOk;
}

int MetroSegmentNode::InsertChildren(const List& nodes, bool replace, bool rebuild) {
  // Neither the deletion nor the single inserts rebuild, so a batch costs one rebuild at the end.
  // A node that InsertChild refuses is left out, and its code is not passed on.
  if (replace) DeleteChildren(true, false);
  for (const Ptr& node : nodes) InsertChild(node, false, nullptr);
  return rebuild && tree != nullptr ? tree->BuildTreeQuickAccess() : kOk;
}

// The placeholder flag keeps nothing: the node is left without children.
int MetroSegmentNode::DeleteChildren(bool, bool rebuild) {
  children.clear();
  if (tree == nullptr) return kOk;
  tree->needsRebuild = true;
  return rebuild ? tree->BuildTreeQuickAccess() : kOk;
}

MetroSegmentTree::MetroSegmentTree()
    : root(std::make_shared<MetroSegmentNode>(0.0, -1.0, -1, MetroSegmentNode::_defaultSegmentName[0], -1)) {
  root->tree = this;
}

// The flag is cleared only at the very end. After an error the lists may be partly filled, and the
// next query tries again.
int MetroSegmentTree::BuildTreeQuickAccess() {
  if (!needsRebuild) return kOk;
  leaves.clear();
  levels.clear();
  if (const int code = root->GetBranchLeaves(leaves); code != kOk) return code;
  maxLeafId = -1;
  for (const Ptr& leaf : leaves) maxLeafId = std::max(maxLeafId, leaf->id);
  // With A a leaf and B holding B1 and B2, level 0 gives two nodes, level 1 gives two, and level 2
  // comes back empty and ends the loop.
  for (int level = 0;; ++level) {
    List found;
    const int code = root->GetSegmentsAtLevel(found, level);
    if (code != kOk) return code;
    if (found.empty()) break;
    levels.push_back(std::move(found));
  }
  needsRebuild = false;
  return kOk;
}

// The pointers refer to the tree's own lists, so they hold only until the next rebuild. Level -1
// on a tree without segments chooses no list and still answers kOk.
int MetroSegmentTree::Chosen(int level, std::vector<const List*>& lists) const {
  if (level < -2) return kLevel;
  if (level == -2) {
    lists.push_back(&leaves);
  } else if (level == -1) {
    for (const List& l : levels) lists.push_back(&l);
  } else {
    if (static_cast<std::size_t>(level) >= levels.size()) return kLevel;
    lists.push_back(&levels[static_cast<std::size_t>(level)]);
  }
  return kOk;
}

int MetroSegmentTree::GetSegmentsAtLevel(List& out, int level) {
  BuildTreeQuickAccess();
  out.clear();
  std::vector<const List*> lists;
  if (const int code = Chosen(level, lists); code != kOk) return code;
  for (const List* l : lists) out.insert(out.end(), l->begin(), l->end());
  return kOk;
}

int MetroSegmentTree::GetSegmentsAtTimeAndLevel(List& out, double t, int level) {
  BuildTreeQuickAccess();
  out.clear();
  if (t < 0) return kOrder;
  std::vector<const List*> lists;
  if (const int code = Chosen(level, lists); code != kOk) return code;
  for (const List* l : lists) {
    if (l->empty()) continue;
    // The search needs each list sorted by time. At 40 in a list with starts 30 and 45 it stops at
    // 45 and steps back to 30; at 10 there is nothing to step back to, so the first node is taken.
    const auto after = std::upper_bound(l->begin(), l->end(), t, [](double x, const Ptr& n) { return x < n->time; });
    out.push_back(after == l->begin() ? l->front() : *std::prev(after));
  }
  return out.empty() ? kNothing : kOk;
}

namespace {
// Matches keep the order of the lists, so a search over every level returns the shallower ones
// first.
template <class Match>
int Collect(const std::vector<const MetroSegmentNode::List*>& lists, MetroSegmentNode::List& out, Match match) {
  for (const auto* l : lists)
    for (const auto& node : *l)
      if (match(*node)) out.push_back(node);
  return out.empty() ? kNothing : kOk;
}
}  // namespace

int MetroSegmentTree::GetSegmentsWithNameAndLevel(List& out, const std::string& name, int level) {
  BuildTreeQuickAccess();
  out.clear();
  std::vector<const List*> lists;
  if (const int code = Chosen(level, lists); code != kOk) return code;
  return Collect(lists, out, [&](const MetroSegmentNode& n) { return n.name == name; });
}

int MetroSegmentTree::GetSegmentsWithIdAndLevel(List& out, std::int32_t id, int level) {
  BuildTreeQuickAccess();
  out.clear();
  // This check comes before the level is looked at, so a bad id wins over a bad level. An id of -1
  // can still be searched for.
  if (id <= -2) return kOwner;
  std::vector<const List*> lists;
  if (const int code = Chosen(level, lists); code != kOk) return code;
  return Collect(lists, out, [&](const MetroSegmentNode& n) { return n.id == id; });
}
