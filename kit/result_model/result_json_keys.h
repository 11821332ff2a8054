/*
 * Declares the member names shared by the code that reads result documents, as ready-made strings
 * so that a lookup builds no temporary. The names fall into members of the result object, members
 * of list elements, hints, the container document and older spellings. The reader asks for a
 * current name first and turns to the older one when that is absent. Because the strings are
 * constructed at run time, a static object in another source file must not use them in its own
 * initialiser: the order between the two is not fixed.
 */
#pragma once
// The key texts of the result JSON documents as text objects, one per key
// constant of metro_json.h (metroJSONKey_X holds sMetroJSONKey_X): the
// readers look members up through these. Built once when the library loads,
// read-only afterwards.
#include <string>

#include "kit/export.h"

// This and the next name hold complete result documents, which the reader reads by recursion up to
// a fixed depth.
CW_EXPORT extern const std::string metroJSONKey_InitialResult;
CW_EXPORT extern const std::string metroJSONKey_RecordingContext;
CW_EXPORT extern const std::string metroJSONKey_Version;
// Names the duration of a result and also that of a lock range hint, so changing its text affects
// both.
CW_EXPORT extern const std::string metroJSONKey_Length;
CW_EXPORT extern const std::string metroJSONKey_Offset;
// When neither this name nor its older spelling is present, the reader works out the downbeat from
// metroJSONKey_FirstBarIdx.
CW_EXPORT extern const std::string metroJSONKey_DownBeatPosition;
// Start and end count only as a pair: the reader takes them when they lie more than 1 s apart and
// otherwise uses the whole duration.
CW_EXPORT extern const std::string metroJSONKey_RelevantStartTime;
CW_EXPORT extern const std::string metroJSONKey_RelevantEndTime;
CW_EXPORT extern const std::string metroJSONKey_MtrEndAtRecordingTime;
// The names from here to metroJSONKey_ResultIsDirty are bookkeeping, which the writer can leave
// out, so a reader must not depend on them.
CW_EXPORT extern const std::string metroJSONKey_CreationTime;
CW_EXPORT extern const std::string metroJSONKey_ModificationTime;
CW_EXPORT extern const std::string metroJSONKey_SavedTime;
CW_EXPORT extern const std::string metroJSONKey_MusicDetection_WasPerformed;
CW_EXPORT extern const std::string metroJSONKey_MusicDetection_WasDetected;
CW_EXPORT extern const std::string metroJSONKey_ArrangeTapsWereUsedInAnalysis;
CW_EXPORT extern const std::string metroJSONKey_ResultWasCreatedFromKadroTempoMap;
CW_EXPORT extern const std::string metroJSONKey_ResultWasCreatedFromKadroArrange;
CW_EXPORT extern const std::string metroJSONKey_UserEdited;
CW_EXPORT extern const std::string metroJSONKey_ResultIsDirty;
CW_EXPORT extern const std::string metroJSONKey_SnapToTransients;
CW_EXPORT extern const std::string metroJSONKey_BeatList;
CW_EXPORT extern const std::string metroJSONKey_OnsetList;
CW_EXPORT extern const std::string metroJSONKey_TempoList;
// Also used inside the hints object, where it lists signature hints.
CW_EXPORT extern const std::string metroJSONKey_SignTimeList;
CW_EXPORT extern const std::string metroJSONKey_SignKeyList;
CW_EXPORT extern const std::string metroJSONKey_ChordList;
CW_EXPORT extern const std::string metroJSONKey_ChordFromSaliencesList;
CW_EXPORT extern const std::string metroJSONKey_ChordCandidatesList;
CW_EXPORT extern const std::string metroJSONKey_MusicalContentList;
CW_EXPORT extern const std::string metroJSONKey_MelodyList;
CW_EXPORT extern const std::string metroJSONKey_PitchEditNotesList;
CW_EXPORT extern const std::string metroJSONKey_BassLineList;
CW_EXPORT extern const std::string metroJSONKey_ScaleList;
CW_EXPORT extern const std::string metroJSONKey_TuningList;
CW_EXPORT extern const std::string metroJSONKey_SwingList;
// Time and confidence are common to the elements of the node lists; most names after them hold an
// element's value.
CW_EXPORT extern const std::string metroJSONKey_Time;
CW_EXPORT extern const std::string metroJSONKey_Confidence;
CW_EXPORT extern const std::string metroJSONKey_OnsetWeight;
CW_EXPORT extern const std::string metroJSONKey_Tempo;
CW_EXPORT extern const std::string metroJSONKey_SignTime;
CW_EXPORT extern const std::string metroJSONKey_SignKey;
// Serves both the chord nodes and the single candidates within a candidates node.
CW_EXPORT extern const std::string metroJSONKey_Chord;
CW_EXPORT extern const std::string metroJSONKey_ChordCandidates;
CW_EXPORT extern const std::string metroJSONKey_MusicalContent;
// The elements of the pitch edit list keep their note under this name as well.
CW_EXPORT extern const std::string metroJSONKey_Melody;
CW_EXPORT extern const std::string metroJSONKey_BassLine;
CW_EXPORT extern const std::string metroJSONKey_Scale;
CW_EXPORT extern const std::string metroJSONKey_Swing;
CW_EXPORT extern const std::string metroJSONKey_Tuning;
CW_EXPORT extern const std::string metroJSONKey_AudioRMS;
CW_EXPORT extern const std::string metroJSONKey_AudioPeak;
CW_EXPORT extern const std::string metroJSONKey_RhythmicContent;
CW_EXPORT extern const std::string metroJSONKey_Segment;
CW_EXPORT extern const std::string metroJSONKey_BeatIsDownbeat;
CW_EXPORT extern const std::string metroJSONKey_Hints;
CW_EXPORT extern const std::string metroJSONKey_TimedHintList;
// Read only when the hints object yielded at least one beat hint.
CW_EXPORT extern const std::string metroJSONKey_TimedHintGroupIdxList;
CW_EXPORT extern const std::string metroJSONKey_TimedHint;
CW_EXPORT extern const std::string metroJSONKey_LockRangeHintList;
CW_EXPORT extern const std::string metroJSONKey_BeatsInBar;
// This name and the next two belong to the container document, not to a single result.
CW_EXPORT extern const std::string metroJSONKey_ResultList;
CW_EXPORT extern const std::string metroJSONKey_ResultListEntryIdentifier;
CW_EXPORT extern const std::string metroJSONKey_ResultListEntryResult;
CW_EXPORT extern const std::string metroJSONKey_SegmentTree;
CW_EXPORT extern const std::string metroJSONKey_MetaData;
CW_EXPORT extern const std::string metroJSONKey_AudioRMSList;
CW_EXPORT extern const std::string metroJSONKey_AudioPeakList;
CW_EXPORT extern const std::string metroJSONKey_RhythmicContentList;
CW_EXPORT extern const std::string metroJSONKey_BeatCorrectionList;
// The names ending in OLD are alternative spellings of the same members, passed to the lookup
// behind the current name.
CW_EXPORT extern const std::string metroJSONKey_LengthOLD;
CW_EXPORT extern const std::string metroJSONKey_DownBeatPositionOLD;
CW_EXPORT extern const std::string metroJSONKey_RelevantStartTimeOLD;
CW_EXPORT extern const std::string metroJSONKey_RelevantEndTimeOLD;
CW_EXPORT extern const std::string metroJSONKey_BeatListOLD;
CW_EXPORT extern const std::string metroJSONKey_SignTimeListOLD;
CW_EXPORT extern const std::string metroJSONKey_SignTimeOLD;
// The V0 names are more than spellings: a list found under one of them has its chords parsed in
// the older form.
CW_EXPORT extern const std::string metroJSONKey_ChordListV0;
CW_EXPORT extern const std::string metroJSONKey_ChordFromSaliencesListV0;
CW_EXPORT extern const std::string metroJSONKey_ChordCandidatesListV0;
// An index into the beat list, not a time; negative values are taken as 0.
CW_EXPORT extern const std::string metroJSONKey_FirstBarIdx;
