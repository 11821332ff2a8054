#pragma once
// Bars of a result and the lookups every snap onto the beat grid shares.
//
// A result stores beats, one downbeat time and time-signature changes, not
// bars. CMetroDownbeatIterator walks the bars: each position is the beat that
// starts a bar and the time-signature node in force for it. A signature change
// never splits a bar: it takes effect at the first bar start at or after its
// time (10 ms earlier counts as at).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "kit/export.h"
#include "kit/result_model/metro_nodes.h"

class CMetroResult;

// The first node not earlier than `time` (lower bound) and the first node
// later than `time` (upper bound) in a range sorted by time.
template <class It>
It LowerBoundOfTime(It first, It last, double time) {
  return std::partition_point(first, last, [time](const auto& n) { return n.time < time; });
}
template <class It>
It UpperBoundOfTime(It first, It last, double time) {
  return std::partition_point(first, last, [time](const auto& n) { return !(time < n.time); });
}
// The same as indices into a sorted list (its size for none).
template <class List>
std::size_t LowerBoundIndex(const List& list, double time) {
  return static_cast<std::size_t>(LowerBoundOfTime(list.begin(), list.end(), time) - list.begin());
}
template <class List>
std::size_t UpperBoundIndex(const List& list, double time) {
  return static_cast<std::size_t>(UpperBoundOfTime(list.begin(), list.end(), time) - list.begin());
}

// The nearest beat to `time` in a range sorted by time (beats, onsets, any
// node with a `time`): the first beat later than `time`, or the one before it
// when that is strictly nearer; before all beats the first, after all the
// last. Distances are compared in single precision, so near ties go to the
// later beat. `last` when the range is empty or the time or distance is not finite.
template <class It>
It NearestBeat(It first, It last, double time) {
  if (first == last || !std::isfinite(time)) return last;
  const It upper = UpperBoundOfTime(first, last, time);
  It nearest;
  if (upper == first) {
    nearest = first;
  } else if (upper == last) {
    nearest = std::prev(last);
  } else {
    const It before = std::prev(upper);
    const float d_before = static_cast<float>(std::fabs(time - before->time));
    const float d_after = static_cast<float>(std::fabs(upper->time - time));
    nearest = d_before < d_after ? before : upper;
  }
  return std::isfinite(nearest->time - time) ? nearest : last;
}

// Index of the nearest beat in a sorted list, -1 for none.
template <class List>
std::ptrdiff_t NearestBeatIndex(const List& list, double time) {
  const auto it = NearestBeat(list.begin(), list.end(), time);
  return it == list.end() ? -1 : it - list.begin();
}

// Index of the node in force at `time` in a sorted list: the last node not
// after it, the first node when all lie after it; -1 for an empty list.
template <class List>
std::ptrdiff_t NodeIndexInForce(const List& list, double time) {
  if (list.empty()) return -1;
  const auto upper = UpperBoundOfTime(list.begin(), list.end(), time);
  return upper == list.begin() ? 0 : (upper - list.begin()) - 1;
}

// Bar iterator over a result. A small value; valid while the result and its
// beat and time-signature lists stay unchanged. One thread at a time. No
// operation fails: stepping past the last bar gives the end iterator, stepping
// back from the first bar stays there, no beats give the end everywhere.
// Without a time-signature node a bar counts 4 beats.
class CW_EXPORT CMetroDownbeatIterator {
 public:
  // rewind true: the first bar; false: the end iterator.
  CMetroDownbeatIterator(const CMetroResult* result, bool rewind);
  // The bar that contains `time`; the end iterator before the first bar (also
  // inside an incomplete opening bar).
  CMetroDownbeatIterator(const CMetroResult* result, double time);

  // The first bar: from the downbeat time (or the first signature change) back
  // to the earliest bar start in its cycle.
  void Rewind();
  // Not at the end and the bar start lies less than 0.5 s from the downbeat time.
  bool IsBegin() const;
  bool IsEnd() const;
  // Index of the bar's first beat; the number of beats at the end.
  std::size_t BeatIdx() const { return bar_start_; }
  // Index of the time-signature node in force; the list's size when it is empty.
  std::size_t SignTimeIdx() const { return sign_time_; }

  // Beats per bar and denominator of the bar that ends here / starts here
  // (4 without a result or a signature node).
  int NumberOfBeatsInBarBefore() const;
  int SignDenomInBarBefore() const;
  int NumberOfBeatsInBarAfter() const;
  int SignDenomInBarAfter() const;

  CMetroDownbeatIterator& operator++();
  CMetroDownbeatIterator operator++(int);
  CMetroDownbeatIterator& operator--();
  CMetroDownbeatIterator operator--(int);
  CMetroDownbeatIterator operator+(unsigned count) const;
  CMetroDownbeatIterator& operator+=(unsigned count);
  CMetroDownbeatIterator operator-(unsigned count) const;
  // Bars from `other` to this one (negative when `other` lies later). Stepping
  // back stops at the first bar, so bars in another beat cycle count up to it.
  long operator-(const CMetroDownbeatIterator& other) const;

  // To the next signature change: its nearest beat, or the end after the last change.
  void SkipToNextSignTimeChange();
  const CMetroResult* Result() const { return result_; }

 private:
  std::size_t BeatCount() const;
  std::size_t SignCount() const;
  void MakeEnd();
  int BeatsPerBar() const;
  // Time of the node in force, or the downbeat time when the node lies at 0.
  double ReferenceTime() const;

  const CMetroResult* result_;
  std::size_t bar_start_ = 0;
  std::size_t sign_time_ = 0;
};

// The bar whose first beat lies nearest to `time`: the bar containing it or
// the next one when that starts strictly nearer; the first bar before the
// first bar (or inside an incomplete opening bar). The end iterator without bars.
CW_EXPORT CMetroDownbeatIterator NearestBar(const CMetroResult& result, double time);
