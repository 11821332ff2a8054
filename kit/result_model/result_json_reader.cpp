// Reading a result JSON document back into a CMetroResult: current and older
// key spellings, defaults for whatever is missing, and the normalisation of
// what was read (beats repaired and fitted, downbeat on a beat, signatures
// cleaned, tempo or beats derived from the other list).
//
// The documents come from files and audio-file chunks anybody may have
// written, so every member converts whatever kind it holds (json_convert.h),
// elements that are not objects or lack a text they need are skipped, and
// every list derived from the duration is bounded.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <nlohmann/json.hpp>

#include "kit/platform/json_convert.h"
#include "kit/result_model/metro_result.h"
#include "kit/result_model/result_json_keys.h"
#include "kit/result_model/result_json_reader.h"

namespace {

using nlohmann::json;
using kit::json::Member;
using kit::json::MemberOr;
using kit::json::ToDouble;
using kit::json::ToInt32;
using kit::json::ToInt64;
using kit::json::ToText;

// Names needed in this file alone. kLength is the length of a melody note and differs from
// metroJSONKey_Length, under which a result's duration is stored.
const std::string kRoot = "root";
const std::string kBasic = "basic";
const std::string kNotes = "notes";
const std::string kDConfidence = "dConfidence";
const std::string kNote = "note";
const std::string kLength = "length";

// Nested "initial" and "rec_ctx" documents deeper than this are not read.
constexpr int kMaxNestedResults = 32;

// An absent member is passed on as a null pointer, so the conversion has to accept null.
double Num(const json& element, const std::string& key) { return ToDouble(Member(element, key)); }

// Calls `read` for every object element of the array member (skipping the rest).
template <class F>
void ForEachElement(const json* list, F&& read) {
  // A missing member and one of another kind both count as an empty list, which lets callers hand
  // over a lookup's answer unchecked.
  if (list == nullptr || !list->is_array()) return;
  for (const json& element : *list) {
    if (element.is_object()) read(element);
  }
}

// Shared by beats, onsets and beat corrections, which have the same three members.
MetroBeat ReadBeat(const json& e) {
  return MetroBeat(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence), Num(e, metroJSONKey_OnsetWeight));
}

// Serves the lists whose value is a plain number. The node type is named by the caller and the
// value type follows from the converter. An element without its value is kept, and the converter
// gets null for it; lists of chords, keys or notes drop such an element instead.
template <class Node, class Value>
std::vector<Node> ReadValueNodes(const json* list, const std::string& key, Value (*convert)(const json*)) {
  std::vector<Node> nodes;
  ForEachElement(list, [&](const json& e) {
    nodes.emplace_back(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence), convert(Member(e, key)));
  });
  return nodes;
}

// A chord of the current form (the harmony framework's own) or of the older
// one {"root":{"nr","enh"},"basic":…,"notes":[…]}; none when a text is missing.
std::optional<CHarmAnlsChordForMetro> ReadChord(const json* value, bool olderForm) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  CHarmAnlsChord chord;
  if (!olderForm) {
    std::optional<CHarmAnlsChord> read = CHarmAnlsChord::FromDictionary(*value);
    if (!read) return std::nullopt;
    chord = *read;
  } else {
    const json* rootMember = Member(*value, kRoot);
    if (rootMember == nullptr) return std::nullopt;
    const std::optional<CNote> root = NoteFromJSONDict(*rootMember);
    if (!root) return std::nullopt;
    // The number is narrowed to a signed byte before it becomes the enumeration, so values outside
    // -128 to 127 wrap: 257 is read as 1.
    const auto basic = static_cast<TBasicChord>(static_cast<std::int8_t>(ToInt64(Member(*value, kBasic))));
    CChordHeavy heavy(*root, basic, CChordHeavy::DefaultWrapIntvl);
    ForEachElement(Member(*value, kNotes), [&](const json& n) {
      // An unreadable note is passed over, whereas an unreadable root above gives up the whole
      // chord.
      if (const std::optional<CNote> note = NoteFromJSONDict(n)) heavy.AddNote(*note);
    });
    chord.SetFromChordHeavy(heavy);
  }
  // Set after both branches, so nothing that reading the chord may have put into these fields
  // survives.
  chord.segmentIndex = -1;
  chord.alternativeIndex = -1;
  CHarmAnlsChordForMetro forMetro(chord);
  forMetro.tag = 0;
  return forMetro;
}

std::vector<MetroChordNode> ReadChordList(const json& d, const std::string& current, const std::string& older) {
  std::vector<MetroChordNode> nodes;
  const json* list = Member(d, current);
  // The key that is present decides the form for the whole list, not element by element. A list
  // under the current key hides the older one even when it is empty.
  const bool olderForm = list == nullptr;
  if (olderForm) list = Member(d, older);
  ForEachElement(list, [&](const json& e) {
    if (auto chord = ReadChord(Member(e, metroJSONKey_Chord), olderForm)) {
      nodes.emplace_back(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence), *chord);
    }
  });
  return nodes;
}

void ReadHints(const json* hintsMember, CMetroAnalyzerHints& hints) {
  if (hintsMember == nullptr || !hintsMember->is_object()) return;
  const json& h = *hintsMember;
  std::vector<CMetroAnalyzerHints::BeatHint> beatHints;
  ForEachElement(Member(h, metroJSONKey_TimedHintList), [&](const json& e) {
    const json* t = Member(e, metroJSONKey_Time);
    // A beat hint without a time is dropped, unlike the nodes of the other lists, which are kept.
    if (t == nullptr) return;
    const json* downbeat = Member(e, metroJSONKey_BeatIsDownbeat);
    // The second field is 0.0 for a downbeat and -1.0 for other beats. The member must convert to
    // exactly 1 to mark a downbeat; other numbers do not.
    beatHints.push_back({ToDouble(t), downbeat != nullptr && ToInt32(downbeat) == 1 ? 0.0 : -1.0, false, false});
  });
  // The document may list hints in any order. The stable sort leaves hints of equal time in the
  // order they were written.
  std::stable_sort(beatHints.begin(), beatHints.end(),
                   [](const auto& a, const auto& b) { return a.time < b.time; });
  hints.beatHints = std::move(beatHints);
  // Group indices refer to the beat hints, so without hints they are not read.
  if (!hints.beatHints.empty()) {
    if (const json* groups = Member(h, metroJSONKey_TimedHintGroupIdxList); groups != nullptr && groups->is_array()) {
      for (const json& g : *groups) hints.groupStarts.push_back(ToInt32(&g));
    }
  }
  ForEachElement(Member(h, metroJSONKey_SignTimeList), [&](const json& e) {
    const json* t = Member(e, metroJSONKey_Time);
    const auto text = ToText(Member(e, metroJSONKey_SignTime));
    if (t == nullptr || !text) return;
    // The temporary string lives until the whole call has finished, so the pointer taken from it
    // stays valid for the conversion.
    hints.AddTimeSignatureHint(ToDouble(t), SignTimeFromString(std::string(*text).c_str()));
  });
  std::vector<CMetroAnalyzerHints::LockRangeHint> ranges;
  ForEachElement(Member(h, metroJSONKey_LockRangeHintList), [&](const json& e) {
    const json* t = Member(e, metroJSONKey_Time);
    const json* duration = Member(e, metroJSONKey_Length);
    // A lock range needs both its time and its length; with one of them missing it is skipped.
    if (t != nullptr && duration != nullptr) ranges.push_back({ToDouble(t), ToDouble(duration)});
  });
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  hints.lockRangeHints = std::move(ranges);
}

// At most kMaxBeatsPerSecondOfDuration beats per second of the duration (and
// at least room for a few), whatever a tempo curve asks for.
std::size_t MaxBeatsOfDuration(double duration) {
  // The duration must be finite and not negative, as ReadResult ensures, since converting another
  // value to an unsigned size is undefined. A duration of 0 still leaves room for 2 beats.
  return static_cast<std::size_t>(std::floor(duration * kMaxBeatsPerSecondOfDuration) + 2);
}

void BoundBeats(MetroBeatList& beats, double duration) {
  const std::size_t bound = MaxBeatsOfDuration(duration);
  // Cuts from the end, so the earliest beats are the ones kept.
  if (beats.size() > bound) beats.resize(bound);
}

// The first-bar fallback: every 4th beat from idx on, the first not below limit.
double DownbeatFromFirstBarIndex(const CMetroResult& r, const json* firstBarIdx) {
  // Needs the beats, the duration and the relevant start to be in place. With beats every 0.5 s
  // from 0, index 2 and a relevant start of 3, the limit is 2.99: beat 2 at 1.0 is too early, beat
  // 6 at 3.0 is returned. An index past the list is cut to its size, so the loop does not run.
  const std::int64_t idx = std::max<std::int64_t>(ToInt64(firstBarIdx), 0);
  const double limit = std::min(std::max(r.relevantStartTime, 0.0), r.duration) - 0.01;
  for (std::size_t i = static_cast<std::size_t>(std::min<std::int64_t>(idx, static_cast<std::int64_t>(r.beatList.size())));
       i < r.beatList.size(); i += 4) {
    if (r.beatList[i].time >= limit) return r.beatList[i].time;
  }
  // The value that stands for no downbeat.
  return -1;
}

// Fills the result in order of dependence: the duration first, because it bounds what follows,
// then the relevant range, the beats, the downbeat and the signatures, and at the end whichever of
// tempo and beats is still missing. Without a usable duration it returns early with a result of
// duration 0.
CMetroResult ReadResult(const json& d, int nesting) {
  CMetroResult r(0.0, false);
  const json* len = MemberOr(d, metroJSONKey_Length, metroJSONKey_LengthOLD);
  if (len == nullptr) return r;
  const double duration = ToDouble(len);
  // A duration of 0 passes. The finite test is needed for NaN, which would slip through both
  // comparisons.
  if (!std::isfinite(duration) || duration < 0 || duration > kMaxResultDurationSeconds) return r;

  if (const json* initial = Member(d, metroJSONKey_InitialResult);
      initial != nullptr && initial->is_object() && nesting < kMaxNestedResults) {
    // The assignment replaces the whole of r, so this step has to come before any other member is
    // read into it.
    r = ReadResult(*initial, nesting + 1);
    r.MakeInitialResult();
    r.Reset();
  }
  if (const json* context = Member(d, metroJSONKey_RecordingContext);
      context != nullptr && context->is_object() && nesting < kMaxNestedResults) {
    // This object ends with the block while r lives on, so SetRecordingContext has to take a copy
    // and not keep the pointer.
    const CMetroResult recordingContext = ReadResult(*context, nesting + 1);
    r.SetRecordingContext(&recordingContext);
  }
  if (const json* version = Member(d, metroJSONKey_Version)) r.version = kit::json::ToUInt32(version);

  r.duration = duration;
  r.offset = Num(d, metroJSONKey_Offset);
  const double rs = ToDouble(MemberOr(d, metroJSONKey_RelevantStartTime, metroJSONKey_RelevantStartTimeOLD));
  const double re = ToDouble(MemberOr(d, metroJSONKey_RelevantEndTime, metroJSONKey_RelevantEndTimeOLD));
  // A range of 1 s or less counts as not given: 0 and 0.5 become 0 and the duration. The
  // comparison also fails for NaN, which ends in the same fallback.
  if (re - rs > 1) {
    r.relevantStartTime = rs;
    r.relevantEndTime = re;
  } else {
    r.relevantStartTime = 0;
    r.relevantEndTime = duration;
  }
  r.creationTime = Num(d, metroJSONKey_CreationTime);
  r.modificationTime = Num(d, metroJSONKey_ModificationTime);
  r.savedTime = Num(d, metroJSONKey_SavedTime);
  r.mtrEndAtRecordingTime = Num(d, metroJSONKey_MtrEndAtRecordingTime);

  // Holds pointers to the shared key strings, so the table copies no text. A new flag needs a row
  // here and a line in the writer.
  const std::pair<const std::string*, std::uint32_t> flagKeys[] = {
      {&metroJSONKey_MusicDetection_WasPerformed, CMetroResult::kMusicDetectionWasPerformed},
      {&metroJSONKey_MusicDetection_WasDetected, CMetroResult::kMusicWasDetected},
      {&metroJSONKey_UserEdited, CMetroResult::kUserEdited},
      {&metroJSONKey_ArrangeTapsWereUsedInAnalysis, CMetroResult::kArrangeTapsWereUsedInAnalysis},
      {&metroJSONKey_ResultWasCreatedFromKadroTempoMap, CMetroResult::kCreatedFromTempoMap},
      {&metroJSONKey_ResultWasCreatedFromKadroArrange, CMetroResult::kCreatedFromArrange},
      {&metroJSONKey_ResultIsDirty, CMetroResult::kIsDirty},
  };
  // Cleared explicitly, because r may have started out as the nested initial result.
  r.flags = 0;
  for (const auto& [key, bit] : flagKeys) {
    if (ToInt32(Member(d, *key)) != 0) r.flags |= bit;
  }
  r.snapToTransients = kit::json::ToBool(Member(d, metroJSONKey_SnapToTransients)) ? 1 : 0;

  MetroBeatList beats;
  ForEachElement(MemberOr(d, metroJSONKey_BeatList, metroJSONKey_BeatListOLD),
                 [&](const json& e) { beats.push_back(ReadBeat(e)); });
  // The beats are repaired as read, then their start is made valid, then they are fitted to the
  // duration. The cut comes last so that it also covers what the fitting returns.
  CheckAndRepairBeatList(beats);
  // Written as a negated comparison so that NaN is caught along with negative times.
  if (!beats.empty() && !(beats.front().time >= 0)) beats.front().time = 0;
  r.beatList = AdjustBeatListRange(0, duration, beats, 0);
  BoundBeats(r.beatList, duration);

  ForEachElement(Member(d, metroJSONKey_OnsetList), [&](const json& e) { r.onsetList.push_back(ReadBeat(e)); });
  r.tempoList = ReadValueNodes<MetroTempoNode>(Member(d, metroJSONKey_TempoList), metroJSONKey_Tempo, ToDouble);

  if (const json* db = MemberOr(d, metroJSONKey_DownBeatPosition, metroJSONKey_DownBeatPositionOLD)) {
    const double time = ToDouble(db);
    // Infinity and NaN are turned into -1, so later code meets either a finite position or the
    // mark for none.
    r.downbeatPosition = std::isfinite(time) ? time : -1;
  } else {
    // Must stay below the reading of the beats and the relevant range, since both are searched
    // here.
    r.downbeatPosition = DownbeatFromFirstBarIndex(r, Member(d, metroJSONKey_FirstBarIdx));
  }

  ForEachElement(MemberOr(d, metroJSONKey_SignTimeList, metroJSONKey_SignTimeListOLD), [&](const json& e) {
    const auto text = ToText(MemberOr(e, metroJSONKey_SignTime, metroJSONKey_SignTimeOLD));
    if (!text) return;
    // An unreadable time or confidence does not cost the entry; only a missing signature text
    // does, just above.
    r.signTimeList.emplace_back(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence),
                                SignTimeFromString(std::string(*text).c_str()));
  });
  r.CleanupSignTimes();
  // The downbeat is snapped before the signatures, and the same two calls run in the same order
  // further down once beats have been derived.
  r.SnapDownbeatPosition();
  r.SnapSignTimes();

  r.tuningList = ReadValueNodes<MetroTuningNode>(Member(d, metroJSONKey_TuningList), metroJSONKey_Tuning, ToDouble);
  r.swingList = ReadValueNodes<MetroSwingNode>(Member(d, metroJSONKey_SwingList), metroJSONKey_Swing, ToDouble);
  r.audioRMSList =
      ReadValueNodes<MetroAudioRMSNode>(Member(d, metroJSONKey_AudioRMSList), metroJSONKey_AudioRMS, ToDouble);
  r.audioPeakList =
      ReadValueNodes<MetroAudioPeakNode>(Member(d, metroJSONKey_AudioPeakList), metroJSONKey_AudioPeak, ToDouble);
  ForEachElement(Member(d, metroJSONKey_RhythmicContentList), [&](const json& e) {
    r.rhythmicContentList.emplace_back(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence),
                                       static_cast<MetroRhythmicContent>(ToInt32(Member(e, metroJSONKey_RhythmicContent))));
  });

  ForEachElement(Member(d, metroJSONKey_SignKeyList), [&](const json& e) {
    const json* key = Member(e, metroJSONKey_SignKey);
    // A key signature that is missing or cannot be read drops the node; there is no default for
    // it.
    if (key == nullptr) return;
    if (const std::optional<CSignKeyHeavy> signKey = CSignKeyHeavy::FromJSONDict(*key)) {
      r.signKeyList.emplace_back(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence), *signKey);
    }
  });

  r.chordList = ReadChordList(d, metroJSONKey_ChordList, metroJSONKey_ChordListV0);
  r.chordsFromSaliencesList = ReadChordList(d, metroJSONKey_ChordFromSaliencesList, metroJSONKey_ChordFromSaliencesListV0);

  ForEachElement(Member(d, metroJSONKey_BassLineList), [&](const json& e) {
    const json* note = Member(e, metroJSONKey_BassLine);
    if (note == nullptr) return;
    if (const std::optional<CNote> bass = NoteFromJSONDict(*note)) {
      r.bassLineList.emplace_back(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence), *bass);
    }
  });

  {
    // The form of the chords is chosen per list, as in ReadChordList.
    const json* list = Member(d, metroJSONKey_ChordCandidatesList);
    const bool olderForm = list == nullptr;
    if (olderForm) list = Member(d, metroJSONKey_ChordCandidatesListV0);
    ForEachElement(list, [&](const json& e) {
      std::vector<CMetroChordCandidate> candidates;
      ForEachElement(Member(e, metroJSONKey_ChordCandidates), [&](const json& c) {
        if (const auto chord = ReadChord(Member(c, metroJSONKey_Chord), olderForm)) {
          // The candidate's confidence comes from its own member, not from the confidence of the
          // node around it.
          candidates.push_back(ReduceChordToCandidate(*chord, Num(c, kDConfidence)));
        }
      });
      // The node is added even when none of its candidates could be read, and then holds an empty
      // list.
      r.chordCandidatesList.emplace_back(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence),
                                         std::move(candidates));
    });
  }

  // The number is read with 64 bits and cut to 32, so one written as unsigned keeps its bits:
  // 4294967295 becomes -1.
  ForEachElement(Member(d, metroJSONKey_MusicalContentList), [&](const json& e) {
    r.musicalContentList.emplace_back(
        Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence),
        static_cast<MetroMusicalContent>(static_cast<std::int32_t>(ToInt64(Member(e, metroJSONKey_MusicalContent)))));
  });

  // One reader for both note lists. The note and its length sit one level deeper, inside the
  // melody member, which is why that is tested for null before it is searched. A missing length
  // does not drop the node, but a missing note does.
  const auto readMelody = [&](const std::string& key, std::vector<MetroMelodyNode>& nodes) {
    ForEachElement(Member(d, key), [&](const json& e) {
      const json* melody = Member(e, metroJSONKey_Melody);
      const json* noteMember = melody != nullptr ? Member(*melody, kNote) : nullptr;
      if (noteMember == nullptr) return;
      const std::optional<CNote> note = NoteFromJSONDict(*noteMember);
      if (!note) return;
      nodes.emplace_back(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence),
                         CNoteWithLength{*note, Num(*melody, kLength)});
    });
  };
  readMelody(metroJSONKey_MelodyList, r.melodyList);
  readMelody(metroJSONKey_PitchEditNotesList, r.pitchEditNoteList);

  ForEachElement(Member(d, metroJSONKey_ScaleList), [&](const json& e) {
    const json* scale = Member(e, metroJSONKey_Scale);
    if (scale == nullptr) return;
    if (const std::optional<CScaleHeavy> read = ScaleFromJSONDict(*scale)) {
      r.scaleList.emplace_back(Num(e, metroJSONKey_Time), Num(e, metroJSONKey_Confidence), *read);
    }
  });

  ReadHints(Member(d, metroJSONKey_Hints), r.hints);
  ForEachElement(Member(d, metroJSONKey_BeatCorrectionList),
                 [&](const json& e) { r.beatCorrectionList.push_back(ReadBeat(e)); });

  // Fills in one list from the other. When both are present they are kept as read, and when both
  // are empty they stay so.
  if (r.tempoList.empty() && !r.beatList.empty()) {
    r.tempoList = RawTempoListFromBeats(r.beatList, true, 0, duration);
  } else if (!r.tempoList.empty() && r.beatList.empty()) {
    // The curve needs an anchor, so an unknown downbeat becomes 0. This changes the result itself,
    // which from here on has a downbeat.
    if (!(r.downbeatPosition >= 0)) r.downbeatPosition = 0;
    // The walk stops where BoundBeats would cut: a wild tempo costs no more than a sane one.
    r.beatList = CreateBeatsFromTempoCurveAndBeatAnchor(r.tempoList, r.downbeatPosition, duration, 5e-5, 960,
                                                        MaxBeatsOfDuration(duration));
    BoundBeats(r.beatList, duration);
    // The first round of snapping ran while the beat list was empty, so it is repeated against the
    // derived beats.
    r.SnapDownbeatPosition();
    r.SnapSignTimes();
  }
  return r;
}

}  // namespace

// Reduces a chord to root, code and bass in two passes: the interval set is first looked up as a
// whole, then searched for the first known set it contains. An undefined chord gives -1 for all
// three.
CMetroChordCandidate ReduceChordToCandidate(const CChordLite& chord, double confidence) {
  if (chord.IsUndef()) return CMetroChordCandidate(-1, -1, -1, confidence);
  // Folds the pitch into 0 to 11, so 14 becomes 2, while a negative value stays the single mark
  // -1.
  const int root = chord.root < 0 ? -1 : chord.root % 12;
  // kNoBass has to be tested before the folding, which would turn it into an ordinary pitch.
  const int bass = (chord.bass < 0 || chord.bass == CChordLite::kNoBass) ? -1 : chord.bass % 12;
  const std::uint32_t mask = chord.intervals.Mask();
  const auto bits = [](std::initializer_list<int> intervals) { return CSemitones(intervals).Mask(); };
  // This pass comes first because it knows sets that the second one lacks: {0, 3, 7, 11} gives 11
  // here, but would match {0, 3, 7} below and give 1.
  const std::pair<std::uint32_t, int> exact[] = {
      {0, -1},  {bits({0}), -10}, {bits({0, 4, 7}), 0}, {bits({0, 3, 7}), 1}, {bits({0, 3, 6}), 2},
      {bits({0, 4, 8}), 3}, {bits({0, 2, 7}), 4}, {bits({0, 5, 7}), 5}, {bits({0, 7}), 6},
      {bits({0, 4, 7, 10}), 7}, {bits({0, 4, 7, 11}), 9}, {bits({0, 3, 7, 10}), 10}, {bits({0, 3, 7, 11}), 11},
  };
  for (const auto& [m, code] : exact) {
    if (mask == m) return CMetroChordCandidate(root, code, bass, confidence);
  }
  // The order decides, since several rows can fit. Sets of four stand before the triads inside
  // them, so {0, 2, 4, 7, 10} gives 7 and not 0. The pair {0, 7} is part of many rows and
  // therefore stands last.
  const std::pair<std::uint32_t, int> contained[] = {
      {bits({0, 4, 7, 10}), 7}, {bits({0, 4, 7, 11}), 9}, {bits({0, 3, 7, 10}), 10}, {bits({0, 4, 7}), 0},
      {bits({0, 3, 7}), 1},     {bits({0, 3, 6}), 2},     {bits({0, 4, 8}), 3},      {bits({0, 5, 7}), 5},
      {bits({0, 2, 7}), 4},     {bits({0, 7}), 6},
  };
  for (const auto& [m, code] : contained) {
    if ((mask & m) == m) return CMetroChordCandidate(root, code, bass, confidence);
  }
  // Nothing fitted, as with {0, 4}; root and bass are still passed on.
  return CMetroChordCandidate(root, -10, bass, confidence);
}

CMetroResult CreateMetroResultWithJSONDictionary(const nlohmann::json& dictionary) {
  return ReadResult(dictionary, 0);
}

std::optional<nlohmann::json> ParseResultJson(std::string_view text) {
  // The depth is measured on the raw text, before a document is built from it. Text nested exactly
  // to the limit is still accepted.
  if (kit::json::JsonNestingDepth(text, kMaxJsonNesting) > kMaxJsonNesting) return std::nullopt;
  // With the last argument false the parser reports bad input through a discarded value instead of
  // an exception, which the next line turns into no result.
  json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// Reads a different layout: an array of beats with start times beside an optional track object. At
// least two beats are needed because the tempo comes from the first interval; with fewer the
// result has duration 0.
CMetroResult CMetroResult::CreateMetroResultWithJSONDictionaryInternal(const nlohmann::json& dictionary) {
  const json* beats = Member(dictionary, "beats");
  if (beats == nullptr || !beats->is_array() || beats->size() < 2) return CMetroResult(0.0, false);
  const json* trackMember = Member(dictionary, "track");
  // A named object and not a temporary, so that the reference below stays valid to the end of the
  // function.
  const json emptyTrack = json::object();
  const json& track = trackMember != nullptr ? *trackMember : emptyTrack;
  double duration = Num(track, "duration");
  // An unusable duration is replaced by 0 here, whereas ReadResult gives up on the document.
  if (!std::isfinite(duration) || duration < 0 || duration > kMaxResultDurationSeconds) duration = 0;
  const double offset = Num(track, "offset_seconds");
  // Indexed by the number of beats per bar. The counts 0 and 8 have no signature of their own here
  // and map to eMetroSign1_4.
  static constexpr MetroSignature kByBeatsPerBar[] = {
      eMetroSign1_4, eMetroSign1_4, eMetroSign2_4, eMetroSign3_4, eMetroSign4_4, eMetroSign5_4, eMetroSign6_8,
      eMetroSign7_8, eMetroSign1_4, eMetroSign9_8, eMetroSign10_8, eMetroSign11_8, eMetroSign12_8};
  const std::int64_t n = ToInt64(Member(track, "time_signTimes"));
  // The range test guards the index; counts outside 0 to 12 get the same signature as 0.
  const MetroSignature signature = (n >= 0 && n <= 12) ? kByBeatsPerBar[n] : eMetroSign1_4;
  const auto start = [](const json& e) { return ToDouble(Member(e, "start")); };
  // Starts of 0.5 and 1.0 give 60 / 0.5 = 120. The offset is left out because it would cancel in
  // the difference.
  const double tempo = 60.0 / (start((*beats)[1]) - start((*beats)[0]));
  CMetroResult r(tempo, signature, CHarmAnlsChordForMetro(CHarmAnlsChord_Undef), 0, duration);
  for (const json& e : *beats) r.beatList.emplace_back(start(e) + offset, -1, 1);
  // Computed from the beats, so it has to follow the loop that adds them.
  r.tempoList = RawTempoListFromBeats(r.beatList, true, 0, duration);
  return r;
}
