// Whole-result tempo conversions and the rules the result edits share.
#include "kit/result_model/result_tempo.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "kit/result_model/beat_list.h"

namespace {

using Beats = std::vector<MetroBeat>;

// Every time-stamped list of the result, each once.
template <class Visit>
void ForEachTimedList(CMetroResult& r, Visit visit) {
  // The lists hold different node types, so `visit` has to be callable on each of them, as a
  // generic lambda is. A list left out here would keep its old times in StretchByTimeFactor while
  // the rest of the result moves. tempoList is not visited, because that function rebuilds it from
  // the scaled beats.
  visit(r.beatList);
  visit(r.onsetList);
  visit(r.signTimeList);
  visit(r.signKeyList);
  visit(r.chordList);
  visit(r.chordsFromSaliencesList);
  visit(r.chordCandidatesList);
  visit(r.musicalContentList);
  visit(r.rhythmicContentList);
  visit(r.melodyList);
  visit(r.pitchEditNoteList);
  visit(r.bassLineList);
  visit(r.scaleList);
  visit(r.tuningList);
  visit(r.swingList);
  visit(r.beatCorrectionList);
  visit(r.audioRMSList);
  visit(r.audioPeakList);
}

}  // namespace

void UpdateDownbeatPosition(CMetroResult& result, double time) {
  const auto& signs = result.signTimeList;
  // Tested before the assignment below, since it asks whether the old position was a real
  // downbeat; -1 stands for none. The snap then runs after the assignment, because SnapSignTimes
  // takes no argument and has to find the new position in the result.
  const bool plain = result.downbeatPosition == -1 || signs.empty() || (signs.size() == 1 && signs[0].time == 0) ||
                     result.beatList.empty();
  result.downbeatPosition = time;
  if (!plain) result.SnapSignTimes();
}

void RebuildTempoList(CMetroResult& result) {
  result.tempoList = RawTempoListFromBeats(result.beatList, true, 0, result.duration);
}

void CommitBeatList(CMetroResult& result, const Beats& beats) {
  // The fitting needs an interval; it would empty a list of one beat.
  result.beatList = beats.size() < 2 ? beats : AdjustBeatListRange(0, result.duration, beats, 0.02);
  RebuildTempoList(result);
}

// Compares the start of the bar holding the downbeat time with the start of the next bar. With
// beats every 0.5 s and bars starting at beats 1 and 5, a time of 2.3 s is 1.8 s from beat 1 and
// 0.2 s from beat 5, so 5 is returned. The strict comparison keeps the earlier bar start on a tie,
// and `next < n` covers a last bar with no bar start after it.
std::size_t DownbeatBeatIndexNearestDownbeat(const CMetroResult& result) {
  const std::size_t n = result.beatList.size();
  const double downbeat = result.downbeatPosition;
  const CMetroDownbeatIterator bar(&result, downbeat);
  if (bar.IsEnd()) return CMetroDownbeatIterator(&result, true).BeatIdx();
  const std::size_t here = bar.BeatIdx();
  const std::size_t next = here + static_cast<std::size_t>(bar.NumberOfBeatsInBarAfter());
  if (next < n && std::fabs(result.beatList[next].time - downbeat) < std::fabs(result.beatList[here].time - downbeat)) {
    return next;
  }
  return here;
}

void ConvertResultToAvgTempo(CMetroResult& result, double roundingDistance, double resolution) {
  const Beats& beats = result.beatList;
  if (beats.size() < 2) return;
  const auto weighted = [](const MetroBeat& b) { return b.onsetWeight != 0; };
  const auto first = std::find_if(beats.begin(), beats.end(), weighted);
  const auto last = std::find_if(beats.rbegin(), beats.rend(), weighted);
  // `last.base()` points one past the last weighted beat, so the difference counts the beats from
  // the first weighted one to the last. Weights 0, 1, 0, 1, 0 give a span of three beats: the
  // outer zeros are cut off, the inner one stays.
  if (first == beats.end() || last.base() - first < 2) return;
  const Beats span(first, last.base());
  result.beatList =
      AdjustBeatListRange(0, result.duration, AvgTempoBeats2(span, result.duration, roundingDistance, resolution, 0.02),
                          0.02);
  // Searched in the new grid, after the old beats are gone. A downbeat of -1 takes part as well
  // and so ends on the first beat of a list that starts at 0 or later. The position is assigned
  // directly, so signature changes keep their times.
  const auto nearest = NearestBeat(result.beatList.begin(), result.beatList.end(), result.downbeatPosition);
  if (nearest != result.beatList.end()) result.downbeatPosition = nearest->time;
  RebuildTempoList(result);
}

void ConvertResultToHalfTempo(CMetroResult& result, bool keepEven) {
  CommitBeatList(result, HalfTempoBeats(result.beatList, keepEven));
  result.swingList.clear();
}

void ConvertResultToHalfTempoKeepDownbeat(CMetroResult& result) {
  // Half tempo keeps indices of one parity, so the parity of the bar-start beat decides which half
  // survives: index 5 is odd, and beats 1, 3, 5 and so on stay.
  ConvertResultToHalfTempo(result, DownbeatBeatIndexNearestDownbeat(result) % 2 == 0);
}

void ConvertResultToDoubleTempo(CMetroResult& result, bool snap) {
  // This refers to the list that CommitBeatList replaces, so the doubled beats are collected in a
  // list of their own first.
  const Beats& beats = result.beatList;
  Beats doubled;
  if (snap) {
    doubled = DoubleTempoBeatsSnappedToOnsets(beats, result.onsetList, result.duration, 0.02);
  } else if (!beats.empty()) {
    const double end = result.duration > 0 ? result.duration : beats.back().time;
    doubled = ReplaceSectionByDoubleTempo(beats, 0, end, 990);
  }
  CommitBeatList(result, doubled);
}

void ConvertResultToScaledTempo(CMetroResult& result, int numerator, int denominator, int fixedBeatIndex,
                                bool snap) {
  // Resolved before scaling, because the index counts beats of the old list.
  if (fixedBeatIndex < 0) fixedBeatIndex = static_cast<int>(DownbeatBeatIndexNearestDownbeat(result));
  Beats scaled = ScaledTempoBeats(result.beatList, numerator, denominator, fixedBeatIndex, result.duration, 0, 0.01);
  if (snap) {
    SnapBeatsToOnsets(result.onsetList, scaled, 0.02);
    // Follows the snap so that the weights are taken at the snapped times.
    ComputeOnsetWeightsForBeats(result.onsetList, scaled, 0.25);
  }
  CommitBeatList(result, scaled);
}

CMetroResult HalfTempoResult(const CMetroResult& result, double phase) {
  CMetroResult copy = result;
  ConvertResultToHalfTempo(copy, phase != 0);
  return copy;
}

CMetroResult HalfTempoResultKeepDownbeat(const CMetroResult& result) {
  CMetroResult copy = result;
  ConvertResultToHalfTempoKeepDownbeat(copy);
  return copy;
}

CMetroResult DoubleTempoResult(const CMetroResult& result) {
  CMetroResult copy = result;
  ConvertResultToDoubleTempo(copy, true);
  return copy;
}

CMetroResult ScaledTempoResult(const CMetroResult& result, int numerator, int denominator, int fixedBeatIndex) {
  CMetroResult copy = result;
  ConvertResultToScaledTempo(copy, numerator, denominator, fixedBeatIndex, true);
  return copy;
}

// One call halves or doubles at most once. With limits 75 and 150, a mean interval of 0.3 s is 200
// BPM and is halved to 100, while 1 s is 60 BPM and is doubled to 120.
bool ClampTempo(CMetroResult& result, double minTempo, double maxTempo) {
  const auto& signs = result.signTimeList;
  if (signs.empty()) return false;
  // With changes at -2 s (4/4) and 3 s (3/4) the 4/4 counts; with the same changes at 0 and 3 s
  // the last one, 3/4, counts and nothing is converted.
  const MetroSignature signature =
      signs.front().time < -1 ? signs[static_cast<std::size_t>(NodeIndexInForce(signs, -1.0))].signature
                              : signs.back().signature;
  if (signature != eMetroSign4_4) return false;
  const Beats& beats = result.beatList;
  if (beats.size() < 2) return false;
  const double meanInterval = MeanIbi(beats.begin(), beats.end());
  if (meanInterval == 0) return false;
  const double tempo = 60 / meanInterval;
  const bool swung = !result.swingList.empty() && result.swingList.front().swing >= 0.6;
  if (swung && !(tempo > maxTempo)) return false;
  if (tempo >= minTempo) {
    if (!(tempo > maxTempo)) return false;
    ConvertResultToHalfTempoKeepDownbeat(result);
    return true;
  }
  // Converted on a copy, taken over only once the conversion is done.
  CMetroResult doubled = result;
  ConvertResultToDoubleTempo(doubled, true);
  result = std::move(doubled);
  return true;
}

void ReduceTempoEvents(CMetroResult& result, int bars) {
  Beats& beats = result.beatList;
  const std::size_t n = beats.size();
  if (n < 3 || bars < 1) return;
  const auto& signs = result.signTimeList;
  const MetroSignature signature =
      signs.empty() ? eMetroSignUndef : signs[static_cast<std::size_t>(NodeIndexInForce(signs, 0.0))].signature;
  if (signature != eMetroSignUndef) {
    const std::size_t perBar = static_cast<std::size_t>(MetroSignatureBeatsPerBar(signature));
    const CMetroDownbeatIterator firstBar(&result, true);
    // The index is taken before any beat moves; it is used below to find the same beat again at
    // its new time.
    const std::size_t downbeat = firstBar.IsEnd() ? 0 : firstBar.BeatIdx();
    const std::size_t step = static_cast<std::size_t>(bars) * perBar;
    bool downbeatPlaced = false;
    std::size_t start = 0;
    // `start` trails `anchor` by one pass, so the first span is the lead-in from beat 0. Downbeat
    // 2, four beats per bar and one bar per step over 13 beats give anchors 2, 6 and 10; beats
    // after 10 keep their times. A first anchor of 0 makes the inner loop empty, so it never
    // divides by zero.
    for (std::size_t anchor = std::min(downbeat % perBar, n - 1); anchor < n; start = anchor, anchor += step) {
      const double t0 = beats[start].time;
      const double span = beats[anchor].time - t0;
      for (std::size_t k = start; k < anchor; ++k) {
        // Anchors keep their own time, since `k == start` adds nothing. Between anchors at 1.0 and
        // 3.0 s, four beats apart, the beats land on 1.5, 2.0 and 2.5.
        beats[k].time = t0 + static_cast<double>(k - start) * span / static_cast<double>(anchor - start);
        if (k == downbeat) downbeatPlaced = true;
      }
    }
    // Done after the loop, so signature changes are aligned with the final beats. A downbeat at or
    // after the last anchor was not moved and needs no update.
    if (downbeatPlaced) UpdateDownbeatPosition(result, beats[downbeat].time);
  }
  RebuildTempoList(result);
}

void StretchByTimeFactor(CMetroResult& result, double factor) {
  // A factor that is not positive would reverse or collapse every list.
  if (factor == 1 || !(factor > 0) || !std::isfinite(factor)) return;
  ForEachTimedList(result, [factor](auto& list) {
    for (auto& node : list) node.time *= factor;
  });
  // Kept because the relevant range is limited in old time before it is scaled: with duration 10
  // and factor 0.5, a far-off end becomes 10 and then 5.
  const double oldDuration = result.duration;
  result.duration *= factor;
  RebuildTempoList(result);
  const double start = std::max(0.0, std::min(result.relevantStartTime, oldDuration));
  const double end = std::max(start, std::min(result.relevantEndTime, oldDuration));
  result.relevantStartTime = start * factor;
  result.relevantEndTime = end * factor;
  // -1 means no downbeat and must not be scaled into an ordinary time.
  if (result.downbeatPosition != -1) result.downbeatPosition *= factor;
}

// Stores the beats without CommitBeatList, so they are not fitted to the duration again after
// snapping.
void ShiftBeatsByHalfBeatInterval(CMetroResult& result) {
  Beats shifted = BeatsShiftedByHalfBeatInterval(result.beatList, result.duration);
  SnapBeatsToOnsets(result.onsetList, shifted, 0.02);
  result.beatList = std::move(shifted);
  RebuildTempoList(result);
  ComputeOnsetWeightsForBeats(result.onsetList, result.beatList, 0.25);
}

void ShiftDownbeatPositionByBeats(CMetroResult& result, int beats, bool earlier) {
  const Beats& list = result.beatList;
  // The position is read anew on each step. Lower bound minus one gives the beat strictly before
  // it and upper bound the one strictly after, so from 1.4 s with beats each second one step leads
  // to 1 or to 2. Returning at either end also keeps a huge count from looping on.
  for (int step = 0; step < beats; ++step) {
    const double downbeat = result.downbeatPosition;
    std::size_t index = 0;
    if (earlier) {
      index = LowerBoundIndex(list, downbeat);
      if (index == 0) return;  // no beat before it: the remaining steps change nothing
      --index;
    } else {
      index = UpperBoundIndex(list, downbeat);
      if (index == list.size()) return;
    }
    UpdateDownbeatPosition(result, list[index].time);
  }
}
