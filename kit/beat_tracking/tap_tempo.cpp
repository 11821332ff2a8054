/*
 * Turns the intervals between consecutive taps into tempo records of weight 1 and folds similar
 * ones together with Add. The global view merges the closest pair wherever it lies in time, then
 * scales the weights to shares. The sequence view merges only records adjacent in start order and
 * repeats its passes until the count stops falling, so a tempo that returns after a lasting change
 * stays apart.
 */
#include "kit/beat_tracking/tap_tempo.h"

#include <algorithm>
#include <cmath>
#include <iostream>

namespace {

// Relative gap: 100 against 120 BPM gives 1 - 100/120, about 0.167. The equality test comes first
// because two infinite tempos, from coincident taps, would otherwise give NaN.
double Distance(double a, double b) {
  if (a == b) return 0;
  return 1 - std::min(a, b) / std::max(a, b);
}

TapTempoInfo Measurement(double t0, double t1) {
  const double tempo = 60 / (t1 - t0);
  return {tempo, tempo, tempo, t0, t1, 1};
}

bool Near(double ratioBase, double tempo, double tolerance) {
  const double ratio = ratioBase >= tempo ? tempo / ratioBase : ratioBase / tempo;
  return 1 - ratio < tolerance;
}

void SortByStart(std::vector<TapTempoInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
}

// One walk of the neighbour merging; true when it merged something.
bool MergeWalk(std::vector<TapTempoInfo>& list, double maxDeviation) {
  bool removed = false;
  // Only interior records are candidates; the first and last can absorb a neighbour but are never
  // removed here.
  for (std::size_t i = 1; i + 1 < list.size(); ++i) {
    const double dp = Distance(list[i].tempo, list[i - 1].tempo);
    const double dn = Distance(list[i].tempo, list[i + 1].tempo);
    std::size_t into;
    if (dp < maxDeviation) {
      // The nearer neighbour absorbs the record, and a tie goes to the later one.
      into = dp >= dn ? i + 1 : i - 1;
    } else if (dn < maxDeviation) {
      into = i + 1;
    } else {
      continue;
    }
    list[into].Add(list[i]);
    // The following record moves into slot i and the loop steps past it, so it is first examined
    // as a candidate in the next walk.
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    removed = true;
  }
  return removed;
}

void MergePass(std::vector<TapTempoInfo>& list, double maxDeviation) {
  if (list.size() < 2) return;
  SortByStart(list);
  // Two records leave no interior one for MergeWalk, so they are compared directly.
  if (list.size() == 2) {
    if (Distance(list[0].tempo, list[1].tempo) < maxDeviation) {
      list[0].Add(list[1]);
      list.pop_back();
    }
    return;
  }
  // Each successful walk shortens the list, so this ends.
  while (MergeWalk(list, maxDeviation)) {
  }
}

}  // namespace

void TapTempoInfo::Add(const TapTempoInfo& o) {
  // The mean must be taken before the weight grows: 100 with weight 1 and 120 with weight 3 give
  // 460/4 = 115.
  tempo = (o.tempo * o.weight + tempo * weight) / (o.weight + weight);
  minTempo = std::fmin(minTempo, o.minTempo);
  maxTempo = std::fmax(maxTempo, o.maxTempo);
  startTime = std::fmin(startTime, o.startTime);
  endTime = std::fmax(endTime, o.endTime);
  weight += o.weight;
}

bool TapTempoInfo::IsDoubleTempo(double t, double tolerance) const { return Near(tempo * 0.5, t, tolerance); }
bool TapTempoInfo::IsHalfTempo(double t, double tolerance) const { return Near(tempo * 2, t, tolerance); }

std::vector<TapTempoInfo> GlobalTapTempoInfoFromHints(const CMetroAnalyzerHints& hints, double startTime,
                                                      double endTime, double maxDeviation) {
  std::vector<double> taps;
  for (const auto& h : hints.beatHints)
    if (h.time >= startTime && h.time <= endTime) taps.push_back(h.time);
  if (taps.size() < 2) return {};
  std::vector<TapTempoInfo> records;
  for (std::size_t i = 0; i + 1 < taps.size(); ++i) records.push_back(Measurement(taps[i], taps[i + 1]));
  // Taken before merging, so the final weights are shares that add up to 1.
  const double count = static_cast<double>(records.size());
  while (records.size() >= 2) {
    // Pairs are drawn from all records but the last, so the latest interval
    // never merges; ties keep the earliest pair.
    double best = 1000000;
    std::size_t a = 0, b = 0;
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
      for (std::size_t j = i + 1; j + 1 < records.size(); ++j)
        if (const double d = Distance(records[i].tempo, records[j].tempo); d < best) {
          best = d;
          a = i;
          b = j;
        }
    if (!(best < maxDeviation)) break;
    records[a].Add(records[b]);
    // Index b is above a, so erasing it leaves the merged record in place.
    records.erase(records.begin() + static_cast<std::ptrdiff_t>(b));
  }
  for (TapTempoInfo& r : records) r.weight *= 1 / count;
  std::stable_sort(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.weight > y.weight; });
  return records;
}

std::vector<TapTempoInfo> TapTempoInfoSequences(const CMetroAnalyzerHints& hints, double startTime, double endTime,
                                                double maxDeviation) {
  std::vector<const CMetroAnalyzerHints::BeatHint*> taps;
  for (const auto& h : hints.beatHints)
    if (h.time >= startTime && h.time < endTime) taps.push_back(&h);
  std::vector<TapTempoInfo> records;
  // The pair that ends with the range's last tap is not measured.
  for (std::size_t i = 0; i + 2 < taps.size(); ++i) {
    if (taps[i]->beatPosition == 0 && taps[i + 1]->beatPosition == 0) continue;
    records.push_back(Measurement(taps[i]->time, taps[i + 1]->time));
  }
  // Starting one above the size forces a first pass. MergePass runs again because its walks can
  // leave two records, which only its two-record branch can join.
  for (std::size_t before = records.size() + 1; records.size() != before;) {
    before = records.size();
    MergePass(records, maxDeviation);
  }
  SortByStart(records);
  std::erase_if(records, [](const TapTempoInfo& r) { return r.weight < 2; });
  return records;
}

void TraceTapTempoInfoList(const std::vector<TapTempoInfo>& list) {
  std::cout << "TapTempoInfoList:\n";
  for (const TapTempoInfo& r : list)
    std::cout << "t=(" << r.startTime << ", " << r.endTime << ") : [" << r.tempo << " (" << r.minTempo << ", "
              << r.maxTempo << ") -> " << r.weight << "]\n";
  std::cout << "\n";
}
