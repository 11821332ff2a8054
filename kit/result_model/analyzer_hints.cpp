/*
 * Keeps lists of timed hints, derives new hints from them and moves a beat list to fit them. The
 * add and set methods keep their lists in ascending time, which the sorted inserts, the grouping
 * and the grid merge rely on. Beat hints are the source for the rest: consecutive ones yield
 * groups, evenly spaced hints in between, and tempo values. The query methods look for a position
 * or a downbeat in them and fall back to fixed values. The free functions at the end pair hints
 * with the nearest beats and shift the beats by the distance found.
 */
#include "kit/result_model/analyzer_hints.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/metro_json.h"

namespace {

using BeatHint = CMetroAnalyzerHints::BeatHint;

// Before the first entry whose key is not smaller: the newest first among equals.
template <class List, class Entry, class Key>
void SortedInsert(List& list, const Entry& entry, Key key) {
  // A binary search, so the list must already ascend by this key. With times 0.5 and 1.0, a new
  // 1.0 goes to index 1, ahead of the old one.
  const auto at = std::partition_point(list.begin(), list.end(), [&](const Entry& e) { return key(e) < key(entry); });
  list.insert(at, entry);
}

// The value -1 means no position and is excluded although it is whole. Positions such as 0 and 4
// pass, 1.5 does not.
bool IsFullBeat(const BeatHint& hint) {
  return hint.beatPosition != -1 && hint.beatPosition == std::trunc(hint.beatPosition);
}

}  // namespace

const CMetroAnalyzerHints CMetroAnalyzerHints::sEMPTY;

CMetroAnalyzerHints::CMetroAnalyzerHints(const std::vector<BeatHint>& hints, int /*unused*/) : beatHints(hints) {}

void CMetroAnalyzerHints::AddBeatHint(double time, double beatPosition, bool flag) {
  AddBeatHint(BeatHint{time, beatPosition, false, flag});
}

// Leaves groupStarts as it is; its indices describe the list before the insert until
// GroupBeatHints runs again.
void CMetroAnalyzerHints::AddBeatHint(const BeatHint& hint) {
  SortedInsert(beatHints, hint, [](const BeatHint& h) { return h.time; });
}

void CMetroAnalyzerHints::SetBeatHints(const std::vector<BeatHint>& hints, bool group) {
  beatHints = hints;
  // std::sort promises no order among equal times, unlike the inserts, which put the newest first.
  std::sort(beatHints.begin(), beatHints.end(), [](const BeatHint& a, const BeatHint& b) { return a.time < b.time; });
  if (group) GroupBeatHints();
}

void CMetroAnalyzerHints::AddTempoHint(double time, double tempo) {
  SortedInsert(tempoHints, TempoHint{time, tempo, false}, [](const TempoHint& h) { return h.time; });
}

void CMetroAnalyzerHints::SetTempoHints(const std::vector<TempoHint>& hints) {
  tempoHints = hints;
  std::sort(tempoHints.begin(), tempoHints.end(),
            [](const TempoHint& a, const TempoHint& b) { return a.time < b.time; });
}

void CMetroAnalyzerHints::AddTimeSignatureHint(double time, MetroSignature signature) {
  SortedInsert(timeSignatureHints, TimeSignatureHint{time, signature},
               [](const TimeSignatureHint& h) { return h.time; });
}

void CMetroAnalyzerHints::SetSingleSignatureHint(MetroSignature signature) {
  timeSignatureHints.assign(1, TimeSignatureHint{0.0, signature});
}

void CMetroAnalyzerHints::AddLockRangeHint(double start, double duration) {
  AddLockRangeHint(LockRangeHint{start, duration});
}

void CMetroAnalyzerHints::AddLockRangeHint(const LockRangeHint& hint) {
  SortedInsert(lockRangeHints, hint, [](const LockRangeHint& h) { return h.start; });
}

void CMetroAnalyzerHints::SetLockRangeHints(const std::vector<LockRangeHint>& hints) {
  lockRangeHints = hints;
  std::sort(lockRangeHints.begin(), lockRangeHints.end(),
            [](const LockRangeHint& a, const LockRangeHint& b) { return a.start < b.start; });
}

void CMetroAnalyzerHints::GroupBeatHints() {
  groupStarts.clear();
  const std::size_t n = beatHints.size();
  if (n == 0) return;
  groupStarts.push_back(0);
  if (n == 1) return;
  // A pair is split whatever its interval, so the interval rules below apply from three hints on.
  if (n == 2) {
    groupStarts.push_back(1);
    return;
  }
  const auto t = [&](std::size_t i) { return beatHints[i].time; };
  std::size_t a = 0;
  while (a < n - 1) {
    double b = t(a + 1) - t(a);
    // An interval outside the range leaves hint a as a group of its own, and the search goes on
    // from the next hint.
    if (!(b > 0.25 && b < 1.2)) {
      a += 1;
    } else if (a + 1 == n - 1) {
      // The last two hints form the final group. Index a becomes n, which ends the loop and adds
      // no further start.
      a += 2;
    } else {
      // Extend the group while each interval stays within half the running mean.
      std::size_t c = 1;
      // Here c counts the intervals in the group and b is their mean. The read of a + c + 1 stays
      // in range because the loop is entered with a hint left after the first interval and breaks
      // at the last one.
      while (true) {
        const double d = t(a + c + 1) - t(a + c);
        if (std::fabs(d - b) >= 0.5 * b) break;
        // Intervals of 0.4 and 0.5 give a mean of 0.45, so the next one has to differ from that by
        // less than 0.225 to join.
        b = (b * static_cast<double>(c) + d) / static_cast<double>(c + 1);
        ++c;
        if (a + c == n - 1) break;
      }
      // The group spans the hints a to a + c, so the next one starts right behind it.
      a += c + 1;
    }
    // When a is the last index, that hint is recorded here as a group of one and the loop then
    // ends.
    if (a < n) groupStarts.push_back(static_cast<std::int32_t>(a));
  }
}

void CMetroAnalyzerHints::CompileGridHints(double maxSpan, const std::vector<MetroBeat>& beats,
                                           double minBeatRatio) {
  // Hints without a position or with a fractional one cannot anchor a grid and are passed over,
  // here and in the loop, but they stay in the list.
  auto p = std::find_if(beatHints.begin(), beatHints.end(), IsFullBeat);
  if (p == beatHints.end()) return;
  std::vector<BeatHint> grid;
  for (auto q = std::next(p); q != beatHints.end(); ++q) {
    if (!IsFullBeat(*q)) continue;
    const double span = q->beatPosition - p->beatPosition;
    // Large enough to fail the ratio test below for ordinary spans, so without usable beats the
    // decision rests on maxSpan alone.
    double count = 999999;
    if (!beats.empty() && !(span > 8 * maxSpan)) {
      const auto between = std::count_if(beats.begin(), beats.end(), [&](const MetroBeat& b) {
        return p->time < b.time && b.time < q->time;
      });
      count = static_cast<double>(between) - 1;
    }
    if ((span <= maxSpan || count < span * minBeatRatio) && span > 1) {
      // Hints at 0.0 s, position 0, and 2.0 s, position 4, get k = 1 to 3: times 0.5, 1.0 and 1.5
      // with positions 1, 2 and 3. Positions run on from p and do not wrap at a bar. The limit
      // applies to the whole grid, not to a single pair.
      for (double k = 1; k < span && grid.size() < kMaxBeatsPerWalk; k += 1) {
        grid.push_back(
            BeatHint{p->time + (q->time - p->time) * k * (1 / span), p->beatPosition + k, true, false});
      }
    }
    // Moves on even when the pair was not filled, so the next span is measured from the nearest
    // full beat before it. A position that falls back, say from 3 to 0, adds nothing and starts
    // afresh at q.
    p = q;
  }
  if (grid.empty()) return;
  std::vector<BeatHint> merged;
  merged.reserve(beatHints.size() + grid.size());
  // std::merge takes the existing hint first at equal times.
  std::merge(beatHints.begin(), beatHints.end(), grid.begin(), grid.end(), std::back_inserter(merged),
             [](const BeatHint& a, const BeatHint& b) { return a.time < b.time; });
  beatHints = std::move(merged);
}

// Any position other than -1 counts here, fractions included, unlike in CompileGridHints.
void CMetroAnalyzerHints::CreateTempoHintsFromBeatHints(double maxSpan) {
  const auto positioned = [](const BeatHint& h) { return h.beatPosition != -1; };
  auto p = std::find_if(beatHints.begin(), beatHints.end(), positioned);
  if (p == beatHints.end()) return;
  for (auto q = std::next(p); q != beatHints.end(); ++q) {
    if (!positioned(*q)) continue;
    const double span = q->beatPosition - p->beatPosition;
    if (!(span > maxSpan)) {
      // Four beats over 2 s give 4 * 60 / 2 = 120 BPM.
      const double tempo = span * 60 / (q->time - p->time);
      // Both ends of the pair get the tempo, so a hint between two accepted pairs receives two
      // entries at its time, one for either side. Entries are appended without sorting.
      tempoHints.push_back(TempoHint{p->time, tempo, false});
      tempoHints.push_back(TempoHint{q->time, tempo, false});
    }
    p = q;
  }
}

// Ignores beat positions and takes the step from one hint to the next as a single beat: 0.5 s
// gives 120 BPM.
void CMetroAnalyzerHints::CreateStrongTempoHintsFromCompleteBeatHints() {
  if (beatHints.empty()) return;
  tempoHints.reserve(tempoHints.size() + beatHints.size() + 5);
  for (std::size_t i = 1; i < beatHints.size(); ++i) {
    const double tempo = 60 / (beatHints[i].time - beatHints[i - 1].time);
    // Both limits are inclusive: 3 s gives 20 and 0.125 s gives 480. Two hints at the same time
    // give infinity, which fails the upper limit.
    if (tempo >= 20 && tempo <= 480) tempoHints.push_back(TempoHint{beatHints[i - 1].time, tempo, true});
  }
  // No interval starts at the last beat hint, so it takes over the tempo of the list's last entry.
  if (!tempoHints.empty()) tempoHints.push_back(TempoHint{beatHints.back().time, tempoHints.back().tempo, true});
}

void CMetroAnalyzerHints::CreateGlobalTempoHintsFromFileLength(double length, int beats) {
  // The beat count may be a half or a quarter of the real one, so its multiples are tried too: 16
  // beats over 10 s give 96, 192 and 384, of which the first two are kept.
  for (const int factor : {1, 2, 4}) {
    const double tempo = static_cast<double>(factor) * beats * 60 / length;
    if (tempo > 40 && tempo < 240) globalTempoHints.push_back(GlobalTempoHint{1.0, tempo, 20.0});
  }
}

// One offset for a whole list preserves its ascending order, so sorted inserts still work
// afterwards.
void CMetroAnalyzerHints::Shift(double offset) {
  for (BeatHint& h : beatHints) h.time += offset;
  for (TempoHint& h : tempoHints) h.time += offset;
}

// Besides the global tempo hints, snapToHints also keeps its value.
void CMetroAnalyzerHints::Clear() {
  beatHints.clear();
  groupStarts.clear();
  tempoHints.clear();
  timeSignatureHints.clear();
  lockRangeHints.clear();
  downbeatHint = kNoDownbeat;
}

bool CMetroAnalyzerHints::HasDownbeatInformation() const {
  return downbeatHint != kNoDownbeat ||
         std::any_of(beatHints.begin(), beatHints.end(), [](const BeatHint& h) { return h.beatPosition != -1; });
}

CMetroAnalyzerHints::BeatHint CMetroAnalyzerHints::FirstBeatHintWithPhaseInfo() const {
  for (const BeatHint& h : beatHints) {
    if (h.beatPosition != -1) return h;
  }
  return BeatHint{0, -1, false, false};
}

const CMetroAnalyzerHints::BeatHint& CMetroAnalyzerHints::FirstFullBeatHint() const {
  // Static, so the returned reference stays valid when nothing is found. A reference to a found
  // hint points into beatHints and lasts until that list changes.
  static const BeatHint kNone{-1, -1, false, false};
  for (const BeatHint& h : beatHints) {
    // The test is made in float, so a fraction too small for float is dropped: 4.00000001 counts
    // as a full beat here, while IsFullBeat, working in double, rejects it.
    const float position = static_cast<float>(h.beatPosition);
    if (h.beatPosition != -1 && position == std::trunc(position)) return h;
  }
  return kNone;
}

double CMetroAnalyzerHints::FirstDownbeatPosition() const {
  if (downbeatHint != kNoDownbeat) return downbeatHint;
  for (const BeatHint& h : beatHints) {
    // Only an exact 0 counts. A position of 4 may also start a bar, but no bar length is known
    // here.
    if (h.beatPosition == 0) return h.time;
  }
  return kNoDownbeat;
}

double CMetroAnalyzerHints::FindDownbeatPositionWithBeats(const std::vector<MetroBeat>& beats,
                                                          int beatsPerBar) const {
  if (beats.empty()) return 0;
  if (downbeatHint != kNoDownbeat) return downbeatHint;
  const auto h = std::find_if(beatHints.begin(), beatHints.end(),
                              [](const BeatHint& hint) { return hint.beatPosition != -1; });
  if (h == beatHints.end()) return beats.front().time;
  // Truncation goes towards zero: 5.7 becomes 5 and -1.5 becomes -1.
  const double whole = std::trunc(h->beatPosition);
  // Keeps the conversion to long in range; a huge value or NaN falls back to the first beat.
  if (!(std::fabs(whole) < 1e9)) return beats.front().time;
  long phase = static_cast<long>(whole);
  // Reduces the position to its place in the bar, 5 in a bar of 4 becoming 1. With a bar length of
  // 0 the position is kept, which avoids a division by zero.
  if (beatsPerBar != 0) phase %= beatsPerBar;
  long k = static_cast<long>(NearestBeatIndex(beats, h->time));
  if (k < 0) return beats.front().time;
  // When the nearest beat is too far from the hint, the beat after it is used with the phase one
  // further. As both move together, k - phase stays the same unless the phase wraps to 0.
  if (std::fabs(beats[static_cast<std::size_t>(k)].time - h->time) > 0.1) {
    ++k;
    phase = beatsPerBar != 0 ? (phase + 1) % beatsPerBar : phase + 1;
  }
  // A phase up to k counts back to the bar's start: k = 4 and phase 1 give beat 3. A larger phase
  // would lead before the list, so the next bar is taken: k = 1 and phase 3 in a bar of 4 give
  // beat 2.
  const long count = static_cast<long>(beats.size());
  // Past the last beat, or any index outside the list, answers the first beat.
  const long index = phase <= k ? k - phase : k + beatsPerBar - phase;
  return index >= 0 && index < count ? beats[static_cast<std::size_t>(index)].time : beats.front().time;
}

// Beat positions, tempo hints, lock ranges and the downbeat hint are not compared, so sets that
// differ in those alone are equal.
bool CMetroAnalyzerHints::IsEqualWithTolerance(const CMetroAnalyzerHints& other, double tolerance) const {
  if (beatHints.size() != other.beatHints.size() || groupStarts != other.groupStarts ||
      timeSignatureHints.size() != other.timeSignatureHints.size()) {
    return false;
  }
  for (std::size_t i = 0; i < beatHints.size(); ++i) {
    // Written as a negated comparison so that a NaN time makes the sets unequal.
    if (!(std::fabs(beatHints[i].time - other.beatHints[i].time) <= tolerance)) return false;
  }
  for (std::size_t i = 0; i < timeSignatureHints.size(); ++i) {
    const TimeSignatureHint& a = timeSignatureHints[i];
    const TimeSignatureHint& b = other.timeSignatureHints[i];
    if (!(std::fabs(a.time - b.time) <= tolerance) || a.signature != b.signature) return false;
  }
  return true;
}

// Can be true while AppendJsonString writes "{}", since tempo and downbeat hints count here but
// have no member there.
bool CMetroAnalyzerHints::HasHintsToWrite() const {
  return !beatHints.empty() || !tempoHints.empty() || !timeSignatureHints.empty() || !lockRangeHints.empty() ||
         downbeatHint != kNoDownbeat;
}

void CMetroAnalyzerHints::AppendJsonString(std::ostream& os) const {
  os << '{';
  bool first_member = true;
  // Puts the comma in front of a key and not behind a value, because any of the lists may be left
  // out.
  const auto member = [&](const char* key) {
    if (!first_member) os << ',';
    first_member = false;
    AppendJsonKey(os, key);
  };
  const auto array = [&](const char* key, const auto& list, const auto& write) {
    if (list.empty()) return;
    member(key);
    os << '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i > 0) os << ',';
      write(list[i]);
    }
    os << ']';
  };
  array(sMetroJSONKey_TimedHintList, beatHints, [&](const BeatHint& h) {
    os << '{';
    AppendJsonKey(os, sMetroJSONKey_Time);
    AppendJsonNumber(os, h.time);
    os << ',';
    AppendJsonKey(os, sMetroJSONKey_BeatIsDownbeat);
    // Just an exact 0 is marked as a downbeat; -1, 1.5 and 4 all give 0. The position itself and
    // the flags are not written.
    os << (h.beatPosition == 0 ? 1 : 0) << '}';
  });
  array(sMetroJSONKey_TimedHintGroupIdxList, groupStarts, [&](std::int32_t start) { os << start; });
  array(sMetroJSONKey_SignTimeList, timeSignatureHints, [&](const TimeSignatureHint& h) {
    os << '{';
    AppendJsonKey(os, sMetroJSONKey_Time);
    AppendJsonNumber(os, h.time);
    os << ',';
    AppendJsonKey(os, sMetroJSONKey_SignTime);
    os << '"' << MetroSignatureString(h.signature) << "\"}";
  });
  array(sMetroJSONKey_LockRangeHintList, lockRangeHints, [&](const LockRangeHint& h) {
    os << '{';
    AppendJsonKey(os, sMetroJSONKey_Time);
    AppendJsonNumber(os, h.start);
    os << ',';
    AppendJsonKey(os, sMetroJSONKey_Length);
    AppendJsonNumber(os, h.duration);
    os << '}';
  });
  os << '}';
}

void CMetroAnalyzerHints::Trace() const {
  Trace(std::cout);
}

// Leaves out group starts, lock ranges, snapToHints and the isStrong and callerFlag marks.
void CMetroAnalyzerHints::Trace(std::ostream& os) const {
  os << "DownbeatHint: " << downbeatHint << " \n";
  os << "BeatHints:\n";
  for (const BeatHint& h : beatHints) {
    os << " (" << h.time << ", " << h.beatPosition << ", " << (h.isGridHint ? 1 : 0) << ")";
  }
  os << "\nTempoHints:\n";
  for (const TempoHint& h : tempoHints) os << " (" << h.time << ", " << h.tempo << ")";
  os << "\nTimeSignatureHints:\n";
  for (const TimeSignatureHint& h : timeSignatureHints) {
    os << " (" << h.time << ": " << MetroSignatureString(h.signature) << ") ";
  }
  os << "\nGlobalTempoHints:\n";
  for (const GlobalTempoHint& h : globalTempoHints) {
    os << " (" << h.weight << ":  " << h.tempo << ", " << h.deviation << ") ";
  }
  os << "\n";
}

MetroBeatList::const_iterator BeatNearHint(const MetroBeatList& beats, const MetroBeatHintList& hints) {
  for (const BeatHint& hint : hints) {
    const auto nearest = NearestBeat(beats.begin(), beats.end(), hint.time);
    // The first hint that passes wins, even if a later one lies closer to its beat. A distance of
    // exactly 0.1 s does not pass.
    if (nearest != beats.end() && std::fabs(nearest->time - hint.time) < 0.1) return nearest;
  }
  return beats.end();
}

std::pair<MetroBeatList::const_iterator, MetroBeatHintList::const_iterator> BeatNearestToHint(
    const MetroBeatList& beats, const MetroBeatHintList& hints) {
  std::pair<MetroBeatList::const_iterator, MetroBeatHintList::const_iterator> best{beats.end(), hints.end()};
  double best_distance = 0;
  for (auto h = hints.begin(); h != hints.end(); ++h) {
    const auto nearest = NearestBeat(beats.begin(), beats.end(), h->time);
    if (nearest == beats.end()) continue;
    const double distance = std::fabs(nearest->time - h->time);
    // An end iterator in best.first means nothing was found yet, so the initial distance of 0 is
    // not compared. The strict comparison keeps the earlier hint on a tie.
    if (best.first == beats.end() || distance < best_distance) {
      best = {nearest, h};
      best_distance = distance;
    }
  }
  return best;
}

bool ShiftBeatsToMatchHints(MetroBeatList& beats, const MetroBeatHintList& hints, double endTime,
                            double minShift) {
  const auto [nb, h] = BeatNearestToHint(beats, hints);
  // One beat has no interval to measure the shift with.
  if (nb == beats.end() || beats.size() < 2) return false;
  // Positive when the hint lies after the beat, so the beats have to move later.
  double diff = h->time - nb->time;
  if (std::fabs(diff) <= minShift) return false;
  const bool first = nb == beats.begin();
  const bool last = nb == std::prev(beats.end());
  // Beyond either end, measure against the beat one interval further out.
  if (diff < 0 && first) diff = std::max(diff, diff + (beats[1].time - beats[0].time));
  // With the last beat at 4.0, an interval of 0.5 and a hint at 4.4, the difference of 0.4 becomes
  // -0.1, the distance from a beat at 4.5.
  if (diff > 0 && last) diff = std::min(diff, diff - (nb->time - std::prev(nb)->time));
  // Tested again because the new distance can be small: a hint exactly one interval beyond the end
  // gives 0.
  if (std::fabs(diff) <= minShift) return false;
  // Takes the interval on the side the beats move towards, or the one existing interval at either
  // end of the list.
  double ibi;
  if (diff >= 0) {
    ibi = last ? nb->time - std::prev(nb)->time : std::next(nb)->time - nb->time;
  } else {
    ibi = first ? std::next(nb)->time - nb->time : nb->time - std::prev(nb)->time;
  }
  // The result is built in separate lists, so beats stays untouched until the fitted list is known
  // to hold something. A difference of 0.1 s over an interval of 0.5 s is passed on as the
  // fraction 0.2.
  MetroBeatList shifted;
  ShiftBeatsByIbiFractionInRange(beats, 0, endTime, diff / ibi, shifted);
  MetroBeatList fitted = AdjustBeatListRange(0, endTime, shifted, 0.02);
  // A shift that leaves no beat (an end time not above 0) would lose the list.
  if (fitted.empty()) return false;
  beats = std::move(fitted);
  return true;
}
