// Single-beat moves, constant-tempo grids, list length, integrity checks and
// small in-place repairs.
#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"

using beat_list_detail::NewBeat;
using Beats = std::vector<MetroBeat>;

namespace {

// Whether the beat at `i` may move from its time to `to` within the room its
// neighbours leave. The first beat may go down to 0, the last up to before endTime.
bool HasRoom(const Beats& beats, std::size_t i, double to, double endTime, double minGap, bool earlier) {
  // Only the neighbour on the side chosen by `earlier` is checked, and both gap tests are strict:
  // with the next beat at 2 and a minGap of 0.1, 1.95 is refused because it is not below 1.9.
  if (earlier) return i == 0 ? to >= 0 : beats[i - 1].time + minGap < to;
  return i + 1 == beats.size() ? to < endTime : to < beats[i + 1].time - minGap;
}

// Appends beats at last + k x interval while `keep` accepts their time.
template <class Keep>
void ContinueAtInterval(Beats& beats, double interval, Keep keep) {
  // Needs a non-empty list. Times are multiples counted from this saved value, so rounding does
  // not add up from beat to beat.
  const double last = beats.back().time;
  // The cap counts the beats already in the list. A zero, negative or not-a-number interval
  // appends nothing; a zero one would otherwise repeat the same time up to the cap.
  for (double k = 1; interval > 0 && beats.size() < kMaxBeatsPerWalk; k += 1) {
    const double t = last + k * interval;
    if (!keep(t)) break;
    beats.push_back(NewBeat(t));
  }
}

}  // namespace

// Picks its beat through NearestBeatIndex, so `from` need not match a beat time exactly. Every
// refusal returns false with the list unchanged.
bool MoveSingleBeat(Beats& beats, double from, double to, double endTime, double minGap) {
  if (beats.empty() || to == from || to < 0) return false;
  const std::ptrdiff_t i = NearestBeatIndex(beats, from);
  // A negative index means there is no beat to move; it must be caught before the cast turns it
  // into a huge index.
  if (i < 0) return false;
  const std::size_t k = static_cast<std::size_t>(i);
  // The direction is the drag's, from `from` to `to`.
  const bool earlier = to < from;
  // The first beat going earlier skips HasRoom, which would ask only for `to` >= 0, and that was
  // settled at the top.
  if (earlier ? k != 0 && !HasRoom(beats, k, to, endTime, minGap, true)
              : !HasRoom(beats, k, to, endTime, minGap, false)) {
    return false;
  }
  beats[k].time = to;
  return true;
}

// Here the direction is measured from the beat's own time, not from a drag start as in
// MoveSingleBeat.
bool MoveSingleBeatAtIndex(Beats& beats, std::int32_t index, double to, double endTime, double minGap,
                           bool noStore) {
  if (index < 0 || static_cast<std::size_t>(index) >= beats.size()) return false;
  const std::size_t k = static_cast<std::size_t>(index);
  if (to == beats[k].time) return false;
  const bool earlier = to < beats[k].time;
  if (!HasRoom(beats, k, to, endTime, minGap, earlier)) return false;
  // With noStore the list stays as it is, and true means that an outer beat would move outwards:
  // the first one earlier or the last one later. An inner beat answers false even when it has
  // room.
  if (noStore) return earlier ? k == 0 : k + 1 == beats.size();
  beats[k].time = to;
  return true;
}

// Walks outwards from the anchor in both directions. A predicted beat within `tolerance` of an
// onset takes that onset's time and weight, and the next prediction starts from there, so the grid
// follows the onsets. Other beats keep the predicted time with weight 0.
Beats CreateBeatListForConstTempoSnappedToOnsets(double tempo, double anchor, const Beats& onsets, double endTime,
                                                 double tolerance) {
  const double interval = BeatPeriodOfTempo(tempo);
  const std::ptrdiff_t count = static_cast<std::ptrdiff_t>(onsets.size());
  const std::ptrdiff_t p = NearestBeatIndex(onsets, anchor);
  Beats out;
  const auto room = [&] { return out.size() < kMaxBeatsPerWalk; };
  // Backward from the anchor, newest last, reversed below.
  double f = anchor - interval;
  // An onset later than the prediction is passed over; one too early stays current while plain
  // beats are laid towards it. Predictions may fall slightly below 0, down to -tolerance.
  for (std::ptrdiff_t c = p; c >= 0 && f > -tolerance && room();) {
    const MetroBeat& onset = onsets[static_cast<std::size_t>(c)];
    if (f < onset.time - tolerance) {
      --c;
    } else if (f > onset.time + tolerance) {
      out.emplace_back(f, -1, 0);
      f -= interval;
    } else {
      // At 120 BPM with the anchor at 1.0 the first prediction is 0.5; an onset at 0.52 with
      // tolerance 0.05 takes it, and the next prediction is 0.02 instead of 0.
      out.emplace_back(onset.time, -1, onset.onsetWeight);
      f = onset.time - interval;
    }
  }
  for (; f > -tolerance && room(); f -= interval) out.emplace_back(f, -1, 0);
  std::reverse(out.begin(), out.end());
  // Forward from the anchor.
  double b = anchor;
  // The anchor's own beat belongs to this walk, since the backward one began an interval before
  // it. A negative `p` starts at `count`, which leaves the whole stretch to the plain loop below.
  for (std::ptrdiff_t c = p < 0 ? count : p; c < count && b < endTime && room();) {
    const MetroBeat& onset = onsets[static_cast<std::size_t>(c)];
    if (b > onset.time + tolerance) {
      ++c;
    } else if (b >= onset.time - tolerance) {
      out.emplace_back(onset.time, -1, onset.onsetWeight);
      b = onset.time + interval;
    } else {
      out.emplace_back(b, -1, 0);
      b += interval;
    }
  }
  for (; b < endTime && room(); b += interval) out.emplace_back(b, -1, 0);
  return out;
}

void AppendConstantTempoBeats(std::int32_t count, Beats& beats) {
  const std::size_t n = beats.size();
  if (n < 2 || count <= 0) return;
  // The inner max keeps the limit from dropping below the present size when the list is already
  // longer than the cap. Two beats and a count of 3 give a limit of 5.
  const std::size_t limit = std::min(n + static_cast<std::size_t>(count), std::max(n, kMaxBeatsPerWalk));
  ContinueAtInterval(beats, beats[n - 1].time - beats[n - 2].time, [&](double) { return beats.size() < limit; });
}

void AdjustBeatListLength(double endTime, Beats& beats) {
  const std::size_t n = beats.size();
  if (n < 2) return;
  // A last beat exactly at endTime is not cut, though an added beat has to lie strictly before it.
  if (beats.back().time > endTime) {
    beats.erase(beats.begin() + static_cast<std::ptrdiff_t>(UpperBoundIndex(beats, endTime)), beats.end());
    return;
  }
  ContinueAtInterval(beats, beats[n - 1].time - beats[n - 2].time, [&](double t) { return t < endTime; });
}

bool CheckBeatListIntegrity(const Beats& beats, double minTempo, double maxTempo, bool /*unused*/) {
  if (beats.empty()) return true;
  // Written as a negation so that a not-a-number time fails too; the interval test below does the
  // same.
  if (!(beats.front().time >= 0)) return false;
  // The highest tempo gives the shortest interval: 200 BPM allows no less than 0.3 s.
  const double shortest = 60 / maxTempo;
  const double longest = 60 / minTempo;
  for (std::size_t i = 1; i < beats.size(); ++i) {
    const double interval = beats[i].time - beats[i - 1].time;
    if (interval < 0 || !(interval >= shortest && interval <= longest)) return false;
  }
  return true;
}

bool IsBeatListRhytmic(const Beats& beats, float threshold, float* ratio) {
  // An empty list has no share. Not-a-number compares false with any threshold, so the answer is
  // then false.
  float share = std::numeric_limits<float>::quiet_NaN();
  if (!beats.empty()) {
    const auto weighted = std::count_if(beats.begin(), beats.end(), [](const MetroBeat& b) { return b.onsetWeight != 0; });
    share = static_cast<float>(weighted) / static_cast<float>(beats.size());
  }
  if (ratio != nullptr) *ratio = share;
  return share > threshold;
}

bool CheckIfLoop(const Beats& beats, double loopLength, double tolerance) {
  const std::size_t n = beats.size();
  if (n < 2) return false;
  double start = beats[0].time;
  // A list may begin or end one beat inside the loop, so the missing outer beat is extrapolated
  // from the nearest interval. Beats at 0.5 and 1.0 give a start of 0; 3.0 and 3.5 in a loop of 4
  // give an end of 4.
  if (start > 0.2) start = 2 * start - beats[1].time;
  double end = beats[n - 1].time;
  if (end < loopLength - 0.2) end = 2 * end - beats[n - 2].time;
  return std::fabs(start) < tolerance && std::fabs(end - loopLength) < tolerance;
}

void EnforceVariableTempoLoop(Beats& beats, double loopLength) {
  if (beats.empty()) return;
  if (beats.front().time >= 0.1) {
    beats.insert(beats.begin(), NewBeat(0));
  } else {
    beats.front().time = 0;
    beats.front().onsetWeight = 1;
  }
  // Slightly under loopLength, so the closing beat still lies inside the loop.
  const double end = loopLength - 0.0000001;
  if (beats.back().time > loopLength - 0.1) {
    beats.back().time = end;
  } else {
    beats.push_back(NewBeat(end));
  }
}

void RemoveMiniTempoChangesInPlace(Beats& beats, double from, double to, double tolerance) {
  const std::size_t n = beats.size();
  if (!(from < to) || n < 2) return;
  // The prediction reads the beat before `p`, so the walk cannot start at index 0.
  const std::size_t first = std::max<std::size_t>(LowerBoundIndex(beats, from), 1);
  const std::size_t after = UpperBoundIndex(beats, to);
  // `p + 1` is written, so the walk stops in time for it to stay in the list. The beat just after
  // the range can still be moved.
  const std::size_t stop = after < n ? after : n - 1;
  for (std::size_t p = first; p < stop; ++p) {
    const double predicted = beats[p].time + (beats[p].time - beats[p - 1].time);
    if (std::fabs(beats[p + 1].time - predicted) < tolerance) beats[p + 1].time = predicted;
  }
}

void RoundToIntegerTempoInPlace(Beats& beats, double from, double to, double relativeTolerance) {
  if (!(from < to)) return;
  const std::size_t first = LowerBoundIndex(beats, from);
  const std::size_t end = UpperBoundIndex(beats, to);
  for (std::size_t i = first; i + 1 < end; ++i) {
    const double tempo = 60 / (beats[i + 1].time - beats[i].time);
    const double r = std::round(tempo);
    // The tolerance scales with the whole tempo: 119.4 BPM is 0.4 from 119, inside 1.19 at 0.01. A
    // tempo that rounds to 0 fails the strict test, so 60 / r never divides by zero.
    if (std::fabs(tempo - r) < r * relativeTolerance) beats[i + 1].time = beats[i].time + 60 / r;
  }
}
