// CMetroResult as the result JSON document and the beats-only document.
#include <limits>
#include <ostream>
#include <string_view>

#include "kit/result_model/metro_result.h"

namespace {

// Every member after the first: a comma, the key and the colon.
void Key(std::ostream& os, std::string_view key) {
  os.put(',');
  AppendJsonKey(os, key);
}

void Member(std::ostream& os, std::string_view key, double value) {
  Key(os, key);
  AppendJsonNumber(os, value);
}

// Flags are written as the numbers 1 and 0, not as true and false; the reader counts a nonzero
// number as set.
void Flag(std::ostream& os, std::string_view key, std::uint32_t flags, std::uint32_t bit) {
  Key(os, key);
  os << ((flags & bit) != 0 ? 1 : 0);
}

// An empty list still writes the key with []. The derived beat and tempo lists rely on this, since
// they call here directly and keep their member even if the derivation yields nothing.
template <class List>
void WriteNodes(std::ostream& os, std::string_view key, const List& list) {
  Key(os, key);
  os << '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) os << ',';
    AppendNodeJsonString(list[i], os);
  }
  os << ']';
}

// Lists are written only when they hold nodes.
template <class List>
void NodeArray(std::ostream& os, std::string_view key, const List& list) {
  if (!list.empty()) WriteNodes(os, key, list);
}

}  // namespace

std::ostream& CMetroResult::AppendJsonString(std::ostream& os, const std::string& metaData,
                                             bool omitBookkeeping) const {
  // The version opens the object by hand because Key puts a comma in front of its member. Whatever
  // is added to the document has to follow this line, or the object would start with a comma.
  os << "{\"" << sMetroJSONKey_Version << "\":" << version;
  // Nested results go through this same method, so they can nest further. They are written without
  // metadata but with their bookkeeping, even when the outer call omits its own.
  if (initial_) {
    Key(os, sMetroJSONKey_InitialResult);
    initial_->AppendJsonString(os, std::string(), false);
  }
  if (recording_context_) {
    Key(os, sMetroJSONKey_RecordingContext);
    recording_context_->AppendJsonString(os, std::string(), false);
  }
  Member(os, sMetroJSONKey_Offset, offset);
  Member(os, sMetroJSONKey_Length, duration);
  Member(os, sMetroJSONKey_DownBeatPosition, downbeatPosition);
  Member(os, sMetroJSONKey_RelevantStartTime, relevantStartTime);
  Member(os, sMetroJSONKey_RelevantEndTime, relevantEndTime);
  Member(os, sMetroJSONKey_MtrEndAtRecordingTime, mtrEndAtRecordingTime);
  // Two results that differ only in times or flags write the same text when bookkeeping is
  // omitted. The snap setting below is outside this block and is written either way.
  if (!omitBookkeeping) {
    Member(os, sMetroJSONKey_CreationTime, creationTime);
    Member(os, sMetroJSONKey_ModificationTime, modificationTime);
    Member(os, sMetroJSONKey_SavedTime, savedTime);
    Flag(os, sMetroJSONKey_MusicDetection_WasPerformed, flags, kMusicDetectionWasPerformed);
    // Whether music was found has a meaning only after a detection ran, so the member is absent
    // otherwise.
    if ((flags & kMusicDetectionWasPerformed) != 0) {
      Flag(os, sMetroJSONKey_MusicDetection_WasDetected, flags, kMusicWasDetected);
    }
    Flag(os, sMetroJSONKey_ArrangeTapsWereUsedInAnalysis, flags, kArrangeTapsWereUsedInAnalysis);
    Flag(os, sMetroJSONKey_ResultWasCreatedFromKadroTempoMap, flags, kCreatedFromTempoMap);
    Flag(os, sMetroJSONKey_ResultWasCreatedFromKadroArrange, flags, kCreatedFromArrange);
    Flag(os, sMetroJSONKey_UserEdited, flags, kUserEdited);
    Flag(os, sMetroJSONKey_ResultIsDirty, flags, kIsDirty);
  }
  Key(os, sMetroJSONKey_SnapToTransients);
  // The cast makes the stream print a number; a character-sized integer would come out as a raw
  // character.
  os << static_cast<unsigned>(snapToTransients);

  // A result holding only one of beats and tempo writes the other derived from
  // it, so every document carries both.
  if (!beatList.empty()) {
    WriteNodes(os, sMetroJSONKey_BeatList, beatList);
  } else if (!tempoList.empty()) {
    // A downbeat position of -1 stands for none, and the curve is then anchored at 0. The reader
    // picks the same anchor when it has to derive beats itself.
    const double anchor = downbeatPosition == -1 ? 0 : downbeatPosition;
    WriteNodes(os, sMetroJSONKey_BeatList,
               CreateBeatsFromTempoCurveAndBeatAnchor(tempoList, anchor, duration, 5e-5, 960));
  }
  NodeArray(os, sMetroJSONKey_OnsetList, onsetList);
  if (!tempoList.empty()) {
    WriteNodes(os, sMetroJSONKey_TempoList, tempoList);
  } else if (!beatList.empty()) {
    // The derived list goes straight into the stream; the result itself is const and keeps its
    // empty tempo list.
    WriteNodes(os, sMetroJSONKey_TempoList, RawTempoListFromBeats(beatList, false, 0, duration));
  }
  NodeArray(os, sMetroJSONKey_SignTimeList, signTimeList);
  NodeArray(os, sMetroJSONKey_SignKeyList, signKeyList);
  NodeArray(os, sMetroJSONKey_ChordList, chordList);
  NodeArray(os, sMetroJSONKey_ChordFromSaliencesList, chordsFromSaliencesList);
  NodeArray(os, sMetroJSONKey_ChordCandidatesList, chordCandidatesList);
  NodeArray(os, sMetroJSONKey_MusicalContentList, musicalContentList);
  NodeArray(os, sMetroJSONKey_MelodyList, melodyList);
  NodeArray(os, sMetroJSONKey_PitchEditNotesList, pitchEditNoteList);
  NodeArray(os, sMetroJSONKey_BassLineList, bassLineList);
  NodeArray(os, sMetroJSONKey_ScaleList, scaleList);
  NodeArray(os, sMetroJSONKey_TuningList, tuningList);
  NodeArray(os, sMetroJSONKey_SwingList, swingList);
  if (hints.HasHintsToWrite()) {
    Key(os, sMetroJSONKey_Hints);
    hints.AppendJsonString(os);
  }
  NodeArray(os, sMetroJSONKey_BeatCorrectionList, beatCorrectionList);
  NodeArray(os, sMetroJSONKey_AudioRMSList, audioRMSList);
  NodeArray(os, sMetroJSONKey_AudioPeakList, audioPeakList);
  NodeArray(os, sMetroJSONKey_RhythmicContentList, rhythmicContentList);
  if (!metaData.empty()) {
    Key(os, sMetroJSONKey_MetaData);
    // The text is inserted verbatim, so it must already be one complete JSON value. A plain word
    // has to arrive with its quotes, or the whole document stops parsing.
    os << metaData;
  }
  return os << '}';
}

// Writes one of two shapes. Without downbeat flags the document carries the downbeat position and
// plain beat nodes; with them the position is dropped and the beats themselves say whether they
// start a bar.
std::ostream& CMetroResult::AppendBeatsJsonString(std::ostream& os, const std::string& metaData,
                                                  bool withDownbeatFlags, bool withOnsets) const {
  os << "{\"" << sMetroJSONKey_Offset << "\":";
  AppendJsonNumber(os, offset);
  Member(os, sMetroJSONKey_Length, duration);
  if (!withDownbeatFlags) Member(os, sMetroJSONKey_DownBeatPosition, downbeatPosition);
  Key(os, "metadata");
  // An empty text would leave the member without a value.
  os << (metaData.empty() ? std::string_view("\"\"") : std::string_view(metaData));
  Member(os, sMetroJSONKey_RelevantStartTime, relevantStartTime);
  Member(os, sMetroJSONKey_RelevantEndTime, relevantEndTime);
  if (!beatList.empty()) {
    if (!withDownbeatFlags) {
      WriteNodes(os, sMetroJSONKey_BeatList, beatList);
    } else {
      // Bar starts as the bar iterator finds them from the first bar on.
      constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
      // The iterator supplies the first bar start and the signature index valid there; the loop
      // below counts on from these without it. If there is no bar, expected is kNone, which no
      // beat index reaches, and the beats are all written as false.
      const CMetroDownbeatIterator first(this, true);
      std::size_t expected = first.IsEnd() ? kNone : first.BeatIdx();
      std::size_t sign = first.SignTimeIdx();
      Key(os, sMetroJSONKey_BeatList);
      os << '[';
      for (std::size_t i = 0; i < beatList.size(); ++i) {
        const MetroBeat& beat = beatList[i];
        const bool is_downbeat = i == expected;
        if (is_downbeat) {
          // Beats count as four to the bar when no signature exists at this index.
          const std::size_t n = sign < signTimeList.size()
                                    ? static_cast<std::size_t>(MetroSignatureBeatsPerBar(signTimeList[sign].signature))
                                    : 4;
          // The next bar starts n beats later. With 10 beats and four to the bar from beat 1,
          // expected runs 1, 5, 9; 13 lies past the end and becomes kNone, which ends the marking.
          expected = expected + n < beatList.size() ? expected + n : kNone;
          // The following signature takes over once the coming bar start reaches it, with 0.01 s
          // of slack: a signature at 8.0 already applies to a bar starting at 7.995. The test for
          // kNone must stay first, because expected is used as an index right after it.
          if (expected != kNone && sign + 1 < signTimeList.size() &&
              beatList[expected].time >= signTimeList[sign + 1].time - 0.01) {
            ++sign;
          }
        }
        if (i > 0) os << ',';
        os << "{\"" << sMetroJSONKey_Time << "\":";
        AppendJsonNumber(os, beat.time);
        Member(os, sMetroJSONKey_Confidence, beat.confidence);
        Member(os, sMetroJSONKey_OnsetWeight, beat.onsetWeight);
        Key(os, sMetroJSONKey_BeatIsDownbeat);
        os << (is_downbeat ? "true" : "false") << '}';
      }
      os << ']';
    }
  }
  NodeArray(os, sMetroJSONKey_SignTimeList, signTimeList);
  // Onsets need both the caller's request and a list that is not empty.
  if (withOnsets) NodeArray(os, sMetroJSONKey_OnsetList, onsetList);
  return os << '}';
}
