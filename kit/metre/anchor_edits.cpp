// Anchor-beat moves, interval scaling, section re-spacing and the downbeat
// commands built on them.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "kit/metre/beat_editing.h"
#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/result_tempo.h"

namespace {

using beat_list_detail::NewBeat;
using Beats = std::vector<MetroBeat>;
using ConstIt = MetroBeatList::const_iterator;

// Stretch s applied to the intervals of [first, last], corrected so that the
// shortest stays above `shortest` (checked first) or the longest below `longest`.
double LimitStretch(double s, ConstIt first, ConstIt last, double shortest, double longest) {
  // Seeding lo with the upper limit and hi with the lower one makes an empty range, or one already
  // within both limits, return s unchanged.
  double lo = longest;
  double hi = shortest;
  for (auto it = first; it != last; ++it) {
    const double interval = (std::next(it)->time - it->time) * s;
    lo = std::min(lo, interval);
    hi = std::max(hi, interval);
  }
  // Scaling s by shortest / lo brings the tightest interval exactly onto the limit. With 0.5 s
  // beats, s = 0.5 and a limit of 60 / 195, lo is 0.25 and s becomes about 0.615.
  if (lo < shortest) return s * shortest / lo;
  if (hi > longest) return s * longest / hi;
  return s;
}

// The beats of [first, last) re-gridded to a whole number of bars when the
// stretch r leaves 0.625..1.625, fitted to exactly I bars spread from `from`
// up to (not including) `to`; the beats themselves otherwise.
Beats RegridBars(ConstIt first, ConstIt last, double from, double to, double r, std::int32_t beatsPerBar,
                 bool allowRegrid) {
  // The result is still on the unstretched scale and leaves out the beat at `last`. The caller
  // multiplies the distances by r and adds the end beat itself.
  Beats part(first, last);
  const long n = static_cast<long>(last - first);
  // Only a section of complete bars can trade bars, so any remainder keeps the beats as they are.
  if (!allowRegrid || beatsPerBar < 1 || n == 0 || n % beatsPerBar != 0) return part;
  const long bars = n / beatsPerBar;
  long target = 0;
  Beats scaled;
  // The closing beat supplies the last interval, so `last` must point at a real beat and never at
  // the end of the list.
  Beats withEnd(first, std::next(last));
  if (r < 0.625 && bars >= 2) {
    // 1.6 is 1 / 0.625, so rounding down keeps the stretch left per beat at 0.625 or more, unless
    // the floor of one bar applies. With r = 0.5 and 2 bars, 1.6 rounds down to 1 bar, which after
    // the stretch has the old beat length.
    target = std::max(static_cast<long>(std::floor(r * 1.6 * bars)), 1L);
    scaled = ScaledTempoBeats(withEnd, static_cast<std::int32_t>(target), static_cast<std::int32_t>(bars), 0,
                              from, 0, 0.01);
  } else if (r > 1.625) {
    // The factor is 1 / 1.625, and rounding up keeps the stretch left per beat at 1.625 or less.
    // With r = 2 and 1 bar, 1.23 rounds up to 2 bars.
    target = static_cast<long>(std::ceil(r * 0.6153846153846154 * bars));
    scaled = ScaledTempoBeats(withEnd, static_cast<std::int32_t>(target), static_cast<std::int32_t>(bars), 0,
                              from, to, 0.01);
  } else {
    return part;
  }
  const std::size_t want = static_cast<std::size_t>(target) * static_cast<std::size_t>(beatsPerBar);
  // The callers rely on exactly `want` beats. A surplus is cut off here, and a shortfall falls
  // through to even spacing below, which leaves `to` itself free for the end beat.
  if (scaled.size() >= want) {
    scaled.resize(want);
    return scaled;
  }
  Beats even;
  for (std::size_t i = 0; i < want; ++i) even.push_back(NewBeat(from + (to - from) * static_cast<double>(i) / want));
  return even;
}

int BeatsPerBarAt(const CMetroResult& result, double time) {
  // Four beats to the bar stand in when no signature is in force at `time`, or when the one in
  // force is the undefined marker.
  const std::ptrdiff_t s = NodeIndexInForce(result.signTimeList, time);
  if (s < 0) return 4;
  const MetroSignTimeNode& node = result.signTimeList[static_cast<std::size_t>(s)];
  const MetroSignTimeNode& undef = MetroSignTimeNode::Undef;
  if (std::fabs(node.time - undef.time) <= 0.000001 && node.signature == undef.signature) return 4;
  return MetroSignatureBeatsPerBar(node.signature);
}

}  // namespace

// The limits are applied in turn, each to what the one before left over: the section first, then
// the left side, then the right. A free side adds no tempo limit.
double AdjustDeltaForAnchorMove(const Beats& beats, ConstIt anchor, double delta, double from, double to,
                                bool leftAnchored, bool rightAnchored, double minTempo, double maxTempo) {
  if (anchor == beats.end()) return delta;
  const double f = anchor->time;
  // Only the edge in the direction of travel matters. An anchor at 10 with to = 11 and delta = 3
  // gets 1.
  double g = delta >= 0 ? std::min(delta, to - f) : std::max(delta, from - f);
  // The limits sit 5 BPM inside the tempo range, so maxTempo must be above 5. A maximum of 200
  // gives 60 / 195, about 0.308 s.
  const double shortest = 60.0 / (maxTempo - 5);
  const double longest = 60.0 / (minTempo + 5);
  if (leftAnchored) {
    // The 0.1 s of slack lets a beat just before `from` still serve as the boundary beat.
    // ShiftBeatsByMovingAnchorBeat uses the same slack and has to agree on which beat stays put.
    const ConstIt left = LowerBoundOfTime(beats.begin(), beats.end(), from - 0.1);
    if (left == anchor) {
      // With the anchor as its own boundary there is no interval to stretch, so the one limit left
      // is that the first beat must not go below 0. A beat at 0.3 moves back by at most 0.3.
      if (anchor == beats.begin() && g < 0) g = std::max(g, -f);
    } else if (left < anchor) {
      // The gap limit comes before the division into a stretch, so the anchor cannot reach or pass
      // the boundary beat. With beats at 9 and 10, a delta of -0.9 becomes -0.8.
      g = std::max(g, left->time + 0.2 - f);
      const double span = f - left->time;
      const double s = LimitStretch((span + g) / span, left, anchor, shortest, longest);
      // Turns the limited stretch back into a move. A span of 2 s with s of about 0.615 gives
      // roughly -0.769 instead of the requested -1.
      g = s * span - span;
    }
  }
  if (rightAnchored) {
    ConstIt right = UpperBoundOfTime(beats.begin(), beats.end(), to);
    right = right == beats.begin() ? beats.end() : std::prev(right);
    // If the anchor is the last beat up to `to`, the next beat beyond the section becomes the
    // boundary. When there is none, the right side sets no limit.
    if (right == anchor) right = std::next(anchor);
    if (right != beats.end() && right > anchor) {
      const double span = right->time - f;
      g = std::min(g, span - 0.2);
      // The signs are mirrored here, because moving the anchor later shortens the right-hand span.
      const double s = LimitStretch((span - g) / span, anchor, right, shortest, longest);
      g = span - s * span;
    }
  }
  return g;
}

Beats ShiftBeatsByMovingAnchorBeat(const Beats& beats, ConstIt anchor, double delta, double from, double to,
                                   bool leftAnchored, bool rightAnchored, std::int32_t beatsPerBar, bool allowRegrid,
                                   double /*unusedTempo*/, double maxTempo) {
  if (beats.empty()) return {};
  const ConstIt left = LowerBoundOfTime(beats.begin(), beats.end(), from - 0.1);
  const ConstIt upper = UpperBoundOfTime(beats.begin(), beats.end(), to);
  // An anchor at the end of the list gets a time below `from`, so the range check on the next line
  // turns it down without reading it.
  const double moved = anchor < beats.end() ? anchor->time + delta : from - 1;
  if (anchor < left || anchor >= upper || !(moved >= from && moved < to) || delta == 0) return beats;
  // A single beat has no interval from which a fraction of a beat could be taken.
  if (beats.size() == 1) return {NewBeat(moved)};

  double whole = IbiDeltaFromTimeDelta(beats.begin(), beats.end(), anchor, delta);
  // Moving a free side by whole beats puts it back on its own grid, so only the signed fraction
  // counts. On 1 s beats a delta of 1.0 leaves the times as they were.
  const double frac = whole - std::trunc(whole);
  const double f = anchor->time;
  Beats section;

  if (!leftAnchored) {
    if (anchor != beats.begin()) {
      // The range ends halfway between the anchor and its neighbour, moved along by delta, so this
      // side does not produce the anchor a second time. For beats 1 s apart, anchor 2 and delta
      // 0.5, it ends at 2.0 while the anchor goes to 2.5.
      ShiftBeatsByIbiFractionInRange(beats, from, (std::prev(anchor)->time + f) / 2 + delta, frac, section);
    }
  } else if (left < anchor) {
    const double span = f - left->time;
    // Distances are scaled about the boundary beat. A span of 2 s and delta 0.5 give r = 1.25, so
    // beats at 0 and 1 go to 0 and 1.25.
    const double r = (span + delta) / span;
    for (const MetroBeat& b : RegridBars(left, anchor, left->time, f, r, beatsPerBar, allowRegrid)) {
      section.push_back(NewBeat(left->time + (b.time - left->time) * r));
    }
  }

  // Left side, anchor, right side is the order that keeps `section` sorted by time.
  section.push_back(NewBeat(moved));

  ConstIt rb = upper == beats.begin() ? beats.end() : std::prev(upper);
  if (!rightAnchored) {
    if (std::next(anchor) != beats.end()) {
      ShiftBeatsByIbiFractionInRange(beats, (f + std::next(anchor)->time) / 2 + delta, to, frac, section);
    }
  } else if (rb != beats.end() && rb > anchor) {
    const double span = rb->time - f;
    const double r = (span - delta) / span;
    const Beats fitted = RegridBars(anchor, rb, f, rb->time, r, beatsPerBar, allowRegrid);
    // Entry 0 is the anchor, which is already in the section. The boundary beat is not part of
    // `fitted`, so it is added afterwards, unchanged.
    for (std::size_t i = 1; i < fitted.size(); ++i) section.push_back(NewBeat(moved + (fitted[i].time - f) * r));
    section.push_back(*rb);
  }
  return ReplaceSectionBeats(beats, section, from, to, 60.0 / maxTempo);
}

double ShiftBeatsByMovingAnchorBeatInResult(CMetroResult& result, double anchorTime, double delta, double from,
                                            double to, bool leftAnchored, bool rightAnchored, double minTempo,
                                            double maxTempo) {
  const Beats& beats = result.beatList;
  const ConstIt anchor = NearestBeat(beats.begin(), beats.end(), anchorTime);
  if (anchor == beats.end()) return anchorTime;
  const double d =
      AdjustDeltaForAnchorMove(beats, anchor, delta, from, to, leftAnchored, rightAnchored, minTempo, maxTempo);
  // Moves of up to 0.1 ms count as none, and the caller gets back its own anchorTime rather than
  // the time of the beat nearest it.
  if (std::fabs(d) <= 0.0001) return anchorTime;
  // The time is copied because `beats` and `anchor` refer to result.beatList, which is replaced
  // below. The bar phase is read now for the same reason.
  const double g = anchor->time;
  const int phase = result.BarPhaseOfClosestBeatAtTime(g);
  // With allowRegrid false the beats-per-bar value has no effect, and the anchored sides are only
  // stretched.
  const Beats moved = ShiftBeatsByMovingAnchorBeat(beats, anchor, d, from, to, leftAnchored, rightAnchored,
                                                   BeatsPerBarAt(result, from), false, 0, maxTempo);
  result.beatList = AdjustBeatListRange(0, result.duration, moved, 0);
  result.SetBarPhaseOfClosestBeatAtTime(g + d, phase);
  return g + d;
}

double ScaleTempoByChangingBeatInterval(CMetroResult& result, double anchorTime, double otherTime, double delta,
                                        double from, double to, double minTempo, double maxTempo) {
  if (delta == 0) return 0;
  const Beats& beats = result.beatList;
  const ConstIt a = NearestBeat(beats.begin(), beats.end(), anchorTime);
  const ConstIt b = NearestBeat(beats.begin(), beats.end(), otherTime);
  if (a == beats.end() || b == beats.end() || a == b) return 0;
  const int phase = result.BarPhaseOfClosestBeatAtTime(anchorTime);
  // Beats at 1 and 3 with delta 0.5 give 1 + 0.5 / 2 = 1.25.
  double factor = 1 + delta / std::fabs(b->time - a->time);
  const ConstIt s = LowerBoundOfTime(beats.begin(), beats.end(), from);
  // A beat exactly at `to` is left out of the section.
  const ConstIt e = LowerBoundOfTime(beats.begin(), beats.end(), to);
  // Fewer than two beats have no interval to hold within the tempo limits.
  if (e - s >= 2) {
    const double minIbi = MinIbi(s, e);
    const double maxIbi = MaxIbi(s, e);
    if (minIbi * factor < 60.0 / maxTempo) factor = (60.0 / maxTempo) / minIbi;
    // The slow limit is applied last, so it wins when the intervals vary too much to meet both.
    if (factor * maxIbi > 60.0 / minTempo) factor = (60.0 / minTempo) / maxIbi;
  }
  // A factor that is not positive would fold the beats over the anchor.
  if (!(factor > 0) || !std::isfinite(factor)) return 0;
  // Has to be worked out before the beat list is replaced, since a and b point into it.
  const double answer = a->time + factor * (b->time - a->time);
  Beats scaled = AdjustBeatListRange(from, to, ScaledTempoBeatsSimple(s, e, a, factor), 0.02);
  result.beatList = std::move(scaled);
  RebuildTempoList(result);
  result.SetBarPhaseOfClosestBeatAtTime(anchorTime, phase);
  return answer;
}

Beats ChangeNumOfBeatsInSection(const Beats& beats, std::int32_t count, ConstIt first, ConstIt last,
                                const Beats& onsets) {
  if (beats.empty()) return {};
  // `first` at the end of the list passes this check; every other `first` has to come before
  // `last`.
  if (first != beats.end() && first >= last) return {};
  Beats out(beats.cbegin(), first);
  const double b = first == beats.end() ? 0 : first->time;
  double c = 0;
  if (last != beats.end()) {
    c = last->time;
  } else {
    // A section open to the end of the list runs to the last beat or the last onset, whichever is
    // later.
    c = beats.back().time;
    if (!onsets.empty()) c = std::max(c, onsets.back().time);
  }
  Beats middle;
  if (first != beats.end()) middle.push_back(*first);
  // New beats sit at half steps. With count 3 over 0 to 4 they fall at 0.5 and 1.5. A count of 1
  // or less adds none, so just `first` remains of the section.
  for (std::int32_t i = 1; i < count; ++i) middle.push_back(NewBeat(b + (c - b) * (i - 0.5) / (count + 1)));
  const auto onsetFirst = LowerBoundOfTime(onsets.begin(), onsets.end(), b);
  const auto onsetLast = UpperBoundOfTime(onsets.begin(), onsets.end(), c);
  SnapBeatsToOnsets(middle.begin(), middle.end(), onsetFirst, onsetLast, 0.1);
  out.insert(out.end(), middle.begin(), middle.end());
  out.insert(out.end(), last, beats.cend());
  return out;
}

namespace TempoEditCommands {

namespace {
// The beat nearest `time` as an index, or -1 for none (no beats, or an infinite distance).
std::ptrdiff_t ClickedBeat(const CMetroResult& result, double time) {
  return NearestBeatIndex(result.beatList, time);
}
}  // namespace

bool SetDownbeatAtTime(CMetroResult& result, double time) {
  const std::ptrdiff_t b = ClickedBeat(result, time);
  if (b < 0) return false;
  const double beatTime = result.beatList[static_cast<std::size_t>(b)].time;
  // A click away from every beat is accepted and changes nothing; callers that
  // want the grid moved use the beat-shift form.
  if (std::fabs(beatTime - time) < 0.01) UpdateDownbeatPosition(result, beatTime);
  return true;
}

bool SetDownbeatAtTimeAndAllowBeatShift(CMetroResult& result, double time, double minTempo, double maxTempo,
                                        bool snap, double snapTolerance) {
  const std::ptrdiff_t b = ClickedBeat(result, time);
  if (b < 0) return false;
  const double beatTime = result.beatList[static_cast<std::size_t>(b)].time;
  // A click this close needs no shift, and this path leaves the snap flag as it was.
  if (std::fabs(beatTime - time) < 0.01) {
    UpdateDownbeatPosition(result, beatTime);
    return true;
  }
  // Both sides are free over the whole duration, so the grid moves as one and no stretch limit
  // applies.
  const double g = ShiftBeatsByMovingAnchorBeatInResult(result, beatTime, time - beatTime, 0, result.duration,
                                                        false, false, minTempo, maxTempo);
  // The move restores the old bar phase, so the downbeat can only be set afterwards, at the beat's
  // new time.
  UpdateDownbeatPosition(result, g);
  if (snap) SnapBeatsInResult(result, 0, result.duration, snapTolerance);
  result.snapToTransients = snap ? 1 : 0;
  return true;
}

}  // namespace TempoEditCommands
