/*
 * Scores one analysis result against a reference by lining up time-sorted lists of beats, chords,
 * time signatures or tempo steps. The point-based metrics take the nodes inside a window and look
 * for a counterpart in the other list, mostly ending in an F-measure of hits, misses and false
 * alarms. The duration-based ones cut the timeline where a list changes and add up seconds of
 * agreement or difference. The searches and early loop exits rely on the lists being sorted by
 * time. Some metrics also leave details of the comparison in public fields next to the score they
 * return.
 */
#include "kit/result_model/metro_metrics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

struct Window {
  double start, end;
};

// [start, start + length]; a length not above 0 reaches to the longer duration.
Window MakeWindow(const CMetroResult& a, const CMetroResult& b, double start, double length) {
  // With start 10 and durations 60 and 64 the length becomes 54, so the window ends at 64, the end
  // of the longer result.
  if (length <= 0) length = std::max(a.duration, b.duration) - start;
  return {start, start + length};
}

// Indices [first, last) of the nodes with start <= time <= end.
template <class List>
std::pair<std::size_t, std::size_t> InWindow(const List& list, const Window& w) {
  return {LowerBoundIndex(list, w.start), UpperBoundIndex(list, w.end)};
}

struct Nearest {
  std::size_t index;
  double distance;
};

// Nearest node of a non-empty sorted list to t, the later one on a tie.
template <class List>
Nearest NearestNode(const List& list, double t) {
  const std::size_t n = LowerBoundIndex(list, t);
  // All nodes lie before t, so the last one is nearest. The n - 1 is why the list must not be
  // empty.
  if (n == list.size()) return {n - 1, t - list.back().time};
  if (list[n].time == t) return {n, 0};
  const double after = list[n].time - t;
  // The strict comparison decides ties: with nodes at 1 and 2 and t at 1.5, both are 0.5 away and
  // the node at 2 is returned.
  if (n > 0 && std::fabs(list[n - 1].time - t) < after) return {n - 1, std::fabs(list[n - 1].time - t)};
  return {n, after};
}

double FMeasure(double hits, double misses, double falseAlarms) {
  // Without hits the last line would divide 0 by 0. Otherwise 8 hits, 2 misses and no false alarm
  // give recall 0.8, precision 1 and a score of 1.6 / 1.8, about 0.89.
  if (hits == 0) return 0;
  const double recall = hits / (hits + misses);
  const double precision = hits / (hits + falseAlarms);
  return 2 * recall * precision / (recall + precision);
}

// Equality rests on root and interval set alone, the same two fields that ChordLess orders by, so
// the recall statistics and the match test agree on what one chord is. Change both together.
bool ChordsMatch(const CChordLite& a, const CChordLite& b) { return a.root == b.root && a.intervals == b.intervals; }

using Chords = std::vector<MetroChordNode>;

std::size_t FirstDefined(const Chords& list) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i].chord.IsUndef()) return i;
  return list.size();
}

// Spans of the defined chords: each to the next defined chord, the last to `end`.
struct Span {
  double from, to;
  // Points into the list given to DefinedSpans, so that list must outlive the spans and must not
  // be resized meanwhile.
  const CChordLite* chord;
};
std::vector<Span> DefinedSpans(const Chords& list, double end) {
  std::vector<Span> spans;
  for (const MetroChordNode& n : list) {
    if (n.chord.IsUndef()) continue;
    // Undefined chords are skipped above, so the span before one runs on across it: C at 0,
    // undefined at 4 and G at 6 with end 10 give C from 0 to 6 and G from 6 to 10.
    if (!spans.empty()) spans.back().to = n.time;
    spans.push_back({n.time, end, &n.chord});
  }
  return spans;
}

}  // namespace

double AreaBetweenMetroResultTempoCurves(const std::vector<MetroTempoNode>& a, const std::vector<MetroTempoNode>& b,
                                         double start, double length) {
  // Amounts to a constant difference of 100 BPM, which CCompareTempoCurve turns into a score of
  // 100 after dividing by the length.
  if (a.empty() || b.empty()) return length * 100;
  const double end = start + length;
  const auto tempoAt = [](const std::vector<MetroTempoNode>& list, double t) {
    return list[static_cast<std::size_t>(NodeIndexInForce(list, t))].tempo;
  };
  // Both curves are constant between neighbouring cuts, so sampling each at the left edge of a
  // slice gives the exact area. Changes at exactly start or end need no cut, as they would only
  // add an empty slice.
  std::vector<double> cuts{start};
  for (const auto* list : {&a, &b})
    for (const MetroTempoNode& n : *list)
      if (n.time > start && n.time < end) cuts.push_back(n.time);
  std::sort(cuts.begin(), cuts.end());
  cuts.push_back(end);
  // If one curve stays at 120 and the other steps from 120 to 126 at 4 s, the window from 0 to 10
  // gives 0 * 4 + 6 * 6 = 36, a mean difference of 3.6 BPM.
  double area = 0;
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i)
    area += std::fabs(tempoAt(a, cuts[i]) - tempoAt(b, cuts[i])) * (cuts[i + 1] - cuts[i]);
  return area;
}

double CCompareTempoCurve::operator()(const CMetroResult& r, const CMetroResult& ref, double start, double length) {
  if (length == 0) length = std::max(r.duration, ref.duration) - start;
  return AreaBetweenMetroResultTempoCurves(r.tempoList, ref.tempoList, start, length) / length;
}

double CCompareBeatDistance::operator()(const CMetroResult& r, const CMetroResult& ref, double start, double length) {
  const Window w = MakeWindow(r, ref, start, length);
  const auto [first, last] = InWindow(r.beatList, w);
  if (r.beatList.empty() || ref.beatList.empty() || first >= last) return noValue;
  // noValue doubles as the starting value of the minimum, so it has to be larger than the
  // distances that can occur.
  minDistance = noValue;
  maxDistance = 0;
  for (std::size_t i = first; i < last; ++i) {
    const double d = NearestNode(ref.beatList, r.beatList[i].time).distance;
    minDistance = std::min(minDistance, d);
    maxDistance = std::max(maxDistance, d);
  }
  // Distances of 0.01, 0.02 and 0.09 give 0.05; the ones in between have no influence.
  return (minDistance + maxDistance) / 2;
}

double CCompareBeatsCemgil::operator()(const CMetroResult& r, const CMetroResult& ref, double start, double length) {
  if (r.beatList.empty()) return -1;
  if (ref.beatList.empty()) return 0;
  const Window w = MakeWindow(r, ref, start, length);
  const auto [first, last] = InWindow(r.beatList, w);
  const auto [refFirst, refLast] = InWindow(ref.beatList, w);
  // Dividing by the mean of both beat counts makes extra and missing beats lower the score alike:
  // 8 result beats lying exactly on 8 of 10 reference beats give 8 / 9, about 0.89.
  const double count = static_cast<double>((last - first) + (refLast - refFirst)) / 2;
  // Two empty windows cannot be compared (0 / 0).
  if (count == 0) return -1;
  double sum = 0;
  for (std::size_t i = first; i < last; ++i) {
    // The whole reference list is searched, not just its window, so a beat at the window's edge
    // can pair with one just outside.
    const double d = NearestNode(ref.beatList, r.beatList[i].time).distance;
    // The weight is 1 at distance 0 and about 0.61 at one standard deviation, the square root of
    // variance.
    sum += std::exp(-d * d / (2 * variance));
  }
  return sum / count;
}

double CCompareBeatsFMeasure::operator()(const CMetroResult& r, const CMetroResult& ref, double start,
                                         double length) {
  if (r.beatList.empty() || ref.beatList.empty()) return 0;
  hits.clear();
  misses.clear();
  falseAlarms.clear();
  const Window w = MakeWindow(r, ref, start, length);
  const auto [refFirst, refLast] = InWindow(ref.beatList, w);
  // Reference beats are split into hits and misses first. Nothing is used up by a match, so two
  // reference beats can share one result beat.
  for (std::size_t i = refFirst; i < refLast; ++i) {
    const MetroBeat& beat = ref.beatList[i];
    (NearestNode(r.beatList, beat.time).distance < tolerance ? hits : misses).push_back(beat);
  }
  const auto [first, last] = InWindow(r.beatList, w);
  // Result beats within tolerance are not added to the hits, which are counted from the reference
  // side alone.
  for (std::size_t i = first; i < last; ++i)
    if (NearestNode(ref.beatList, r.beatList[i].time).distance >= tolerance) falseAlarms.push_back(r.beatList[i]);
  return FMeasure(static_cast<double>(hits.size()), static_cast<double>(misses.size()),
                  static_cast<double>(falseAlarms.size()));
}

double CCompareChordsFMeasure::operator()(const CMetroResult& r, const CMetroResult& ref, double start,
                                          double length) {
  const Chords& res = r.chordList;
  const Chords& rfc = ref.chordList;
  if (rfc.empty()) return -1;
  if (res.empty()) return 0;
  const std::size_t resDefined = FirstDefined(res);
  const std::size_t refDefined = FirstDefined(rfc);
  // A list holding nothing but undefined chords scores 0, whereas an empty reference has already
  // returned -1.
  if (resDefined == res.size() || refDefined == rfc.size()) return 0;
  const Window w = MakeWindow(r, ref, start, length);
  const std::size_t resEnd = UpperBoundIndex(res, w.end);
  const std::size_t refEnd = UpperBoundIndex(rfc, w.end);
  const std::size_t resBegin = std::max(resDefined, LowerBoundIndex(res, w.start));
  const std::size_t refBegin = std::max(refDefined, LowerBoundIndex(rfc, w.start));

  double hits = 0, misses = 0, falseAlarms = 0;
  for (std::size_t i = refBegin; i < refEnd; ++i) {
    if (rfc[i].chord.IsUndef()) continue;
    const double t = rfc[i].time;
    bool hit = false;
    // The search starts at the first defined chord instead of the window's start, so a result
    // chord slightly before the window can still match.
    for (std::size_t j = resDefined; j < resEnd; ++j) {
      if (res[j].time >= t - tolerance && res[j].time <= t + tolerance) {
        // The first result node within tolerance decides alone, even when its chord is undefined
        // or a later one would match.
        hit = ChordsMatch(res[j].chord, rfc[i].chord);
        break;
      }
    }
    (hit ? hits : misses) += 1;
  }
  for (std::size_t j = resBegin; j < resEnd; ++j) {
    if (res[j].chord.IsUndef()) continue;
    const double t = res[j].time;
    bool near = false;
    // Only time counts here: a result chord close to a reference node is no false alarm even if
    // the two chords differ.
    for (std::size_t i = refDefined; i < refEnd && !near; ++i)
      near = rfc[i].time >= t - tolerance && rfc[i].time <= t + tolerance;
    if (!near) falseAlarms += 1;
  }
  return FMeasure(hits, misses, falseAlarms);
}

double CCompareChordsCSR_OLD::operator()(const CMetroResult& r, const CMetroResult& ref, double, double) {
  const Chords& res = r.chordList;
  const Chords& rfc = ref.chordList;
  if (res.empty() || rfc.empty()) return -1;
  // A reference that is one undefined chord is matched only by a result that is one undefined
  // chord too.
  if (rfc.size() == 1 && rfc.front().chord.IsUndef())
    return res.size() == 1 && res.front().chord.IsUndef() ? 1 : -1;
  const std::size_t firstDefined = FirstDefined(res);
  // Without a usable segment there is nothing to compare (it used to be 0 / 0).
  if (firstDefined >= res.size() - 1) return -1;
  const std::vector<Span> segments = DefinedSpans(res, r.duration);
  const std::vector<Span> spans = DefinedSpans(rfc, ref.duration);
  double matched = 0, total = 0;
  for (const Span& seg : segments) {
    total += seg.to - seg.from;
    std::size_t k = 0;
    // Start at the last reference span beginning before the segment, since it may reach into it; k
    // stays 0 if there is none.
    for (std::size_t i = 0; i < spans.size() && spans[i].from < seg.from; ++i) k = i;
    // The last span can end at ref.duration before the segment begins; the 0.0 keeps that negative
    // overlap out of the sum.
    for (; k < spans.size() && spans[k].from < seg.to; ++k) {
      if (ChordsMatch(*spans[k].chord, *seg.chord))
        matched += std::max(std::min(seg.to, spans[k].to) - std::max(seg.from, spans[k].from), 0.0);
    }
  }
  // Rounds to four decimals: 2 s matched of 3 s gives 6666.67, then 6667, then 0.6667.
  return std::round(matched * 10000 / total) * 0.0001;
}

bool ChordLess::operator()(const CChordLite& a, const CChordLite& b) const {
  if (a.root != b.root) return a.root < b.root;
  return a.intervals < b.intervals;
}

double CCompareChordsCSR::operator()(const CMetroResult& r, const CMetroResult& ref, double start, double length) {
  // The cap is the result's own duration, not the longer one: start 10 and length 100 on a 60 s
  // result leave 50 s.
  length = length > 0 ? std::min(length, r.duration - start) : r.duration - start;
  // Written as a negation so that a NaN length is turned away as well.
  if (!(length > 0)) return -1;
  const double end = start + length;
  chordStats.clear();
  const Chords& res = r.chordList;
  const Chords& rfc = ref.chordList;
  // Chords with start < time <= end.
  const std::size_t resFirst = UpperBoundIndex(res, start), resLast = UpperBoundIndex(res, end);
  const std::size_t refFirst = UpperBoundIndex(rfc, start), refLast = UpperBoundIndex(rfc, end);
  // Without a result chord starting inside the window there is no score, even if an earlier chord
  // still sounds through it.
  if (resFirst >= resLast) return -1;

  // upper is the index of the first node after the moment asked for, so the node before it is
  // sounding; 0 means that none has begun.
  const auto inForce = [&](const Chords& list, std::size_t upper) -> CChordLite {
    return upper == 0 ? CChordLite(CHarmAnlsChord_Undef) : CChordLite(list[upper - 1].chord);
  };
  struct Entry {
    double time;
    CChordLite result, reference;
  };
  // The first entry is the state at start. A chord beginning exactly there belongs to it, because
  // both index ranges hold later nodes only.
  std::vector<Entry> entries{{start, inForce(res, resFirst), inForce(rfc, refFirst)}};
  std::size_t i = resFirst, j = refFirst;
  // Merges both lists into one sequence of states: each step copies the last state and replaces
  // the side that changes next. At equal times both branches run and share one entry. Infinity
  // marks a list that is used up, and the loop condition leaves at least one time finite, so that
  // list is not read again.
  while (i < resLast || j < refLast) {
    const double ti = i < resLast ? res[i].time : std::numeric_limits<double>::infinity();
    const double tj = j < refLast ? rfc[j].time : std::numeric_limits<double>::infinity();
    Entry e = entries.back();
    e.time = std::min(ti, tj);
    if (ti <= tj) e.result = res[i++].chord;
    if (tj <= ti) e.reference = rfc[j++].chord;
    entries.push_back(e);
  }
  if (end > ref.duration) {
    // The reference says nothing after its end.
    const auto at = std::upper_bound(entries.begin(), entries.end(), ref.duration,
                                     [](double t, const Entry& e) { return t < e.time; });
    for (auto it = at; it != entries.end(); ++it) it->reference = CHarmAnlsChord_Undef;
    // Copied before the insert, which invalidates iterators. If the reference ended before start,
    // the new entry lands at start with no length, since the former first entry begins there too.
    const CChordLite current = at == entries.begin() ? CChordLite(CHarmAnlsChord_Undef) : std::prev(at)->result;
    entries.insert(at, {std::max(ref.duration, start), current, CHarmAnlsChord_Undef});
  }
  double matched = 0;
  // The entries cover the window without gaps, so their spans add up to length. In a 10 s window
  // with reference C to 6 then G, and result C to 8 then G, 6 + 2 s match: the score is 0.8 and G
  // has totalTime 4 and matchedTime 2.
  for (std::size_t k = 0; k < entries.size(); ++k) {
    const double span = (k + 1 < entries.size() ? entries[k + 1].time : end) - entries[k].time;
    Stats& stats = chordStats[entries[k].reference];
    stats.totalTime += span;
    if (ChordsMatch(entries[k].result, entries[k].reference)) {
      stats.matchedTime += span;
      matched += span;
    }
  }
  return matched / length;
}

double CCompareChordsMostFailing::operator()(const CMetroResult& r, const CMetroResult& ref, double, double) {
  const Chords& res = r.chordList;
  const Chords& rfc = ref.chordList;
  if (res.empty() || rfc.empty()) return 0;
  // The last result chord is left out, because a chord's end is taken from the node after it.
  for (std::size_t i = 0; i + 1 < res.size(); ++i) {
    if (res[i].chord.IsUndef()) continue;
    const double c = res[i].time, e = res[i + 1].time;
    const auto k = static_cast<std::size_t>(NodeIndexInForce(rfc, c));
    // The last reference chord has no following node to end it, so nothing can be measured against
    // it.
    if (k == rfc.size() - 1) continue;
    double failing = 0;
    for (std::size_t j = k; j + 1 < rfc.size() && std::max(rfc[j].time, c) < e; ++j) {
      if (rfc[j].chord.IsUndef() || ChordsMatch(rfc[j].chord, res[i].chord)) continue;
      const double overlap = std::min(rfc[j + 1].time, e) - std::max(rfc[j].time, c);
      // Overlaps under a millisecond are dropped, so tiny boundary shifts do not count as
      // failures.
      if (overlap >= 0.001) failing += overlap;
    }
    if (failing == 0) continue;
    const auto entry = std::find_if(failingChords.begin(), failingChords.end(),
                                    [&](const Entry& f) { return ChordsMatch(f.chord, res[i].chord); });
    if (entry == failingChords.end()) {
      // Only occurrences with failing time get here, so totalTime is not the chord's full time in
      // the result. G from 4 to 8 against C until 6 and then G adds 4 to totalTime and 2 to
      // failingTime.
      failingChords.push_back({res[i].chord, e - c, failing});
    } else {
      entry->totalTime += e - c;
      entry->failingTime += failing;
    }
  }
  return 1;
}

double CMetroMetric_SignTimeFMeasure::operator()(const CMetroResult& r, const CMetroResult& ref, double start,
                                                 double length) {
  if (ref.signTimeList.empty()) return -1;
  if (r.signTimeList.empty()) return 0;
  const Window w = MakeWindow(r, ref, start, length);
  double hits = 0, misses = 0, falseAlarms = 0;
  const auto [refFirst, refLast] = InWindow(ref.signTimeList, w);
  for (std::size_t i = refFirst; i < refLast; ++i) {
    const Nearest n = NearestNode(r.signTimeList, ref.signTimeList[i].time);
    // Only the nearest result change is looked at: with another signature it is a miss, even if a
    // matching one also lies within tolerance. A distance of exactly tolerance still hits, in line
    // with the false alarm test below.
    const bool hit = r.signTimeList[n.index].signature == ref.signTimeList[i].signature && n.distance <= tolerance;
    (hit ? hits : misses) += 1;
  }
  const auto [first, last] = InWindow(r.signTimeList, w);
  for (std::size_t i = first; i < last; ++i)
    if (NearestNode(ref.signTimeList, r.signTimeList[i].time).distance > tolerance) falseAlarms += 1;
  return FMeasure(hits, misses, falseAlarms);
}

float CMetroCompareBeatsAccuracy::_find_close(const std::vector<MetroBeat>& beats, double t, double tol) const {
  const double lower = t > tol ? t - tol : 0;
  const std::size_t i = LowerBoundIndex(beats, lower);
  // The first beat from lower on is enough to test; if it is too late, so are the ones after it.
  return i < beats.size() && beats[i].time < t + tol ? 1.0f : 0.0f;
}

// Returns a count, not a share, and the arguments are not interchangeable: b is counted, a is
// searched. With tolerance 0.1, a at 1, 2, 3 and b at 1.05, 2.5, 3.05 give 2.
double CMetroCompareBeatsAccuracy::Compare(const std::vector<MetroBeat>& a, const std::vector<MetroBeat>& b) const {
  if (a.empty() || b.empty()) return 0;
  double count = 0;
  for (const MetroBeat& beat : b) {
    if (beat.time < a.front().time - tolerance) continue;
    // b is sorted, so no later beat can fall back into a's span.
    if (beat.time > a.back().time + tolerance) break;
    count += _find_close(a, beat.time, tolerance);
  }
  return count;
}

double CMetroCompareBeatsAccuracy::Compare(const CMetroResult& a, const CMetroResult& b) const {
  return Compare(a.beatList, b.beatList);
}

CMetroResult SimplifyChords::operator()(const CMetroResult& result) const {
  CMetroResult copy = result;
  // Nodes keep their times, and neighbours that become equal are not merged.
  for (MetroChordNode& n : copy.chordList) n.chord.SimplifyToMajorOrMinor(true);
  return copy;
}
