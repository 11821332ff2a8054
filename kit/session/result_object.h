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
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/fourcc.h"
#include "kit/platform/value.h"
#include "kit/result_model/metro_result.h"
#include "kit/session/metro_info.h"

// Keys of summary(); each value is its own name, except the dominating tempo's.
inline constexpr char CWMetroResultSummaryAnalysisQualityKey[] = "CWMetroResultSummaryAnalysisQualityKey";
inline constexpr char CWMetroResultSummaryDominatingTempoKey[] = "CWMetroResultSummaryDominatingTempo";
inline constexpr char CWMetroResultSummaryAnalysisSwingKey[] = "CWMetroResultSummaryAnalysisSwingKey";
inline constexpr char CWMetroResultSummaryDominatingMusicalContent[] = "CWMetroResultSummaryDominatingMusicalContent";
inline constexpr char CWMetroResultSummaryDominatingSongKeyRoot[] = "CWMetroResultSummaryDominatingSongKeyRoot";
inline constexpr char CWMetroResultSummaryDominatingSongKeyType[] = "CWMetroResultSummaryDominatingSongKeyType";
inline constexpr char CWMetroResultSummaryAudioRMS[] = "CWMetroResultSummaryAudioRMS";
inline constexpr char CWMetroResultSummaryAudioPeak[] = "CWMetroResultSummaryAudioPeak";

// Identifiers of the stored-result chunks: the file's own result ("ResU": a
// compressed single result, or an uncompressed container of several) and a
// reference result ("TruS", compressed).
inline constexpr std::uint32_t kCWResultChunkID = FourCC("ResU");
inline constexpr std::uint32_t kCWTruthChunkID = FourCC("TruS");

// A chunk's payload stored for an audio file: inside it when the format holds
// chunks, else in its companion file (kit/file_access/chunk_data.h). The
// payload travels unchanged. Reading answers none for an empty path, no chunk
// or an empty one; writing and deleting answer the storage's status (0 on
// success, -50 for an empty path). With `replace` every earlier chunk of the
// identifier is removed first.
CW_EXPORT std::optional<kit::Data> ReadGenericDataChunkFromAudioFile(const std::filesystem::path& path,
                                                                     std::uint32_t id);
CW_EXPORT int WriteGenericDataChunkToAudioFile(const std::filesystem::path& path, std::uint32_t id,
                                               const kit::Data& data, bool replace);
CW_EXPORT int DeleteGenericDataChunkFromAudioFile(const std::filesystem::path& path, std::uint32_t id);

class CWMutableMetroResult;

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
  // Bits of the parts that differ from `other`'s result (tolerance 0.001);
  // 0xFFFFFF without another result.
  std::uint64_t compareWith(const CWMetroResult* other) const;
  // True without a stored initial result, else whether the result equals it exactly.
  bool isInitialResult() const;
  // CMetroResult::PrintShortDescription of the held result.
  void printShortDescription() const;
  // The CWMetroResultSummary* keys with number values.
  kit::Dict summary() const;

  // Derived results: new objects; this one stays as it is.
  // A result of this object's class with a copy of the held result and of
  // the metadata entries.
  virtual std::shared_ptr<CWMetroResult> copy() const;
  // An editable copy (CWMutableMetroResult, kit/session/mutable_result.h).
  std::shared_ptr<CWMutableMetroResult> mutableCopy() const;
  // The nodes of one kind (exactly one CWMetroInfoType bit; anything else
  // gives none) within [from, to], one entry each with the node's time and
  // confidence: lists of states begin with the state in force at `from`
  // (moved to `from`; an undefined key when no key is in force), beats,
  // onsets, melody notes and levels keep only the nodes in the range. The
  // second form covers [0, length + 1].
  std::vector<CWMetroInfo> infoArrayOfType(std::uint64_t kind, double from, double to) const;
  std::vector<CWMetroInfo> infoArrayOfType(std::uint64_t kind) const;
  // With the metadata entries: a copy cut to [from, to) and moved by `shift`
  // (CMetroResult::TrimAndShift, relevant range moved along; with
  // preserveAbsoluteTimes the offset and duration compensate the shift).
  std::shared_ptr<CWMetroResult> resultTrimmedFrom(double from, double to, double shift,
                                                   int preserveAbsoluteTimes) const;
  // With the metadata entries: every time moved by the offset, which becomes 0
  // while the length grows by it.
  std::shared_ptr<CWMetroResult> absoluteResult() const;
  // With the metadata entries: every time moved by `shift`.
  std::shared_ptr<CWMetroResult> resultWithTimeShift(double shift) const;
  // A plain result of the relevant range only, moved so that the range starts
  // at 0 (the relevant range moves along); no metadata.
  std::shared_ptr<CWMetroResult> resultRelativeToRelevantStartUpToRelevantEnd() const;
  // copy() (editable for an editable result) without hints, harmony, melody, content, key, tuning, scale,
  // beat-correction and level lists: beats, onsets, tempo, signatures, swing
  // and every scalar stay.
  std::shared_ptr<CWMetroResult> resultContainingOnlyBeatInformation() const;

  // Persistence.
  // The result JSON document with its bookkeeping members, numbers to 14
  // significant digits. Metadata with at least one entry goes in as "MetaData":
  // the Base64 text of its keyed archive as a JSON string; when archiving
  // fails the document has no metadata.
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

  // A result read from stored bytes: compressed (decompressed first) or plain
  // JSON text (trailing zero bytes dropped). A document of positive duration
  // is one result, with its "MetaData" decoded (none when that fails);
  // otherwise a container document of exactly one entry gives that entry
  // (without metadata). Null for anything else: empty data, bytes that are
  // no JSON, a container of another count.
  static std::shared_ptr<CWMetroResult> initWithData(const kit::Data& data);
  // The compressed serialize(), kept for an autosave; cleared when the result
  // is attached to an audio file. Null until created.
  void createKadroAutosaveData();
  const std::shared_ptr<const kit::Data>& kadroAutosaveData() const { return kadroAutosaveData_; }
  // The coder form: serialize() (uncompressed) as data under kCoderKey.
  static constexpr bool supportsSecureCoding() { return true; }
  static constexpr char kCoderKey[] = "CWMetroResult";
  void encodeWithCoder(kit::Dict& coder) const;
  static std::shared_ptr<CWMetroResult> initWithCoder(const kit::Dict& coder);

  // Stored results of audio files (see the chunk functions above). The three
  // writers stamp the saved time (whole seconds since 1970) and answer the
  // storage's status.
  // The compressed result as the file's "ResU" chunk (the autosave is dropped).
  int attachAsChunkToAudioFileAtURL(const std::filesystem::path& path);
  // The compressed result as the file's "TruS" chunk.
  int writeAsTruthToChunkOfAudioFileAtURL(const std::filesystem::path& path);
  // This result added to the container in the "ResU" chunk (a stored plain
  // result becomes the container's first entry; an entry of the same range,
  // within 0.1 s at both ends, is replaced), written as uncompressed container
  // JSON. A chunk holding no plain JSON result or container (a compressed one,
  // none at all) gets this result attached as a compressed single result.
  int addToChunkOfAudioFileAtURL(const std::filesystem::path& path);
  // `data` as the file's "ResU" chunk, unchanged.
  static int attachResultData(const kit::Data& data, const std::filesystem::path& path);
  // initWithData of the file's "ResU" / "TruS" chunk; null when there is none.
  static std::shared_ptr<CWMetroResult> resultFromChunkInAudioFileAtURL(const std::filesystem::path& path);
  static std::shared_ptr<CWMetroResult> truthFromChunkInAudioFileAtURL(const std::filesystem::path& path);
  // initWithData of a file's bytes; null when it cannot be read.
  static std::shared_ptr<CWMetroResult> resultFromJSONFile(const std::filesystem::path& path);
  // The stored result of the range [from, to] in uncompressed JSON: a plain
  // result, or the container entry that best covers the range; null unless
  // its offset and end lie within 0.1 s of from and to.
  static std::shared_ptr<CWMetroResult> resultFromChunkData(const kit::Data& data, double from, double to);
  static std::shared_ptr<CWMetroResult> resultFromChunkInAudioFileAtURL(const std::filesystem::path& path,
                                                                        double from, double to);
  // The first container entry of uncompressed JSON whose identifier is
  // byte for byte `identifier`; null when none is.
  static std::shared_ptr<CWMetroResult> resultFromChunkData(const kit::Data& data, const std::string& identifier);
  static std::shared_ptr<CWMetroResult> resultFromContainerChunkInAudioFileAtURL(const std::filesystem::path& path,
                                                                                 const std::string& identifier);

 protected:
  // The signature the summary's tempo counts in: the last node's when the
  // first node lies at or after -1 s, else the one in force at -1 s;
  // undefined without nodes.
  MetroSignature DominatingSignature() const;
  CMetroResult result_;
  std::shared_ptr<kit::Dict> metaData_;
  std::shared_ptr<const kit::Data> kadroAutosaveData_;

 private:
  // A copy with the metadata entries, trimmed and shifted (relevant range along).
  std::shared_ptr<CWMetroResult> DerivedResult(double from, double to, double shift,
                                               bool moveOffsetAndDuration) const;
  void WriteBeatsJSONFile(const std::filesystem::path& path, const std::string* metaData, bool withOnsets) const;
};
