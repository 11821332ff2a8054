#pragma once
// Ready-made analysis calls of the framework (MetroDefault). Each runs one
// whole analysis synchronously on the caller's thread and returns the
// finished result: beat tracking of a data source or a file through an
// analysis session of type 2 (the network beat tracker), the constant-tempo
// analyser combined with that tracker, single-tempo results, beats of MIDI
// notes, and the transients of a file through the online onset strategy;
// plus the memory a caller checks before an onset analysis or a loop
// extraction.
//
// Every call builds its own session or analyser and destroys it before it
// returns, so calls may run on several threads at once. The only state kept
// is the "UseBeatTrackerAutomationLogs" preference, read once per process by
// the file form of AnalyzeAudioFile (its timing lines go to standard error).
// Nothing throws but allocation: failures answer null or an empty list.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kit/analysis/framework/data_sources.h"
#include "kit/analysis/framework/ring_buffer.h"
#include "kit/export.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/transients.h"
#include "kit/platform/value.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/metro_result.h"
#include "kit/session/result_object.h"

// How the beat tracker chooses between variable and constant tempo.
enum TFreeRecordingAnalysisTempoMode : std::int32_t {
  kFreeRecordingTempoVariable = 1,  // the tracker gets "force_dbn"
  kFreeRecordingTempoConstant = 2,  // the tracker gets "force_constant"
  kFreeRecordingTempoAutomatic = 3,  // any other value too: the tracker decides
};

namespace MetroDefault {

// Progress of a call: the fraction done (0 to 1) and a flag that is true on
// entry; setting it to false asks the analysis to stop.
using ProgressBlock = std::function<void(float progress, bool* keepGoing)>;

struct BeatTrackerAnalysisConfig {
  bool useHints = true;
  const CMetroResult* currentResult = nullptr;  // an earlier result whose locked ranges stay; may be null
  double rangeStartTime = -1;                   // seconds; passed on only when >= 0 and below the end
  double rangeEndTime = -1;                     // seconds
  std::int32_t tempoMode = kFreeRecordingTempoAutomatic;
};

// Beats of `source` (not owned; it must outlive the call) with the network
// beat tracker. `mode` is a TFreeRecordingAnalysisTempoMode; `currentResult`
// and `fileDigest` may be null; the range goes to the tracker only when
// start >= 0 and end > start. Null for an invalid source, or when the
// progress block stopped the analysis.
CW_EXPORT std::shared_ptr<CWMetroResult> AnalyzeAudioFile(MetroAnalysisDataSource* source, std::int32_t mode,
                                                          const ProgressBlock& progress, bool useHints,
                                                          const CMetroResult* currentResult, double startTime,
                                                          double endTime, const kit::Data* fileDigest);
// The same for a file. A tagged loop (a beat count and transients in its
// header) gets a single-tempo result at (beat count / 2, whole) x 60 /
// duration BPM unless the configuration forces variable tempo. Without a
// configuration: automatic tempo, hints used, no current result, no range.
// The result's current state becomes its initial result. Null when the
// memory check refuses the network's need or the file cannot be opened.
CW_EXPORT std::shared_ptr<CWMetroResult> AnalyzeAudioFile(const CFileRef& file, const ProgressBlock& progress,
                                                          const BeatTrackerAnalysisConfig* config);

// The constant-tempo analysis of `source` (progress 0 to 0.9), then, unless
// that material of at most 30 s keeps one tempo, the beat tracker (0.9 to 1)
// and CombineHybridResults. Null for an invalid source.
CW_EXPORT std::shared_ptr<CWMetroResult> AnalyzeAudioFileHybrid(MetroAnalysisDataSource* source,
                                                                const ProgressBlock& progress);
// The hybrid call's choice for material longer than 30 s between the
// constant-tempo result and the tracker's: the constant one (with the
// tracker's first downbeat moved onto its beats) when the tracker found no
// tempo, when the two agree on tempo (mean within 2 %, variation below
// 4.5 %) and beat phase (below 0.055 beats on average), or when more than
// 56.5 % of its beats lie on onsets; otherwise the tracker's. Either may be
// null: a missing tracker result keeps the constant one, a missing constant
// one gives the tracker's.
CW_EXPORT std::shared_ptr<CWMetroResult> CombineHybridResults(std::shared_ptr<CWMetroResult> constant,
                                                              std::shared_ptr<CWMetroResult> tracked);

// A constant-tempo result of `duration` seconds: beats from 0 at `tempo` BPM,
// snapped to the nearest half BPM when within `tolerance` BPM of it.
CW_EXPORT std::shared_ptr<CWMetroResult> SingleTempoResult(double duration, double tempo, double tolerance);
// SingleTempoResult at beatCount x 60 / duration BPM.
CW_EXPORT std::shared_ptr<CWMetroResult> SingleTempoResultForBeatCount(double duration, std::int32_t beatCount,
                                                                       double tolerance);

// Beats of `count` notes (time-ordered) with the MIDI beat HMM. The result
// lasts until the latest note end, or `length` seconds when that is longer
// (the beats continue at their last interval); its current state becomes its
// initial result.
CW_EXPORT std::shared_ptr<CWMetroResult> AnalyzeMidiData(const MetroNote* notes, std::int32_t count, double length,
                                                         const CMetroAnalyzerHints& hints);
CW_EXPORT std::shared_ptr<CWMetroResult> AnalyzeMidiData(const std::vector<MetroNote>& notes, double length,
                                                         const CMetroAnalyzerHints& hints);

// Transients of frames [firstFrame, firstFrame + frameCount) of the file's
// mono mix, found by the online onset strategy; positions in frames of the
// file, counted from its start. Empty when the memory check refuses.
CW_EXPORT CTransients AnalyzeAudioFileOnsets(const CFileRef& file, std::int64_t firstFrame, std::int64_t frameCount);
// Transients of the whole file, analysed at the file's rate (or at
// `fallbackSampleRate` when that is below 16 kHz), with progress after each
// block of 65,536 frames (`progress` may be null). A file without frames, or
// an analysis stopped through the block, gives the transients stored with
// the file (none when there are none); a refused memory check gives none.
CW_EXPORT CTransients AnalyzeAudioFileOnsets(const CFileRef& file, const ProgressBlock& progress,
                                             std::int32_t fallbackSampleRate);

// Bytes the onset analysis of `duration` seconds needs on this machine's
// active processors.
CW_EXPORT std::uint64_t OnsetsAnalysisMemoryNeeded(float duration);
// The same for `processors` active processors.
CW_EXPORT std::uint64_t OnsetsAnalysisMemoryNeeded(float duration, unsigned processors);
// Bytes a loop extraction of `duration` seconds needs.
CW_EXPORT std::uint64_t LoopExtractionMemoryNeeded(float duration);

}  // namespace MetroDefault
