/*
 * Edits result_ in place. The double, half, average and scaled tempo conversions first ask their
 * own test, then hand result_ to a beat-editing function; doubling and halving also step the swing
 * type in the metadata. Signature and first-bar edits work on signTimeList and downbeatPosition.
 * Chords and rhythmic contents are instead collected node by node in staging lists, which reach
 * result_ only at a commit and must be cleared before a new list is begun.
 */
#include "kit/session/mutable_result.h"

#include <cmath>
#include <cstdlib>

#include "kit/metre/beat_editing.h"
#include "kit/result_model/result_tempo.h"
#include "kit/rhythm/tracker_types.h"

namespace {

// A staged node at or before the previous one goes just after it.
double NextStagedTime(double time, double& last) {
  if (time <= last) time = last + 0.00001;
  // The shifted time is remembered, not the caller's, so a run of equal or falling times keeps
  // climbing: 1.0, 1.0, 0.5 become 1.0, 1.00001, 1.00002.
  last = time;
  return time;
}

// The integer reading of a metadata value; 0 for none or a non-number.
std::int64_t IntegerOf(const kit::Value* value) {
  if (!value) return 0;
  if (auto i = value->as_int()) return *i;
  // The cast drops the fraction towards zero: 2.9 reads as 2, -2.9 as -2.
  if (auto d = value->as_double()) return static_cast<std::int64_t>(*d);
  if (auto b = value->as_bool()) return *b ? 1 : 0;
  // Reads leading digits only, so "3x" gives 3 and a text without digits gives 0.
  if (const std::string* s = value->as_string()) return std::strtoll(s->c_str(), nullptr, 10);
  return 0;
}

}  // namespace

std::shared_ptr<CWMutableMetroResult> CWMetroResult::mutableCopy() const {
  return std::make_shared<CWMutableMetroResult>(*this);
}

CWMutableMetroResult::CWMutableMetroResult(const CWMetroResult& other) : CWMetroResult(*other.internalResult()) {
  // The base constructor receives just the inner result, so metadata is carried over here. A Dict
  // of its own keeps later swing-type steps out of the source object.
  if (other.metaData()) metaData_ = std::make_shared<kit::Dict>(*other.metaData());
  kadroAutosaveData_ = other.kadroAutosaveData();
}

std::shared_ptr<CWMutableMetroResult> CWMutableMetroResult::resultWithCMetroResult(const CMetroResult& result) {
  return std::make_shared<CWMutableMetroResult>(result);
}

std::shared_ptr<CWMetroResult> CWMutableMetroResult::copy() const {
  // The cast selects the constructor taking a CWMetroResult; without it the call would pick the
  // deleted copy constructor. Staged nodes are not carried over.
  return std::make_shared<CWMutableMetroResult>(static_cast<const CWMetroResult&>(*this));
}

int CWMutableMetroResult::NumeratorInForce(int fallback) const {
  return result_.signTimeList.empty() ? fallback : MetroSignatureBeatsPerBar(DominatingSignature());
}

void CWMutableMetroResult::AddToSwingType(int step) {
  if (!metaData_) return;
  // A value of another kind is read as an integer and stored back as one: the text "3" with step
  // -1 becomes the integer 2.
  const std::int64_t type = IntegerOf(metaData_->find(CWMetroResultMetaDataKey_SwingType));
  metaData_->set(CWMetroResultMetaDataKey_SwingType, type + step);
}

bool CWMutableMetroResult::canConvertToDoubleTempo() const { return result_.beatList.size() >= 2; }

bool CWMutableMetroResult::convertToDoubleTempo() {
  if (!canConvertToDoubleTempo()) return false;
  ReplaceSectionByDoubleTempoBeats(result_, 0, result_.duration, 0.02, 999);
  AddToSwingType(-1);
  return true;
}

bool CWMutableMetroResult::canConvertToHalfTempo() const {
  // In 3/4 this asks for 2 * 3 = 6 beats.
  return result_.beatList.size() >= 2 * static_cast<std::size_t>(NumeratorInForce(4));
}

bool CWMutableMetroResult::convertToHalfTempo() {
  if (!canConvertToHalfTempo()) return false;
  ReplaceSectionByHalfTempoBeats(result_, 0, result_.duration, result_.downbeatPosition, 5.0);
  AddToSwingType(1);
  return true;
}

bool CWMutableMetroResult::canConvertToAvgTempo() const { return result_.beatList.size() >= 3; }

bool CWMutableMetroResult::convertToAvgTempoSnappingToCloseIntegerTempos(double roundingDistance,
                                                                           double resolution) {
  if (!canConvertToAvgTempo()) return false;
  // The swing type stays as it is here, unlike in doubling and halving.
  ConvertResultToAvgTempo(result_, roundingDistance, resolution);
  return true;
}

bool CWMutableMetroResult::canConvertToScaledTempo(int numerator, int denominator) const {
  return denominator < 5 && numerator > 0;
}

bool CWMutableMetroResult::convertToScaledTempo(int numerator, int denominator, int fixedBeatIndex) {
  if (!canConvertToScaledTempo(numerator, denominator)) return false;
  ConvertResultToScaledTempo(result_, numerator, denominator, fixedBeatIndex, true);
  return true;
}

bool CWMutableMetroResult::canScaleTempoBy(float factor) const {
  const std::size_t beats = result_.beatList.size();
  // These factors are powers of two, which a float holds exactly, so comparing with == is
  // reliable.
  if (factor == 1.0f) return true;
  if (factor == 2.0f || factor == 4.0f) return beats >= 2;
  if (factor == 0.5f || factor == 0.25f) {
    // 6/8 at 0.5 needs 6 / 0.5 = 12 beats; no signature at 0.25 needs 4 / 0.25 = 16.
    return static_cast<double>(beats) >= std::trunc(NumeratorInForce(4) / static_cast<double>(factor));
  }
  return false;
}

bool CWMutableMetroResult::reduceNumberOfTempoChangesToBarLenMultiple(int bars) {
  ReduceTempoEvents(result_, bars);
  return true;
}

void CWMutableMetroResult::setSingleSignature(MetroSignature signature) {
  // An undefined signature is inserted too, so the old nodes are gone even then.
  result_.signTimeList.clear();
  InsertSignTimeNode(result_.signTimeList, signature, 0, -1);
}

void CWMutableMetroResult::setSingleSignatureNumerator(int numerator, int denominator) {
  setSingleSignature(MetroSignatureOfTimeSig(numerator, denominator));
}

bool CWMutableMetroResult::canChangeSignatureTo(MetroSignature signature) const {
  if (signature == eMetroSignUndef) return false;
  // One full bar must fit: four beats allow 4/4 but not 5/4.
  return result_.beatList.size() >= static_cast<std::size_t>(MetroSignatureBeatsPerBar(signature));
}

bool CWMutableMetroResult::addSignature(MetroSignature signature, double time, bool changeTempo) {
  return result_.AddSignatureAtTime(signature, time, changeTempo);
}

void CWMutableMetroResult::setBeatIndexForFirstBar(int index) {
  const auto& beats = result_.beatList;
  const bool valid = index >= 0 && static_cast<std::size_t>(index) < beats.size();
  const double time = valid ? beats[static_cast<std::size_t>(index)].time : 0;
  const auto& signs = result_.signTimeList;
  // Worked out before the downbeat is overwritten, because it depends on the old position. A lone
  // node at 0 needs no snapping; a lone node at 2.0 does.
  const bool snap = result_.downbeatPosition != -1 && !beats.empty() && !signs.empty() &&
                    !(signs.size() == 1 && signs.front().time == 0);
  result_.downbeatPosition = time;
  if (snap) result_.SnapSignTimes();
  // Left out for an index outside the beats, so the downbeat then stays at 0 s.
  if (valid) result_.BringFirstBarBeatIndexIntoRelevantRange();
}

void CWMutableMetroResult::clearAppendedChordsList() {
  appendedChordList_.clear();
  // Lies below 0, so a first node at time 0 keeps its time instead of moving to 0.00001.
  lastAppendedChordTime_ = -1;
}

void CWMutableMetroResult::appendChord(const CHarmAnlsChordForMetro& chord, double time) {
  CHarmAnlsChordForMetro copy = chord;
  copy.tag = 0;
  appendedChordList_.emplace_back(NextStagedTime(time, lastAppendedChordTime_), -1, copy);
}

// Assigns and does not append, so a second commit leaves the same nodes, not twice as many.
void CWMutableMetroResult::commitAppendedChordsList() { result_.chordList = appendedChordList_; }

void CWMutableMetroResult::clearRhythmicContentList() {
  appendedRhythmicContentList_.clear();
  // Each staging list has its own last time, so staging chords never shifts rhythmic contents.
  lastAppendedRhythmicContentTime_ = -1;
}

void CWMutableMetroResult::appendRhythmicContent(int value, double time) {
  appendedRhythmicContentList_.emplace_back(NextStagedTime(time, lastAppendedRhythmicContentTime_), -1,
                                            static_cast<MetroRhythmicContent>(value));
}

void CWMutableMetroResult::commitAppendedRhythmicContentList() {
  result_.rhythmicContentList = appendedRhythmicContentList_;
}
