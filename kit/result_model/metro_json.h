#pragma once
// Key texts of the result JSON documents and the two value writers every
// writer of those documents uses.
//
// Numbers follow the stream: writers set the precision to
// CMetroResult::SerializationPrecision (14) and leave the float format alone,
// so a double comes out as printf's %.14g would write it (120, 0.5, 1e+14).
#include <iosfwd>
#include <string_view>

#include "kit/export.h"

// A double in the stream's general format at the stream's precision; a value
// that is not finite is written as null, so the document stays valid JSON.
CW_EXPORT void AppendJsonNumber(std::ostream& os, double value);
// A member's key and colon, "key": (key texts need no escaping).
CW_EXPORT void AppendJsonKey(std::ostream& os, std::string_view key);
// A JSON string literal: `"` and `\` escaped, control characters as \n, \t,
// \r, \b, \f or \u00XX; every other byte (UTF-8 included) as it is.
CW_EXPORT void AppendJsonText(std::ostream& os, std::string_view text);

// Keys of the result document. The four flag keys that do not fit 24
// characters are text objects, the others fixed-size character arrays.
inline constexpr char sMetroJSONKey_InitialResult[24] = "initial";
inline constexpr char sMetroJSONKey_RecordingContext[24] = "rec_ctx";
inline constexpr char sMetroJSONKey_Version[24] = "version";
inline constexpr char sMetroJSONKey_Length[24] = "duration";
inline constexpr char sMetroJSONKey_Offset[24] = "offset";
inline constexpr char sMetroJSONKey_DownBeatPosition[24] = "db_time";
inline constexpr char sMetroJSONKey_RelevantStartTime[24] = "relevant_start_time";
inline constexpr char sMetroJSONKey_RelevantEndTime[24] = "relevant_end_time";
inline constexpr char sMetroJSONKey_MtrEndAtRecordingTime[24] = "mtr_end";
inline constexpr char sMetroJSONKey_CreationTime[24] = "creationTime";
inline constexpr char sMetroJSONKey_ModificationTime[24] = "modificationTime";
inline constexpr char sMetroJSONKey_SavedTime[24] = "savedTime";
inline constexpr std::string_view sMetroJSONKey_MusicDetection_WasPerformed = "MusicDetectionWasPerformed";
inline constexpr char sMetroJSONKey_MusicDetection_WasDetected[24] = "MusicWasDetected";
inline constexpr std::string_view sMetroJSONKey_ArrangeTapsWereUsedInAnalysis = "ArrangeTapsWereUsedInAnalysis";
inline constexpr std::string_view sMetroJSONKey_ResultWasCreatedFromKadroTempoMap = "ResultWasCreatedFromKadroTempoMap";
inline constexpr std::string_view sMetroJSONKey_ResultWasCreatedFromKadroArrange = "ResultWasCreatedFromKadroArrange";
inline constexpr char sMetroJSONKey_UserEdited[24] = "UserEdited";
inline constexpr char sMetroJSONKey_ResultIsDirty[24] = "IsDirty";
inline constexpr char sMetroJSONKey_SnapToTransients[24] = "snapToTransients";
inline constexpr char sMetroJSONKey_BeatList[24] = "beats";
inline constexpr char sMetroJSONKey_OnsetList[24] = "Onsets";
inline constexpr char sMetroJSONKey_TempoList[24] = "Tempo";
inline constexpr char sMetroJSONKey_SignTimeList[24] = "time_signatures";
inline constexpr char sMetroJSONKey_SignKeyList[24] = "SignKeys";
inline constexpr char sMetroJSONKey_ChordList[24] = "ChordsV1";
inline constexpr char sMetroJSONKey_ChordFromSaliencesList[24] = "ChordsFromSaliencesV1";
inline constexpr char sMetroJSONKey_ChordCandidatesList[24] = "ChordCandidatesV1";
inline constexpr char sMetroJSONKey_MusicalContentList[24] = "MusicalContent";
inline constexpr char sMetroJSONKey_MelodyList[24] = "Melody";
inline constexpr char sMetroJSONKey_PitchEditNotesList[24] = "PitchEditNotes";
inline constexpr char sMetroJSONKey_BassLineList[24] = "BassLine";
inline constexpr char sMetroJSONKey_ScaleList[24] = "Scale";
inline constexpr char sMetroJSONKey_TuningList[24] = "Tuning";
inline constexpr char sMetroJSONKey_SwingList[24] = "Swing";
inline constexpr char sMetroJSONKey_Time[24] = "t";
inline constexpr char sMetroJSONKey_Confidence[24] = "conf";
inline constexpr char sMetroJSONKey_OnsetWeight[24] = "onset";
inline constexpr char sMetroJSONKey_Tempo[24] = "tempo";
inline constexpr char sMetroJSONKey_SignTime[24] = "signature";
inline constexpr char sMetroJSONKey_SignKey[24] = "signKey";
inline constexpr char sMetroJSONKey_Chord[24] = "chord";
inline constexpr char sMetroJSONKey_ChordCandidates[24] = "chordCandidates";
inline constexpr char sMetroJSONKey_MusicalContent[24] = "musicalContent";
inline constexpr char sMetroJSONKey_Melody[24] = "melody";
inline constexpr char sMetroJSONKey_BassLine[24] = "bassline";
inline constexpr char sMetroJSONKey_Scale[24] = "scale";
inline constexpr char sMetroJSONKey_Swing[24] = "swing";
inline constexpr char sMetroJSONKey_Tuning[24] = "tuning";
inline constexpr char sMetroJSONKey_AudioRMS[24] = "audioRMS";
inline constexpr char sMetroJSONKey_AudioPeak[24] = "audioPeak";
inline constexpr char sMetroJSONKey_RhythmicContent[24] = "rhythmicContent";
inline constexpr char sMetroJSONKey_Segment[24] = "segment";
inline constexpr char sMetroJSONKey_BeatIsDownbeat[24] = "is_downbeat";
inline constexpr char sMetroJSONKey_Hints[24] = "hints";
inline constexpr char sMetroJSONKey_TimedHintList[24] = "TimedHintList";
inline constexpr char sMetroJSONKey_TimedHintGroupIdxList[24] = "THGList";
inline constexpr char sMetroJSONKey_TimedHint[24] = "TimedHint";
inline constexpr char sMetroJSONKey_LockRangeHintList[24] = "LockRangeHintList";
inline constexpr char sMetroJSONKey_BeatsInBar[24] = "bpb";
inline constexpr char sMetroJSONKey_ResultList[24] = "resultList";
inline constexpr char sMetroJSONKey_ResultListEntryIdentifier[24] = "resultListIdentifier";
inline constexpr char sMetroJSONKey_ResultListEntryResult[24] = "resultListResult";
inline constexpr char sMetroJSONKey_SegmentTree[24] = "SegmentTree";
inline constexpr char sMetroJSONKey_MetaData[24] = "MetaData";
inline constexpr char sMetroJSONKey_AudioRMSList[24] = "AudioRMSList";
inline constexpr char sMetroJSONKey_AudioPeakList[24] = "AudioPeakList";
inline constexpr char sMetroJSONKey_RhythmicContentList[24] = "RhythmicContentList";
inline constexpr char sMetroJSONKey_BeatCorrectionList[24] = "BeatCorrections";

// Older spellings, read but never written.
inline constexpr char sMetroJSONKey_LengthOLD[24] = "length";
inline constexpr char sMetroJSONKey_DownBeatPositionOLD[24] = "dbtime";
inline constexpr char sMetroJSONKey_RelevantStartTimeOLD[24] = "relevantStartTime";
inline constexpr char sMetroJSONKey_RelevantEndTimeOLD[24] = "relevantEndTime";
inline constexpr char sMetroJSONKey_BeatListOLD[24] = "Beats";
inline constexpr char sMetroJSONKey_SignTimeListOLD[24] = "Signature";
inline constexpr char sMetroJSONKey_SignTimeOLD[24] = "sign";
inline constexpr char sMetroJSONKey_ChordListV0[24] = "Chords";
inline constexpr char sMetroJSONKey_ChordFromSaliencesListV0[24] = "ChordsFromSaliences";
inline constexpr char sMetroJSONKey_ChordCandidatesListV0[24] = "ChordCandidates";
inline constexpr char sMetroJSONKey_FirstBarIdx[24] = "firstBarIdx";
