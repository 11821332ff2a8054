// Trimming a result to a time range and moving it, with the downbeat moves
// that trimming needs.
#include "kit/result_model/trim_shift.h"

#include <cmath>

#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/metro_result.h"

namespace {

// The first bar start at or after `time`; -1 for none.
double FirstBarStartAtOrAfter(const CMetroResult& result, double time) {
  CMetroDownbeatIterator bar(&result, time);
  if (bar.IsEnd()) {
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
  const bool realign = downbeatPosition != -1 && !signTimeList.empty() &&
                       !(signTimeList.size() == 1 && signTimeList.front().time == 0) && !beatList.empty();
  downbeatPosition = time;
  if (realign) SnapSignTimes();
}

void CMetroResult::ShiftDownBeat(double seconds) {
  if (seconds == 0 || downbeatPosition == -1) return;
  const double moved = downbeatPosition + seconds;
  if (moved >= 0) {
    SetDownbeatPositionAndMoveSignTimes(moved);
    return;
  }
  // Before 0: one bar later as well.
  CMetroDownbeatIterator bar(this, downbeatPosition);
  if (bar.IsEnd()) {
    bar = CMetroDownbeatIterator(this, true);
  } else {
    CMetroDownbeatIterator next = bar;
    ++next;
    if (!next.IsEnd() && std::fabs(beatList[next.BeatIdx()].time - downbeatPosition) <
                             std::fabs(beatList[bar.BeatIdx()].time - downbeatPosition)) {
      bar = next;
    }
  }
  if (bar.IsEnd()) return;
  const std::size_t n = static_cast<std::size_t>(bar.NumberOfBeatsInBarAfter());
  if (beatList.size() - bar.BeatIdx() < n + 1) return;
  const double barLength = beatList[bar.BeatIdx() + n].time - beatList[bar.BeatIdx()].time;
  SetDownbeatPositionAndMoveSignTimes(downbeatPosition + seconds + barLength);
}

void CMetroResult::BringFirstBarBeatIndexIntoRelevantRange() {
  const double from = std::min(std::max(relevantStartTime, 0.0), duration);
  const double bar = FirstBarStartAtOrAfter(*this, from);
  if (bar != -1) downbeatPosition = bar;
}

void CMetroResult::ShiftBeats(double shift) { ShiftNodeList(beatList, shift); }

void CMetroResult::TrimAndShiftBeats(double start, double end, double shift) {
  ShiftDownBeat(shift);
  ShiftBeats(shift);
  if (start >= 0) {
    const double s = start + shift;
    const double bar = FirstBarStartAtOrAfter(*this, s);
    if (bar != -1) downbeatPosition = bar;
    const double from = std::max(s, 0.0);
    beatList.erase(beatList.begin(), std::partition_point(beatList.begin(), beatList.end(),
                                                          [from](const MetroBeat& b) { return b.time < from; }));
  }
  if (end >= 0) {
    const double to = std::max(end + shift, 0.0);
    beatList.erase(std::partition_point(beatList.begin(), beatList.end(), [to](const MetroBeat& b) { return b.time < to; }),
                   beatList.end());
  }
}

void CMetroResult::TrimAndShiftTempo(double start, double end, double shift) {
  TrimAndShiftNodeList(tempoList, start, end, shift, MetroTrimStart::kInForce);
}
void CMetroResult::TrimAndShiftSignTimes(double start, double end, double shift) {
  TrimAndShiftNodeList(signTimeList, start, end, shift, MetroTrimStart::kInForce, &MetroSignTimeNode::Default44);
}
void CMetroResult::TrimAndShiftChords(double start, double end, double shift) {
  TrimAndShiftNodeList(chordList, start, end, shift, MetroTrimStart::kEarlierOnly);
}
void CMetroResult::TrimAndShiftChordsFromSaliences(double start, double end, double shift) {
  TrimAndShiftNodeList(chordsFromSaliencesList, start, end, shift, MetroTrimStart::kEarlierOnly);
}
void CMetroResult::TrimAndShiftChordCandidates(double start, double end, double shift) {
  TrimAndShiftNodeList(chordCandidatesList, start, end, shift, MetroTrimStart::kEarlierOnly);
}
void CMetroResult::TrimAndShiftMusicalContent(double start, double end, double shift) {
  TrimAndShiftNodeList(musicalContentList, start, end, shift, MetroTrimStart::kEarlierOnly);
}
void CMetroResult::TrimAndShiftRhythmicContent(double start, double end, double shift) {
  TrimAndShiftNodeList(rhythmicContentList, start, end, shift, MetroTrimStart::kEarlierOnly);
}
void CMetroResult::TrimAndShiftMelody(double start, double end, double shift) {
  TrimAndShiftNodeList(melodyList, start, end, shift, MetroTrimStart::kEarlierOnly);
}
void CMetroResult::TrimAndShiftPitchEditNotes(double start, double end, double shift) {
  TrimAndShiftNodeList(pitchEditNoteList, start, end, shift, MetroTrimStart::kEarlierOnly);
}
void CMetroResult::TrimAndShiftBassLine(double start, double end, double shift) {
  TrimAndShiftNodeList(bassLineList, start, end, shift, MetroTrimStart::kEarlierOnly);
}
void CMetroResult::TrimAndShiftScale(double start, double end, double shift) {
  TrimAndShiftNodeList(scaleList, start, end, shift, MetroTrimStart::kInForce);
}
void CMetroResult::TrimAndShiftSignKeys(double start, double end, double shift) {
  // An empty key list stays empty here (no undefined key at the new start).
  TrimAndShiftNodeList(signKeyList, start, end, shift, MetroTrimStart::kInForce);
}
void CMetroResult::TrimAndShiftTuning(double start, double end, double shift) {
  TrimAndShiftNodeList(tuningList, start, end, shift, MetroTrimStart::kInForce, &MetroTuningNode::Default);
}
void CMetroResult::TrimAndShiftSwing(double start, double end, double shift) {
  TrimAndShiftNodeList(swingList, start, end, shift, MetroTrimStart::kInForce, &MetroSwingNode::Default);
}
void CMetroResult::TrimAndShiftOnsets(double start, double end, double shift) {
  TrimAndShiftNodeList(onsetList, start, end, shift, MetroTrimStart::kNone);
}
void CMetroResult::TrimAndShiftAudioRMS(double start, double end, double shift) {
  if (!audioRMSList.empty()) TrimAndShiftNodeList(audioRMSList, start, end, shift, MetroTrimStart::kEarlierOnly);
}
void CMetroResult::TrimAndShiftAudioPeak(double start, double end, double shift) {
  if (!audioPeakList.empty()) TrimAndShiftNodeList(audioPeakList, start, end, shift, MetroTrimStart::kEarlierOnly);
}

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
  hints.Shift(shift);
  if (shiftRelevantRange) {
    relevantStartTime += shift;
    relevantEndTime += shift;
  }
  if (shiftOffsetAndDuration) {
    offset -= shift;
    duration += shift;
  }
  BringFirstBarBeatIndexIntoRelevantRange();
}
