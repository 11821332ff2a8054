#pragma once
// CWMetroResult: one analysis result (a CMetroResult, held by value) as the
// object that callers outside the framework see. It answers in seconds: the
// beats, the bars and their downbeats, the signature and tempo at a time, typed
// info entries (CWMetroInfo), a summary, derived copies, and the result's JSON
// document. The analysis session hands one out per finished analysis; the kit
// tools reach it by name (exported_classes.h).
//
// Queries answer sentinels, never errors: kNoPosition for no time, kNoIndex
// for no beat index (kNoEnergyBeat for the two energy queries), 0 or an empty
// list otherwise. Times are on the result's own axis (0 = start of the
// analysed audio); offset() places that axis in the source.
//
// Shared by reference (std::shared_ptr); not copyable except through copy().
// No lock: queries only read, except firstTempo() (which may fill the tempo
// list) and whatever goes through internalResult(); callers sharing one object
// across threads serialise those. Nothing here throws but allocation.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kit/analysis/session/metro_info.h"
#include "kit/export.h"
#include "kit/platform/value.h"
#include "kit/result_model/metro_result.h"

// Keys of summary(); each value is its own name, except the dominating tempo's.
inline constexpr char CWMetroResultSummaryAnalysisQualityKey[] = "CWMetroResultSummaryAnalysisQualityKey";
inline constexpr char CWMetroResultSummaryDominatingTempoKey[] = "CWMetroResultSummaryDominatingTempo";
inline constexpr char CWMetroResultSummaryAnalysisSwingKey[] = "CWMetroResultSummaryAnalysisSwingKey";
inline constexpr char CWMetroResultSummaryDominatingMusicalContent[] = "CWMetroResultSummaryDominatingMusicalContent";
inline constexpr char CWMetroResultSummaryDominatingSongKeyRoot[] = "CWMetroResultSummaryDominatingSongKeyRoot";
inline constexpr char CWMetroResultSummaryDominatingSongKeyType[] = "CWMetroResultSummaryDominatingSongKeyType";
inline constexpr char CWMetroResultSummaryAudioRMS[] = "CWMetroResultSummaryAudioRMS";
inline constexpr char CWMetroResultSummaryAudioPeak[] = "CWMetroResultSummaryAudioPeak";

class CW_EXPORT CWMetroResult {
 public:
  static constexpr double kNoPosition = -1e12;
  static constexpr int kNoIndex = -2;
  static constexpr int kNoEnergyBeat = -1;
  // The beat index answered for a bar start that is no beat (an extrapolated one).
  static constexpr int kNotABeat = -1;

  // An empty result (length 0, no nodes), no metadata.
  CWMetroResult() = default;
  // A copy of `result` (`initWithResult:`).
  explicit CWMetroResult(const CMetroResult& result) : result_(result) {}
  virtual ~CWMetroResult();
  CWMetroResult(const CWMetroResult&) = delete;
  CWMetroResult& operator=(const CWMetroResult&) = delete;

  // A new plain result object holding a copy of `result`.
  static std::shared_ptr<CWMetroResult> resultWithCMetroResult(const CMetroResult& result);

  // The held result, which callers may change in place.
  CMetroResult* internalResult() { return &result_; }
  const CMetroResult* internalResult() const { return &result_; }

  // Caller-supplied metadata, shared (not copied) with whoever set it; null
  // until set. Derived results get a dictionary of their own with its entries.
  const std::shared_ptr<kit::Dict>& metaData() const { return metaData_; }
  void setMetaData(std::shared_ptr<kit::Dict> metaData) { metaData_ = std::move(metaData); }

  // Nothing to cancel: a result is complete when it exists.
  void cancel() {}

  std::int64_t totalNumberOfBeats() const { return static_cast<std::int64_t>(result_.beatList.size()); }
  double lengthTime() const { return result_.duration; }
  double offset() const { return result_.offset; }
  double endTime() const { return result_.offset + result_.duration; }
  // The stored relevant range held to the result: the start within [0, length],
  // the end not past the length, not before the start and not below 0.
  double relevantStartTime() const;
  double relevantEndTime() const;

  // The flags word (CMetroResult::kUserEdited and the others).
  int flags() const { return static_cast<int>(result_.flags); }
  void addFlags(int mask) { result_.flags |= static_cast<std::uint32_t>(mask); }
  void clearFlags(int mask) { result_.flags &= ~static_cast<std::uint32_t>(mask); }
  bool isUserEdited() const { return (result_.flags & CMetroResult::kUserEdited) != 0; }
  // Marks the result as edited by a user, so no longer the music
  // application's own tempo map or arrangement. The mark is never taken back:
  // NO marks it too.
  void setIsUserEdited(bool edited);
  bool isDirty() const { return (result_.flags & CMetroResult::kIsDirty) != 0; }
  void setIsDirty(bool dirty);

  // Beats (binary searches over the sorted beat list).
  std::vector<double> beatPositions() const;   // every beat time, in order
  std::vector<double> onsetPositions() const;  // every onset time, in order
  double beatPositionAtIndex(int index) const;
  // Times of the beats with from <= time < to.
  std::vector<double> beatPositionsFrom(double from, double to) const;
  double beatPositionAtOrBefore(double time) const;
  double beatPositionAfter(double time) const;  // strictly after
  int beatIndexAfter(double time) const;
  int beatIndexAtOrBefore(double time) const;

  // Bars (CMetroDownbeatIterator). The bar starts from the first bar up to the
  // length, plus the start of the next bar when the last bar is complete and
  // that start lies less than 5 % of a beat interval after the length.
  std::vector<double> downbeatPositions() const;
  // The bar starts from the first bar up to the last bar that starts before
  // `to`; with the flag at most one more, as above. `from` does not limit the list.
  std::vector<double> downbeatPositionsFrom(double from, double to, bool addVirtualDownbeatIfLastBarIsComplete) const;
  // Beat index of the first bar start at or after the relevant start; 0 for none.
  int beatIndexForFirstBar() const;
  // Start of the bar that holds `time`. With extrapolation a time before the
  // first bar may get the start of the bar before it, laid at the first full
  // bar's length.
  double downBeatPositionAtOrBefore(double time, bool extrapolateIncompleteBar = false) const;
  // The first bar start at or after `time`. With extrapolation a time past the
  // last bar start may get one laid from the last bars' spacing.
  double downBeatPositionAfter(double time, bool extrapolateIncompleteBar = false) const;
  // Beat indices of those bar starts: kNoIndex for none, kNotABeat for an
  // extrapolated one.
  int downBeatIndexAtOrBefore(double time) const;
  int downBeatIndexAfter(double time, bool extrapolateIncompleteBar = false) const;
  // Bars from the first bar to the bar that holds `time` (negative before it).
  int barIdxAtTime(double time) const;
  // The first bar start after `time`; when the first onset comes later than
  // `time`, the bar start around that onset instead.
  double relevantDownbeatPositionAfter(double time) const;

  // Signature and tempo.
  MetroSignature singleSignature() const;  // the last signature node's; undefined for none
  MetroSignature signTimeAtTime(double time) const;
  bool isConstantTempo() const { return result_.tempoList.size() == 1; }
  // The first tempo node's BPM; 0 for fewer than two beats. An empty tempo list
  // is first filled from the beats, in place (later writes carry those nodes).
  double firstTempo();
  // Time-weighted average tempo (quarter notes per minute) over [0, to], `to`
  // held to the length: each signature change opens a segment measured by
  // MetroResultUtils::AverageTempoForBeats, time before the first change
  // counting as 0. `from` does not limit the range. 0 for no beats, no
  // signature change or `to` of 0.
  double averageTempoOfRange(double from, double to) const;

  // One entry holding, for each kind bit of `types` but onsets and beats, the
  // value in force at `time` (the undefined value for an empty list). Its kind
  // bits are `types`.
  CWMetroInfo infoAtTime(double time, std::uint64_t types) const;

  // Beats with energy (an onset weight above 0) within the relevant range.
  int firstNonZeroEnergyBeatAfterRelevantStart() const;
  int lastNonZeroEnergyBeatBeforeRelevantEnd() const;
  bool nonZeroEnergyBeatsCountBiggerThan(int count) const;

  // Comparison bits (CMetroResult::kCompare*) of every list that holds nodes,
  // with the relevant range, downbeat and length bits always set.
  std::uint64_t comparableTypes() const;
  // The CWMetroResultSummary* keys with number values.
  kit::Dict summary() const;

  // Derived results: new objects; this one stays as it is.
  // A plain result with a copy of the held result and of the metadata entries.
  std::shared_ptr<CWMetroResult> copy() const;
  // A plain result of the relevant range only, moved so that the range starts
  // at 0 (the relevant range moves along); no metadata.
  std::shared_ptr<CWMetroResult> resultRelativeToRelevantStartUpToRelevantEnd() const;
  // copy() without hints, harmony, melody, content, key, tuning, scale,
  // beat-correction and level lists: beats, onsets, tempo, signatures, swing
  // and every scalar stay.
  std::shared_ptr<CWMetroResult> resultContainingOnlyBeatInformation() const;

  // Persistence.
  // The result JSON document with its bookkeeping members, numbers to 14
  // significant digits. Metadata needs the keyed archive, which the kit does
  // not have yet: it is left out, as when archiving fails.
  std::string serialize() const;
  // serialize() written to `path` through a temporary file in its folder,
  // synced and renamed over it, so readers see the old file or the whole new
  // one. Failures are not reported (the file is then left as it was); a caller
  // that must know compares the file's identity before and after.
  void writeJSONFile(const std::filesystem::path& path) const;
  // The beats-only document, downbeats flagged, `metaData` (null: empty)
  // written verbatim as "metadata", written in place (truncating); the
  // second form adds the onsets. Failures are not reported.
  void writeBeatsOnlyJSONFile(const std::filesystem::path& path, const std::string* metaData) const;
  void writeBeatsAndOnsetsJSONFile(const std::filesystem::path& path, const std::string* metaData) const;
  // The result stored in an audio file. Stored results are not read yet: null.
  static std::shared_ptr<CWMetroResult> resultFromChunkInAudioFileAtURL(const std::filesystem::path& path);

 protected:
  CMetroResult result_;
  std::shared_ptr<kit::Dict> metaData_;

 private:
  void WriteBeatsJSONFile(const std::filesystem::path& path, const std::string* metaData, bool withOnsets) const;
};
