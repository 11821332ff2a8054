/*
 * Answers questions about one held analysis result by searching its time-sorted node lists, and
 * builds summaries and reduced copies from it. Beat lookups rest on one search for the first beat
 * after a time, and the position queries go through the index queries, so both agree at the edges.
 * State lookups take the node in force at a time, falling back to an undefined node.
 * Relevant-range queries use the clamped start and end rather than the stored values. The searches
 * depend on the lists staying sorted by time, which anyone editing the held result must preserve.
 */
#include "kit/session/result_object.h"

#include <algorithm>

#include "kit/result_model/downbeat_iterator.h"

namespace {

// The node in force at `time`, or the kind's undefined node for an empty list.
template <class Node>
const Node& InForce(const std::vector<Node>& list, double time) {
  // The reference returned points into the list or at the shared undefined node, so addresses
  // taken from it hold only while the list is unchanged. The sign is tested before the cast, which
  // would turn a negative index into a huge one.
  const std::ptrdiff_t i = NodeIndexInForce(list, time);
  return i < 0 ? Node::Undef : list[static_cast<std::size_t>(i)];
}

// First beat later than `time`.
MetroBeatList::const_iterator FirstAfter(const MetroBeatList& beats, double time) {
  // With beats at 1.0, 1.5 and 2.0, a time of 1.5 gives the beat at 2.0, and a time of 2.0 gives
  // the end iterator, which callers must test before reading.
  return UpperBoundOfTime(beats.begin(), beats.end(), time);
}

std::vector<double> TimesOf(MetroBeatList::const_iterator first, MetroBeatList::const_iterator last) {
  std::vector<double> times;
  // The range must not be reversed: a negative distance would become an enormous size in the cast.
  times.reserve(static_cast<std::size_t>(last - first));
  for (; first != last; ++first) times.push_back(first->time);
  return times;
}

// Factor from the mean beat interval (seconds) to bars' worth of tempo, by
// the signature's denominator.
double DominatingTempoFactor(MetroSignature signature) {
  // The factor is divided by the mean interval: at 0.5 s, 60 gives 120, 120 gives 240, 30 gives 60
  // and 240 gives 480. Signatures outside the listed ranges, such as 6 to 13, take 60.
  if (signature == 1) return 240;
  if (signature >= 2 && signature <= 5) return 120;
  if (signature >= 14 && signature <= 25) return 30;
  return 60;
}

}  // namespace

CWMetroResult::~CWMetroResult() = default;

std::shared_ptr<CWMetroResult> CWMetroResult::resultWithCMetroResult(const CMetroResult& result) {
  return std::make_shared<CWMetroResult>(result);
}

double CWMetroResult::relevantStartTime() const {
  // The lower limit is applied last, so even a negative duration gives 0. With a duration of 100,
  // a stored start of 120 gives 100.
  return std::max(0.0, std::min(result_.relevantStartTime, result_.duration));
}

double CWMetroResult::relevantEndTime() const {
  double end = result_.relevantEndTime;
  if (end > result_.duration) end = result_.duration;
  const double start = relevantStartTime();
  // An end before the start is raised to the clamped start, giving an empty range instead of a
  // reversed one: start 40 and end 30 give 40.
  if (end < start) end = start;
  return std::max(end, 0.0);
}

void CWMetroResult::setIsUserEdited(bool) {
  result_.flags |= CMetroResult::kUserEdited;
  // The dirty flag is not set here; a caller that wants it calls setIsDirty as well.
  result_.flags &= ~(CMetroResult::kCreatedFromTempoMap | CMetroResult::kCreatedFromArrange);
}

void CWMetroResult::setIsDirty(bool dirty) {
  if (dirty) {
    result_.flags |= CMetroResult::kIsDirty;
  } else {
    result_.flags &= ~CMetroResult::kIsDirty;
  }
}

std::vector<double> CWMetroResult::beatPositions() const {
  return TimesOf(result_.beatList.begin(), result_.beatList.end());
}

std::vector<double> CWMetroResult::onsetPositions() const {
  return TimesOf(result_.onsetList.begin(), result_.onsetList.end());
}

double CWMetroResult::beatPositionAtIndex(int index) const {
  // The negative test comes first because the cast would wrap. It also lets a kNoIndex from the
  // index queries be passed in and come back as kNoPosition.
  if (index < 0 || static_cast<std::size_t>(index) >= result_.beatList.size()) return kNoPosition;
  return result_.beatList[static_cast<std::size_t>(index)].time;
}

std::vector<double> CWMetroResult::beatPositionsFrom(double from, double to) const {
  const MetroBeatList& beats = result_.beatList;
  const auto first = LowerBoundOfTime(beats.begin(), beats.end(), from);
  // Both ends use a lower bound, so a beat exactly at `to` is left out: beats 1, 1.5 and 2 asked
  // from 1 to 2 give 1 and 1.5. When `to` lies before `from`, the search starting at `first` stops
  // there at once and the list is empty.
  auto last = LowerBoundOfTime(first, beats.end(), to);
  return TimesOf(first, std::max(first, last));
}

double CWMetroResult::beatPositionAtOrBefore(double time) const {
  const int i = beatIndexAtOrBefore(time);
  return i < 0 ? kNoPosition : result_.beatList[static_cast<std::size_t>(i)].time;
}

double CWMetroResult::beatPositionAfter(double time) const {
  const int i = beatIndexAfter(time);
  return i < 0 ? kNoPosition : result_.beatList[static_cast<std::size_t>(i)].time;
}

int CWMetroResult::beatIndexAfter(double time) const {
  const auto it = FirstAfter(result_.beatList, time);
  return it == result_.beatList.end() ? kNoIndex : static_cast<int>(it - result_.beatList.begin());
}

int CWMetroResult::beatIndexAtOrBefore(double time) const {
  const auto it = FirstAfter(result_.beatList, time);
  // The beat before the first later one is the answer; among equal times that is the last. Without
  // the test for the beginning, a time before all beats would give -1, which has another meaning
  // than kNoIndex.
  return it == result_.beatList.begin() ? kNoIndex : static_cast<int>(it - result_.beatList.begin()) - 1;
}

MetroSignature CWMetroResult::singleSignature() const {
  return result_.signTimeList.empty() ? eMetroSignUndef : result_.signTimeList.back().signature;
}

MetroSignature CWMetroResult::signTimeAtTime(double time) const {
  return InForce(result_.signTimeList, time).signature;
}

double CWMetroResult::firstTempo() {
  // One beat has no interval, so the answer is 0 even when the tempo list holds nodes.
  if (result_.beatList.size() < 2) return 0;
  // Filling the list changes the held result, which is why this query is not const;
  // isConstantTempo and infoAtTime see the new nodes afterwards. Creation may still leave the list
  // empty, hence the second test.
  if (result_.tempoList.empty()) result_.CreateTempoNodesFromBeats();
  return result_.tempoList.empty() ? 0 : result_.tempoList.front().tempo;
}

double CWMetroResult::averageTempoOfRange(double from, double to) const {
  // The cap comes before the test for 0, so a result of length 0 answers 0 for any later `to`.
  if (to > result_.duration) to = result_.duration;
  if (result_.beatList.empty() || result_.signTimeList.empty() || to == 0) return 0;
  return MetroResultUtils().AverageTempoForBeatsAndSignatures(result_.beatList, result_.signTimeList, from, to);
}

CWMetroInfo CWMetroResult::infoAtTime(double time, std::uint64_t types) const {
  CWMetroInfo info = CWMetroInfo::metroInfoWithTime(time, types);
  // Each bit is tested on its own, so kinds can be combined freely in one entry.
  const auto wants = [types](CWMetroInfoType kind) { return (types & kind) != 0; };
  if (wants(CWMetroInfoTypeTempo)) info.setTempo(InForce(result_.tempoList, time).tempo);
  if (wants(CWMetroInfoTypeTuning)) info.setTuning(InForce(result_.tuningList, time).tuning);
  if (wants(CWMetroInfoTypeSignTime)) info.setSignTime(InForce(result_.signTimeList, time).signature);
  if (wants(CWMetroInfoTypeChord)) info.setChord(&InForce(result_.chordList, time).chord);
  if (wants(CWMetroInfoTypeMusicalContent)) {
    info.setMusicalContent(InForce(result_.musicalContentList, time).musicalContent);
  }
  if (wants(CWMetroInfoTypeRhythmicContent)) {
    info.setRhythmicContent(InForce(result_.rhythmicContentList, time).rhythmicContent);
  }
  if (wants(CWMetroInfoTypeMelody)) info.setMelodyNote(&InForce(result_.melodyList, time).note);
  if (wants(CWMetroInfoTypeScale)) info.setScale(&InForce(result_.scaleList, time).scale);
  if (wants(CWMetroInfoTypeSignKey)) info.setSignKey(&InForce(result_.signKeyList, time).signKey);
  if (wants(CWMetroInfoTypeSwing)) info.setSwing(InForce(result_.swingList, time).swing);
  if (wants(CWMetroInfoTypeAudioRMS)) info.setAudioRMSDb(InForce(result_.audioRMSList, time).level);
  if (wants(CWMetroInfoTypeAudioPeak)) info.setAudioPeakDb(InForce(result_.audioPeakList, time).level);
  return info;
}

int CWMetroResult::firstNonZeroEnergyBeatAfterRelevantStart() const {
  const MetroBeatList& beats = result_.beatList;
  const double start = relevantStartTime();
  auto it = std::lower_bound(beats.begin(), beats.end(), start,
                             [](const MetroBeat& b, double t) { return b.time < t; });
  // The search runs to the end of the list, not to the relevant end. If the beat found lies past
  // that end, the companion query finds none in the range, which nonZeroEnergyBeatsCountBiggerThan
  // turns into false.
  it = std::find_if(it, beats.end(), [](const MetroBeat& b) { return b.onsetWeight > 0; });
  return it == beats.end() ? kNoEnergyBeat : static_cast<int>(it - beats.begin());
}

int CWMetroResult::lastNonZeroEnergyBeatBeforeRelevantEnd() const {
  const MetroBeatList& beats = result_.beatList;
  const double start = relevantStartTime();
  const double end = relevantEndTime();
  // The walk starts one past the last beat at or before the end and steps back before reading, so
  // the end iterator is never read and a beat exactly at the relevant end counts.
  for (auto it = FirstAfter(beats, end); it != beats.begin();) {
    --it;
    if (it->time < start) break;
    if (it->onsetWeight > 0) return static_cast<int>(it - beats.begin());
  }
  return kNoEnergyBeat;
}

bool CWMetroResult::nonZeroEnergyBeatsCountBiggerThan(int count) const {
  const int first = firstNonZeroEnergyBeatAfterRelevantStart();
  const int last = lastNonZeroEnergyBeatBeforeRelevantEnd();
  // This compares an index distance, not a number of energetic beats: silent beats in between
  // count, and the distance is one less than the beats spanned. First 4 and last 12 give 8, which
  // passes for 7 but not for 8. The sign tests keep two missing beats from passing as a distance
  // of 0.
  return first >= 0 && last >= 0 && last - first > count;
}

std::uint64_t CWMetroResult::comparableTypes() const { return result_.ComparableTypes(); }

std::uint64_t CWMetroResult::compareWith(const CWMetroResult* other) const {
  return other == nullptr ? 0xFFFFFFu : result_.CompareWith(other->result_);
}

bool CWMetroResult::isInitialResult() const {
  const auto& initial = result_.InitialResult();
  return !initial || result_ == *initial;
}

void CWMetroResult::printShortDescription() const { result_.PrintShortDescription(); }

MetroSignature CWMetroResult::DominatingSignature() const {
  const auto& signs = result_.signTimeList;
  if (signs.empty()) return eMetroSignUndef;
  // Nodes at 0 and 60 give the one at 60; nodes at -5 and 30 give the one at -5.
  return signs.front().time >= -1 ? signs.back().signature : InForce(signs, -1.0).signature;
}

kit::Dict CWMetroResult::summary() const {
  const CMetroResult& r = result_;
  kit::Dict out;
  // This is a fixed number, not measured from the result.
  out.set(CWMetroResultSummaryAnalysisQualityKey, 0.6);

  // Mean beat interval over the beats within [0, length].
  const auto first = std::lower_bound(r.beatList.begin(), r.beatList.end(), 0.0,
                                      [](const MetroBeat& b, double t) { return b.time < t; });
  const auto last = FirstAfter(r.beatList, r.duration);
  double tempo = 0;
  if (last - first >= 2) {
    // N beats enclose N - 1 intervals: beats at 0.5, 1.0, 1.5 and 2.0 give 1.5 / 3 = 0.5 s, or a
    // tempo of 120 with factor 60. Beats that all share one time give a mean of 0, and the tempo
    // stays 0 instead of dividing by it.
    const double mean = (std::prev(last)->time - first->time) / static_cast<double>(last - first - 1);
    if (mean != 0) tempo = DominatingTempoFactor(DominatingSignature()) / mean;
  }
  out.set(CWMetroResultSummaryDominatingTempoKey, tempo);
  out.set(CWMetroResultSummaryAnalysisSwingKey, r.swingList.empty() ? 0.5 : r.swingList.front().swing);
  out.set(CWMetroResultSummaryDominatingMusicalContent,
          std::int64_t{ComputeDominatingMusicalContent(r.musicalContentList, 0, r.duration)});
  // Key and level entries are left out when their lists are empty, so readers must check for them;
  // the other entries are always set. Only the first node of each list is reported, not an
  // average.
  if (!r.signKeyList.empty()) {
    const CSignKeyHeavy& key = r.signKeyList.front().signKey;
    out.set(CWMetroResultSummaryDominatingSongKeyRoot, static_cast<std::int64_t>(key.Root().Number()));
    out.set(CWMetroResultSummaryDominatingSongKeyType, std::int64_t{key.SignKeyType()});
  }
  if (!r.audioRMSList.empty()) out.set(CWMetroResultSummaryAudioRMS, r.audioRMSList.front().level);
  if (!r.audioPeakList.empty()) out.set(CWMetroResultSummaryAudioPeak, r.audioPeakList.front().level);
  return out;
}

std::shared_ptr<CWMetroResult> CWMetroResult::copy() const {
  auto out = std::make_shared<CWMetroResult>(result_);
  if (metaData_) out->metaData_ = std::make_shared<kit::Dict>(*metaData_);
  // The autosave bytes are const, so both results can share one buffer; the metadata is copied
  // because it can be changed.
  out->kadroAutosaveData_ = kadroAutosaveData_;
  return out;
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultRelativeToRelevantStartUpToRelevantEnd() const {
  CMetroResult trimmed = result_;
  const double start = relevantStartTime();
  // Both bounds are read from this object, not from the copy being cut. A relevant range of 10 to
  // 70 moves a beat at 12 to 2.
  trimmed.TrimAndShift(start, relevantEndTime(), -start, true, false);
  return resultWithCMetroResult(trimmed);
}

std::shared_ptr<CWMetroResult> CWMetroResult::resultContainingOnlyBeatInformation() const {
  // copy() is virtual, so an overriding class decides the type of the new object. Lists not
  // cleared below survive, so a new kind of list stays in the output unless it is added here.
  std::shared_ptr<CWMetroResult> out = copy();
  CMetroResult& r = out->result_;
  r.hints = CMetroAnalyzerHints();
  r.chordList.clear();
  r.chordsFromSaliencesList.clear();
  r.chordCandidatesList.clear();
  r.musicalContentList.clear();
  r.rhythmicContentList.clear();
  r.melodyList.clear();
  r.pitchEditNoteList.clear();
  r.bassLineList.clear();
  r.signKeyList.clear();
  r.tuningList.clear();
  r.scaleList.clear();
  r.beatCorrectionList.clear();
  r.audioRMSList.clear();
  r.audioPeakList.clear();
  return out;
}
