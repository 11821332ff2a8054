// Replacing the beats of a section by beats at a chosen tempo.
#include <algorithm>
#include <cmath>

#include "kit/metre/beat_editing.h"
#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/result_tempo.h"

namespace {

using beat_list_detail::NewBeat;
using Beats = std::vector<MetroBeat>;

// 60 over the interval that ends at beat i (the list's first interval for the
// first beat); 0 for a single beat.
double TempoOfIntervalEndingAt(const Beats& beats, std::size_t i) {
  if (beats.size() < 2) return 0;
  const std::size_t end = i == 0 ? 1 : i;
  // Two beats at the same time would give an infinite tempo; the callers test for that and leave
  // the list unchanged.
  return 60.0 / (beats[end].time - beats[end - 1].time);
}

// 60 over the mean interval of the beats from the first at or after `start`
// to the last not after `end`; 0 for fewer than two such beats.
double TempoOfBeatsBetween(const Beats& beats, double start, double end) {
  const std::size_t a = LowerBoundIndex(beats, start);
  const std::size_t upper = UpperBoundIndex(beats, end);
  // Adding 2 to `a` instead of subtracting from `upper` avoids unsigned wraparound when the range
  // is empty.
  if (upper < a + 2) return 0;
  const double k = static_cast<double>(upper - 1 - a);
  const double mean = (beats[upper - 1].time - beats[a].time) / k;
  return mean > 0 ? 60.0 / mean : 0;
}

int BeatsPerBarOfNode(const std::vector<MetroSignTimeNode>& signs, std::ptrdiff_t index) {
  // Callers pass -1 when no node applies; that and an index past the end count as four beats to
  // the bar.
  if (index < 0 || static_cast<std::size_t>(index) >= signs.size()) return 4;
  return MetroSignatureBeatsPerBar(signs[static_cast<std::size_t>(index)].signature);
}

void FitAndStore(CMetroResult& result, const Beats& beats) {
  result.beatList = AdjustBeatListRange(0, result.duration, beats, 0.02);
}

void DownbeatOntoNearestBeat(CMetroResult& result) {
  const std::ptrdiff_t d = NearestBeatIndex(result.beatList, result.downbeatPosition);
  // A negative index means no nearest beat, and the downbeat then stays where it is.
  if (d >= 0) result.downbeatPosition = result.beatList[static_cast<std::size_t>(d)].time;
}

// The previous- and following-tempo result forms: the downbeat keeps its
// distance in beats from the beat nearest `anchor`, moved by whole bars back
// into the list.
void ReplaceKeepingBarPhase(CMetroResult& result, double anchor, const Beats& replaced, bool previousForm,
                            double to) {
  // `old` and `now` below refer to the same list, so both old indices have to be taken before
  // FitAndStore overwrites it.
  const Beats& old = result.beatList;
  if (old.empty()) return;
  const std::ptrdiff_t ia = NearestBeatIndex(old, anchor);
  const std::ptrdiff_t id = NearestBeatIndex(old, result.downbeatPosition);
  const double oldDownbeat = result.downbeatPosition;
  FitAndStore(result, replaced);
  const Beats& now = result.beatList;
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(now.size());
  const std::ptrdiff_t na = NearestBeatIndex(now, anchor);
  // Without an anchor or downbeat index there is no distance to keep, so the downbeat just moves
  // to the nearest beat.
  if (na < 0 || ia < 0 || id < 0) {
    if (n > 0) {
      DownbeatOntoNearestBeat(result);
      result.SnapSignTimes();
    }
    return;
  }
  // Keeps the distance in beats: with the anchor at 8, the downbeat at 4 and the anchor now at 10,
  // the downbeat goes to 6.
  std::ptrdiff_t z = na - (ia - id);
  const auto& signs = result.signTimeList;
  if (z < 0) {
    const std::ptrdiff_t bar = BeatsPerBarOfNode(signs, signs.empty() ? -1 : 0);
    // Rounds the shortfall up to whole bars: -5 with four beats to the bar moves by 8 to 3.
    z += (-z + bar - 1) / bar * bar;
  } else if (z >= n) {
    const std::ptrdiff_t node = previousForm ? NodeIndexInForce(signs, to) : static_cast<std::ptrdiff_t>(signs.size()) - 1;
    const std::ptrdiff_t bar = BeatsPerBarOfNode(signs, node);
    // Rounds the excess over the last index up to whole bars: 17 in a list of 16 exceeds it by 2
    // and moves back by 4 to 13.
    z -= (z - n + 1 + bar - 1) / bar * bar;
  }
  if (z >= 0 && z < n) {
    UpdateDownbeatPosition(result, now[static_cast<std::size_t>(z)].time);
  } else if (n > 0) {
    // A list shorter than a bar can be missed altogether: index 3 in a list of 3 moves by 4 to -1.
    // The old downbeat then decides which beat is nearest.
    result.downbeatPosition = oldDownbeat;
    DownbeatOntoNearestBeat(result);
    result.SnapSignTimes();
  }
}

}  // namespace

Beats ReplaceSectionByConstTempoBeats(const Beats& beats, double from, double to, double tempo, bool forward) {
  if (beats.empty()) return {};
  const std::size_t s = LowerBoundIndex(beats, from);
  if (s == beats.size()) return beats;
  const double period = BeatPeriodOfTempo(tempo);
  Beats made;
  // Forward, the grid starts on the first beat at or after `from` and stops before `to`. Backward,
  // it is anchored on the last beat not after `to` and reaches down to `from` inclusive.
  if (forward) {
    const double start = beats[s].time;
    // The cap ends the walk even when the period is tiny compared with the section.
    for (std::size_t k = 0; k < kMaxBeatsPerWalk; ++k) {
      // Multiplying instead of adding up periods keeps rounding errors from accumulating.
      const double t = start + static_cast<double>(k) * period;
      if (!(t < to)) break;
      made.push_back(NewBeat(t));
    }
  } else {
    const std::size_t upper = UpperBoundIndex(beats, to);
    if (upper > 0) {
      const double start = beats[upper - 1].time;
      for (std::size_t k = 0; k < kMaxBeatsPerWalk; ++k) {
        const double t = start - static_cast<double>(k) * period;
        if (!(t >= from)) break;
        made.push_back(NewBeat(t));
      }
      // The backward walk produced descending times, while beat lists are ascending.
      std::reverse(made.begin(), made.end());
    }
  }
  // With nothing to insert the list is returned unchanged instead of losing the beats of the
  // section.
  if (made.empty()) return beats;
  return ReplaceSectionBeats(beats, made, from, to, 0.01);
}

Beats ReplaceSectionByAvgTempoBeats(const Beats& beats, double from, double to) {
  if (beats.empty()) return {};
  const std::ptrdiff_t a = NearestBeatIndex(beats, from);
  const std::ptrdiff_t b = NearestBeatIndex(beats, to);
  // A single interval is already its own average, so at least two are required.
  if (a < 0 || b < 0 || b - a < 2) return beats;
  const double ta = beats[static_cast<std::size_t>(a)].time;
  const double tb = beats[static_cast<std::size_t>(b)].time;
  const double period = (tb - ta) / static_cast<double>(b - a);
  if (!(period > 0)) return beats;
  Beats made;
  // Keeps the number of intervals and evens them out: beats at 1.0, 1.4 and 2.0 s give a period of
  // 0.5 s and new beats at 1.0 and 1.5 s. The end beat itself is not generated.
  for (std::ptrdiff_t k = 0; k < b - a; ++k) made.push_back(NewBeat(ta + static_cast<double>(k) * period));
  return SpliceSectionBeats(beats, static_cast<std::size_t>(a), static_cast<std::size_t>(b), made, 0.01);
}

Beats ReplaceSectionByPrevTempoBeats(const Beats& beats, double from, double to, int count) {
  if (beats.empty()) return {};
  const std::size_t s = LowerBoundIndex(beats, from);
  if (s == beats.size()) return beats;
  double tempo = 0;
  if (count < 2) {
    tempo = TempoOfIntervalEndingAt(beats, s);
  } else {
    // Goes back `count` intervals, or to the first beat if there are fewer. With s = 10 and count
    // = 4 the tempo comes from beats 6 to 10.
    const std::size_t back = s >= static_cast<std::size_t>(count) ? s - static_cast<std::size_t>(count) : 0;
    // The 10 ms margins make sure that both end beats fall inside the range.
    tempo = TempoOfBeatsBetween(beats, beats[back].time - 0.01, beats[s].time + 0.01);
  }
  if (!(tempo > 0) || !std::isfinite(tempo)) return beats;
  // Walking forward continues the preceding tempo from the first beat of the section.
  return ReplaceSectionByConstTempoBeats(beats, from, to, tempo, true);
}

Beats ReplaceSectionByFollowingTempoBeats(const Beats& beats, double from, double to, int count) {
  if (beats.empty()) return {};
  const std::size_t s = LowerBoundIndex(beats, from);
  const std::size_t f = LowerBoundIndex(beats, to);
  if (s == beats.size() || f == beats.size()) return beats;
  double tempo = 0;
  if (count >= 2) {
    // Takes `count` beats from the first at or after `to`, limited by the end of the list: f = 10
    // and count = 4 give beats 10 to 13, three intervals.
    const std::size_t end = std::min(f + static_cast<std::size_t>(count) - 1, beats.size() - 1);
    tempo = TempoOfBeatsBetween(beats, beats[f].time - 0.01, beats[end].time);
  } else {
    tempo = TempoOfIntervalEndingAt(beats, f);
  }
  if (!(tempo > 0) || !std::isfinite(tempo)) return beats;
  // Walking backward aligns the new beats with the end of the section, where the following tempo
  // takes over.
  return ReplaceSectionByConstTempoBeats(beats, from, to, tempo, false);
}

void ReplaceSectionByConstTempoBeatsInResult(CMetroResult& result, double from, double to, double tempo) {
  FitAndStore(result, ReplaceSectionByConstTempoBeats(result.beatList, from, to, tempo, true));
  // Has to follow the store, because the nearest beat is looked up in the new list.
  DownbeatOntoNearestBeat(result);
  result.SnapSignTimes();
}

void ReplaceSectionByAvgTempoBeatsInResult(CMetroResult& result, double from, double to) {
  FitAndStore(result, ReplaceSectionByAvgTempoBeats(result.beatList, from, to));
  DownbeatOntoNearestBeat(result);
  result.SnapSignTimes();
}

void ReplaceSectionByPrevTempoBeatsInResult(CMetroResult& result, double from, double to) {
  // The anchor is `from`, the side whose tempo is continued. The replacement list is complete
  // before the result is modified.
  ReplaceKeepingBarPhase(result, from, ReplaceSectionByPrevTempoBeats(result.beatList, from, to, 1), true, to);
}

void ReplaceSectionByFollowingTempoBeatsInResult(CMetroResult& result, double from, double to) {
  // Here the anchor is `to`, so the bar phase is kept relative to the beats after the section.
  ReplaceKeepingBarPhase(result, to, ReplaceSectionByFollowingTempoBeats(result.beatList, from, to, 1), false, to);
}

void ReplaceSectionByConstTempoWithinBarInResult(CMetroResult& result, double from, double to) {
  const Beats& beats = result.beatList;
  CMetroDownbeatIterator bar(&result, from);
  if (bar.IsEnd()) {
    const CMetroDownbeatIterator rewound(&result, true);
    if (rewound.IsEnd() || beats[rewound.BeatIdx()].time < from) return;
    // `from` lies before the bar found by the second iterator, so the walk can begin there.
    bar = rewound;
  }
  // A bar that began before `from` is left alone; only bars starting inside the section are evened
  // out.
  if (beats[bar.BeatIdx()].time < from) ++bar;
  if (bar.IsEnd()) return;
  const CMetroDownbeatIterator stop(&result, to);
  // Without a bar at `to` the walk ends at the last whole bar: the bar after
  // it has no next bar start to space its beats against.
  const std::size_t stopIdx = stop.IsEnd() ? beats.size() : stop.BeatIdx();
  if (stopIdx <= bar.BeatIdx()) return;
  // Beats ahead of the first treated bar are copied unchanged.
  Beats out(beats.begin(), beats.begin() + static_cast<std::ptrdiff_t>(bar.BeatIdx()));
  while (!bar.IsEnd() && bar.BeatIdx() < stopIdx) {
    CMetroDownbeatIterator next = bar;
    ++next;
    // The last bar has no end to divide towards, and an iterator that fails to advance would loop
    // for ever; either way the remaining beats are copied below.
    if (next.IsEnd() || next.BeatIdx() <= bar.BeatIdx()) break;
    const double start = beats[bar.BeatIdx()].time;
    const double end = beats[next.BeatIdx()].time;
    const int count = bar.NumberOfBeatsInBarAfter();
    out.push_back(beats[bar.BeatIdx()]);
    // Divides the bar evenly and leaves its start in place: a bar from 2.0 to 4.0 s with four
    // beats gets new ones at 2.5, 3.0 and 3.5 s. The next bar start is added by the next round or
    // by the final copy.
    for (int i = 1; i < count; ++i) out.push_back(NewBeat(start + i * (end - start) / count));
    bar = next;
  }
  out.insert(out.end(), beats.begin() + static_cast<std::ptrdiff_t>(bar.BeatIdx()), beats.end());
  // Assigned only now, because `beats` and the iterators read the old list up to this point. The
  // bar starts keep their times, so the downbeat and signature times are left as they are.
  result.beatList = std::move(out);
}

void ReplaceSectionByHalfTempoBeats(CMetroResult& result, double from, double to, double phaseTime,
                                    double minTempo) {
  result.beatList = ReplaceSectionByHalfTempo(result.beatList, from, to, phaseTime, minTempo);
  result.SnapSignTimes();
}

void ReplaceSectionByDoubleTempoBeats(CMetroResult& result, double from, double to, double snapTolerance,
                                      double maxTempo) {
  // An empty or reversed section, or a NaN bound, leaves the result unchanged.
  if (!(from < to)) return;
  // A positive tolerance selects the variant that also receives the onsets; zero or less doubles
  // the tempo without them.
  if (snapTolerance > 0) {
    result.beatList =
        ReplaceSectionByDoubleTempoSnapNewBeats(result.beatList, result.onsetList, from, to, snapTolerance, maxTempo);
  } else {
    result.beatList = ReplaceSectionByDoubleTempo(result.beatList, from, to, maxTempo);
  }
  result.SnapSignTimes();
}
