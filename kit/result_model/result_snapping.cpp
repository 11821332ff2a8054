// Snapping a result's beats onto its onsets, its beat hints or a reference
// result, the onset nearest a time, and merging a section of one result into
// another.
#include <algorithm>
#include <cmath>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/result_tempo.h"

namespace {

using Beats = std::vector<MetroBeat>;

// Snaps result.beatList[first, last] (both included) onto refs[refFirst, refLast].
void SnapSpan(Beats& beats, std::size_t first, std::size_t last, const Beats& refs, std::size_t refFirst,
              std::size_t refLast, double tolerance) {
  // The walk takes half-open ranges, hence the + 1 on both last indices. Both must be valid
  // indices, so callers check for empty lists first. The limit passed along is taken from the beat
  // right after the span, if there is one.
  beat_list_detail::SnapWalk(beats.begin() + static_cast<std::ptrdiff_t>(first),
                             beats.begin() + static_cast<std::ptrdiff_t>(last + 1),
                             beat_list_detail::TimeOrNoLimit(beats, last + 1),
                             refs.begin() + static_cast<std::ptrdiff_t>(refFirst),
                             refs.begin() + static_cast<std::ptrdiff_t>(refLast + 1), tolerance,
                             beat_list_detail::NearerTo{});
}

}  // namespace

// The order matters: the beats move first, the tempos are rebuilt from their new times, the
// downbeat follows its beat, and the signatures are snapped last, when beats and downbeat agree
// again.
void SnapBeatsInResult(CMetroResult& result, double from, double to, double tolerance) {
  SnapBeatsToOnsetsInRange(result.onsetList, result.beatList, from, to, tolerance);
  RebuildTempoList(result);
  const Beats& beats = result.beatList;
  if (!beats.empty()) {
    // A downbeat time that is not finite has no nearest beat and stays.
    const auto nearest = NearestBeat(beats.begin(), beats.end(), result.downbeatPosition);
    // A downbeat at 4.0 whose beat moved to 4.03 becomes 4.03. With no beats it keeps its old
    // value.
    if (nearest != beats.end()) result.downbeatPosition = nearest->time;
  }
  result.SnapSignTimes();
}

// Moves the beats from from to to, both included, onto the hint times. Unlike SnapBeatsInResult it
// changes neither the downbeat nor the signatures.
void SnapBeatsInResultToHints(CMetroResult& result, double from, double to, double tolerance) {
  Beats& beats = result.beatList;
  const std::size_t first = LowerBoundIndex(beats, from);
  const std::size_t end = UpperBoundIndex(beats, to);
  Beats hints;
  hints.reserve(result.hints.beatHints.size());
  // The walk works on beats, so each hint is wrapped as one with confidence -1 and weight 1.
  for (const auto& hint : result.hints.beatHints) hints.emplace_back(hint.time, -1, 1);
  // The walk needs the hint times in order; a hint set built from a given list may not be.
  if (!std::is_sorted(hints.begin(), hints.end(), [](const MetroBeat& a, const MetroBeat& b) { return a.time < b.time; })) {
    std::sort(hints.begin(), hints.end(), [](const MetroBeat& a, const MetroBeat& b) { return a.time < b.time; });
  }
  // Both tests are needed before the subtractions: the sizes are unsigned, and 0 - 1 would wrap to
  // a huge index.
  if (first < end && !hints.empty()) SnapSpan(beats, first, end - 1, hints, 0, hints.size() - 1, tolerance);
  RebuildTempoList(result);
}

void ResetLockedBeatsInResult(CMetroResult& result, const CMetroResult& reference, double tolerance) {
  // The reference may be the result itself: read a copy then.
  Beats ownCopy;
  const Beats* refs = &reference.beatList;
  if (&reference == &result) {
    ownCopy = reference.beatList;
    refs = &ownCopy;
  }
  Beats& beats = result.beatList;
  // Beat indices are looked up again for each lock because an earlier one may have moved beats.
  // The reference times stay fixed throughout, even if the result is its own reference.
  for (const auto& lock : result.hints.lockRangeHints) {
    const double start = lock.start;
    const double end = lock.start + lock.duration;
    // The ends of a lock are matched to their nearest beats, so a beat slightly outside the range
    // can be part of the span.
    const std::ptrdiff_t r0 = NearestBeatIndex(*refs, start);
    const std::ptrdiff_t r1 = NearestBeatIndex(*refs, end);
    const std::ptrdiff_t b0 = NearestBeatIndex(beats, start);
    const std::ptrdiff_t b1 = NearestBeatIndex(beats, end);
    // A negative index means an empty list, and a last index below the first comes from a reversed
    // range; such a lock is skipped and the others still run.
    if (r0 < 0 || r1 < r0 || b0 < 0 || b1 < b0) continue;
    SnapSpan(beats, static_cast<std::size_t>(b0), static_cast<std::size_t>(b1), *refs, static_cast<std::size_t>(r0),
             static_cast<std::size_t>(r1), tolerance);
  }
  RebuildTempoList(result);
}

// The sign of the tolerance is ignored. The search window never reaches below 0, so -1 cannot be
// mistaken for an onset that was found.
double ClosestOnsetWithinIntervalOrMinusOne(const CMetroResult& result, double time, double tolerance) {
  tolerance = std::fabs(tolerance);
  const Beats& onsets = result.onsetList;
  const std::size_t first = LowerBoundIndex(onsets, std::max(time - tolerance, 0.0));
  const std::size_t end = UpperBoundIndex(onsets, time + tolerance);
  double best = -1;
  double bestDistance = 0;
  for (std::size_t i = first; i < end; ++i) {
    const double distance = std::fabs(onsets[i].time - time);
    // The <= gives a tie to the later onset: for time 2 and tolerance 1, onsets at 1.5 and 2.5
    // yield 2.5.
    if (best == -1 || distance <= bestDistance) {
      best = onsets[i].time;
      bestDistance = distance;
    }
  }
  return best != -1 && bestDistance <= tolerance ? best : -1;
}

void MergeResults(const CMetroResult& source, CMetroResult& destination, double from, double to,
                  double /*unused*/, double tempo) {
  // Everything is read from the source before the destination changes, so the
  // two may be one result.
  const Beats& sourceBeats = source.beatList;
  // Takes the source beats from from up to, but not including, to. The max makes the section empty
  // if to lies before from, where the iterators would otherwise be reversed.
  const Beats section(sourceBeats.begin() + static_cast<std::ptrdiff_t>(LowerBoundIndex(sourceBeats, from)),
                      sourceBeats.begin() + static_cast<std::ptrdiff_t>(
                                                std::max(LowerBoundIndex(sourceBeats, from),
                                                         LowerBoundIndex(sourceBeats, to))));
  const auto& sourceSigns = source.signTimeList;
  std::vector<MetroSignTimeNode> signSection(
      sourceSigns.begin() + static_cast<std::ptrdiff_t>(LowerBoundIndex(sourceSigns, from)),
      sourceSigns.begin() + static_cast<std::ptrdiff_t>(
                                std::max(LowerBoundIndex(sourceSigns, from), LowerBoundIndex(sourceSigns, to))));
  const double sourceDownbeat = source.downbeatPosition;

  // Destination beats kept: those at or before from and those at or after to.
  Beats& beats = destination.beatList;
  const std::size_t keptBefore = UpperBoundIndex(beats, from);
  // The max keeps the two kept parts from overlapping, so no beat is kept twice when to lies
  // before from.
  const std::size_t keptAfter = std::max(keptBefore, LowerBoundIndex(beats, to));
  // 60 / tempo is the beat length in seconds, 0.5 at 120 BPM, so tempo must not be 0.
  beats = SpliceSectionBeats(beats, keptBefore, keptAfter, section, 60 / tempo);

  auto& signs = destination.signTimeList;
  const std::size_t signsBefore = UpperBoundIndex(signs, from);
  const std::size_t signsAfter = std::max(signsBefore, LowerBoundIndex(signs, to));
  std::size_t lo = 0;
  std::size_t hi = signSection.size();
  // Drops source signatures less than 0.5 s after the last kept one: with a kept node at 10, one
  // at 10.3 goes and one at 10.5 stays.
  if (signsBefore > 0) {
    while (lo < hi && signSection[lo].time < signs[signsBefore - 1].time + 0.5) ++lo;
  }
  // At the far side the limit itself is dropped too: with the next kept node at 20, a source node
  // at 19.5 goes.
  if (signsAfter < signs.size()) {
    while (hi > lo && signSection[hi - 1].time >= signs[signsAfter].time - 0.5) --hi;
  }
  // If no source signature survives, the destination keeps its own, including those inside the
  // range.
  if (lo < hi) {
    std::vector<MetroSignTimeNode> merged(signs.begin(), signs.begin() + static_cast<std::ptrdiff_t>(signsBefore));
    merged.insert(merged.end(), signSection.begin() + static_cast<std::ptrdiff_t>(lo),
                  signSection.begin() + static_cast<std::ptrdiff_t>(hi));
    merged.insert(merged.end(), signs.begin() + static_cast<std::ptrdiff_t>(signsAfter), signs.end());
    signs = std::move(merged);
  }
  // Runs after beats and signatures are in place. A source downbeat exactly at from or to does not
  // count, and the destination then keeps its own.
  if (sourceDownbeat > from && sourceDownbeat < to) UpdateDownbeatPosition(destination, sourceDownbeat);
}
