// Info arrays over a range and the results derived by trimming and shifting.
#include "kit/result_model/trim_shift.h"
#include "kit/session/result_object.h"

namespace {

// One info entry per node of `list` trimmed to [from, to] (shift 0) by `trim`.
template <class Node, class Trim, class Set>
std::vector<CWMetroInfo> InfosOf(std::vector<Node> list, CWMetroInfoType kind, double from, double to, Trim trim,
                                 Set set) {
  // The list arrives by value, so the trim cuts a private copy and the result's own nodes stay
  // untouched. With a shift of 0, surviving nodes keep the result's time axis.
  trim(list, from, to, 0.0);
  std::vector<CWMetroInfo> infos;
  // This is only a starting capacity: a longer list still grows the vector, and a shorter one
  // leaves room unused.
  infos.reserve(256);
  for (const Node& node : list) {
    CWMetroInfo info = CWMetroInfo::metroInfoWithTime(node.time, kind);
    // Time, kind and confidence are common to the node types handled here, so they are set in one
    // place; the callback adds only the value peculiar to the kind. Some callbacks pass an address
    // inside the node, which lives in the local list and is gone once this function returns.
    info.setConfidence(node.confidence);
    set(info, node);
    infos.push_back(std::move(info));
  }
  return infos;
}

}  // namespace

std::vector<CWMetroInfo> CWMetroResult::infoArrayOfType(std::uint64_t kind, double from, double to) const {
  const CMetroResult& r = result_;
  using I = CWMetroInfo;
  // The switch compares the whole word, not single bits, so two kinds combined match no case and
  // give an empty list, unlike infoAtTime, which accepts combinations. Each case must pair the
  // list, kind, trim function and setter that belong together.
  switch (kind) {
    case CWMetroInfoTypeTempo:
      return InfosOf(r.tempoList, CWMetroInfoTypeTempo, from, to, TrimAndShiftTempoList,
                     [](I& i, const MetroTempoNode& n) { i.setTempo(n.tempo); });
    case CWMetroInfoTypeChord:
      return InfosOf(r.chordList, CWMetroInfoTypeChord, from, to, TrimAndShiftChordList,
                     [](I& i, const MetroChordNode& n) { i.setChord(&n.chord); });
    case CWMetroInfoTypeSignTime:
      return InfosOf(r.signTimeList, CWMetroInfoTypeSignTime, from, to, TrimAndShiftSignTimeList,
                     [](I& i, const MetroSignTimeNode& n) { i.setSignTime(n.signature); });
    case CWMetroInfoTypeTuning:
      return InfosOf(r.tuningList, CWMetroInfoTypeTuning, from, to, TrimAndShiftTuningList,
                     [](I& i, const MetroTuningNode& n) { i.setTuning(n.tuning); });
    case CWMetroInfoTypeScale:
      return InfosOf(r.scaleList, CWMetroInfoTypeScale, from, to, TrimAndShiftScaleList,
                     [](I& i, const MetroScaleNode& n) { i.setScale(&n.scale); });
    case CWMetroInfoTypeSignKey:
      // This trim function takes an extra flag after the list, so a lambda fixes it to true and
      // offers the four-argument form that InfosOf calls.
      return InfosOf(
          r.signKeyList, CWMetroInfoTypeSignKey, from, to,
          [](std::vector<MetroSignKeyNode>& l, double a, double b, double c) { TrimAndShiftSignKeyList(l, true, a, b, c); },
          [](I& i, const MetroSignKeyNode& n) { i.setSignKey(&n.signKey); });
    case CWMetroInfoTypeOnset:
      return InfosOf(r.onsetList, CWMetroInfoTypeOnset, from, to, TrimAndShiftOnsetList,
                     [](I& i, const MetroBeat& n) { i.setOnsetIntensity(n.onsetWeight); });
    // Beats and onsets share the node type MetroBeat, hence the same trim and setter; only the
    // source list and the kind differ.
    case CWMetroInfoTypeBeat:
      return InfosOf(r.beatList, CWMetroInfoTypeBeat, from, to, TrimAndShiftOnsetList,
                     [](I& i, const MetroBeat& n) { i.setOnsetIntensity(n.onsetWeight); });
    case CWMetroInfoTypeSwing:
      return InfosOf(r.swingList, CWMetroInfoTypeSwing, from, to, TrimAndShiftSwingList,
                     [](I& i, const MetroSwingNode& n) { i.setSwing(n.swing); });
    case CWMetroInfoTypeMusicalContent:
      return InfosOf(r.musicalContentList, CWMetroInfoTypeMusicalContent, from, to, TrimAndShiftMusicalContentList,
                     [](I& i, const MetroMusicalContentNode& n) { i.setMusicalContent(n.musicalContent); });
    case CWMetroInfoTypeMelody:
      return InfosOf(r.melodyList, CWMetroInfoTypeMelody, from, to, TrimAndShiftMelodyList,
                     [](I& i, const MetroMelodyNode& n) { i.setMelodyNote(&n.note); });
    case CWMetroInfoTypeAudioRMS:
      return InfosOf(r.audioRMSList, CWMetroInfoTypeAudioRMS, from, to, TrimAndShiftAudioRMSList,
                     [](I& i, const MetroAudioRMSNode& n) { i.setAudioRMSDb(n.level); });
    case CWMetroInfoTypeAudioPeak:
      return InfosOf(r.audioPeakList, CWMetroInfoTypeAudioPeak, from, to, TrimAndShiftAudioPeakList,
                     [](I& i, const MetroAudioPeakNode& n) { i.setAudioPeakDb(n.level); });
    case CWMetroInfoTypeRhythmicContent:
      return InfosOf(r.rhythmicContentList, CWMetroInfoTypeRhythmicContent, from, to, TrimAndShiftRhythmicContentList,
                     [](I& i, const MetroRhythmicContentNode& n) { i.setRhythmicContent(n.rhythmicContent); });
    default:
      return {};
  }
}

std::vector<CWMetroInfo> CWMetroResult::infoArrayOfType(std::uint64_t kind) const {
  // The extra second keeps a node lying exactly at the length inside the range, whichever way a
  // trim treats its upper bound. A result of 180 s is asked for [0, 181].
  return infoArrayOfType(kind, 0, lengthTime() + 1);
}

std::shared_ptr<CWMetroResult> CWMetroResult::DerivedResult(double from, double to, double shift,
                                                            bool moveOffsetAndDuration) const {
  auto out = std::make_shared<CWMetroResult>(result_);
  // Null metadata stays null. Otherwise the new result gets its own dictionary, so entries set
  // later on one result do not appear in the other.
  if (metaData_) out->metaData_ = std::make_shared<kit::Dict>(*metaData_);
  // The cut works in place on the copy, never on this object. The fixed true moves the relevant
  // range along with the nodes. The autosave data is not carried over, as it would describe the
  // uncut result.
  out->result_.TrimAndShift(from, to, shift, true, moveOffsetAndDuration);
  return out;
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultTrimmedFrom(double from, double to, double shift,
                                                                int preserveAbsoluteTimes) const {
  // Any nonzero value counts as true, not just 1.
  return DerivedResult(from, to, shift, preserveAbsoluteTimes != 0);
}

std::shared_ptr<CWMetroResult> CWMetroResult::absoluteResult() const {
  // The bounds of -1 ask for no cut, only for the move. With an offset of 12.5 and a length of
  // 100, a beat at 3 goes to 15.5, the offset becomes 0 and the length 112.5, so endTime() is
  // 112.5 before and after.
  return DerivedResult(-1, -1, result_.offset, true);
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultWithTimeShift(double shift) const {
  // Here the offset and duration do not compensate: with a shift of 2 a beat at 3 goes to 5 under
  // the same offset, so it also lies 2 s later in the source.
  return DerivedResult(-1, -1, shift, false);
}
