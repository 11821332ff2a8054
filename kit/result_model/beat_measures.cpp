// Measures of a beat list, onset weights, snapping onto onsets and the
// offbeat list.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"

using beat_list_detail::NewBeat;
using Beats = std::vector<MetroBeat>;
using ConstIt = MetroBeatList::const_iterator;

// The factor is sixty times the beat's length in quarter notes, so dividing it by an interval in
// seconds gives quarter notes per minute: 0.5 s gives 240 in 2/2, 0.25 s gives 120 in 6/8. Values
// outside the listed groups count as quarter-note beats.
double BeatUnitFactorOfSignature(MetroSignature signature) {
  if (signature == 1) return 240;
  if (signature >= 2 && signature <= 5) return 120;
  if (signature >= 14 && signature <= 25) return 30;
  return 60;
}

MetroResultUtils::~MetroResultUtils() = default;

// Averages the whole intervals inside the range first, then weighs in the partial ones at both
// ends. Beats must be sorted; 0 means that no tempo could be measured.
double MetroResultUtils::AverageTempoForBeats(const Beats& beats, MetroSignature signature, double startTime,
                                              double endTime) const {
  const std::size_t n = beats.size();
  if (n < 2) return 0;
  // Outside the list: the nearest pair of beats.
  if (beats[0].time > endTime) {
    startTime = beats[0].time;
    endTime = beats[1].time;
  } else if (beats[n - 1].time < startTime) {
    startTime = beats[n - 2].time;
    endTime = beats[n - 1].time;
  }
  const double lo = std::min(startTime, endTime);
  const double hi = std::max(startTime, endTime);
  const std::size_t s = LowerBoundIndex(beats, lo);
  const std::size_t e = UpperBoundIndex(beats, hi);
  const std::size_t inside = e > s ? e - s : 0;
  double h = inside >= 2 ? (beats[e - 1].time - beats[s].time) / static_cast<double>(inside - 1) : 0;
  if (s != n) {
    // The parts of the range outside its beats count as fractions of the
    // intervals they lie in.
    double f = beats[s].time - lo;
    // With no beat inside, f alone runs from lo to the next beat, beyond hi. Its length cancels
    // out: for 0.7 to 1.2 between beats at 0.5 and 1.5, f and count are both 0.8 and h becomes 1.
    double b = inside > 0 ? hi - beats[e - 1].time : 0;
    if (f != 0 || b != 0) {
      const double m = h != 0 ? beats[e - 1].time - beats[s].time : 0;
      const double p = s > 0 ? beats[s].time - beats[s - 1].time : 0;
      if (p == 0) f = 0;
      double q = 0;
      if (e == 0) {
        q = beats[1].time - beats[0].time;
      } else if (e != n) {
        q = beats[e].time - beats[e - 1].time;
      }
      if (q == 0) b = 0;
      // Counts intervals, whole and fractional. For beats at 0, 0.5, 1.5, 2 and 3 and the range
      // 0.25 to 2.5: 0.25 / 0.5 + 0.5 / 1 + 1.5 / 0.75 = 3 intervals in 2.25 s, so h is 0.75.
      const double count = (p > 0 ? f / p : 0) + (q > 0 ? b / q : 0) + (h > 0 ? m / h : 0);
      if (count == 0) return 0;
      h = (f + m + b) / count;
    }
  }
  if (h == 0) return 0;
  return BeatUnitFactorOfSignature(signature) / h;
}

double MetroResultUtils::AverageTempoForBeatsAndSignatures(const Beats& beats, std::vector<MetroSignTimeNode> signs,
                                                           double /*startTime*/, double endTime) const {
  double average = 0;
  for (std::size_t i = 0; i < signs.size(); ++i) {
    const double segmentStart = signs[i].time;
    const double segmentEnd = i + 1 < signs.size() ? signs[i + 1].time : endTime;
    const double tempo = AverageTempoForBeats(beats, signs[i].signature, segmentStart, segmentEnd);
    // A mean over [0, 0] has no weight to divide by.
    if (segmentEnd == 0) continue;
    // average holds the mean over [0, segmentStart], and each step extends it to segmentEnd. With
    // 120 up to 10 s and 60 up to 20 s: (60 * 10 + 120 * 10) / 20 = 90. Signature changes must be
    // in time order.
    average = (tempo * (segmentEnd - segmentStart) + average * segmentStart) / segmentEnd;
  }
  return average;
}

double ComputeIbiAtTime(double time, const Beats& beats) {
  const std::size_t n = beats.size();
  if (n < 2) return 0;
  // The clamp below keeps u and u - 1 inside the list: times before the first beat take the first
  // interval, times from the last beat on take the last. A time on an inner beat belongs to the
  // interval after it.
  std::size_t u = UpperBoundIndex(beats, time);
  u = std::clamp<std::size_t>(u, 1, n - 1);
  return beats[u].time - beats[u - 1].time;
}

double MinIbi(ConstIt first, ConstIt last) {
  if (last - first < 2) return kNoIbi;
  double least = std::numeric_limits<double>::max();
  for (ConstIt it = std::next(first); it != last; ++it) least = std::min(least, it->time - std::prev(it)->time);
  return least;
}

double MaxIbi(ConstIt first, ConstIt last) {
  if (last - first < 2) return kNoIbi;
  double most = 0;
  for (ConstIt it = std::next(first); it != last; ++it) most = std::max(most, it->time - std::prev(it)->time);
  return most;
}

double MeanIbi(ConstIt first, ConstIt last) {
  if (last - first < 2) return kNoIbi;
  double sum = 0;
  for (ConstIt it = std::next(first); it != last; ++it) sum += it->time - std::prev(it)->time;
  return sum / static_cast<std::int32_t>((last - first) - 1);
}

// Expresses a shift in beat intervals instead of seconds: k whole beats from moved to the beat
// nearest the target, plus a signed fraction. moved must point into the same list; outside [first,
// last) the answer is 0.
double IbiDeltaFromTimeDelta(ConstIt first, ConstIt last, ConstIt moved, double delta) {
  if (last - first < 2 || moved < first || moved >= last) return 0;
  const double target = moved->time + delta;
  const ConstIt nearest = NearestBeat(first, last, target);
  if (nearest == last) return 0;
  const double k = static_cast<double>(nearest - moved);
  const double tn = nearest->time;
  // Beats sharing one time leave no interval to take a fraction of.
  if (tn < target) {
    const double interval = std::next(nearest) != last ? std::next(nearest)->time - tn : tn - std::prev(nearest)->time;
    return interval != 0 ? k + (target - tn) / interval : k;
  }
  // This interval comes out negative, so the division takes the fraction off k. Among beats at 0,
  // 1, 2 and 3, moving beat 1 by 1.5 targets 2.5; the nearest is 3, so k is 2 and 0.5 / -1 gives
  // 1.5.
  const double interval = nearest != first ? std::prev(nearest)->time - tn : tn - std::next(nearest)->time;
  return interval != 0 ? k + (tn - target) / interval : k;
}

bool CanApplyTempoFactor(double factor, ConstIt first, ConstIt last, double lowestTempo, double highestTempo) {
  if (!(factor > 0)) return false;
  if (last - first == 1) return false;
  const double shortest = 60 / highestTempo;
  const double longest = 60 / lowestTempo;
  // An empty range gets past the check above, so it != last must be tested before std::next is
  // applied. Such a range returns true.
  for (ConstIt it = first; it != last && std::next(it) != last; ++it) {
    const double scaled = (std::next(it)->time - it->time) / factor;
    if (!(scaled >= shortest && scaled <= longest)) return false;
  }
  return true;
}

// Each beat takes the weight of its nearest onset, fading linearly to 0 at window, which is a
// fraction of the local interval and not seconds. With intervals of 1 and a window of 0.25, an
// onset 0.125 away with weight 0.8 gives 0.4. Too few beats or onsets leave the old weights
// standing.
void ComputeOnsetWeightsForBeats(const Beats& onsets, Beats& beats, double window) {
  const std::size_t n = beats.size();
  if (n < 2 || onsets.size() < 2) return;
  // The onsets' upper bound only moves forward along sorted beats: found by
  // stepping on from the last one, the nearest-beat rule then needs the two
  // onsets around it only.
  std::size_t upper = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = beats[i].time;
    if (upper > 0 && t < onsets[upper - 1].time) {
      upper = UpperBoundIndex(onsets, t);
    } else {
      while (upper < onsets.size() && !(t < onsets[upper].time)) ++upper;
    }
    const auto around = onsets.begin() + static_cast<std::ptrdiff_t>(upper == 0 ? 0 : upper - 1);
    const auto aroundEnd = onsets.begin() + static_cast<std::ptrdiff_t>(std::min(upper + 1, onsets.size()));
    const auto onset = NearestBeat(around, aroundEnd, t);
    if (onset == aroundEnd) continue;
    const double local = i > 0 ? beats[i].time - beats[i - 1].time : beats[1].time - beats[0].time;
    const double d = std::fabs(onset->time - beats[i].time) / local;
    // A distance that cannot be measured (beats sharing a time) counts as far.
    beats[i].onsetWeight = d < window ? onset->onsetWeight * (1 - d / window) : 0;
  }
}

// The iterators say nothing about a beat after beatLast, so no limit is passed. To snap part of a
// list with regard to the beat that follows, use the in-range form.
void SnapBeatsToOnsets(MetroBeatList::iterator beatFirst, MetroBeatList::iterator beatLast, ConstIt onsetFirst,
                       ConstIt onsetLast, double tolerance) {
  beat_list_detail::SnapWalk(beatFirst, beatLast, beat_list_detail::kNoLimit, onsetFirst, onsetLast, tolerance,
                             beat_list_detail::NearerTo{});
}

void SnapBeatsToOnsets(const Beats& onsets, Beats& beats, double tolerance) {
  SnapBeatsToOnsets(beats.begin(), beats.end(), onsets.begin(), onsets.end(), tolerance);
}

// Both lists are cut to [from, to] first, so an onset just outside cannot attract a beat inside.
// The std::max calls turn a reversed range into an empty one, which changes nothing.
void SnapBeatsToOnsetsInRange(const Beats& onsets, Beats& beats, double from, double to, double tolerance) {
  const std::size_t b0 = LowerBoundIndex(beats, from);
  const std::size_t b1 = std::max(b0, UpperBoundIndex(beats, to));
  const std::size_t o0 = LowerBoundIndex(onsets, from);
  const std::size_t o1 = std::max(o0, UpperBoundIndex(onsets, to));
  if (b0 == b1 || o0 == o1) return;
  beat_list_detail::SnapWalk(beats.begin() + static_cast<std::ptrdiff_t>(b0),
                             beats.begin() + static_cast<std::ptrdiff_t>(b1),
                             beat_list_detail::TimeOrNoLimit(beats, b1),
                             onsets.begin() + static_cast<std::ptrdiff_t>(o0),
                             onsets.begin() + static_cast<std::ptrdiff_t>(o1), tolerance,
                             beat_list_detail::NearerTo{});
}

void SnapBeatsToStrongOnsets(const Beats& onsets, Beats& beats, double tolerance) {
  beat_list_detail::SnapWalk(beats.begin(), beats.end(), beat_list_detail::kNoLimit, onsets.begin(), onsets.end(),
                             tolerance, beat_list_detail::Heavier{});
}

// For each beat only the first onset at or after it counts. At least one exact match is needed,
// and an onset that misses by less than tolerance makes the answer false at once. Both lists must
// be sorted.
bool BeatsSnappedToOnsets(const Beats& beats, const Beats& onsets, double tolerance) {
  if (beats.empty() || onsets.empty()) return false;
  bool snapped = false;
  auto onset = onsets.begin();
  for (const MetroBeat& beat : beats) {
    onset = LowerBoundOfTime(onset, onsets.end(), beat.time);
    if (onset == onsets.end()) break;
    if (onset->time == beat.time) {
      snapped = true;
    } else if (onset->time - beat.time < tolerance) {
      return false;
    }
  }
  return snapped;
}

// n beats give n - 1 midpoints and up to one offbeat at each end. Fewer than two beats come back
// unshifted.
Beats BeatsShiftedByHalfBeatInterval(const Beats& beats, double endTime) {
  const std::size_t n = beats.size();
  if (n < 2) return beats;
  Beats out;
  out.reserve(n + 1);
  const double lead = beats[0].time - (beats[1].time - beats[0].time) / 2;
  // A lead less than 0.01 s before 0 is held at 0, an earlier one is dropped: beats at 0.245 and
  // 0.745 give -0.005, which becomes 0.
  if (lead > -0.01) out.push_back(NewBeat(std::max(lead, 0.0)));
  for (std::size_t i = 0; i + 1 < n; ++i) out.push_back(NewBeat((beats[i].time + beats[i + 1].time) / 2));
  const double tail = beats[n - 1].time + (beats[n - 1].time - beats[n - 2].time) / 2;
  if (tail < endTime) out.push_back(NewBeat(tail));
  return out;
}

Beats BeatsShiftedByHalfBeatIntervalSnappedToOnsets(const Beats& beats, const Beats& onsets, double endTime,
                                                    double tolerance) {
  Beats out = BeatsShiftedByHalfBeatInterval(beats, endTime);
  SnapBeatsToOnsets(onsets, out, tolerance);
  return out;
}
