/*
 * Checks the segment tree through a small song with two sections, one of which has two
 * subsections. The nodes are attached from the top down with InsertChild, and the last insert
 * rebuilds the quick-access lists that the queries then read. The cases cover queries by level,
 * time, name and id, the links that copies keep or lose, the rules for inserting, and rebuilds
 * that fail or meet branches of uneven depth. Expected codes are written as plain numbers, with 0
 * for success.
 */
#include "kit/result_model/segment_tree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Ptr = MetroSegmentNode::Ptr;
using List = MetroSegmentNode::List;

// The level 0 given here is provisional: InsertChild sets it from the parent, so B1 ends at level
// 1.
Ptr Node(double time, const std::string& name, int id) {
  return std::make_shared<MetroSegmentNode>(time, -1.0, 0, name, id);
}

std::vector<std::string> Names(const List& list) {
  std::vector<std::string> names;
  for (const Ptr& n : list) names.push_back(n->name);
  return names;
}

// Root with sections A (aStart) and B (30); B holds B1 (30) and B2 (45).
struct Song {
  explicit Song(double aStart) : a(Node(aStart, "A", 1)), b(Node(30, "B", 2)), b1(Node(30, "B1", 7)), b2(Node(45, "B2", 4)) {
    // A and B go under the root before B gets children, since B can only find its own shared
    // pointer through its parent. With aStart at 60, A is sorted behind B despite being inserted
    // first.
    EXPECT_EQ(tree.root->InsertChild(a, false, &tree.root), 0);
    EXPECT_EQ(tree.root->InsertChild(b, false, &tree.root), 0);
    EXPECT_EQ(b->InsertChild(b1, false, nullptr), 0);
    // Only the last insert asks for a rebuild, when all four nodes are in place.
    EXPECT_EQ(b->InsertChild(b2, true, nullptr), 0);
  }
  MetroSegmentTree tree;
  Ptr a, b, b1, b2;
};

TEST(SegmentTree, LevelsLeavesAndQueries) {
  Song song(0);
  MetroSegmentTree& tree = song.tree;
  List out;
  EXPECT_EQ(tree.GetSegmentsAtLevel(out, 0), 0);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(tree.GetSegmentsAtLevel(out, 1), 0);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"B1", "B2"}));
  EXPECT_EQ(tree.GetSegmentsAtLevel(out, -2), 0);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"A", "B1", "B2"}));
  EXPECT_EQ(tree.GetSegmentsAtLevel(out, -1), 0);
  // The four are A, B, B1 and B2; the root is in no level list.
  EXPECT_EQ(out.size(), 4u);
  // The leaves carry ids 1, 7 and 4. B's id does not count, because B has children.
  EXPECT_EQ(tree.maxLeafId, 7);
  EXPECT_EQ(song.b1->level, 1);
  EXPECT_EQ(tree.GetSegmentsAtLevel(out, 2), 1);
  EXPECT_EQ(tree.GetSegmentsAtLevel(out, -3), 1);

  // At 40 over every level, B (30) is in force among the sections and B1 (30) among the
  // subsections, one hit per level. At 10 on level 1 nothing has started, so the first node
  // answers. The last row asks for a level that does not exist.
  const struct { double time; int level, code; std::vector<std::string> names; } atTime[] = {
      {40, -1, 0, {"B", "B1"}}, {10, 1, 0, {"B1"}}, {-1, 0, 2, {}}, {50, -2, 0, {"B2"}}, {10, 3, 1, {}}};
  for (const auto& c : atTime) {
    EXPECT_EQ(tree.GetSegmentsAtTimeAndLevel(out, c.time, c.level), c.code) << c.time;
    EXPECT_EQ(Names(out), c.names) << c.time;
  }
  EXPECT_EQ(tree.GetSegmentsWithNameAndLevel(out, "B2", -1), 0);
  EXPECT_EQ(out.front(), song.b2);
  // B exists, but on level 0, so a search limited to level 1 finds nothing.
  EXPECT_EQ(tree.GetSegmentsWithNameAndLevel(out, "B", 1), 4);
  EXPECT_EQ(tree.GetSegmentsWithNameAndLevel(out, "Bridge", -1), 4);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(tree.GetSegmentsWithIdAndLevel(out, 4, -2), 0);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"B2"}));
  EXPECT_EQ(tree.GetSegmentsWithIdAndLevel(out, -2, -1), 3);
  EXPECT_TRUE(out.empty());
}

TEST(SegmentTree, NamesParentsAndCopies) {
  Song song(0);
  EXPECT_EQ(song.b2->GetSegmentName(true, "/"), "B/B2");
  EXPECT_EQ(song.b2->GetSegmentName(false, "/"), "B2");
  Ptr parent;
  EXPECT_EQ(song.tree.root->GetParent(parent), 4);
  EXPECT_EQ(song.b1->GetParent(parent), 0);
  EXPECT_EQ(parent, song.b);
  MetroSegmentTree* tree = nullptr;
  EXPECT_EQ(song.b1->GetTree(tree), 0);
  EXPECT_EQ(tree, &song.tree);
  EXPECT_EQ(MetroSegmentNode().GetTree(tree), 4);

  // The copy itself keeps B's parent and tree, while its cloned children have no parent.
  const MetroSegmentNode deep(*song.b, true, true);
  ASSERT_EQ(deep.children.size(), 2u);
  EXPECT_NE(deep.children[0], song.b1);
  EXPECT_EQ(deep.children[1]->name, "B2");
  EXPECT_TRUE(deep.children[0]->parent.expired());
  EXPECT_EQ(deep.tree, &song.tree);
  EXPECT_EQ(deep.parent.lock(), song.tree.root);
  const MetroSegmentNode shallow(*song.b, false, false);
  EXPECT_EQ(shallow.children[0], song.b1);
  EXPECT_EQ(shallow.tree, nullptr);
  List children;
  EXPECT_EQ(song.a->GetChildren(children, false, nullptr), 4);
  // A deep request without a new parent is refused even though B has children.
  EXPECT_EQ(song.b->GetChildren(children, true, nullptr), 4);
  EXPECT_EQ(song.b->GetChildren(children, true, song.b), 0);
  EXPECT_NE(children[0], song.b1);

  // Parent links are weak: a tree freed by its owner leaves no cycle behind.
  std::weak_ptr<MetroSegmentNode> kept = song.b1;
  { Song gone(0); kept = gone.b1; }
  EXPECT_TRUE(kept.expired());
}

TEST(SegmentTree, InsertionRules) {
  Song song(0);
  const Ptr early = Node(20, "early", 9);
  // The child would start at 20, before its parent B at 30. The refusal comes before anything is
  // linked or stored.
  EXPECT_EQ(song.b->InsertChild(early, true, nullptr), 2);
  EXPECT_EQ(song.b->children.size(), 2u);
  EXPECT_TRUE(early->parent.expired());
  // Under the root only with the root's owner; InsertChildren passes none.
  EXPECT_EQ(song.tree.root->InsertChild(Node(60, "C", 5), true, nullptr), 3);
  EXPECT_EQ(song.tree.root->InsertChildren({Node(60, "C", 5)}, false, true), 0);
  // The call above answered 0, yet C was refused for want of the root's owner, so the root still
  // has A and B only.
  EXPECT_EQ(song.tree.root->children.size(), 2u);
  // Equal starts keep their insertion order.
  const Ptr first = Node(50, "first", 10), second = Node(50, "second", 11);
  song.b->InsertChild(first, false, nullptr);
  song.b->InsertChild(second, true, nullptr);
  EXPECT_EQ(Names(song.b->children), (std::vector<std::string>{"B1", "B2", "first", "second"}));
  EXPECT_EQ(song.b->InsertChildren({Node(31, "new", 12)}, true, true), 0);
  EXPECT_EQ(Names(song.b->children), (std::vector<std::string>{"new"}));
  List out;
  EXPECT_EQ(song.tree.GetSegmentsAtLevel(out, -2), 0);
  // B's only child is now "new", so the leaves are A at 0 and "new" at 31.
  EXPECT_EQ(Names(out), (std::vector<std::string>{"A", "new"}));
  EXPECT_EQ(song.b->DeleteChildren(false, true), 0);
  EXPECT_TRUE(song.b->children.empty());
}

TEST(SegmentTree, DisorderAndALeafLastAtTheTop) {
  // A nested leaf that starts before an earlier branch's leaf: 2, also deep down.
  Song song(0);
  const Ptr late = Node(50, "late", 20);
  song.b1->InsertChild(late, false, nullptr);
  song.b2->InsertChild(Node(46, "46", 21), false, nullptr);
  // The leaves in depth-first order are A (0), "late" (50) and "46" (46). Each parent's own
  // children are in order; the break shows only across the two branches.
  EXPECT_EQ(song.tree.BuildTreeQuickAccess(), 2);
  // The failed rebuild leaves the mark set, so a later query builds again.
  EXPECT_TRUE(song.tree.needsRebuild);

  // A (60) is a leaf after B's branch: every level is still reachable.
  Song leafLast(60);
  // On the search for level 2, B's branch answers 0 with nothing found, then the leaf A answers 4.
  // The success of B's branch must win, or the rebuild would fail here.
  EXPECT_EQ(leafLast.tree.BuildTreeQuickAccess(), 0);
  EXPECT_FALSE(leafLast.tree.needsRebuild);
  ASSERT_EQ(leafLast.tree.levels.size(), 2u);
  EXPECT_EQ(Names(leafLast.tree.levels[0]), (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(Names(leafLast.tree.levels[1]), (std::vector<std::string>{"B1", "B2"}));
}

}  // namespace
