// Trimming a result to a time range and moving it, with the downbeat moves
// that trimming needs.
#include "kit/result_model/trim_shift.h"

#include <cmath>

#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/metro_result.h"

namespace {

// The first bar start at or after `time`; -1 for none.
double FirstBarStartAtOrAfter(const CMetroResult& result, double time) {
  // For a time inside a bar the iterator stands on that bar's downbeat, which is earlier than
  // `time`. With bars at 0.5, 2.5 and 4.9 and time 2.6 it stands on 2.5, and the step below moves
  // it to 4.9.
  CMetroDownbeatIterator bar(&result, time);
  if (bar.IsEnd()) {
    // No bar at `time` can still mean that the first bar lies later, so that one is tried; one
    // that starts before `time` does not count.
    const CMetroDownbeatIterator first(&result, true);
    if (first.IsEnd() || result.beatList[first.BeatIdx()].time < time) return -1;
    bar = first;
  } else if (result.beatList[bar.BeatIdx()].time < time) {
    ++bar;
  }
  return bar.IsEnd() ? -1 : result.beatList[bar.BeatIdx()].time;
}

}  // namespace

void CMetroResult::SetDownbeatPositionAndMoveSignTimes(double time) {
  // Decided before the assignment, because it asks whether there was a downbeat before (-1 means
  // none). A lone signature at 0 covers the whole result and has nothing to realign.
  const bool realign = downbeatPosition != -1 && !signTimeList.empty() &&
                       !(signTimeList.size() == 1 && signTimeList.front().time == 0) && !beatList.empty();
  downbeatPosition = time;
  // Runs after the assignment so that the new downbeat is in place.
  if (realign) SnapSignTimes();
}

void CMetroResult::ShiftDownBeat(double seconds) {
  if (seconds == 0 || downbeatPosition == -1) return;
  // A downbeat at 0.5 moved by -0.8 would land on -0.3; with a bar of 2.0 s it goes to 1.7
  // instead.
  const double moved = downbeatPosition + seconds;
  if (moved >= 0) {
    SetDownbeatPositionAndMoveSignTimes(moved);
    return;
  }
  // Before 0: one bar later as well.
  const CMetroDownbeatIterator bar = NearestBar(*this, downbeatPosition);
  if (bar.IsEnd()) return;
  const std::size_t n = static_cast<std::size_t>(bar.NumberOfBeatsInBarAfter());
  // Reading the beat that starts the next bar takes n + 1 beats from this bar on. With fewer, the
  // downbeat stays where it was.
  if (beatList.size() - bar.BeatIdx() < n + 1) return;
  const double barLength = beatList[bar.BeatIdx() + n].time - beatList[bar.BeatIdx()].time;
  SetDownbeatPositionAndMoveSignTimes(downbeatPosition + seconds + barLength);
}

void CMetroResult::BringFirstBarBeatIndexIntoRelevantRange() {
  // Keeps the search within the result, since the relevant start can be negative, for instance
  // after a shift.
  const double from = std::min(std::max(relevantStartTime, 0.0), duration);
  const double bar = FirstBarStartAtOrAfter(*this, from);
  // Set directly, so signature times stay put; without a bar in reach the old downbeat remains.
  if (bar != -1) downbeatPosition = bar;
}

void CMetroResult::ShiftBeats(double shift) { ShiftNodeList(beatList, shift); }

// `start` and `end` are times before the shift, and a negative value leaves that side untrimmed.
// Beats 0.5 s apart with start 1, end 3 and shift -1 keep the old 1.0 to 2.5 as 0 to 1.5; the beat
// at 3.0 goes, as the end is exclusive.
void CMetroResult::TrimAndShiftBeats(double start, double end, double shift) {
  // Comes before the beats move, because it may look up the old downbeat and its bar length among
  // their old times.
  ShiftDownBeat(shift);
  ShiftBeats(shift);
  if (start >= 0) {
    const double s = start + shift;
    // The new downbeat is looked up while the beats before the start are still there, since the
    // erase below may remove the beat the old one stood on.
    const double bar = FirstBarStartAtOrAfter(*this, s);
    if (bar != -1) downbeatPosition = bar;
    const double from = std::max(s, 0.0);
    beatList.erase(beatList.begin(), std::partition_point(beatList.begin(), beatList.end(),
                                                          [from](const MetroBeat& b) { return b.time < from; }));
  }
  if (end >= 0) {
    const double to = std::max(end + shift, 0.0);
    beatList.erase(LowerBoundOfTime(beatList.begin(), beatList.end(), to), beatList.end());
  }
}

// In these wrappers a, b and c are start, end and shift, in the order TrimAndShift passes them.
// All are doubles, so a swap would compile unnoticed.
void CMetroResult::TrimAndShiftTempo(double a, double b, double c) { TrimAndShiftTempoList(tempoList, a, b, c); }
void CMetroResult::TrimAndShiftSignTimes(double a, double b, double c) { TrimAndShiftSignTimeList(signTimeList, a, b, c); }
void CMetroResult::TrimAndShiftChords(double a, double b, double c) { TrimAndShiftChordList(chordList, a, b, c); }
void CMetroResult::TrimAndShiftChordsFromSaliences(double a, double b, double c) {
  TrimAndShiftChordList(chordsFromSaliencesList, a, b, c);
}
void CMetroResult::TrimAndShiftChordCandidates(double a, double b, double c) {
  TrimAndShiftChordCandidatesList(chordCandidatesList, a, b, c);
}
void CMetroResult::TrimAndShiftMusicalContent(double a, double b, double c) {
  TrimAndShiftMusicalContentList(musicalContentList, a, b, c);
}
void CMetroResult::TrimAndShiftRhythmicContent(double a, double b, double c) {
  TrimAndShiftRhythmicContentList(rhythmicContentList, a, b, c);
}
void CMetroResult::TrimAndShiftMelody(double a, double b, double c) { TrimAndShiftMelodyList(melodyList, a, b, c); }
void CMetroResult::TrimAndShiftPitchEditNotes(double a, double b, double c) {
  // Pitch edit notes go through the same helper as the melody but are kept in a list of their own.
  TrimAndShiftMelodyList(pitchEditNoteList, a, b, c);
}
void CMetroResult::TrimAndShiftBassLine(double a, double b, double c) { TrimAndShiftBassLineList(bassLineList, a, b, c); }
void CMetroResult::TrimAndShiftScale(double a, double b, double c) { TrimAndShiftScaleList(scaleList, a, b, c); }
// An empty key list stays empty here (no undefined key at the new start).
void CMetroResult::TrimAndShiftSignKeys(double a, double b, double c) {
  TrimAndShiftSignKeyList(signKeyList, false, a, b, c);
}
void CMetroResult::TrimAndShiftTuning(double a, double b, double c) { TrimAndShiftTuningList(tuningList, a, b, c); }
void CMetroResult::TrimAndShiftSwing(double a, double b, double c) { TrimAndShiftSwingList(swingList, a, b, c); }
void CMetroResult::TrimAndShiftOnsets(double a, double b, double c) { TrimAndShiftOnsetList(onsetList, a, b, c); }
void CMetroResult::TrimAndShiftAudioRMS(double a, double b, double c) {
  // An empty list is not handed to the helper, so it stays empty.
  if (!audioRMSList.empty()) TrimAndShiftAudioRMSList(audioRMSList, a, b, c);
}
void CMetroResult::TrimAndShiftAudioPeak(double a, double b, double c) {
  if (!audioPeakList.empty()) TrimAndShiftAudioPeakList(audioPeakList, a, b, c);
}

// Every list gets the same unshifted start and end, so no step may change these values for the
// next one.
void CMetroResult::TrimAndShift(double start, double end, double shift, bool shiftRelevantRange,
                                bool shiftOffsetAndDuration) {
  TrimAndShiftBeats(start, end, shift);
  TrimAndShiftTempo(start, end, shift);
  TrimAndShiftSignTimes(start, end, shift);
  TrimAndShiftChords(start, end, shift);
  TrimAndShiftChordsFromSaliences(start, end, shift);
  TrimAndShiftChordCandidates(start, end, shift);
  TrimAndShiftMusicalContent(start, end, shift);
  TrimAndShiftMelody(start, end, shift);
  TrimAndShiftPitchEditNotes(start, end, shift);
  TrimAndShiftBassLine(start, end, shift);
  TrimAndShiftScale(start, end, shift);
  TrimAndShiftSignKeys(start, end, shift);
  TrimAndShiftTuning(start, end, shift);
  TrimAndShiftOnsets(start, end, shift);
  TrimAndShiftSwing(start, end, shift);
  TrimAndShiftAudioRMS(start, end, shift);
  TrimAndShiftAudioPeak(start, end, shift);
  TrimAndShiftRhythmicContent(start, end, shift);
  // Hints are moved but not given the trim range.
  hints.Shift(shift);
  if (shiftRelevantRange) {
    relevantStartTime += shift;
    relevantEndTime += shift;
  }
  if (shiftOffsetAndDuration) {
    // Opposite signs keep time plus offset constant for each event: with a shift of -1, an event
    // at 3 moves to 2 while offset 0 becomes 1.
    offset -= shift;
    duration += shift;
  }
  // Must come last, as it reads the trimmed beats together with the updated relevant start and
  // duration.
  BringFirstBarBeatIndexIntoRelevantRange();
}
