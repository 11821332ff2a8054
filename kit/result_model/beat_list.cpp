/*
 * Turns tempi into beat times and reshapes beat lists: it repairs them, fits them to a range,
 * shifts them, lays them along a tempo curve and splices sections. The functions that look up
 * positions by time expect lists in time order. BeatPeriodOfTempo supplies a usable period to both
 * the curve walk and the tempo grid, and BeatFraction rounds partial beats for the same two.
 * ReplaceSectionBeats trims new beats by time and leaves the joining to SpliceSectionBeats, which
 * works by index. Only CheckAndRepairBeatList edits its input; the others return a new list or
 * append to an output.
 */
#include "kit/result_model/beat_list.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"

namespace {

using Beats = std::vector<MetroBeat>;
using beat_list_detail::NewBeat;

// Rounds a span of `period`-long beats to whole 1/resolution steps of a beat.
double BeatFraction(double span, double period, int resolution) {
  // A span of 0.26 s at a 0.5 s period and resolution 4 is 2.08 steps, rounded to 2, so half a
  // beat. Negative spans give negative fractions.
  return std::round(span * resolution / period) / resolution;
}

}  // namespace

double BeatPeriodOfTempo(double tempo) {
  const double period = 60.0 / tempo;
  // Callers step through time by this value, so it has to be finite and above 0. A zero, negative
  // or not-a-number tempo, or one whose period overflows or vanishes, yields 1 second.
  return tempo > 0 && std::isfinite(period) && period > 0 ? period : 1.0;
}

void CheckAndRepairBeatList(Beats& beats) {
  if (beats.size() < 2) return;
  // Not-a-number times sort first, so the order stays strict.
  const auto key = [](const MetroBeat& b) {
    return std::isnan(b.time) ? -std::numeric_limits<double>::infinity() : b.time;
  };
  std::sort(beats.begin(), beats.end(), [&](const MetroBeat& a, const MetroBeat& b) { return key(a) < key(b); });
  std::size_t kept = 0;
  for (std::size_t i = 1; i < beats.size(); ++i) {
    // The distance is taken from the last kept beat, not the previous one in the list: of 0, 0.06
    // and 0.12, both 0 and 0.12 stay.
    if (beats[i].time - beats[kept].time < 0.1) continue;
    // `kept` cannot overtake `i`, so no beat is overwritten before it has been read.
    beats[++kept] = beats[i];
  }
  beats.resize(kept + 1);
}

// Keeps the beats inside the range and fills the room before and after them at the neighbouring
// interval. Fewer than two beats or an empty range give an empty list; an interval that is not
// positive returns the input unchanged.
Beats AdjustBeatListRange(double start, double end, const Beats& beats, double margin) {
  const std::size_t n = beats.size();
  if (n < 2 || !(start < end)) return {};
  Beats out;
  const std::size_t g = LowerBoundIndex(beats, start);
  if (g == n) {
    // Every beat lies before the range: a grid at the last interval, in phase
    // with the last beat.
    const double last = beats[n - 1].time;
    const double d = last - beats[n - 2].time;
    if (!(d > 0)) return beats;
    // The first whole step that reaches `start`: with a last beat at 1.0, d = 0.5 and start 2.2, k
    // is 3 and the grid begins at 2.5. The next line makes up for a rounding shortfall.
    double k = std::ceil((start - last) / d);
    if (last + k * d < start) k += 1;
    for (; out.size() < kMaxBeatsPerWalk; k += 1) {
      const double t = last + k * d;
      if (!(t < end + 0.01)) break;
      out.push_back(NewBeat(t));
    }
  } else {
    // The last beat has no following interval, so the one before it serves; with at least two
    // beats that index exists.
    const double d = g + 1 < n ? beats[g + 1].time - beats[g].time : beats[g].time - beats[g - 1].time;
    if (!(d > 0)) return beats;
    // Filling in front needs no earlier beat in the list and at least one whole interval of room.
    if (g == 0 && beats[g].time - start >= d) {
      for (std::size_t j = 1; out.size() < kMaxBeatsPerWalk; ++j) {
        const double t = beats[g].time - static_cast<double>(j) * d;
        if (!(t > start - margin)) break;
        // When every beat lies after the range the fill would run past its end:
        // only the part inside it is kept, so the list stays sorted.
        if (t < end) out.push_back(NewBeat(t));
      }
      std::reverse(out.begin(), out.end());
    }
    const std::size_t e = UpperBoundIndex(beats, end);
    if (e > g) {
      out.insert(out.end(), beats.begin() + static_cast<std::ptrdiff_t>(g),
                 beats.begin() + static_cast<std::ptrdiff_t>(e));
      const double last = out.back().time;
      if (last < end) {
        // Prefers the interval that leaves the range, if a beat follows it, over the last one in
        // the list.
        const double d2 = e < n ? beats[e].time - beats[e - 1].time : beats[n - 1].time - beats[n - 2].time;
        if (!(d2 > 0)) return beats;
        for (std::size_t j = 1; out.size() < kMaxBeatsPerWalk; ++j) {
          const double t = last + static_cast<double>(j) * d2;
          if (!(t < end + margin)) break;
          out.push_back(NewBeat(t));
        }
      }
    }
  }
  if (!out.empty()) {
    // The fills may overshoot by the margin. Pulling the outer beats in puts the first no earlier
    // than `start` and the last just before `end`.
    if (out.front().time < start) out.front().time = start;
    if (out.back().time >= end) out.back().time = end - 0.0001;
  }
  return out;
}

void ShiftBeatsByIbiFractionInRange(const Beats& beats, double from, double to, double fraction, Beats& output) {
  const std::size_t n = beats.size();
  if (!(from < to) || n < 2) return;
  // Drops whole beats and keeps the sign: 1.25 becomes 0.25 and -1.25 becomes -0.25.
  if (std::fabs(fraction) > 1) fraction -= std::trunc(fraction);
  const std::size_t s = LowerBoundIndex(beats, from);
  if (s == n) return;
  const std::size_t e = UpperBoundIndex(beats, to);
  output.reserve(output.size() + (e > s ? e - s : 0) + 2);
  // A shift by no beat or one whole beat lands on the existing grid, so the range is copied with
  // its beats' other fields intact.
  if (fraction == 0 || std::fabs(fraction) == 1) {
    for (std::size_t i = s; i < e; ++i) output.push_back(beats[i]);
    return;
  }
  // A quarter beat back is the same as three quarters of the way from the previous beat, so one
  // formula serves both signs.
  const double f = fraction >= 0 ? fraction : fraction + 1;
  // Positive fractions move each beat towards the next, negative ones from the
  // previous: start one pair earlier so the beat before the range can land in it.
  std::size_t k0 = fraction >= 0 || s == 0 ? s : s - 1;
  if (k0 != 0) --k0;
  // Takes in one beat past the range, giving the last beat inside it a partner to move towards.
  const std::size_t kEnd = e != n ? e + 1 : e;
  bool first = true;
  for (std::size_t k = k0; k + 1 < kEnd; ++k) {
    const double c = beats[k].time + f * (beats[k + 1].time - beats[k].time);
    if (first) {
      first = false;
      if (c >= to) return;
      if (c >= from) output.push_back(NewBeat(c));
    } else if (c >= to) {
      return;
    } else if (c >= from) {
      output.push_back(NewBeat(c));
    }
  }
  if (first) return;  // no pair to extrapolate from
  const double last = beats[kEnd - 1].time;
  // The final beat has no successor here and reuses the interval before it: 0, 1, 2 shifted by
  // 0.25 gives 0.25, 1.25 and then 2.25.
  const double c = last + f * (last - beats[kEnd - 2].time);
  if (c >= from && c < to) output.push_back(NewBeat(c));
}

// In this walk `a` is the next beat to lay, `l` the current period and `v` the time of the coming
// tempo change. Each pass lays beats up to that change, then either lands on it or splits a beat
// across it.
Beats CreateBeatsFromTempoCurveForwardFromTime(const std::vector<MetroTempoNode>& tempo, double from, double to,
                                               double tolerance, int resolution, std::size_t maxBeats) {
  Beats out;
  maxBeats = std::min(maxBeats, kMaxBeatsPerWalk);
  if (tempo.empty() || !std::isfinite(from)) return out;
  const std::size_t n = tempo.size();
  // Beats are laid in ascending order: the first one at or after `to` ends the
  // walk, also where the next tempo change lies beyond `to`.
  const auto add = [&](double t) {
    if (out.size() >= maxBeats || !(t < to)) return false;
    out.push_back(NewBeat(t));
    return true;
  };
  const std::size_t upper = UpperBoundIndex(tempo, from);
  // A start before the first node uses that node's tempo.
  std::size_t current = upper == 0 ? 0 : upper - 1;
  double l = BeatPeriodOfTempo(tempo[current].tempo);
  std::size_t next = current + 1;
  double a = from;
  bool full = false;
  if (next < n && from < to) {
    while (next < n && l > 0 && !full) {
      double v = tempo[next].time;
      while (a < v - tolerance) {
        if (!add(a)) {
          full = true;
          break;
        }
        a += l;
      }
      if (full) break;
      if (a > v + tolerance) {
        // The next beat would pass the tempo change: carry the part of the beat
        // already covered and take the rest at the following tempo.
        const double last = out.empty() ? a - l : out.back().time;
        // Going from 120 to 60 BPM at 1.2 with the last beat at 1.0 and resolution 4, 0.2 s rounds
        // to half a beat. The other half takes 0.5 s at the new tempo, so the beat falls at 1.7.
        double F = BeatFraction(v - last, l, resolution);
        // If rounding already fills the beat, it belongs on the change itself: `a` becomes `v`,
        // and the next pass takes the landing branch.
        if (F < 1) {
          std::size_t m = next;
          double B = v;
          while (true) {
            l = BeatPeriodOfTempo(tempo[m].tempo);
            v = B + l * (1 - F);
            if (m + 1 >= n) {
              // No change is left, so the outer loop ends and the closing loop lays this beat and
              // the rest.
              next = n;
              break;
            }
            const double u = tempo[m + 1].time;
            if (v < u - tolerance) {
              full = !add(v);
              v += l;
              next = m + 1;
              break;
            }
            if (v <= u + tolerance) {
              // Lands on the following change: that tempo takes over from there.
              full = !add(u);
              ++m;
              l = BeatPeriodOfTempo(tempo[m].tempo);
              v = u + l;
              next = m + 1;
              break;
            }
            // The beat does not finish before the following change either, so this stretch's share
            // is added and the remainder goes on at the next tempo.
            F += BeatFraction(u - B, l, resolution);
            B = u;
            if (F >= 1) {
              v = u;
              next = m + 1;
              break;
            }
            ++m;
          }
        }
      } else {
        // Lays the beat at the change's own time instead of `a`, so a deviation within the
        // tolerance is not carried on.
        full = !add(v);
        l = BeatPeriodOfTempo(tempo[next].tempo);
        v += l;
        if (next == n - 1) {
          a = v;
          break;
        }
        ++next;
      }
      a = v;
      if (v >= to) break;
    }
  }
  // Lays the stretch after the last change, or the whole walk when no change follows `from`.
  while (!full && a < to) {
    full = !add(a);
    a += l;
  }
  return out;
}

Beats SpliceSectionBeats(const Beats& beats, std::size_t sectionStart, std::size_t sectionEnd,
                         const Beats& newBeats, double margin) {
  const std::size_t n = beats.size();
  sectionStart = std::min(sectionStart, n);
  // `sectionStart` is limited first, because std::clamp needs its lower bound not to exceed the
  // upper one.
  sectionEnd = std::clamp(sectionEnd, sectionStart, n);
  std::size_t lo = 0;
  std::size_t hi = newBeats.size();
  // Without a kept beat on a side there is nothing to keep clear of, so that side is not trimmed.
  if (sectionStart > 0) {
    while (lo < hi && newBeats[lo].time < beats[sectionStart - 1].time + margin) ++lo;
  }
  if (sectionEnd < n) {
    while (hi > lo && newBeats[hi - 1].time >= beats[sectionEnd].time - margin) --hi;
  }
  // When the margins leave no new beat, the old section stays instead of being emptied.
  if (lo == hi) return beats;
  Beats out;
  out.reserve(sectionStart + (hi - lo) + (n - sectionEnd));
  out.insert(out.end(), beats.begin(), beats.begin() + static_cast<std::ptrdiff_t>(sectionStart));
  out.insert(out.end(), newBeats.begin() + static_cast<std::ptrdiff_t>(lo),
             newBeats.begin() + static_cast<std::ptrdiff_t>(hi));
  out.insert(out.end(), beats.begin() + static_cast<std::ptrdiff_t>(sectionEnd), beats.end());
  return out;
}

Beats ReplaceSectionBeats(const Beats& beats, const Beats& newBeats, double from, double to, double margin) {
  if (beats.empty()) return {};
  const std::size_t r = LowerBoundIndex(beats, from);
  const std::size_t s = LowerBoundIndex(beats, to);
  // With no old beat in the half-open range there is no section to replace, and the list comes
  // back as it was.
  if (r == beats.size() || s <= r) return beats;
  std::size_t lo = 0;
  std::size_t hi = newBeats.size();
  while (lo < hi && newBeats[lo].time < from) ++lo;
  while (hi > lo && newBeats[hi - 1].time >= to) --hi;
  return SpliceSectionBeats(beats, r, s, Beats(newBeats.begin() + static_cast<std::ptrdiff_t>(lo),
                                               newBeats.begin() + static_cast<std::ptrdiff_t>(hi)),
                            margin);
}

std::vector<MetroTempoGridNode> TempoGridListWithBeatAnchor(const std::vector<MetroTempoNode>& tempo,
                                                            double anchorTime, int resolution) {
  std::vector<MetroTempoGridNode> grid;
  if (tempo.empty()) return grid;
  grid.reserve(tempo.size());
  // Positions count from 1 at the anchor; a node before it gets a smaller one.
  double position = 1;
  double referenceTime = anchorTime;
  double referenceInterval = BeatPeriodOfTempo(tempo.front().tempo);
  for (const MetroTempoNode& node : tempo) {
    // Each gap is measured at the tempo in force before the node. With the anchor and first node
    // at 0 and 120 BPM, a node at 2 s gets position 5; if that one is 60 BPM, a node at 5 s gets
    // 8.
    position += BeatFraction(node.time - referenceTime, referenceInterval, resolution);
    grid.push_back({node.time, position, node.tempo});
    referenceTime = node.time;
    referenceInterval = BeatPeriodOfTempo(node.tempo);
  }
  return grid;
}
