#pragma once
// Cutting a node list down to a time range and moving it in time: the body
// every list trim of CMetroResult runs (TrimAndShift and its per-list
// members), exposed for callers that list the nodes of one kind inside a
// range (shift 0 leaves times as they are).
#include <algorithm>
#include <vector>

#include "kit/result_model/metro_nodes.h"

// What a trimmed list keeps at its new start when no node lies exactly there.
enum class MetroTrimStart {
  kInForce,      // the node in force at the start (the first node when all lie later)
  kEarlierOnly,  // the last node before the start, when there is one
  kNone,         // nothing (onsets)
};

// Keeps the nodes of `list` (sorted by time) from `start` up to `end`, moved
// by `shift`:
// - the start becomes max(start, 0), raised to -shift when start + shift < 0;
// - an end in [0, start) becomes the start; -1 means no end; any other
//   negative end keeps only the start node;
// - the start node follows `rule`; an empty list gets a copy of
//   `emptySentinel` (when given) at the new start;
// - nodes at or after the end are dropped.
// The list is replaced only when something changed (a node dropped, a start
// node added, or a shift other than 0).
template <class Node>
void TrimAndShiftNodeList(std::vector<Node>& list, double start, double end, double shift, MetroTrimStart rule,
                          const Node* emptySentinel = nullptr) {
  double a = std::max(start, 0.0);
  if (a + shift < 0) a = -shift;
  const double b = (0 <= end && end < a) ? a : end;
  std::size_t first = 0;
  while (first < list.size() && list[first].time < a) ++first;
  const bool nodeAtStart = first < list.size() && list[first].time == a;
  std::vector<Node> kept;
  kept.reserve(list.size() + 1);
  bool changed = shift != 0 || first > 0;
  const auto addStart = [&](const Node& node) {
    Node copy = node;
    copy.time = a + shift;
    kept.push_back(copy);
    changed = true;
  };
  if (list.empty()) {
    if (emptySentinel != nullptr) addStart(*emptySentinel);
  } else if (!nodeAtStart) {
    if (rule == MetroTrimStart::kInForce) addStart(first > 0 ? list[first - 1] : list[first]);
    if (rule == MetroTrimStart::kEarlierOnly && first > 0) addStart(list[first - 1]);
  }
  for (std::size_t i = first; i < list.size(); ++i) {
    if (b != -1 && list[i].time >= b) {
      changed = true;
      break;
    }
    Node moved = list[i];
    moved.time += shift;
    kept.push_back(moved);
  }
  if (changed) list.swap(kept);
}

// The plain shift: nodes that would fall before 0 are dropped, the others move.
template <class Node>
void ShiftNodeList(std::vector<Node>& list, double shift) {
  if (shift == 0) return;
  std::size_t drop = 0;
  while (drop < list.size() && list[drop].time < -shift) ++drop;
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  for (Node& node : list) node.time += shift;
}

// The list bodies of the per-list trims, by node kind: how each kind keeps its
// start node and what an empty list receives.
inline void TrimAndShiftTempoList(std::vector<MetroTempoNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kInForce);
}
inline void TrimAndShiftSignTimeList(std::vector<MetroSignTimeNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kInForce, &MetroSignTimeNode::Default44);
}
inline void TrimAndShiftChordList(std::vector<MetroChordNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kEarlierOnly);
}
inline void TrimAndShiftChordCandidatesList(std::vector<MetroChordCandidatesNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kEarlierOnly);
}
inline void TrimAndShiftMusicalContentList(std::vector<MetroMusicalContentNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kEarlierOnly);
}
inline void TrimAndShiftRhythmicContentList(std::vector<MetroRhythmicContentNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kEarlierOnly);
}
inline void TrimAndShiftMelodyList(std::vector<MetroMelodyNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kEarlierOnly);
}
inline void TrimAndShiftBassLineList(std::vector<MetroBassLineNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kEarlierOnly);
}
inline void TrimAndShiftScaleList(std::vector<MetroScaleNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kInForce);
}
// With undefinedKeyForEmptyList an empty list receives the undefined key at the new start.
inline void TrimAndShiftSignKeyList(std::vector<MetroSignKeyNode>& l, bool undefinedKeyForEmptyList, double a,
                                    double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kInForce,
                       undefinedKeyForEmptyList ? &MetroSignKeyNode::Undef : nullptr);
}
inline void TrimAndShiftTuningList(std::vector<MetroTuningNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kInForce, &MetroTuningNode::Default);
}
inline void TrimAndShiftSwingList(std::vector<MetroSwingNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kInForce, &MetroSwingNode::Default);
}
// Any list of beats cut without a start node (onsets).
inline void TrimAndShiftOnsetList(std::vector<MetroBeat>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kNone);
}
inline void TrimAndShiftAudioRMSList(std::vector<MetroAudioRMSNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kEarlierOnly);
}
inline void TrimAndShiftAudioPeakList(std::vector<MetroAudioPeakNode>& l, double a, double b, double c) {
  TrimAndShiftNodeList(l, a, b, c, MetroTrimStart::kEarlierOnly);
}
