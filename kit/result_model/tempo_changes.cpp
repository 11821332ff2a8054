// Half, double, average and scaled tempo over whole beat lists or sections.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"

using beat_list_detail::NewBeat;
using Beats = std::vector<MetroBeat>;

namespace {

// Midpoints of a doubled section moved onto onsets: one cursor that only moves
// forward, starting at the first onset not before from - tolerance.
class MidpointSnapper {
 public:
  // A null onset list is allowed and makes Place return each midpoint unchanged. The tolerance
  // must be set before the cursor matters, and midpoints must be passed in rising order, since the
  // cursor never goes back.
  MidpointSnapper(const Beats* onsets, double from, double tolerance)
      : onsets_(onsets), tolerance_(tolerance), cursor_(onsets ? LowerBoundIndex(*onsets, from - tolerance) : 0) {}

  // The midpoint m of the beats at `before` and `after`, moved onto the nearest
  // onset closer than the tolerance; it never leaves the pair.
  double Place(double m, double before, double after) {
    if (onsets_ == nullptr || done_) return m;
    const Beats& onsets = *onsets_;
    while (cursor_ < onsets.size() && onsets[cursor_].time < m - tolerance_) ++cursor_;
    // No onset is left that could be near this midpoint, and later midpoints lie further on, so
    // the search is over for good.
    if (cursor_ == onsets.size()) {
      done_ = true;
      return m;
    }
    // Steps on while the next onset is strictly nearer, so the earlier one wins a tie. For a
    // midpoint at 10 with onsets at 9.9 and 10.05, it ends on 10.05.
    while (cursor_ + 1 < onsets.size() &&
           std::fabs(onsets[cursor_ + 1].time - m) < std::fabs(onsets[cursor_].time - m)) {
      ++cursor_;
    }
    // Stepping past the onset uses it up even if it is then rejected, so two midpoints never land
    // on the same one.
    const double nearest = onsets[cursor_++].time;
    return std::fabs(nearest - m) < tolerance_ && nearest > before && nearest < after ? nearest : m;
  }

 private:
  const Beats* onsets_;
  double tolerance_;
  std::size_t cursor_;
  bool done_ = false;
};

Beats DoubleTempoSection(const Beats& beats, const Beats* onsets, double from, double to, double tolerance,
                         double maxTempo) {
  // An empty or reversed range gives an empty list, whereas the refusals further down return the
  // beats unchanged.
  if (!(from < to)) return {};
  const std::size_t n = beats.size();
  if (n < 2) return beats;
  // The section is the half-open index range s to e.
  const std::size_t s = LowerBoundIndex(beats, from);
  const std::size_t e = UpperBoundIndex(beats, to);
  if (e <= s) return beats;
  // The shortest interval allowed after halving; a maxTempo of 240 gives 0.25 seconds.
  const double minHalf = 60 / maxTempo;
  Beats section;
  if (e - s == 1) {
    // A single beat has no interval inside the section, so it borrows the one to the next beat or,
    // for the last beat, the one before. At least two beats exist here, so one of the two is
    // there.
    const double half = s + 1 < n ? (beats[s + 1].time - beats[s].time) / 2 : (beats[s].time - beats[s - 1].time) / 2;
    if (!(half >= minHalf)) return beats;
    section = {beats[s], NewBeat(beats[s].time + half)};
  } else {
    // Every interval is checked before anything is built, so the section is doubled as a whole or
    // not at all. The negated comparison also refuses NaN.
    for (std::size_t i = s; i + 1 < e; ++i) {
      const double half = (beats[i + 1].time - beats[i].time) / 2;
      if (!(half >= minHalf && half <= 600)) return beats;
    }
    MidpointSnapper snapper(onsets, from, tolerance);
    section.reserve(2 * (e - s));
    for (std::size_t i = s; i < e; ++i) {
      section.push_back(beats[i]);
      if (i + 1 < e) {
        // Beats at 10 and 11 get a new one at 10.5 unless the snapper moves it.
        const double m = beats[i].time + (beats[i + 1].time - beats[i].time) / 2;
        section.push_back(NewBeat(snapper.Place(m, beats[i].time, beats[i + 1].time)));
      }
    }
  }
  // Continue the section at its outer intervals up to the range's ends.
  const double first = section.front().time;
  const double d1 = section[1].time - first;
  Beats front;
  // Each time is computed from the first beat, so rounding does not add up. A section starting 10,
  // 10.5 with from at 9 gains 9.5 and 9. A step of zero would never reach the end, hence the check
  // on d1.
  for (std::size_t j = 1; d1 > 0 && front.size() < kMaxBeatsPerWalk; ++j) {
    const double t = first - static_cast<double>(j) * d1;
    if (t < from) break;
    front.push_back(NewBeat(t));
  }
  // The added beats were collected going backwards, so they are inserted in reverse to keep the
  // times rising.
  section.insert(section.begin(), front.rbegin(), front.rend());
  const double last = section.back().time;
  const double d2 = last - section[section.size() - 2].time;
  for (std::size_t j = 1; d2 > 0 && section.size() < kMaxBeatsPerWalk; ++j) {
    const double t = last + static_cast<double>(j) * d2;
    // The upper end is exclusive here, while a beat exactly on from is accepted at the front.
    if (!(t < to)) break;
    section.push_back(NewBeat(t));
  }
  return ReplaceSectionBeats(beats, section, from, to, minHalf);
}

// Every second beat from `start`.
Beats EverySecondBeat(const Beats& beats, std::size_t start) {
  Beats out;
  out.reserve(beats.size() / 2 + 1);
  for (std::size_t i = start; i < beats.size(); i += 2) out.push_back(beats[i]);
  return out;
}

// Whole tempo nearest to 60 / interval when the tempo lies within `tolerance`
// BPM of it; else the interval unchanged.
double RoundedInterval(double interval, double tolerance) {
  const double tempo = 60 / interval;
  const double r = std::round(tempo);
  // For an interval of 0.50002 the tempo is 119.9952, which is 0.0048 away from 120; with a
  // tolerance of 0.006 the result is 0.5. Tempos that round to 0 are left alone, which avoids a
  // division by zero.
  return r > 0 && std::fabs(r - tempo) < tolerance ? 60 / r : interval;
}

}  // namespace

// Without keepFirst the second beat starts the result, so a list of one beat gives an empty one.
Beats HalfTempoBeats(const Beats& beats, bool keepFirst) {
  return EverySecondBeat(beats, keepFirst ? 0 : 1);
}

Beats ReplaceSectionByHalfTempo(const Beats& beats, double from, double to, double phaseTime, double minTempo) {
  const std::size_t n = beats.size();
  if (n < 2) return beats;
  const std::size_t s = LowerBoundIndex(beats, from);
  const std::size_t e = UpperBoundIndex(beats, to);
  if (e <= s) return beats;
  Beats section;
  // One or two beats are too few to choose a phase, so just the first remains.
  if (e - s <= 2) {
    section.push_back(beats[s]);
  } else {
    for (std::size_t i = s; i + 1 < e; ++i) {
      // The doubled interval must not exceed that of minTempo: with 40 the limit is 1.5 seconds,
      // so beats up to 0.75 apart pass. One interval outside the limits leaves the whole list
      // unchanged.
      const double doubled = 2 * (beats[i + 1].time - beats[i].time);
      if (!(doubled >= 0.00006 && doubled <= 60 / minTempo)) return beats;
    }
    const std::size_t k = LowerBoundIndex(beats, phaseTime);
    // The difference is signed because the phase beat may lie before the section. With s at 4 and
    // k at 7 it is 3, so the walk starts at 5 and takes 5, 7, 9, which keeps the phase beat. If no
    // beat follows phaseTime, the walk starts at s.
    const std::ptrdiff_t diff = static_cast<std::ptrdiff_t>(k) - static_cast<std::ptrdiff_t>(s);
    for (std::size_t i = (k == n || diff % 2 == 0) ? s : s + 1; i < e; i += 2) section.push_back(beats[i]);
  }
  return ReplaceSectionBeats(beats, section, from, to, 0.05);
}

Beats HalfTempoBeatsWithHints(const Beats& beats, const CMetroAnalyzerHints& hints) {
  const std::size_t n = beats.size();
  if (hints.beatHints.empty() || n < 3) return EverySecondBeat(beats, 0);
  // Only the first hint decides the phase.
  const CMetroAnalyzerHints::BeatHint& hint = hints.beatHints.front();
  // Clamping to 1 and n - 1 guarantees that both q and the beat before it exist, even for a hint
  // outside the beats.
  std::size_t q = std::clamp<std::size_t>(UpperBoundIndex(beats, hint.time), 1, n - 1);
  const double interval = beats[q].time - beats[q - 1].time;
  const double p = hint.beatPosition;
  const double frac = p == -1 ? 0 : p - std::trunc(p);
  // A hint between beats points at the next full beat.
  const double shift = frac < 0.01 || frac > 0.99 ? 0 : (1 - frac) * interval;
  const double expected = hint.time + shift;
  const double dq = std::fabs(expected - beats[q].time);
  const double dBefore = std::fabs(expected - beats[q - 1].time);
  // Beat q is kept when it is within a fifth of the interval. Otherwise the beat before is taken
  // if it is that near, or at least as near as q.
  if (!(dq < 0.2 * interval) && (dBefore < 0.2 * interval || dBefore <= dq)) --q;
  // Starting at q's parity keeps beat q itself in the result.
  return EverySecondBeat(beats, q % 2);
}

// Passing no onsets leaves the new beats at the exact midpoints.
Beats ReplaceSectionByDoubleTempo(const Beats& beats, double from, double to, double maxTempo) {
  return DoubleTempoSection(beats, nullptr, from, to, 0, maxTempo);
}

// Only the midpoints between existing beats are moved onto onsets; the old beats and those added
// at the ends of the range are not snapped.
Beats ReplaceSectionByDoubleTempoSnapNewBeats(const Beats& beats, const Beats& onsets, double from, double to,
                                              double tolerance, double maxTempo) {
  return DoubleTempoSection(beats, &onsets, from, to, tolerance, maxTempo);
}

Beats DoubleTempoBeats(const Beats& beats, double endTime, double maxTempo) {
  if (beats.empty()) return {};
  // An end of zero or less stands for the time of the last beat.
  if (endTime <= 0) endTime = beats.back().time;
  return ReplaceSectionByDoubleTempo(beats, 0, endTime, maxTempo);
}

Beats DoubleTempoBeatsSnappedToOnsets(const Beats& beats, const Beats& onsets, double endTime, double tolerance) {
  if (beats.empty()) return {};
  if (endTime <= 0) endTime = beats.back().time;
  // Doubling first uses exact midpoints; the whole list then goes through snapping, old beats
  // included. Weights come last because they are to match the final times.
  Beats out = ReplaceSectionByDoubleTempo(beats, 0, endTime, 990);
  SnapBeatsToOnsets(onsets, out, tolerance);
  ComputeOnsetWeightsForBeats(onsets, out, 0.25);
  return out;
}

Beats AvgTempoBeats(const Beats& beats, double endTime, bool roundToIntegerTempo) {
  const std::size_t n = beats.size();
  if (n < 3) return {};
  const double first = beats.front().time;
  // The mean interval depends only on the first and last beat: 1.0, 1.4 and 2.0 give 0.5. The grid
  // is anchored at the first beat.
  double interval = (beats.back().time - first) / static_cast<double>(n - 1);
  if (roundToIntegerTempo) interval = RoundedInterval(interval, 0.006);
  // First and last beat at one time: no grid can be stepped.
  if (!(interval > 0) || !std::isfinite(interval)) return {};
  Beats out;
  // Fills the time before the first beat down to 0, going backwards, which is why the list is
  // reversed afterwards.
  for (double j = -1; out.size() < kMaxBeatsPerWalk; j -= 1) {
    const double t = first + j * interval;
    if (!(t >= 0)) break;
    out.emplace_back(t, -1, 0);
  }
  std::reverse(out.begin(), out.end());
  // The n grid beats take over the onset weights of the beats they replace, by index, and are
  // written even if they pass endTime. The added beats on either side get weight 0.
  for (std::size_t j = 0; j < n; ++j) out.emplace_back(first + static_cast<double>(j) * interval, -1, beats[j].onsetWeight);
  for (double j = static_cast<double>(n); out.size() < kMaxBeatsPerWalk; j += 1) {
    const double t = first + j * interval;
    if (!(t < endTime)) break;
    out.emplace_back(t, -1, 0);
  }
  return out;
}

Beats AvgTempoBeats2(const Beats& beats, double endTime, double roundingTolerance, double tempoStep,
                     double preRoll) {
  const std::size_t n = beats.size();
  if (n < 2) return beats;
  const double count = static_cast<double>(n);
  const double meanIndex = (count - 1) / 2;
  double meanTime = 0;
  for (const MetroBeat& b : beats) meanTime += b.time;
  meanTime /= count;
  double covariance = 0;
  for (std::size_t i = 0; i < n; ++i) covariance += (beats[i].time - meanTime) * (static_cast<double>(i) - meanIndex);
  // Fits a straight line of time against beat index by least squares, so every beat influences the
  // interval, not just the outer two. The divisor is the sum of squared index deviations: for 4
  // beats, 4 * 15 / 12 = 5.
  const double slope = covariance / (count * (count * count - 1) / 12);
  // The fitted time of beat 0, which need not equal the first beat's real time.
  const double intercept = meanTime - slope * meanIndex;
  double interval = slope;
  if (roundingTolerance > 0) interval = RoundedInterval(interval, roundingTolerance);
  // Rounds the tempo to a multiple of tempoStep. An interval of 0.52 is about 115.4 BPM; with a
  // step of 5 it becomes 115, or about 0.5217 seconds. If the tempo rounds to 0 the interval
  // becomes infinite, and the next check returns an empty list.
  if (tempoStep != 0) interval = 60 / (std::round(60 / (interval * tempoStep)) * tempoStep);
  if (!(interval > 0) || !std::isfinite(interval)) return {};
  Beats out;
  for (double j = -1; out.size() < kMaxBeatsPerWalk; j -= 1) {
    const double t = intercept + j * interval;
    if (t < -preRoll || !std::isfinite(t)) break;
    out.push_back(NewBeat(t));
  }
  std::reverse(out.begin(), out.end());
  // The first whole step of the intercept at or after -preRoll.
  double j = 0;
  if (intercept < -preRoll) {
    // For an intercept of -3, a preRoll of 1 and an interval of 0.75, 2 / 0.75 rounds up to 3
    // steps, so the grid starts at -0.75.
    j = std::ceil((-preRoll - intercept) / interval);
    // The division may round either way by one step.
    if (j > 0 && !(intercept + (j - 1) * interval < -preRoll)) j -= 1;
    if (intercept + j * interval < -preRoll) j += 1;
  }
  for (; out.size() < kMaxBeatsPerWalk; j += 1) {
    const double t = intercept + j * interval;
    if (!(t < endTime)) break;
    out.push_back(NewBeat(t));
  }
  // With an interval longer than preRoll, at most one beat lies below zero, and it is moved to 0.
  if (!out.empty() && out.front().time < 0) out.front().time = 0;
  return out;
}

Beats ScaledTempoBeatsSimple(MetroBeatList::const_iterator first, MetroBeatList::const_iterator last,
                             MetroBeatList::const_iterator fixed, double factor) {
  // A fixed beat outside the range gives an unscaled copy.
  if (fixed < first || fixed >= last) return Beats(first, last);
  Beats out;
  out.reserve(static_cast<std::size_t>(last - first));
  // These are placeholders; the backward loop below sets their times.
  for (auto it = first; it != fixed; ++it) out.push_back(NewBeat(0));
  out.push_back(*fixed);
  const std::size_t k = static_cast<std::size_t>(fixed - first);
  // Works outwards from the fixed beat, because each time needs its already scaled neighbour. With
  // beats 1, 2 and 3.5, the middle one fixed and a factor of 2, the result is 0, 2 and 5.
  for (std::size_t i = k; i-- > 0;) {
    out[i].time = out[i + 1].time + ((first + static_cast<std::ptrdiff_t>(i))->time -
                                     (first + static_cast<std::ptrdiff_t>(i + 1))->time) * factor;
  }
  for (auto it = std::next(fixed); it != last; ++it) {
    out.push_back(NewBeat(out.back().time + (it->time - std::prev(it)->time) * factor));
  }
  return out;
}

Beats ScaledTempoBeats(const Beats& beats, std::int32_t num, std::int32_t den, std::int32_t phase, double lower,
                       double upper, double margin) {
  const std::size_t n = beats.size();
  // A ratio that is not positive has no grid.
  if (n < 2 || num <= 0 || den <= 0 || num == den) return beats;
  // Replaces each den old beats by num new ones. Reducing 4:2 to 2:1 makes the groups shorter, so
  // more old beats keep their exact place.
  const std::int32_t divisor = std::gcd(num, den);
  if (divisor >= 2) {
    num /= divisor;
    den /= divisor;
  }
  const std::size_t p = phase >= 0 && static_cast<std::size_t>(phase) < n ? static_cast<std::size_t>(phase) : 0;
  // The groups start at h and repeat every den beats, so the phase beat always starts one: phase 5
  // with den 3 gives h = 2 and starts at 2, 5, 8.
  const std::size_t h = p % static_cast<std::size_t>(den);
  const std::size_t d = static_cast<std::size_t>(den);
  // At least one full group must fit after h, or the beats are returned as they are.
  if (n <= h + d) return beats;
  const double th = beats[h].time;
  // The lead-in uses the mean interval of the beats before h, or the first interval when there are
  // none.
  const double oldInterval = h > 0 ? (th - beats[0].time) / static_cast<double>(h) : beats[1].time - beats[0].time;
  const double newInterval = oldInterval * den / num;
  Beats out;
  const auto room = [&] { return out.size() < kMaxBeatsPerWalk; };
  if (newInterval > 0) {
    double k = std::trunc((th - lower) / newInterval);
    // Allows one step more if it falls less than the margin below lower, so a beat almost on the
    // boundary is not lost. If that puts the first beat below zero, it is set to 0 afterwards.
    if (th - (k + 1) * newInterval > lower - margin) k += 1;
    k = std::min(k, static_cast<double>(kMaxBeatsPerWalk));
    // Counting down gives rising times. It stops at 1 because the beat at th is written by the
    // first group.
    for (double i = k; i >= 1 && room(); i -= 1) out.push_back(NewBeat(th - i * newInterval));
    if (!out.empty() && out.front().time < 0) out.front().time = 0;
  }
  std::size_t g = h;
  for (; g + d < n && room(); g += d) {
    const double t0 = beats[g].time;
    const double span = beats[g + d].time - t0;
    // At 3:2, a group from 1.0 to 2.0 gives 1.0, 1.333 and 1.667; the beat at 2.0 belongs to the
    // next group.
    for (std::int32_t i = 0; i < num && room(); ++i) out.push_back(NewBeat(t0 + span * i / num));
  }
  const std::size_t last = n - 1;
  const double end = std::max(beats[last].time, upper);
  // Fewer than den old intervals remain, so their mean, scaled by the ratio, sets the step up to
  // the end.
  if (g < last) {
    const double tg = beats[g].time;
    const double step = (beats[last].time - tg) * den / num / static_cast<double>(last - g);
    const double c = std::trunc((end + margin - tg) / step);
    // A tail whose beats share one time gets a single beat.
    if (c >= 2 && step > 0 && std::isfinite(c)) {
      for (double i = 0; i < c && room(); i += 1) out.push_back(NewBeat(tg + i * step));
    } else if (room()) {
      out.push_back(NewBeat(tg));
    }
  } else if (g == last && room()) {
    // The last old beat closes the final group exactly and is not yet in the list, so it is copied
    // unchanged.
    out.push_back(beats[last]);
  }
  if (out.size() >= 2) {
    const double lastTime = out.back().time;
    const double interval = lastTime - out[out.size() - 2].time;
    // Continues at the last interval written as far as end plus margin. A final beat that lies
    // inside the margin is then pulled back to end.
    for (double i = 1; interval > 0 && room(); i += 1) {
      const double t = lastTime + i * interval;
      if (t > end + margin) break;
      out.push_back(NewBeat(t));
    }
  }
  if (!out.empty() && out.back().time > end) out.back().time = end;
  return out;
}

Beats ScaledTempoBeatsSnappedToOnsets(const Beats& beats, std::int32_t num, std::int32_t den, std::int32_t phase,
                                      const Beats& onsets, double lower, double tolerance) {
  // An upper limit of 0 makes the grid end at the last beat. When the ratio is refused or is 1:1
  // the beats come back unscaled, but they are still snapped and weighted.
  Beats out = ScaledTempoBeats(beats, num, den, phase, lower, 0, 0.01);
  SnapBeatsToOnsets(onsets, out, tolerance);
  ComputeOnsetWeightsForBeats(onsets, out, 0.25);
  return out;
}
