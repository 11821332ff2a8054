/*
 * Cuts a stretch out of an earlier result as plain beats and signature changes, with both ends
 * moved onto existing beats. Init does the work for both constructors in a fixed order: range
 * ends, bar starts, signatures, then a user's signature hint, which is applied last so that it
 * overrides the result's own. If the result has fewer than two beats or no nearest beat is found,
 * it returns early and a new object keeps zero times and empty lists.
 */
#include <cmath>

#include "kit/beat_tracking/network/bar_cursor.h"
#include "kit/beat_tracking/network/locked_range.h"
#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/metro_result.h"

using beat_tracker_detail::BarCursor;

LockedRange::LockedRange(double start, double duration, const CMetroResult& result, const BeatTrackerHints& hints) {
  Init(start, duration, result, hints);
}

LockedRange::LockedRange(const CMetroAnalyzerHints::LockRangeHint& hint, const CMetroResult& result,
                         const BeatTrackerHints& hints) {
  Init(hint.start, hint.duration, result, hints);
}

void LockedRange::Init(double start, double duration, const CMetroResult& result, const BeatTrackerHints& hints) {
  const MetroBeatList& resultBeats = result.beatList;
  if (resultBeats.size() < 2) return;
  const auto first = NearestBeatIndex(resultBeats, start);
  // Each end snaps on its own, so the kept length can differ from `duration`: with beats every 0.5
  // s, 2.2 s plus 1.5 s gives 2.0 to 3.5 s.
  const auto last = NearestBeatIndex(resultBeats, start + duration);
  if (first < 0 || last < 0) return;
  const auto firstIndex = static_cast<std::size_t>(first);
  const auto lastIndex = static_cast<std::size_t>(last);
  startTime = resultBeats[firstIndex].time;
  endTime = resultBeats[lastIndex].time;

  // The first bar start at or after the range's first beat.
  const CMetroDownbeatIterator at(&result, startTime);
  BarCursor cursor(result, at.BeatIdx(), at.SignTimeIdx());
  if (at.IsEnd() || at.BeatIdx() >= resultBeats.size()) {
    const CMetroDownbeatIterator firstBar(&result, true);
    if (!firstBar.IsEnd() && firstBar.BeatIdx() < resultBeats.size() &&
        resultBeats[firstBar.BeatIdx()].time >= startTime) {
      cursor = BarCursor(result, firstBar.BeatIdx(), firstBar.SignTimeIdx());
    } else {
      cursor.beat = BarCursor::kEnd;
    }
  } else if (resultBeats[cursor.beat].time < startTime) {
    // The iterator may land on the bar already running at the start; its downbeat lies before the
    // range, so the next one is needed.
    cursor.Advance();
  }

  for (std::size_t i = firstIndex; i <= lastIndex; ++i) {
    // The cursor waits at the next bar start until `i` reaches it.
    const bool downbeat = i == cursor.beat;
    beats.push_back({resultBeats[i].time, downbeat, 0, 0});
    if (downbeat) cursor.Advance();
  }

  // Signatures in force at each beat, and the changes inside the range. A
  // result without signature nodes is taken as 4/4.
  const std::vector<MetroSignTimeNode> nodes = result.signTimeList;
  auto inForce = TimeSigOfMetroSignature(nodes.empty() ? eMetroSign4_4 : nodes.front().signature);
  // Node 0 only sets the initial signature and is never listed as a change, even when it lies
  // inside the range.
  std::size_t next = 1;
  for (Beat& beat : beats) {
    while (next < nodes.size() && nodes[next].time <= beat.time) {
      inForce = TimeSigOfMetroSignature(nodes[next].signature);
      // Nodes before the range still update the signature in force, but are not recorded.
      if (nodes[next].time >= startTime && nodes[next].time <= endTime)
        timeSignatures.push_back({nodes[next].time, inForce.first, inForce.second});
      ++next;
    }
    beat.numerator = inForce.first;
    beat.denominator = inForce.second;
  }

  // A signature change the user set right at the range's last downbeat.
  if (!beats.empty() && beats.back().downbeat && hints.HasTimeSigHintAtTime(beats.back().time, 0.01)) {
    const double t = beats.back().time;
    const auto [numerator, denominator] = hints.ActiveTimeSigHintAtTime(t, 0.01, false);
    beats.back().numerator = numerator;
    beats.back().denominator = denominator;
    // A node exactly on this beat is overwritten, so that one time does not carry two signatures.
    if (!timeSignatures.empty() && timeSignatures.back().time == t) {
      timeSignatures.back().numerator = numerator;
      timeSignatures.back().denominator = denominator;
    } else {
      timeSignatures.push_back({t, numerator, denominator});
    }
  }
}
