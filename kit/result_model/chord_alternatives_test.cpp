/*
 * Builds small results by hand and checks the ranked answers of ChordAlternativesAtPosition.
 * `Ranked` reduces each answer to root, type and confidence, and `Same` compares two lists in
 * order and prints both when they differ. The cases cover a current chord alone, positions outside
 * the candidate nodes, results without chord segments and positions within a segment, where later
 * checks edit or copy the result built before them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kit/result_model/metro_result.h"
#include "kit/result_model/testing/chords.h"

namespace {

struct Alt {
  int root, type;
  double confidence;
};

std::vector<Alt> Ranked(const CMetroResult& r, double x, unsigned m) {
  std::vector<Alt> out;
  for (const auto& c : r.ChordAlternativesAtPosition(x, m)) out.push_back({c.root, c.chordType, c.confidence});
  return out;
}

::testing::AssertionResult Same(const std::vector<Alt>& got, const std::vector<Alt>& expected) {
  auto text = [](const std::vector<Alt>& v) {
    std::string t;
    for (const Alt& a : v) t += " (" + std::to_string(a.root) + "," + std::to_string(a.type) + "," + std::to_string(a.confidence) + ")";
    return t;
  };
  // The size check comes first and stops the loop at once on a mismatch, so `expected` is not read
  // past its end.
  bool same = got.size() == expected.size();
  for (std::size_t i = 0; same && i < got.size(); ++i)
    same = got[i].root == expected[i].root && got[i].type == expected[i].type &&
           std::abs(got[i].confidence - expected[i].confidence) <= 1e-12;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got" << text(got) << ", expected" << text(expected);
}

using kit_result_testing::Chord;

using V = std::vector<Alt>;

TEST(ChordAlternatives, CurrentChordAlone) {
  CMetroResult r;
  EXPECT_TRUE(r.ChordAlternativesAtPosition(1, 5).empty());
  r.AddChordFromSaliences(0, Chord(2, {0, 4, 7, 9}, 15), -1);  // D6 reads as major
  const auto only = r.ChordAlternativesAtPosition(1, 5);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].root, 2);
  EXPECT_EQ(only[0].chordType, 0);
  EXPECT_EQ(only[0].bass, -1);
  EXPECT_EQ(only[0].confidence, 1.0);
  EXPECT_TRUE(r.ChordAlternativesAtPosition(1, 0).empty()) << "finishing keeps no entry";
  CMetroResult rootOnly;
  // The root alone as interval set does not count as a current chord, so nothing is left to
  // return.
  rootOnly.AddChordFromSaliences(0, Chord(2, {0}), -1);
  EXPECT_TRUE(rootOnly.ChordAlternativesAtPosition(1, 5).empty());
}

TEST(ChordAlternatives, OutsideTheCandidateNodes) {
  CMetroResult r;
  r.AddChordFromSaliences(0, Chord(0, {0, 4, 7}), -1);  // C
  // Before the first node the search runs forward to the node at 3, after the last one backward to
  // the node at 4. With m = 3 the stored (0, 0) at 0.2 is taken out and comes back in front at
  // 1.0.
  r.chordCandidatesList = {{2, -1, {{4, -10, -1, 0.9}}},  // a single note: passed over
                           {3, -1, {{9, 1, -1, 0.6}, {5, 0, -1, 0.3}, {0, 0, -1, 0.2}}},
                           {4, -1, {{7, 0, -1, 0.5}}}};
  EXPECT_TRUE(Same(Ranked(r, 1, 2), V{{0, 0, 1.0}, {9, 1, 0.6}, {5, 0, 0.3}})) << "m + 1 entries";
  EXPECT_TRUE(Same(Ranked(r, 1, 3), V{{0, 0, 1.0}, {9, 1, 0.6}, {5, 0, 0.3}})) << "the current chord moves to the front";
  EXPECT_TRUE(Same(Ranked(r, 1, 0), V{{0, 0, 1.0}}));
  EXPECT_TRUE(Same(Ranked(r, 5, 4), V{{0, 0, 1.0}, {7, 0, 0.5}}));
}

TEST(ChordAlternatives, WithoutChordSegments) {
  CMetroResult r;
  // At 1.5 the single note on 4 is in force and becomes type 0 at 0.7. Chord (0, 0) appears twice,
  // from the following node at 0.9 and the preceding one at 0.4, because two other chords rank
  // between them.
  r.chordCandidatesList = {{0, -1, {{9, 1, -1, 0.6}, {0, 0, -1, 0.4}}},
                           {1, -1, {{4, -10, -1, 0.7}}},
                           {2, -1, {{0, 0, -1, 0.9}, {4, 1, -1, 0.1}}}};
  // The single note at 1, with the neighbours' chords in front, ranked.
  EXPECT_TRUE(Same(Ranked(r, 1.5, 4), V{{0, 0, 0.9}, {4, 0, 0.7}, {9, 1, 0.6}, {0, 0, 0.4}}));
  EXPECT_TRUE(Same(Ranked(r, 1.5, 0), V{}));
  EXPECT_TRUE(Same(Ranked(r, 0.5, 4), V{})) << "the node in force leads with a chord";
}

TEST(ChordAlternatives, InsideAChordSegment) {
  CMetroResult r;
  r.AddChord(0.5, Chord(0, {0, 4, 7}), -1);
  r.AddChord(2.5, Chord(7, {0, 4, 7}), -1);
  // At 1.5 the nodes at 1 and 2 share the segment from 0.5 to 2.5. The candidate with root -1 is
  // skipped despite its 0.9, and the single note on 4 gives 1 s × 0.2 / 2 s = 0.1.
  r.chordCandidatesList = {{0, -1, {{2, 1, -1, 0.1}}},
                           {1, -1, {{9, 1, -1, 0.5}, {-1, 0, -1, 0.9}, {4, -10, -1, 0.2}}},
                           {2, -1, {{9, 1, -1, 0.3}}},
                           {3, -1, {{7, 0, -1, 0.8}}}};
  // Weighted over the 2 s segment: A minor 1 s at 0.5 and 1 s at 0.3 gives 0.4.
  EXPECT_TRUE(Same(Ranked(r, 1.5, 3), V{{9, 1, 0.4}, {4, 0, 0.1}}));
  EXPECT_TRUE(Same(Ranked(r, 1.5, 0), V{}));
  r.AddChordFromSaliences(0, Chord(5, {0, 4, 7}), -1);
  // The current chord is added after the cut to m, so one entry remains even for m = 0.
  EXPECT_TRUE(Same(Ranked(r, 1.5, 0), V{{5, 0, 1.0}}));
  // At the last candidate node nothing follows it: empty.
  EXPECT_TRUE(r.ChordAlternativesAtPosition(3, 3).empty());

  // The next node right after the segment: the node's own candidates, cut to m.
  CMetroResult near = r;
  // With the node at 2 gone, the one at 3 directly follows the node in force. A minor therefore
  // keeps its stored 0.5 unweighted, and the current chord is not added.
  near.chordCandidatesList.erase(near.chordCandidatesList.begin() + 2);
  EXPECT_TRUE(Same(Ranked(near, 1.5, 1), V{{9, 1, 0.5}}));

  // Before a lone chord node its segment has no length: the current chord alone.
  CMetroResult flat = r;
  // The only chord node starts and ends its segment at 2.5. The nodes at 1 and 2 both start before
  // that, so the walk gets as far as the zero-length check.
  flat.chordList = {{2.5, -1, Chord(7, {0, 4, 7})}};
  EXPECT_TRUE(Same(Ranked(flat, 1.5, 3), V{{5, 0, 1.0}}));
  flat.chordsFromSaliencesList.clear();
  EXPECT_TRUE(flat.ChordAlternativesAtPosition(1.5, 3).empty());
}

}  // namespace
