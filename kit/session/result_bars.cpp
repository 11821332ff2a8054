// The bar and downbeat queries of CWMetroResult, all walks of the bar iterator.
#include <algorithm>
#include <cmath>

#include "kit/session/result_object.h"

namespace {

// The first bar that starts at or after `time`: the bar holding it, stepped on
// when it started earlier; the first bar when `time` precedes every bar. The
// end iterator when there is none.
CMetroDownbeatIterator FirstBarAtOrAfter(const CMetroResult& result, double time) {
  CMetroDownbeatIterator it(&result, time);
  if (it.IsEnd()) {
    const CMetroDownbeatIterator first(&result, true);
    if (!first.IsEnd() && time <= result.beatList[first.BeatIdx()].time) return first;
    return it;
  }
  if (time > result.beatList[it.BeatIdx()].time) ++it;
  return it;
}

// Index of `time` among the beat times (the first equal one), -1 when it is
// not a beat time; kNoIndex for a position that is not at or after 0.
int BeatIndexOfPosition(const MetroBeatList& beats, double position) {
  if (!(position >= 0)) return CWMetroResult::kNoIndex;
  const auto it = std::find_if(beats.begin(), beats.end(), [position](const MetroBeat& b) { return b.time == position; });
  return it == beats.end() ? CWMetroResult::kNotABeat : static_cast<int>(it - beats.begin());
}

}  // namespace

std::vector<double> CWMetroResult::downbeatPositions() const {
  return downbeatPositionsFrom(0, lengthTime(), true);
}

std::vector<double> CWMetroResult::downbeatPositionsFrom(double, double to,
                                                         bool addVirtualDownbeatIfLastBarIsComplete) const {
  std::vector<double> out;
  out.reserve(100);
  const MetroBeatList& beats = result_.beatList;
  CMetroDownbeatIterator last_listed(&result_, to);
  if (last_listed.IsEnd()) return out;
  if (beats[last_listed.BeatIdx()].time >= to) --last_listed;
  const std::size_t l = last_listed.BeatIdx();

  CMetroDownbeatIterator walk(&result_, true);
  while (!walk.IsEnd() && walk.BeatIdx() <= l) {
    out.push_back(beats[walk.BeatIdx()].time);
    ++walk;
  }
  if (!addVirtualDownbeatIfLastBarIsComplete) return out;

  CMetroDownbeatIterator last_bar(&result_, false);
  --last_bar;
  const std::size_t count = beats.size();
  if (l < last_bar.BeatIdx()) {
    // The next bar start after the last listed one, kept when it lies within
    // 5 % of a beat interval after `to`. Too few beats for a next bar: none.
    const std::size_t e = l + static_cast<std::size_t>(last_listed.NumberOfBeatsInBarAfter());
    if (e < count && beats[e].time - to < 0.05 * (beats[e].time - beats[e - 1].time)) out.push_back(beats[e].time);
  } else if (count >= 3) {
    // The last bar is complete when it holds a full bar of beats: the next bar
    // would start one interval after its last beat.
    const std::size_t n = static_cast<std::size_t>(walk.NumberOfBeatsInBarAfter());
    if (count - 1 - l == n - 1) {
      const double d = beats[count - 1].time - beats[count - 2].time;
      const double next = beats[count - 1].time + d;
      if (next < to + 0.05 * d) out.push_back(next);
    }
  }
  return out;
}

int CWMetroResult::beatIndexForFirstBar() const {
  const CMetroDownbeatIterator it = FirstBarAtOrAfter(result_, relevantStartTime());
  return it.IsEnd() ? 0 : static_cast<int>(it.BeatIdx());
}

double CWMetroResult::downBeatPositionAtOrBefore(double time, bool extrapolateIncompleteBar) const {
  const MetroBeatList& beats = result_.beatList;
  const CMetroDownbeatIterator holding(&result_, time);
  if (!holding.IsEnd()) return beats[holding.BeatIdx()].time;
  if (!extrapolateIncompleteBar) return kNoPosition;

  // Before the first bar: one bar back from the first bar start, at the length
  // of the bar that follows it.
  const CMetroDownbeatIterator next = FirstBarAtOrAfter(result_, time);
  if (next.IsEnd()) return kNoPosition;
  const std::size_t r = next.BeatIdx();
  const std::size_t n = static_cast<std::size_t>(holding.NumberOfBeatsInBarAfter());
  if (beats.size() - r < n + 1) return kNoPosition;
  const double bar = beats[r + n].time - beats[r].time;
  return beats[r].time - time <= bar ? beats[r].time - bar : kNoPosition;
}

double CWMetroResult::downBeatPositionAfter(double time, bool extrapolateIncompleteBar) const {
  const MetroBeatList& beats = result_.beatList;
  CMetroDownbeatIterator next = FirstBarAtOrAfter(result_, time);
  if (!next.IsEnd()) return beats[next.BeatIdx()].time;
  if (!extrapolateIncompleteBar) return kNoPosition;

  const CMetroDownbeatIterator holding(&result_, time);
  if (holding.IsEnd()) return kNoPosition;
  const double r = beats[holding.BeatIdx()].time;
  if (std::fabs(r - result_.downbeatPosition) < 0.5) return kNoPosition;
  --next;
  if (next.IsEnd()) return kNoPosition;
  const double p = beats[next.BeatIdx()].time;
  return p - time > r - p ? kNoPosition : p - (r - p);
}

int CWMetroResult::downBeatIndexAtOrBefore(double time) const {
  return BeatIndexOfPosition(result_.beatList, downBeatPositionAtOrBefore(time, false));
}

int CWMetroResult::downBeatIndexAfter(double time, bool extrapolateIncompleteBar) const {
  return BeatIndexOfPosition(result_.beatList, downBeatPositionAfter(time, extrapolateIncompleteBar));
}

int CWMetroResult::barIdxAtTime(double time) const {
  CMetroDownbeatIterator at(&result_, time);
  const CMetroDownbeatIterator first(&result_, true);
  int steps = 0;
  if (!first.IsEnd() && time < result_.beatList[first.BeatIdx()].time) {
    // Counted forward to the first bar; a time before every bar start (the end
    // iterator) is already past it.
    for (; at.BeatIdx() < first.BeatIdx(); ++at) ++steps;
    return -steps;
  }
  while (at.BeatIdx() > first.BeatIdx()) {
    const std::size_t before = at.BeatIdx();
    --at;
    if (at.BeatIdx() == before) break;  // stepping back stops at the first bar of its cycle
    ++steps;
  }
  return steps;
}

double CWMetroResult::relevantDownbeatPositionAfter(double time) const {
  const MetroBeatList& onsets = result_.onsetList;
  if (!onsets.empty() && onsets.front().time > time) {
    const double onset = onsets.front().time;
    const double after = downBeatPositionAfter(onset);
    const double before = downBeatPositionAtOrBefore(onset);
    return after - onset > 0.01 ? before : after;
  }
  return downBeatPositionAfter(time);
}
