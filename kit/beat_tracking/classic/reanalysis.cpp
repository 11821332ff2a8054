/*
 * Detects the beats of one section anew and splices them into the existing list.
 * ReanalyzeSectionInResult turns times into positions in the beat list, ReanalyzeSection merges
 * onsets and beat hints into one event list, and AnalyzeBeatsFromOnsets filters the events and
 * runs the streaming HMM on a time axis that starts at 0 with the section. The beats then move
 * back to absolute time and are corrected by the tempo hints. An empty list means "nothing found"
 * or "stopped" and is handed up through all three, so the result is first written after that has
 * been ruled out.
 */
#include "kit/beat_tracking/classic/reanalysis.h"

#include <algorithm>
#include <cmath>

#include "kit/analysis/modules/onset_picking.h"
#include "kit/beat_tracking/classic/beat_hmm_params.h"
#include "kit/beat_tracking/classic/beat_hmm_stream.h"

namespace {

using Beats = std::vector<MetroBeat>;

bool Stops(MetroAnalysisProgressCB* callback) { return callback != nullptr && callback->IsCancelled(); }

// The detected beats at a simple ratio of a tempo hint they miss, section by section.
void CorrectByTempoHints(Beats& list, const CMetroAnalyzerHints& shifted, double from, double to) {
  // The hints are on the section's own time axis and the beats in absolute time, so `from` is
  // added to each hint before the two are compared.
  const auto& tempoHints = shifted.tempoHints;
  for (std::size_t h = 0; h < tempoHints.size() && list.size() >= 2; ++h) {
    const double hintTime = tempoHints[h].time + from;
    const std::ptrdiff_t p = NearestBeatIndex(list, hintTime);
    // Without a beat after the nearest one there is no interval to compare with the hint.
    if (p < 0 || static_cast<std::size_t>(p) + 1 >= list.size()) continue;
    const std::size_t at = static_cast<std::size_t>(p);
    // j is the number of hinted beats in one detected interval: a hint of 120 BPM over beats 1 s
    // apart gives 120 / 60 * 1 = 2, so the beats are scaled by 2/1. Within 0.2 of 1 the detected
    // tempo counts as a match.
    const double j = tempoHints[h].tempo / 60 * (list[at + 1].time - list[at].time);
    if (std::fabs(j - 1) <= 0.2) continue;
    // The windows around 1/2 and 1/3 overlap between 0.4 and 0.43; 1/2 is tested first and wins
    // there, so the order of these branches matters.
    int num = 0, den = 0;
    if (std::fabs(j - 2) < 0.1) {
      num = 2, den = 1;
    } else if (std::fabs(j - 0.5) < 0.1) {
      num = 1, den = 2;
    } else if (std::fabs(j - 3) < 0.1) {
      num = 3, den = 1;
    } else if (std::fabs(j - 0.33) < 0.1) {
      num = 1, den = 3;
    } else if (std::fabs(j - 1.5) < 0.1) {
      num = 3, den = 2;
    } else {
      continue;
    }
    const Beats scaled = ScaledTempoBeats(list, num, den, static_cast<std::int32_t>(p), 0, 0, 0.01);
    if (scaled.empty()) continue;
    // A hint rules from its nearest beat to the beat nearest the next hint. The first one also
    // covers the stretch back to the section start, and the last one runs to the section end.
    const double lower = h == 0 ? from : list[at].time;
    double upper = to;
    if (h + 1 < tempoHints.size()) {
      const std::ptrdiff_t next = NearestBeatIndex(list, tempoHints[h + 1].time + from);
      if (next >= 0) upper = list[static_cast<std::size_t>(next)].time;
    }
    const Beats part(scaled.begin() + static_cast<std::ptrdiff_t>(LowerBoundIndex(scaled, lower)),
                     scaled.begin() + static_cast<std::ptrdiff_t>(LowerBoundIndex(scaled, upper)));
    // The next hint is measured against this corrected list, which is why indexes are looked up
    // anew in each round.
    list = ReplaceSectionBeats(list, part, lower, upper, 0);
  }
}

// The order decides when several divisors fit: 12 beats give 4/4 although 3 divides them too, and
// 15 give 3/4, not 5/4. What no divisor fits falls to the last line, so 11 gives 1/4 and 22 gives
// 2/4. A count of 0 passes the first test and gives 4/4.
MetroSignature SignatureOfBeatCount(long n) {
  if (n % 4 == 0) return eMetroSign4_4;
  if (n % 3 == 0) return eMetroSign3_4;
  if (n % 5 == 0) return eMetroSign5_4;
  if (n % 7 == 0) return eMetroSign7_8;
  return n % 2 != 0 ? eMetroSign1_4 : eMetroSign2_4;
}

}  // namespace

Beats AnalyzeBeatsFromOnsets(const Beats& onsets, double from, double to, bool lockStart, bool lockEnd,
                             const CMetroAnalyzerHints& hints, double expectedInterval, double startInterval,
                             double endInterval, MetroAnalysisProgressCB* callback) {
  const std::size_t a = LowerBoundIndex(onsets, from);
  const std::size_t b = UpperBoundIndex(onsets, to);
  // Covers a range without onsets; past this point `relative` holds at least one, which the back()
  // calls below rely on.
  if (a >= b) return {};
  Beats relative;
  for (std::size_t i = a; i < b; ++i) relative.emplace_back(onsets[i].time - from, -1.0, onsets[i].onsetWeight);

  CMetroModuleOnsetFilter filter(0.3, 0.5, 0.03);
  filter.Reserve(1000);
  filter.AppendOnsets(relative);
  filter.DoFilter(relative.back().time - 0.5);
  filter.DoFilter(relative.back().time + 10);
  const Beats filtered = filter.filteredOnsets;

  CMetroBeatHMM_Stream stream;
  stream.SetParams(sBeatHMMPresetOnsets);
  stream.SetLookback(1200);
  // A copy is shifted, so the caller's hints stay in absolute time.
  CMetroAnalyzerHints shifted = hints;
  shifted.Shift(-from);
  const double span = to - from;
  // Locks and end intervals become hints at 0 and `span`, the section's ends on the shifted axis.
  // An interval of 0.5 s turns into 60 / 0.5 = 120 BPM; the tests for > 0 also keep the division
  // away from zero.
  if (lockStart) shifted.AddBeatHint(0, -1, false);
  if (lockEnd) shifted.AddBeatHint(span, -1, false);
  if (startInterval > 0) shifted.AddTempoHint(0, 60 / startInterval);
  if (endInterval > 0) shifted.AddTempoHint(span, 60 / endInterval);
  if (expectedInterval > 0) shifted.globalTempoHints.push_back({1.0, 60 / expectedInterval, 30.0});
  stream.SetHints(shifted);
  stream.Initialize();

  const double end = span + 0.1;
  if (callback != nullptr) {
    for (std::size_t i = 0; i < filtered.size(); i += 4) {
      if (Stops(callback)) break;
      const std::size_t j = std::min(i + 4, filtered.size());
      // The bound passed with a chunk is the time of the next chunk's first onset, or 1 s after
      // the last onset when no chunk follows, and in both cases no later than `end`.
      double available = j < filtered.size() ? std::min(filtered[j].time, end)
                                             : std::min(filtered[j - 1].time + 1.0, end);
      if (!(available > 0)) available = filtered[j - 1].time;
      stream.AppendEvents(filtered.data() + i, filtered.data() + j, available);
      stream.Step();
      // Counting to the end of the chunk makes the last report exactly 1: ten onsets give 0.4, 0.8
      // and 1.0.
      callback->ReportProgress(static_cast<float>(j) / static_cast<float>(filtered.size()));
      if (Stops(callback)) break;
    }
  } else if (!filtered.empty()) {
    // Without a callback the events go in at once, and the Step after the flush is the only one.
    stream.AppendEvents(filtered.data(), filtered.data() + filtered.size(), std::max(filtered.back().time, end));
  }
  stream.FlushHintMarkers(-1);
  stream.Step();
  // Leaving the loop early still passes through the flush and Step above; the stop takes effect
  // here. A callback must therefore go on answering true once it has cancelled.
  if (Stops(callback)) return {};

  Beats list;
  stream.ComputeBeats(list, end);
  for (MetroBeat& beat : list) beat.time += from;
  // A first beat slightly early is pulled onto the section start: with `from` at 4, a beat at 3.98
  // becomes 4.
  if (!list.empty() && list.front().time < from) list.front().time = from;
  // `shifted` also holds the tempo hints made from the end intervals, so those take part in the
  // correction too.
  CorrectByTempoHints(list, shifted, from, to);
  return list;
}

Beats ReanalyzeSection(const Beats& beats, MetroBeatList::const_iterator first, MetroBeatList::const_iterator last,
                       const Beats& onsets, const CMetroAnalyzerHints& hints, double maxTempo,
                       double expectedInterval, double startInterval, double endInterval,
                       MetroAnalysisProgressCB* callback) {
  if (beats.size() < 2) return {};
  Beats events = onsets;
  // Beat hints join the onsets as events of weight 2, so a hinted beat counts even where no onset
  // was found.
  for (const auto& hint : hints.beatHints) events.emplace_back(hint.time, -1.0, 2.0);
  // Stable: an onset keeps its place before a beat hint at the same time.
  std::stable_sort(events.begin(), events.end(), [](const MetroBeat& x, const MetroBeat& y) { return x.time < y.time; });
  if (events.empty()) return {};
  const bool firstInside = first != beats.end();
  const bool lastInside = last != beats.end();
  // An open start means time 0, and an open end lies 0.5 s after the last event: with that event
  // at 11.5 the section runs to 12.
  const double f = firstInside ? first->time : 0;
  const double g = lastInside ? last->time : events.back().time + 0.5;
  const Beats found = AnalyzeBeatsFromOnsets(events, f, g, firstInside, lastInside, hints, expectedInterval,
                                             startInterval, endInterval, callback);
  if (found.empty()) return {};
  // The last argument is the beat interval at the highest tempo, 0.2 s for 300 BPM.
  return ReplaceSectionBeats(beats, found, f, g, 60 / maxTempo);
}

double ReanalyzeSectionInResult(CMetroResult& result, double from, double to, bool lockStart, bool lockEnd,
                                const CMetroAnalyzerHints& hints, double maxTempo, double expectedInterval,
                                double startInterval, double endInterval, MetroAnalysisProgressCB* callback) {
  const Beats& beats = result.beatList;
  // For an open start p stays at the size, which makes the iterator below end(), the mark
  // ReanalyzeSection reads as open.
  std::size_t p = beats.size();
  if (lockStart) {
    p = LowerBoundIndex(beats, from);
    // The locked start moves back beat by beat until it is no later than the first beat hint, so
    // that this hint falls inside the section.
    if (p < beats.size() && !hints.beatHints.empty()) {
      while (p > 0 && beats[p].time > hints.beatHints.front().time) --p;
    }
  }
  const std::size_t q = lockEnd ? LowerBoundIndex(beats, to) : beats.size();
  const Beats found =
      ReanalyzeSection(beats, beats.begin() + static_cast<std::ptrdiff_t>(p), beats.begin() + static_cast<std::ptrdiff_t>(q),
                       result.onsetList, hints, maxTempo, expectedInterval, startInterval, endInterval, callback);
  if (found.empty()) return 0;
  // `beats` refers to this same list and shows the new beats from here on; the iterators made
  // above must not be used any more.
  result.beatList = AdjustBeatListRange(0, result.duration, found, 0.02);

  std::vector<double> downbeats;
  for (const auto& hint : hints.beatHints) {
    if (hint.beatPosition == 0 && hint.callerFlag) downbeats.push_back(hint.time);
  }
  if (!downbeats.empty()) {
    result.downbeatPosition = downbeats.front();
    if (from == 0 && downbeats.size() >= 2) {
      // Both downbeats are looked up in the new list, so this has to follow the assignment above.
      // Downbeats at 0 and 6 s over beats 0.5 s apart are 12 beats apart, hence 4/4.
      const long n = static_cast<long>(NearestBeatIndex(result.beatList, downbeats[1]) -
                                       NearestBeatIndex(result.beatList, downbeats[0]));
      result.signTimeList.clear();
      InsertSignTimeNode(result.signTimeList, SignatureOfBeatCount(n), 0, -1);
    }
  }
  result.SnapSignTimes();
  // An open start has no first beat to report, even when the new list grew.
  return lockStart && p < result.beatList.size() ? result.beatList[p].time : 0;
}
