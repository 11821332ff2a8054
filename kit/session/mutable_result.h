#pragma once
// CWMutableMetroResult: the editable result object. Tempo conversions (double,
// half, average, scaled), time-signature and first-bar changes, downbeat moves
// by a quarter, half or whole beat, relevant-range and length setters, and two
// staging lists through which a caller builds a chord list and a
// rhythmic-content list node by node before committing them into the result.
//
// The heavy editing is the result model's and the beat-editing tools'; this
// class checks preconditions and keeps the metadata in step. A conversion
// whose test fails answers false and changes nothing; setters and downbeat
// moves pass their values on unchecked. No lock: callers serialise edits of
// one object.
#include <memory>
#include <vector>

#include "kit/session/result_object.h"

// Metadata key of the swing type (an integer), kept in step with tempo doubling and halving.
inline constexpr char CWMetroResultMetaDataKey_SwingType[] = "CWMetroResultMetaDataKey_SwingType";

class CW_EXPORT CWMutableMetroResult : public CWMetroResult {
 public:
  CWMutableMetroResult() = default;
  // A copy of `result` (`initWithResult:`).
  explicit CWMutableMetroResult(const CMetroResult& result) : CWMetroResult(result) {}
  // A copy of the other object's result, its metadata entries and the same
  // autosave data (`initWithMetroResult:`).
  explicit CWMutableMetroResult(const CWMetroResult& other);
  CWMutableMetroResult(const CWMutableMetroResult&) = delete;
  CWMutableMetroResult& operator=(const CWMutableMetroResult&) = delete;

  static std::shared_ptr<CWMutableMetroResult> resultWithCMetroResult(const CMetroResult& result);
  std::shared_ptr<CWMetroResult> copy() const override;

  void setLengthTime(double length) { result_.duration = length; }
  void setRelevantStartTime(double time) { result_.relevantStartTime = time; }
  void setRelevantEndTime(double time) { result_.relevantEndTime = time; }

  // Tempo tests and conversions.
  bool canConvertToDoubleTempo() const;
  // Doubles over [0, length] with onset snapping (0.02 s, up to 999 BPM); the
  // swing type goes down by one.
  bool convertToDoubleTempo();
  // At least two bars of the signature in force (8 beats without one).
  bool canConvertToHalfTempo() const;
  // Halves over [0, length] keeping the downbeat (down to 5 BPM); the swing
  // type goes up by one.
  bool convertToHalfTempo();
  bool canConvertToAvgTempo() const;
  bool convertToAvgTempoSnappingToCloseIntegerTempos(double roundingDistance, double resolution);
  bool canConvertToScaledTempo(int numerator, int denominator) const;
  bool convertToScaledTempo(int numerator, int denominator, int fixedBeatIndex);
  // 1 always; 2 and 4 with two beats; 0.5 and 0.25 with numerator / f beats; nothing else.
  bool canScaleTempoBy(float factor) const;
  bool reduceNumberOfTempoChangesToBarLenMultiple(int bars);
  // Left as it is: the tempo is not de-jittered.
  void dejitterTempo() {}

  // Time signature and first bar.
  // One signature node at 0, replacing every other.
  void setSingleSignature(MetroSignature signature);
  // n/d to a signature code (undefined for a pair without one), then setSingleSignature.
  void setSingleSignatureNumerator(int numerator, int denominator);
  bool canChangeSignatureTo(MetroSignature signature) const;
  bool addSignature(MetroSignature signature, double time, bool changeTempo);
  // The downbeat onto beat `index` (0 s for an index outside the beats).
  void setBeatIndexForFirstBar(int index);

  // Downbeat moves by a fraction of the beat interval.
  void moveDownbeatRightByQuarterBeat() { result_.ShiftBeatsAndDownBeatByIBI(0.25); }
  void moveDownbeatLeftByQuarterBeat() { result_.ShiftBeatsAndDownBeatByIBI(-0.25); }
  void moveDownbeatRightByHalfABeat() { result_.ShiftBeatsAndDownBeatByIBI(0.5); }
  void moveDownbeatLeftByHalfABeat() { result_.ShiftBeatsAndDownBeatByIBI(-0.5); }
  void moveDownbeatRightByABeat() { result_.ShiftBeatsAndDownBeatByIBI(1); }
  void moveDownbeatLeftByABeat() { result_.ShiftBeatsAndDownBeatByIBI(-1); }

  // Staging lists. Staged times strictly increase: a node at or before the
  // previous one goes 0.00001 s after it (a new object starts at time 0).
  void clearAppendedChordsList();
  void appendChord(const CHarmAnlsChordForMetro& chord, double time);
  // Every staged list is accepted.
  bool validateAppendedChordsList() const { return true; }
  // The result's chord list becomes a copy of the staged one; staging stays.
  void commitAppendedChordsList();
  void clearRhythmicContentList();
  void appendRhythmicContent(int value, double time);
  bool validateAppendedRhythmicContentList() const { return true; }
  void commitAppendedRhythmicContentList();

  const std::vector<MetroChordNode>& appendedChordList() const { return appendedChordList_; }
  const std::vector<MetroRhythmicContentNode>& appendedRhythmicContentList() const {
    return appendedRhythmicContentList_;
  }

 private:
  int NumeratorInForce(int fallback) const;
  void AddToSwingType(int step);

  std::vector<MetroChordNode> appendedChordList_;
  double lastAppendedChordTime_ = 0;
  std::vector<MetroRhythmicContentNode> appendedRhythmicContentList_;
  double lastAppendedRhythmicContentTime_ = 0;
};
