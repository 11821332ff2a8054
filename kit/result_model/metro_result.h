#pragma once
// CMetroResult: the outcome of one rhythm analysis on a time axis in seconds:
// beats, tempo curve, time signatures and downbeat, with optional harmonic,
// melodic and level lists, the analysis hints and two earlier versions of
// itself (the initial result and the recording context).
//
// A plain value, copied freely; copies share the initial result and the
// recording context. Every list stays sorted by node time. One thread edits a
// result at a time (the owner sees to it); nothing here throws but allocation.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/export.h"
#include "kit/file_access/transients.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/metro_json.h"
#include "kit/result_model/metro_nodes.h"
#include "kit/result_model/tempo_curve.h"

class CW_EXPORT CMetroResult {
 public:
  // Bits of `flags`.
  static constexpr std::uint32_t kMusicDetectionWasPerformed = 1u << 0;
  static constexpr std::uint32_t kMusicWasDetected = 1u << 1;  // written only with bit 0
  static constexpr std::uint32_t kUserEdited = 1u << 2;
  static constexpr std::uint32_t kArrangeTapsWereUsedInAnalysis = 1u << 3;
  static constexpr std::uint32_t kCreatedFromTempoMap = 1u << 4;   // the music application's tempo map
  static constexpr std::uint32_t kCreatedFromArrange = 1u << 5;    // the music application's arrangement
  static constexpr std::uint32_t kIsDirty = 1u << 7;               // changed since it was saved

  // Significant digits every writer of the result JSON sets on its stream.
  static constexpr int SerializationPrecision = 14;
  // Length 0, no nodes.
  static const CMetroResult EMPTY;

  double creationTime = 0;      // seconds since 1970, set by the owner
  double modificationTime = 0;  // seconds since 1970
  double savedTime = 0;         // seconds since 1970
  std::uint8_t snapToTransients = 0;
  std::uint32_t version = 2;
  std::uint32_t flags = 0;
  std::vector<MetroTempoNode> tempoList;
  std::vector<MetroChordNode> chordList;
  std::vector<MetroChordNode> chordsFromSaliencesList;
  std::vector<MetroChordCandidatesNode> chordCandidatesList;
  std::vector<MetroMusicalContentNode> musicalContentList;
  std::vector<MetroRhythmicContentNode> rhythmicContentList;
  std::vector<MetroMelodyNode> melodyList;
  std::vector<MetroMelodyNode> pitchEditNoteList;
  std::vector<MetroBassLineNode> bassLineList;
  std::vector<MetroSignTimeNode> signTimeList;
  std::vector<MetroSignKeyNode> signKeyList;
  std::vector<MetroTuningNode> tuningList;
  std::vector<MetroScaleNode> scaleList;
  std::vector<MetroSwingNode> swingList;
  MetroBeatList beatList;
  MetroBeatList onsetList;
  MetroBeatList beatCorrectionList;
  std::vector<MetroAudioRMSNode> audioRMSList;
  std::vector<MetroAudioPeakNode> audioPeakList;
  double offset = 0;                  // seconds: where time 0 lies in the source audio
  double duration = 0;                // seconds: length of the analysed audio
  double relevantStartTime = 0;       // seconds: start of the part that holds music
  double relevantEndTime = 1e12;      // seconds: its end; 1e12 for none
  double mtrEndAtRecordingTime = 0;   // seconds
  double downbeatPosition = -1;       // seconds: a beat that starts a bar; -1 for none
  CMetroAnalyzerHints hints;
  // Found by loop extraction; copied with the result, not written.
  std::vector<MetroLoopPoint> loopPoints;
  // End of the music the music detector found, seconds; not written.
  double musicEndTime = 0;

  // Construction (fields as above).
  CMetroResult() = default;
  // withDefaults seeds one node at time 0, confidence -1, in: tempo (120), time
  // signatures (4/4), chords and chords from saliences (the undefined chord),
  // chord candidates (none), tuning (0), scale (the default scale) and key
  // signatures (from it), swing (0.5).
  CMetroResult(double length, bool withDefaults);
  // The seeded result with the given tempo, signature, chord (chord list only)
  // and tuning.
  CMetroResult(double tempo, MetroSignature signature, const CHarmAnlsChordForMetro& chord, double tuning,
               double length);

  // A result of that length without default nodes, then 120 BPM and 4/4 from
  // time 0, downbeat at 0 and beats along that tempo.
  static CMetroResult CreateDefaultResultWithLength(double length);

  // Initial result and recording context.
  // Freezes a shared copy of the current state as the initial result, once.
  void MakeInitialResult();
  void SetIntitalResult(const std::shared_ptr<CMetroResult>& initial);
  const std::shared_ptr<CMetroResult>& InitialResult() const { return initial_; }
  // Replaces the recording context by a copy of `context` without its own
  // initial result and recording context (null: none).
  void SetRecordingContext(const CMetroResult* context);
  const CMetroResult* RecordingContext() const { return recording_context_.get(); }
  CMetroResult* RecordingContext() { return recording_context_.get(); }

  // Whole-result state.
  void InitializeDownbeatPosition(double time) { downbeatPosition = time; }
  // Back to the constructed state (length 0), keeping the rhythmic-content and
  // beat-correction lists, timestamps, snap flag, version, flags, initial
  // result and recording context.
  void Reset();
  void SetRelevantStartTime(double time) { relevantStartTime = time; }
  void SetRelevantEndTime(double time) { relevantEndTime = time; }

  // Derived lists.
  // Tempo list from the beats (equal tempi merged, up to the duration).
  void CreateTempoNodesFromBeats();
  // Beats from the tempo list through the downbeat (a negative downbeat becomes 0).
  void CreateBeatsFromTempoCurveAndDownbeat();
  // The same; with onlyWhenNoBeats, only for a result without beats.
  void CreateBeatsFromTempoCurve(bool onlyWhenNoBeats);
  // No beats, 4/4 from time 0, downbeat at 0.
  void SetupDummyResult();
  // Pins the tempo in force at `time` there and takes over the other result's
  // tempo nodes before it (merge inserts). `other` must be another result.
  void InheritTempoFromResultUntilTime(const CMetroResult& other, double time);

  // Node inserts: time, payload, confidence. Merge inserts record a change
  // once, at its earliest time: a node equal to the one in force (payload and
  // confidence within MetroInfo::EPS) is dropped, one equal to the next node
  // pulls it back, one at the time of a node replaces it. Plain inserts go
  // before the nodes already at that time.
  void AddTempo(double time, double tempo, double confidence);
  void AddSignTime(double time, MetroSignature signature, double confidence);
  void AddSignKey(double time, CSignKeyHeavy key, double confidence);
  // The chord's trailing tag is not taken over (it starts at 0).
  void AddChord(double time, const CHarmAnlsChordForMetro& chord, double confidence);
  void AddChordFromSaliences(double time, const CHarmAnlsChordForMetro& chord, double confidence);
  void AddChordCandidates(double time, const std::vector<CMetroChordCandidate>& candidates, double confidence);
  void AddMusicalContent(double time, MetroMusicalContent content, double confidence);
  void AddRhythmicContent(double time, MetroRhythmicContent content, double confidence);
  void AddScale(double time, const CScaleHeavy& scale, double confidence);
  void AddTuning(double time, double tuning, double confidence);
  void AddSwing(double time, double swing, double confidence);
  void AddAudioRMS(double time, double level, double confidence);
  void AddAudioPeak(double time, double level, double confidence);
  void AddMelodyNote(double time, const CNoteWithLength& note, double confidence);
  void AddPitchEditNote(double time, const CNoteWithLength& note, double confidence);
  void AddBassNote(double time, const CNote& note, double confidence);

  // Places a time-signature change on the bar line nearest to `time`, which
  // must be that bar's downbeat beat; with changeTempo the beats from that bar
  // to the next change are doubled or halved to the new denominator. Then
  // realigns the signatures (SnapSignTimes). False, with nothing changed, when
  // there is no bar or the nearest beat is not a bar start.
  bool AddSignatureAtTime(MetroSignature signature, double time, bool changeTempo);
  // Moves the downbeat onto its nearest beat and every time-signature change
  // onto a bar line of the beats (ties to the later bar line).
  void SnapSignTimes();

  // The result JSON document, appended to `os` with its current precision
  // (callers set SerializationPrecision). metaData, when not empty, is written
  // verbatim as "MetaData" and must be a JSON value.
  std::ostream& AppendJsonString(std::ostream& os, const std::string& metaData, bool omitBookkeeping) const;
  // The beats-only document; with downbeat flags every beat carries
  // "is_downbeat" (true at the bar starts of the bar iterator).
  std::ostream& AppendBeatsJsonString(std::ostream& os, const std::string& metaData, bool withDownbeatFlags,
                                      bool withOnsets) const;

  // Queries and trace output.
  int FirstBeatAfterRelevantStart() const;
  int FirstNonZeroEnergyBeatAfterRelevantStart() const;
  int LastNonZeroEnergyBeatBeforeRelevantEnd() const;
  MetroBeatList::const_iterator BeatIterAfter(double time) const;
  MetroBeatList::const_iterator BeatIterAtOrAfter(double time) const;
  MetroBeatList::const_iterator BeatIterBefore(double time) const;
  MetroBeatList::const_iterator BeatIterAtOrBefore(double time) const;
  double BeatPositionAtTime(double time) const;
  double LengthInGridPosUnits() const;
  int BarPhaseOfClosestBeatAtTime(double time) const;
  void SetBarPhaseOfClosestBeatAtTime(double time, int phase);
  void Trace() const;
  void TraceBrief() const;
  void TraceNormally() const;
  std::string TraceString() const;
  std::string TraceBriefString() const;
  const char* TraceStr() const;
  std::string TraceAsInitializerList() const;
  void DumpStatsAndBeats(const std::string& name) const;

  // Reading the second, foreign layout.
  static CMetroResult CreateMetroResultWithJSONDictionaryInternal(const nlohmann::json& dictionary);

  // Equality and comparison; masks of the bits below.
  static constexpr std::uint32_t kCompareTempo = 0x1;
  static constexpr std::uint32_t kCompareChords = 0x2;
  static constexpr std::uint32_t kCompareSignTime = 0x4;
  static constexpr std::uint32_t kCompareTuning = 0x8;
  static constexpr std::uint32_t kCompareScale = 0x10;
  static constexpr std::uint32_t kCompareSignKey = 0x20;
  static constexpr std::uint32_t kCompareOnsets = 0x40;
  static constexpr std::uint32_t kCompareBeats = 0x80;
  static constexpr std::uint32_t kCompareSwing = 0x100;
  static constexpr std::uint32_t kCompareMusicalContent = 0x200;
  static constexpr std::uint32_t kCompareMelody = 0x400;
  static constexpr std::uint32_t kCompareRelevantRange = 0x100000;
  static constexpr std::uint32_t kCompareDownbeat = 0x200000;
  static constexpr std::uint32_t kCompareLengthAndOffset = 0x400000;
  bool operator==(const CMetroResult& other) const;
  bool IsEqualWithTolerance(const CMetroResult& other, double tolerance) const;
  bool HasIdenticalBeatInfo(const CMetroResult& other) const;
  std::uint32_t ComparableTypes() const;
  std::uint32_t CompareWith(const CMetroResult& other) const;
  bool CheckBeatInfoIntegrity(double lowestTempo, double highestTempo) const;
  void WriteBeatInfoCSV(const std::string& path) const;
  void PrintShortDescription() const;

  // Chord alternatives at a position, ranked, at most maxCount (plus the chord
  // in force).
  std::vector<CMetroChordCandidate> ChordAlternativesAtPosition(double position, unsigned maxCount) const;

  // Shifting and trimming.
  void ShiftBeats(double shift);
  void ShiftTempo(double shift);
  void ShiftChords(double shift);
  void ShiftChordsFromSalience(double shift);
  void ShiftChordCandidates(double shift);
  void ShiftMusicalContent(double shift);
  void ShiftRhythmicContent(double shift);
  void ShiftMelody(double shift);
  void ShiftPitchEditNotes(double shift);
  void ShiftBassLine(double shift);
  void ShiftOnsets(double shift);
  void ShiftTuning(double shift);
  void ShiftScale(double shift);
  void ShiftSignKeys(double shift);
  void ShiftSignTimes(double shift);
  void ShiftSwing(double shift);
  void ShiftAudioRMS(double shift);
  void ShiftAudioPeak(double shift);
  void Shift(double shift, bool moveRelevantRange, bool moveOffset);
  void TrimAndShiftBeats(double start, double end, double shift);
  void TrimAndShiftTempo(double start, double end, double shift);
  void TrimAndShiftSignTimes(double start, double end, double shift);
  void TrimAndShiftChords(double start, double end, double shift);
  void TrimAndShiftChordsFromSaliences(double start, double end, double shift);
  void TrimAndShiftChordCandidates(double start, double end, double shift);
  void TrimAndShiftMusicalContent(double start, double end, double shift);
  void TrimAndShiftRhythmicContent(double start, double end, double shift);
  void TrimAndShiftMelody(double start, double end, double shift);
  void TrimAndShiftPitchEditNotes(double start, double end, double shift);
  void TrimAndShiftBassLine(double start, double end, double shift);
  void TrimAndShiftScale(double start, double end, double shift);
  void TrimAndShiftSignKeys(double start, double end, double shift);
  void TrimAndShiftTuning(double start, double end, double shift);
  void TrimAndShiftSwing(double start, double end, double shift);
  void TrimAndShiftOnsets(double start, double end, double shift);
  void TrimAndShiftAudioRMS(double start, double end, double shift);
  void TrimAndShiftAudioPeak(double start, double end, double shift);
  // Trims every list to [start, end), shifts all times and the hints, and by
  // the flags the relevant range and the offset and duration.
  void TrimAndShift(double start, double end, double shift, bool shiftRelevantRange,
                    bool shiftOffsetAndDuration);

  // Downbeat and signature adjustment.
  void SetDownbeatPositionAndMoveSignTimes(double time);
  void SnapDownbeatPosition();
  void ShiftDownBeatIndex(int beats);
  void ShiftBeatsAndDownBeatByIBI(double beats);
  void ShiftDownBeat(double seconds);
  void BringFirstBarBeatIndexIntoRelevantRange();
  void CleanupSignTimes();
  void ShiftSignTimesInBeatUnits(int beats);
  void SnapHintsToBeats(double tolerance);

 private:
  std::shared_ptr<CMetroResult> initial_;
  std::shared_ptr<CMetroResult> recording_context_;
};

// The result dump of the trace output.
CW_EXPORT std::ostream& operator<<(std::ostream& os, const CMetroResult& result);

// A parsed result JSON document read into a result.
CW_EXPORT CMetroResult CreateMetroResultWithJSONDictionary(const nlohmann::json& dictionary);

// List-level merge inserts (see CMetroResult::AddTempo).
CW_EXPORT void InsertSignTimeNode(std::vector<MetroSignTimeNode>& list, MetroSignature signature, double time,
                                  double confidence);
CW_EXPORT void InsertTempoNode(std::vector<MetroTempoNode>& list, double time, double tempo, double confidence);

// 4/4 from time 0, downbeat 0, beats every 60 / tempo seconds from 0 up to the
// duration (one per second for a tempo that is not above 0 or not finite, at
// most kMaxBeatsPerWalk), and one tempo node.
CW_EXPORT void CreateSingleTempoMetroResult(CMetroResult& result, double tempo);
// One tempo node per grid node.
CW_EXPORT std::vector<MetroTempoNode> TempoListFromTempoGridList(const std::vector<MetroTempoGridNode>& grid);
// Appends an onset per transient at or after minTime (time = start x
// timeScale, weight = the transient's). With normalize every weight of the
// list is divided by the largest, unless that is 0 or below.
CW_EXPORT void OnsetListFillFromTransients(MetroBeatList& onsets, const CTransients& transients, double timeScale,
                                           bool normalize, double minTime);

// Tempo statistics over a sorted tempo list read as a step curve.
// Time-weighted mean over [from, to]; 0 for no list or no node at or after
// from; a range whose from is not below to becomes [first node, last node + 0.1].
CW_EXPORT double ComputeMeanTempo(const std::vector<MetroTempoNode>& tempo, double from, double to);
// Time-weighted variance around `mean` (computed first when negative).
CW_EXPORT double ComputeTempoVariance(const std::vector<MetroTempoNode>& tempo, double from, double to,
                                      double mean);
// Largest / smallest tempo of the nodes in [from, to]; 0 / 1e8 for none.
CW_EXPORT double ComputeMaxTempo(const std::vector<MetroTempoNode>& tempo, double from, double to);
CW_EXPORT double ComputeMinTempo(const std::vector<MetroTempoNode>& tempo, double from, double to);
// The content class covering most of the nodes' time in [from, to]: 2 only
// when strictly ahead of both others, then 1 when ahead of 0, else 0; -1 for
// an empty list or range.
CW_EXPORT MetroMusicalContent ComputeDominatingMusicalContent(const std::vector<MetroMusicalContentNode>& content,
                                                              double from, double to);
CW_EXPORT void ScaleTempo(std::vector<MetroTempoNode>& tempo, double factor);
// A copy with every tempo scaled; with removeBeats its beat list is empty.
CW_EXPORT CMetroResult ResultWithScaledTempoCurve(const CMetroResult& result, double factor, bool removeBeats);

// A candidate's root and type as one name ("C#m7"); "" for a root outside
// 0..11, and no type text for code 0 or codes outside 1..11.
CW_EXPORT std::string ChordCandidateName(const CMetroChordCandidate& candidate);
