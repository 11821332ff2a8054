// What the network tracker does once its input has ended: the locked ranges
// of an earlier result and the writing of `result`.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "kit/beat_tracking/network/beat_tracker.h"
#include "kit/result_model/downbeat_iterator.h"

namespace {

// Weight of the hints a locked range leaves: the decoders must keep its beats.
constexpr double kLockedHintWeight = 10;
// Tempo deviation allowed around a locked range's tempo sections.
constexpr double kLockedTempoDeviation = 1.15;

// Compares times alone, so beats at equal times keep their insertion order under stable_sort.
bool earlier(const Beat& a, const Beat& b) { return a.time < b.time; }

}  // namespace

// Builds one LockedRange per hint, in the order given, and writes its hints before the next range
// is built; where ranges overlap, the later one therefore replaces the earlier one's hints. With
// no earlier result, or fewer than two beats in it, nothing is locked and `beatHints` stays as it
// was.
std::vector<LockedRange> CMetroStrategyBeatTracker::LockedRangesPreprocessing(
    const std::vector<CMetroAnalyzerHints::LockRangeHint>& ranges, BeatTrackerHints& beatHints) {
  std::vector<LockedRange> locked;
  if (!currentResult || currentResult->beatList.size() < 2) return locked;
  for (const CMetroAnalyzerHints::LockRangeHint& range : ranges) {
    locked.emplace_back(range.start, range.duration, *currentResult, beatHints);
    ProcessLockedRange(locked.back(), beatHints);
  }
  return locked;
}

void CMetroStrategyBeatTracker::ProcessLockedRange(LockedRange& range, BeatTrackerHints& beatHints) {
  // Clearing has to come first: done later, it would delete the hints added below.
  beatHints.RemoveAllHintsInTimeRange(range.startTime, range.endTime, 0);
  for (const Beat& beat : range.beats) beatHints.AddBeatHint(beat.time, beat.downbeat, kLockedHintWeight);
  for (const LockedRangeTimeSig& sig : range.timeSignatures) {
    if (!beatHints.HasTimeSigHintAtTime(sig.time, 0.01))
      beatHints.AddTimeSigHint(sig.time, sig.numerator, sig.denominator, kLockedHintWeight);
  }
  // The first bar start gets a signature hint even if the loop above already left one there.
  const auto firstDownbeat = std::find_if(range.beats.begin(), range.beats.end(), [](const Beat& b) { return b.downbeat; });
  if (firstDownbeat != range.beats.end())
    beatHints.AddTimeSigHint(firstDownbeat->time, firstDownbeat->numerator, firstDownbeat->denominator,
                             kLockedHintWeight);
  if (range.beats.size() < 3) return;

  // A tempo section starts wherever the local tempo leaves +-5 % of the section's.
  double current = 0;
  // `current` starts at 0, so the first interval opens a section. At 120 followed by 130 BPM, 120
  // is below 0.95 x 130 = 123.5 and a second section opens at the beat where the faster interval
  // begins.
  for (std::size_t i = 0; i + 1 < range.beats.size(); ++i) {
    const double tempo = 60.0 / (range.beats[i + 1].time - range.beats[i].time);
    if (current < 0.95 * tempo || current > 1.05 * tempo) {
      beatHints.AddTempoHint(range.beats[i].time, tempo, kLockedTempoDeviation, 1.0);
      current = tempo;
    }
  }
  // Tempo 0 marks where the last section ends.
  beatHints.AddTempoHint(range.beats.back().time, 0, 0, 1.0);
}

void CMetroStrategyBeatTracker::LockedRangesPostprocessing(const std::vector<LockedRange>& ranges,
                                                           std::vector<Beat>& beats) {
  // The window is widened by 10 ms at both ends so a decoded beat just beside a locked one goes
  // too. It also removes a beat inserted for a neighbouring range: with 0..30 and 30..60, the beat
  // at 30 is not doubled.
  for (const LockedRange& range : ranges) {
    std::erase_if(beats, [&](const Beat& b) {
      return range.startTime - 0.01 <= b.time && b.time <= range.endTime + 0.01;
    });
    beats.insert(beats.end(), range.beats.begin(), range.beats.end());
    std::stable_sort(beats.begin(), beats.end(), earlier);
  }
}

void CMetroStrategyBeatTracker::WriteToMetroResult() {
  // The beats go in first, because the next call looks up the nearest entry of result.beatList.
  for (const Beat& beat : beats) result.beatList.emplace_back(beat.time, -1.0, 1.0);
  SetTimeSignaturesInMetroResults();
  // The session sets the duration after this; 0 ends the list at the last beat.
  result.tempoList = RawTempoListFromBeats(result.beatList, true, 0.0, result.duration);
}

void CMetroStrategyBeatTracker::SetTimeSignaturesInMetroResults() {
  double reference = 0;
  bool anyDownbeat = false;
  if (beats.empty()) {
    result.beatList.emplace_back(0.0, -1.0, 1.0);
    InsertSignTimeNode(result.signTimeList, eMetroSign4_4, 0.0, -1.0);
  } else {
    // 0/0 differs from a real signature, so the first downbeat that has one gets a node.
    std::pair<int, int> previous{0, 0};
    for (const Beat& beat : beats) {
      if (!beat.downbeat) continue;
      if (!anyDownbeat) reference = beat.time;
      anyDownbeat = true;
      const std::pair<int, int> signature{beat.numerator, beat.denominator};
      if (signature != previous) {
        InsertSignTimeNode(result.signTimeList, MetroSignatureOfTimeSig(beat.numerator, beat.denominator), beat.time,
                           -1.0);
        previous = signature;
      }
    }
    if (!anyDownbeat) reference = beats.front().time;
  }

  // Read before it is overwritten below; -1 means that no position was set.
  const double earlierDownbeat = result.downbeatPosition;
  const auto nearest = NearestBeat(result.beatList.begin(), result.beatList.end(), reference);
  if (nearest != result.beatList.end()) {
    result.downbeatPosition = nearest->time;
    const auto& signs = result.signTimeList;
    const bool onlyOneAtZero = signs.size() == 1 && signs.front().time == 0.0;
    if (earlierDownbeat != -1 && !signs.empty() && !onlyOneAtZero) result.SnapSignTimes();
  }
  // Inserted after the snapping, so this node keeps the exact time of the first beat.
  if (!beats.empty() && !anyDownbeat) InsertSignTimeNode(result.signTimeList, eMetroSign4_4, beats.front().time, -1.0);
  result.tempoList = RawTempoListFromBeats(result.beatList, true, 0.0, result.duration);
}
