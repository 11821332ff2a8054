// Ranked chord alternatives at a time position: the current chord first, then
// the candidates the analysis stored near it.
#include <algorithm>

#include "kit/result_model/metro_result.h"

namespace {

using Candidates = std::vector<CMetroChordCandidate>;

// Chord type of a lone note, and also what CodeOfIntervals returns when no row fits, so
// CurrentChord rejects both with one comparison.
constexpr int kSingleNote = -10;

// Looks for the identical interval set first and only then for a row whose notes are all contained
// in the set. Intervals 0, 4, 7, 9 have no exact row, but they contain 0, 4, 7 and so give 0.
int CodeOfIntervals(const CSemitones& s) {
  struct Row {
    CSemitones set;
    int code;
  };
  static const Row exact[] = {{{}, -1},        {{0}, kSingleNote}, {{0, 4, 7}, 0},     {{0, 3, 7}, 1},
                              {{0, 3, 6}, 2},  {{0, 4, 8}, 3},     {{0, 5, 7}, 5},     {{0, 7}, 6},
                              {{0, 4, 7, 10}, 7}, {{0, 4, 7, 11}, 9}, {{0, 3, 7, 10}, 10}, {{0, 3, 7, 11}, 11},
                              {{0, 2, 7}, 4}};
  for (const Row& r : exact)
    if (r.set == s) return r.code;
  // The first contained row wins, so the order matters: 0, 2, 4, 7, 10 gives 7 because the
  // four-note rows stand before 0, 4, 7, which it also contains.
  static const Row contained[] = {{{0, 4, 7, 10}, 7}, {{0, 4, 7, 11}, 9}, {{0, 3, 7, 10}, 10}, {{0, 4, 7}, 0},
                                  {{0, 3, 7}, 1},     {{0, 3, 6}, 2},     {{0, 4, 8}, 3},      {{0, 5, 7}, 5},
                                  {{0, 2, 7}, 4},     {{0, 7}, 6}};
  for (const Row& r : contained)
    if ((s.Mask() & r.set.Mask()) == r.set.Mask()) return r.code;
  return kSingleNote;
}

// A candidate without a root (-1) is not a single note even with this type, so a node that starts
// with one passes LeadsWithChord.
bool IsSingleNote(const CMetroChordCandidate& c) { return c.chordType == kSingleNote && c.root != -1; }
bool LeadsWithChord(const MetroChordCandidatesNode& n) { return !n.candidates.empty() && !IsSingleNote(n.candidates[0]); }
bool LeadsWithSingleNote(const MetroChordCandidatesNode& n) { return !n.candidates.empty() && IsSingleNote(n.candidates[0]); }
// Turns a single note into type 0 on the same root; its bass and confidence stay as they are.
CMetroChordCandidate Converted(CMetroChordCandidate c) {
  c.chordType = 0;
  return c;
}
// Bass and confidence are left out, so entries that differ only in those count as one chord.
bool SameChord(const CMetroChordCandidate& a, const CMetroChordCandidate& b) {
  return a.root == b.root && a.chordType == b.chordType;
}

// The chord of the chords-from-saliences node in force, when one counts.
bool CurrentChord(const CMetroResult& r, double x, CMetroChordCandidate& out) {
  const std::ptrdiff_t i = NodeIndexInForce(r.chordsFromSaliencesList, x);
  if (i < 0) return false;
  const CChordLite& chord = r.chordsFromSaliencesList[static_cast<std::size_t>(i)].chord;
  if (chord.IsUndef() || chord.intervals == CSemitones{0}) return false;
  // Reduced to 0..11 so that it can equal a candidate's root: 14 becomes 2.
  out.root = chord.root < 0 ? -1 : chord.root % 12;
  out.chordType = CodeOfIntervals(chord.intervals);
  out.bass = chord.bass == CChordLite::kNoBass || chord.bass < 0 ? -1 : chord.bass % 12;
  out.confidence = 1.0;
  // By now `out` may be filled even though the answer is false, so callers use it only after a
  // true result.
  return out.root != -1 && out.chordType != kSingleNote;
}

// Moves the current chord to the front, replacing its first match with the entry of confidence
// 1.0. Without a match the list grows by one, so a list already cut to m ends with m + 1 entries.
void Place(Candidates& answer, const CMetroChordCandidate& current) {
  const auto same = std::find_if(answer.begin(), answer.end(), [&](const auto& c) { return SameChord(c, current); });
  if (same != answer.end()) answer.erase(same);
  answer.insert(answer.begin(), current);
}

// Sorts before cutting so that the strongest entries survive. `unique` compares neighbours only:
// the same chord at 0.9 and 0.4 stays twice when another chord ranks between them.
void Finish(Candidates& answer, unsigned maxCount) {
  std::stable_sort(answer.begin(), answer.end(), [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
  answer.erase(std::unique(answer.begin(), answer.end(), SameChord), answer.end());
  if (answer.size() > maxCount) answer.resize(maxCount);
}

Candidates FirstOf(const MetroChordCandidatesNode& n, unsigned maxCount) {
  return Candidates(n.candidates.begin(), n.candidates.begin() + std::min<std::size_t>(n.candidates.size(), maxCount));
}

void PutInFront(Candidates& answer, const MetroChordCandidatesNode& n) {
  answer.insert(answer.begin(), n.candidates.begin(), n.candidates.end());
}

}  // namespace

// Three cases: x outside the candidate nodes, no chord segments at all, and x within a chord
// segment, where the candidates of several nodes may be weighted together. The current chord is
// worked out once at the start and joins the answer only where a branch places it.
std::vector<CMetroChordCandidate> CMetroResult::ChordAlternativesAtPosition(double x, unsigned m) const {
  const auto& cc = chordCandidatesList;
  CMetroChordCandidate current;
  const bool counts = CurrentChord(*this, x, current);
  Candidates answer;

  // Outside the candidate nodes: the nearest node that leads with a chord.
  if (!cc.empty() && (x < cc.front().time || x > cc.back().time)) {
    const bool before = x < cc.front().time;
    const auto pick = [&](const auto& node) {
      answer = FirstOf(node, m);
      if (counts) Place(answer, current);
      return answer;
    };
    if (before) {
      for (auto it = cc.begin(); it != cc.end(); ++it)
        if (LeadsWithChord(*it)) return pick(*it);
    } else {
      for (auto it = cc.rbegin(); it != cc.rend(); ++it)
        if (LeadsWithChord(*it)) return pick(*it);
    }
    // No node leads with a chord: the answer is empty even when there is a current chord.
    return {};
  }

  if (chordList.empty()) {
    const std::ptrdiff_t k = NodeIndexInForce(cc, x);
    // Candidates are gathered only around a single note; if the node in force leads with a chord,
    // just the current chord can be returned.
    if (k >= 0 && LeadsWithSingleNote(cc[static_cast<std::size_t>(k)])) {
      const auto i = static_cast<std::size_t>(k);
      answer.push_back(Converted(cc[i].candidates[0]));
      // The later node goes in first and the earlier one in front of it, so on equal confidence
      // the stable sort keeps the earlier node's chords ahead.
      if (i + 1 < cc.size() && LeadsWithChord(cc[i + 1])) PutInFront(answer, cc[i + 1]);
      if (i > 0 && LeadsWithChord(cc[i - 1])) PutInFront(answer, cc[i - 1]);
    }
    if (counts) Place(answer, current);
    Finish(answer, m);
    return answer;
  }

  const auto c = static_cast<std::size_t>(NodeIndexInForce(chordList, x));
  const double segmentStart = chordList[c].time;
  // The last chord node has no successor, so its segment ends where it starts and has no length.
  const double segmentEnd = c + 1 < chordList.size() ? chordList[c + 1].time : chordList[c].time;
  std::ptrdiff_t rIndex = NodeIndexInForce(cc, x);
  // A position in the first candidate node is answered from the second; with a single node only
  // the current chord remains.
  if (rIndex == 0) rIndex = cc.size() > 1 ? 1 : -1;
  if (rIndex < 0) return counts ? Candidates{current} : Candidates{};
  const auto r = static_cast<std::size_t>(rIndex);
  // s becomes the first later node past the segment's end. With nodes at 0, 1, 2, 3, a segment
  // from 0.5 to 2.5 and x = 1.5, r is 1 and s is 3.
  std::size_t s = r + 1;
  while (s < cc.size() && !(cc[s].time > segmentEnd)) ++s;
  if (s == cc.size() || cc[s].candidates.empty()) return {};

  // No other candidate node starts before the segment ends, so nothing needs weighting. A node
  // that leads with a chord is returned as stored, without the current chord; otherwise its first
  // candidate is converted and the neighbours are added.
  if (s == r + 1) {
    if (LeadsWithChord(cc[r])) return FirstOf(cc[r], m);
    if (!cc[r].candidates.empty()) answer.push_back(Converted(cc[r].candidates[0]));
    const auto add = [&](const MetroChordCandidatesNode& n) {
      if (LeadsWithChord(n)) PutInFront(answer, n);
      else if (LeadsWithSingleNote(n)) answer.push_back(Converted(n.candidates[0]));
    };
    add(cc[s]);
    if (r > 0) add(cc[r - 1]);
    if (counts) {
      Place(answer, current);
      Finish(answer, m);
    }
    return answer;
  }

  // A chord segment of no length gives the candidates no weight to share.
  if (segmentEnd == segmentStart) return counts ? Candidates{current} : Candidates{};
  // Each node counts by its share of the segment: one lasting 1 s of a 2 s segment with confidence
  // 0.2 adds 0.1. Reading cc[n + 1] stays in range because s is a valid index.
  for (std::size_t n = r; n < s; ++n) {
    const double span = cc[n + 1].time - cc[n].time;
    for (const CMetroChordCandidate& cand : cc[n].candidates) {
      if (cand.root == -1) continue;
      CMetroChordCandidate entry = cand;
      // Converted before the lookup, so a single note adds its weight to a type 0 chord on the
      // same root.
      if (entry.chordType == kSingleNote && entry.root >= 0) entry.chordType = 0;
      const double weight = span * cand.confidence / (segmentEnd - segmentStart);
      const auto same = std::find_if(answer.begin(), answer.end(), [&](const auto& a) { return SameChord(a, entry); });
      if (same != answer.end()) {
        same->confidence += weight;
      } else {
        entry.confidence = weight;
        answer.push_back(entry);
      }
    }
  }
  std::stable_sort(answer.begin(), answer.end(), [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
  // The cut comes before the current chord is placed, so m = 0 still returns that chord.
  if (answer.size() > m) answer.resize(m);
  if (counts) Place(answer, current);
  return answer;
}
