#pragma once
// CWMetroAnalysis: the exported analysis session. It creates an analyser for
// an analysis type, hands it the option dictionary, feeds it audio (pushed by
// the caller or read from a data source), finishes it and delivers the
// result as a CWMetroResult, with progress, event and completion
// notifications. The kit's beat-grid tool drives it by name
// (exported_classes.h): defaultFileAnalysisParamsForLength:, the URL
// initialiser with an analysis type, analyzeSynchronous, result.
//
// States: 1 ready, 2 analysing, 3 finishing, 4 finished, 5 cancelled.
//
// Modes. Synchronous (analyzeSynchronous, or `synchronous` set): everything
// runs on the caller's thread, blocks included. Asynchronous: input goes
// through the analyser's Feed and backlog, the strategy runs on the
// analyser's serial queue, the data-source runs read on the global queue,
// and the blocks run on the notification queues (the main queue when none
// is set).
//
// Held through std::shared_ptr (the initialisers make one); work dispatched
// for a session keeps it alive, and a session is in the process-wide list of
// running analyses from finish or cancel until its final notification has
// been delivered. A session without an analyser (an analysis type whose
// strategy this build does not hold) feeds nothing and delivers no result.
// Thread-safe where the modes above need it: a recursive lock of the object
// guards the result, the blocks and the cancel decision; the state is atomic.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kit/analysis/framework/analyzer.h"
#include "kit/analysis/framework/data_sources.h"
#include "kit/export.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/value.h"
#include "kit/session/metro_hints.h"
#include "kit/session/result_object.h"
#include "kit/session/strategies.h"

// Option keys of the analysis dictionary, read in this order.
inline constexpr char CWMetroTimesShouldBeRelativeToMusicStartKey[] = "CWMetroTimesShouldBeRelativeToMusicStartKey";
inline constexpr char CWMetroInternalSampleRate[] = "CWMetroInternalProcessingSampleRate";
inline constexpr char CWMetroReportLevelsWithDbOffset[] = "CWMetroReportLevelsWithDbOffset";
inline constexpr char CWMetroAnalysisWaitForMusicStart[] = "CWMetroAnalysisWaitForMusicStart";
inline constexpr char CWMetroTuningGestureKey[] = "CWMetroTuningGestureKey";
inline constexpr char CWMetroPreliminaryBeats[] = "CWMetroPreliminaryBeats";
inline constexpr char CWMetroDebug_DownbeatChords[] = "CWMetroDebugDownBeatChords";
inline constexpr char CWMetroTransientsOnLowFreqs[] = "CWMetroTransientAnalysisOnLowBands";
inline constexpr char CWMetroIgnoreOnsetsBeforeTime[] = "CWMetroIgnoreOnsetsBeforeTime";
inline constexpr char CWMetroEarlyStrongOnsetIsDownbeat[] = "CWMetroEarlyStrongOnsetIsDownbeat";
inline constexpr char CWMetroEarlyStrongOnsetIsDownbeatMaxLength[] = "CWMetroEarlyStrongOnsetIsDownbeatMaxLength";
inline constexpr char CWMetroDebug_ChordsDistance[] = "CWMetroDebugChordsDistance";
inline constexpr char CWMetroDebug_ChordsTemplate[] = "CWMetroDebugChordsTemplate";
inline constexpr char CWMetroBeatHMMTempoStd[] = "CWMetroBeatHMMTempoStd";
inline constexpr char CWMetroAnalyzerHints[] = "MetroAnalyzerHints";
// Further keys, not read by setParameters.
inline constexpr char CWMetroStopConditionMaxTimeKey[] = "CWMetroStopConditionMaxTime";
inline constexpr char CWMetroStopConditionConfidenceValueKey[] = "CWMetroStopConditionConfidenceValue";
inline constexpr char CWMetroAnalyzeParameterProgressUpdateIntervalKey[] =
    "CWMetroAnalyzeParameterProgressUpdateInterval";
inline constexpr char CWMetroAnalyzeParameterDummyDurationKey[] = "CWMetroAnalyzeParameterDummyDuration";
// The progress block's key, and the key of the fraction in its dictionary.
inline constexpr char CWMetroProgress[] = "CWMetroProgress";
// Event names (types 1 to 4), the progress block's key for an event.
inline constexpr char CWMetroMusicStarted[] = "MusicStarted";
inline constexpr char CWMetroMusicEnded[] = "MusicEnded";
inline constexpr char CWMetroMusicConfidence[] = "MusicConfidence";
inline constexpr char CWMetroMusicTuning[] = "MusicTuning";

class CAnalysisDelegate;

class CW_EXPORT CWMetroAnalysis : public std::enable_shared_from_this<CWMetroAnalysis> {
 public:
  using Analyzer = CMetroAnalyzer<CMetroInputModuleModuleSRC>;
  // (the analysis, a key: CWMetroProgress or an event name, a dictionary
  // with one entry under that key: the fraction as a double, or the event's
  // value as an integer)
  using ProgressBlock = std::function<void(CWMetroAnalysis& analysis, const std::string& key, const kit::Dict& info)>;
  using CompletionBlock = std::function<void(CWMetroAnalysis& analysis)>;

  enum State : int {
    kStateReady = 1,
    kStateAnalyzing = 2,
    kStateFinishing = 3,
    kStateFinished = 4,
    kStateCancelled = 5,
  };

  static constexpr std::int64_t kReadBlockFloats = 65536;
  static constexpr std::int64_t kMixBlockFrames = 16384;

  // ---- class operations ----
  // Start-up of the outside core library.
  static void setupMetroAnalysis();
  // WaitForMusicStart false, IgnoreOnsetsBeforeTime -0.1,
  // EarlyStrongOnsetIsDownbeatMaxLength 30.
  static kit::Dict defaultAnalysisParams();
  // The defaults, and "MetroAnalyzerHints" only when the hints made for the
  // length have beat, tempo, signature, lock-range or downbeat hints: the
  // tempo priors made for files under 18 s are not among them, so this is
  // the three defaults for every length.
  static kit::Dict defaultFileAnalysisParamsForLength(double lengthSeconds);
  // The strategy CreateAnalyzer makes for an analysis type: 2 and 4 the
  // network beat tracker (1), every other type the classic detector (0).
  static MetroTestStrategyIDAudio StrategyForAnalysisType(std::int64_t analysisType);
  // True when `analysis` is not in the list of running analyses.
  static bool didAnalysisEnd(const CWMetroAnalysis* analysis);
  // Polls every 50 ms until didAnalysisEnd (nothing for null). Must not run
  // on the main queue: the end of a cancelled analysis is delivered there.
  static void waitForAnalysisEnd(const CWMetroAnalysis* analysis);
  static void waitForLatestAnalyzerEnd();

  // ---- initialisers ----
  // The designated one: with an analyser, applies the options, sets its
  // input channels and rate, runs its Init and becomes its delegate; the
  // session owns it unless setDeleteAnalyzerWhenFinished(false).
  static std::shared_ptr<CWMetroAnalysis> initWithAnalyzer(Analyzer* analyzer, double sampleRate, int channels,
                                                           const kit::Dict& params, ProgressBlock progress,
                                                           CompletionBlock completion);
  static std::shared_ptr<CWMetroAnalysis> initWithSampleRate(double sampleRate, int channels, const kit::Dict& params,
                                                             ProgressBlock progress, CompletionBlock completion,
                                                             std::int64_t analysisType);
  // Rate and channels from the source; a source that failed to open gives 0
  // and no analyser (its run then fails, see below).
  static std::shared_ptr<CWMetroAnalysis> initWithDataSource(std::shared_ptr<CWMetroAnalysisDataSource> source,
                                                             const kit::Dict& params, ProgressBlock progress,
                                                             CompletionBlock completion, std::int64_t analysisType);
  // The file at `path` through the extended audio file source.
  static std::shared_ptr<CWMetroAnalysis> initWithURL(const std::string& path, const kit::Dict& params,
                                                      ProgressBlock progress, CompletionBlock completion,
                                                      std::int64_t analysisType);
  // The designated initialiser over a source's rate and channels, keeping
  // the source; the URL form reads the file at `path`.
  static std::shared_ptr<CWMetroAnalysis> initWithDataSource(std::shared_ptr<CWMetroAnalysisDataSource> source,
                                                             Analyzer* analyzer, const kit::Dict& params,
                                                             ProgressBlock progress, CompletionBlock completion);
  static std::shared_ptr<CWMetroAnalysis> initWithURL(const std::string& path, Analyzer* analyzer,
                                                      const kit::Dict& params, ProgressBlock progress,
                                                      CompletionBlock completion);

  ~CWMetroAnalysis();
  CWMetroAnalysis(const CWMetroAnalysis&) = delete;
  CWMetroAnalysis& operator=(const CWMetroAnalysis&) = delete;

  // Applies the option keys above to `analyzer` (nothing when either is missing).
  void setParameters(const kit::Dict& params, Analyzer* analyzer);

  // ---- pushing audio ----
  // Interleaved frames of numChannels() channels.
  void analyze(const float* frames, std::int64_t length);
  // One pointer per channel; mixed down to mono. Refused (logged) unless the
  // session takes one interleaved channel.
  void analyzeNonInterleaved(const float* const* channels, std::int64_t length, int channelCount);
  // End of input: the rest is converted, the strategy finishes, the result is
  // delivered. Only in states 1 and 2.
  void finish();
  // Stops the analysis; no completion block is called. Not in states 4 and 5.
  void cancel();

  // ---- reading a data source ----
  // A source that cannot be read, or whose read fails before the range is
  // read, cancels the analysis: state 5, no result, no completion block.
  // The whole source on this thread, then finish.
  void analyzeSynchronous();
  // The same on the global queue, fed asynchronously.
  void analyze();
  // Frames [start, start + length) on the global queue; the result's offset
  // is start / rate.
  void analyzeFrom(std::int64_t startFrame, std::int64_t length);
  // Seconds [start, start + length) on the global queue, or on this thread.
  void analyzeFromStartTime(double startSeconds, double lengthSeconds);
  void analyzeSynchronousFromStartTime(double startSeconds, double lengthSeconds);
  // No input: the final job post-processes what the strategy holds; the
  // result's length becomes the source's.
  void analyzePostProcessOnly();

  // ---- result and hints ----
  std::shared_ptr<CWMetroResult> result() const;
  void setResult(std::shared_ptr<CWMetroResult> result);
  bool hasCachedIntermediateResults() const;
  void setHints(std::shared_ptr<CWMetroHints> hints);
  std::shared_ptr<CWMetroHints> hints() const;
  void clearAllHintsImmediately();

  // ---- properties ----
  Analyzer* analyzer() const { return analyzer_; }
  int numChannels() const;
  double sampleRate() const;
  const kit::Dict& analysisParams() const { return params_; }
  std::shared_ptr<CWMetroAnalysisDataSource> dataSource() const { return dataSource_; }
  void setDeleteAnalyzerWhenFinished(bool remove) { deleteAnalyzerWhenFinished_ = remove; }
  void setContinuousProgress(bool continuous);
  int state() const { return state_.load(std::memory_order_acquire); }
  void setState(int state) { state_.store(state, std::memory_order_release); }
  void changeState(int state) { setState(state); }
  bool synchronous() const { return synchronous_.load(std::memory_order_acquire); }
  void setSynchronous(bool synchronous) { synchronous_.store(synchronous, std::memory_order_release); }
  double expectedInputLength() const { return expectedInputLength_; }
  void setExpectedInputLength(double seconds) { expectedInputLength_ = seconds; }
  bool timesShouldBeRelativeToMusicStart() const { return timesRelative_; }
  void setTimesShouldBeRelativeToMusicStart(bool relative) { timesRelative_ = relative; }
  // Notification queues; an empty handle means the main queue, stored at
  // first use.
  kit::dispatch::Queue notifyProgressQueue() const;
  void setNotifyProgressQueue(kit::dispatch::Queue queue);
  kit::dispatch::Queue notifyNewResultAvailableQueue() const;
  void setNotifyNewResultAvailableQueue(kit::dispatch::Queue queue);
  kit::dispatch::Queue notifyFinishedQueue() const;
  void setNotifyFinishedQueue(kit::dispatch::Queue queue);

  // ---- notifications (from the analyser, through CAnalysisDelegate) ----
  void notifyNewResultAvailable();
  void notifyProgress();
  void notifyFinished();
  void notifyAnalysisEvent(std::int64_t value, std::int64_t type);
  void synchroEvent(std::int64_t value, std::int64_t type);
  // Releases both blocks: later notifications do nothing.
  void cleanupBlocks();
  // The progress fraction: frames read by the strategy over the expected
  // input at the analysis rate; 0 without an expected length.
  double progressFraction() const;

 private:
  struct Passkey {};

 public:
  CWMetroAnalysis(Passkey, ProgressBlock progress, CompletionBlock completion);

 private:
  // Feeds a block on this thread (write, convert, job) or through Feed.
  void Feed(const float* frames, std::int64_t length);
  // Reads [first, end) of the data source in blocks and finishes.
  void RunSource(std::int64_t first, std::int64_t end);
  // Starts RunSource on the global queue.
  void RunSourceAsync(std::int64_t first, std::int64_t end);
  // Cancels the analysis of a source that failed at `frame` and drops any
  // result taken so far.
  void FailReading(std::int64_t frame);
  // Wraps the strategy's current result into result_; call under the lock.
  void TakeSnapshot();
  void CallProgress(const std::string& key, const kit::Dict& info);
  kit::dispatch::Queue NotificationQueue(kit::dispatch::Queue& queue) const;
  bool Cancelled() const { return analyzer_ != nullptr && analyzer_->IsCancelled(); }

  Analyzer* analyzer_ = nullptr;
  kit::Dict params_;
  ProgressBlock progressBlock_;
  CompletionBlock completionBlock_;
  std::unique_ptr<CAnalysisDelegate> delegateWrapper_;
  int nChannels_ = 0;
  double expectedInputLength_ = 0;
  std::shared_ptr<CWMetroAnalysisDataSource> dataSource_;
  std::shared_ptr<CWMetroResult> result_;
  std::shared_ptr<CWMetroHints> hints_;
  bool deleteAnalyzerWhenFinished_ = true;
  std::atomic<bool> synchronous_{false};
  bool timesRelative_ = false;
  std::atomic<int> state_{kStateReady};
  mutable kit::dispatch::Queue notifyProgressQueue_;
  mutable kit::dispatch::Queue notifyNewResultAvailableQueue_;
  mutable kit::dispatch::Queue notifyFinishedQueue_;
  mutable std::recursive_mutex lock_;
};

// The analyser's delegate: forwards to the owning session (not retained).
class CW_EXPORT CAnalysisDelegate : public CWMetroAnalysis::Analyzer::Delegate {
 public:
  explicit CAnalysisDelegate(CWMetroAnalysis* owner) : owner_(owner) {}
  ~CAnalysisDelegate() override;
  void NewResultAvailable(CWMetroAnalysis::Analyzer*) override { owner_->notifyNewResultAvailable(); }
  void Progress(CWMetroAnalysis::Analyzer*) override { owner_->notifyProgress(); }
  void Finished(CWMetroAnalysis::Analyzer*) override { owner_->notifyFinished(); }
  void AnalysisEvent(CWMetroAnalysis::Analyzer*, std::int64_t value, std::int64_t type) override {
    owner_->notifyAnalysisEvent(value, type);
  }

 private:
  CWMetroAnalysis* owner_;
};
