// Moving a whole result, or one of its lists, in time.
#include <algorithm>
#include <cmath>

#include "kit/result_model/metro_result.h"
#include "kit/result_model/trim_shift.h"

namespace {

// The re-anchored shift: the value in force at max(x, 0) before the move goes
// in at time 0 afterwards, so the list keeps a value from the start. `value`
// reads a node's payload; `insert` is the kind's merge insert.
template <class Node, class Value, class Get, class Insert>
void ReanchoredShift(std::vector<Node>& list, double x, const Node& undef, const Value* emptyValue, Get value,
                     Insert insert) {
  // The value has to be picked before ShiftNodeList runs, since afterwards the times have moved
  // and nodes may be gone.
  Value v{};
  if (list.empty()) {
    // Without a default, an empty list stays empty and is not anchored.
    if (emptyValue == nullptr) return;
    v = *emptyValue;
  } else {
    // For 3/4 at 0 and 4/4 at 2, a shift by 3 looks at time 3 and anchors 4/4 at 0. A negative
    // shift looks at time 0.
    const Node& inForce = list[static_cast<std::size_t>(NodeIndexInForce(list, std::max(x, 0.0)))];
    // The sentinel is recognised by its time, within EPS, together with its payload. The list's
    // first node then supplies the value instead.
    const bool isUndef = std::fabs(inForce.time - undef.time) <= MetroInfo::EPS && value(inForce) == value(undef);
    v = isUndef ? value(list.front()) : value(inForce);
  }
  ShiftNodeList(list, x);
  insert(v);
}

}  // namespace

// The plain lists are only moved; no value is put in at time 0 as it is for the four re-anchored
// kinds.
void CMetroResult::ShiftTempo(double x) { ShiftNodeList(tempoList, x); }
void CMetroResult::ShiftChords(double x) { ShiftNodeList(chordList, x); }
void CMetroResult::ShiftChordsFromSalience(double x) { ShiftNodeList(chordsFromSaliencesList, x); }
void CMetroResult::ShiftChordCandidates(double x) { ShiftNodeList(chordCandidatesList, x); }
void CMetroResult::ShiftMusicalContent(double x) { ShiftNodeList(musicalContentList, x); }
void CMetroResult::ShiftRhythmicContent(double x) { ShiftNodeList(rhythmicContentList, x); }
void CMetroResult::ShiftMelody(double x) { ShiftNodeList(melodyList, x); }
void CMetroResult::ShiftPitchEditNotes(double x) { ShiftNodeList(pitchEditNoteList, x); }
void CMetroResult::ShiftBassLine(double x) { ShiftNodeList(bassLineList, x); }
void CMetroResult::ShiftOnsets(double x) { ShiftNodeList(onsetList, x); }
void CMetroResult::ShiftTuning(double x) { ShiftNodeList(tuningList, x); }
void CMetroResult::ShiftScale(double x) { ShiftNodeList(scaleList, x); }
void CMetroResult::ShiftSignKeys(double x) { ShiftNodeList(signKeyList, x); }

// An empty list gets 4/4 at time 0. The -1 is the confidence of the inserted node.
void CMetroResult::ShiftSignTimes(double x) {
  static constexpr MetroSignature k44 = eMetroSign4_4;
  ReanchoredShift(signTimeList, x, MetroSignTimeNode::Undef, &k44, [](const MetroSignTimeNode& n) { return n.signature; },
                  [this](MetroSignature v) { AddSignTime(0, v, -1); });
}

// An empty list gets a swing of 0.5 at time 0, even for a shift by zero.
void CMetroResult::ShiftSwing(double x) {
  static constexpr double kStraight = 0.5;
  ReanchoredShift(swingList, x, MetroSwingNode::Undef, &kStraight, [](const MetroSwingNode& n) { return n.swing; },
                  [this](double v) { AddSwing(0, v, -1); });
}

// The null pointer is cast because the template deduces its value type from this argument, which a
// bare nullptr would not allow. Levels have no default, so an empty list stays empty.
void CMetroResult::ShiftAudioRMS(double x) {
  ReanchoredShift(audioRMSList, x, MetroAudioRMSNode::Undef, static_cast<const double*>(nullptr),
                  [](const MetroAudioRMSNode& n) { return n.level; }, [this](double v) { AddAudioRMS(0, v, -1); });
}

void CMetroResult::ShiftAudioPeak(double x) {
  ReanchoredShift(audioPeakList, x, MetroAudioPeakNode::Undef, static_cast<const double*>(nullptr),
                  [](const MetroAudioPeakNode& n) { return n.level; }, [this](double v) { AddAudioPeak(0, v, -1); });
}

// Calls the shift of each list in turn with the same x. The relevant range and the offset move
// only on request and are not clamped here: a range of 2 to 8 moved by -2 becomes 0 to 6, and an
// offset of 1 becomes -1.
void CMetroResult::Shift(double x, bool moveRelevantRange, bool moveOffset) {
  ShiftDownBeat(x);  // reads the beats before they move
  ShiftBeats(x);
  ShiftTempo(x);
  ShiftSignTimes(x);
  ShiftChords(x);
  ShiftChordsFromSalience(x);
  ShiftChordCandidates(x);
  ShiftMusicalContent(x);
  ShiftMelody(x);
  ShiftPitchEditNotes(x);
  ShiftBassLine(x);
  ShiftScale(x);
  ShiftSignKeys(x);
  ShiftTuning(x);
  ShiftOnsets(x);
  ShiftAudioRMS(x);
  ShiftAudioPeak(x);
  ShiftSwing(x);
  ShiftRhythmicContent(x);
  hints.Shift(x);
  if (moveRelevantRange) {
    relevantStartTime += x;
    relevantEndTime += x;
  }
  if (moveOffset) offset += x;
}
