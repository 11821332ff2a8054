#pragma once
// CMetroAnalyzer<Input>: the base of every analysis strategy.
//
// It owns the input side of a module chain (the input module and the
// one-row analysis ring holding the signal at the internal processing rate), a
// backlog for input the ring cannot take yet, a private serial queue on which
// the strategy runs, and the link to a delegate that hears of results,
// progress, events and the end. A strategy derives from it, builds its module
// chain on the ring in Setup, does one unit of work per ProcessOneIteration,
// finishes in PostProcess and answers CurrentResult.
//
// Life: create, configure (SetValueForKey, SetHints, rates, channels), Init
// once, feed (Feed from one feeding thread, or WriteInput plus RunJob on the
// caller's thread), end the input with FlushInput, run one final RunJob, read
// CurrentResult. Cancellation is sticky.
//
// Threads: the feeding thread runs Feed, Push, DrainBacklog, the input module
// and the converter; jobs (RunJob) run on the analyser's serial queue one at a
// time, so the strategy and its modules see one thread at a time. The flags
// and the pending-job count are atomics; the backlog is guarded by its lock.
// Before deleting an analyser whose jobs may still be queued, call
// WaitForJobs: a queued job must not outlive the strategy's own members.
//
// Input = CMetroInputModuleModuleSRC (interleaved float audio, converted to
// the internal rate) or CMetroBlockToRBCopyMetroNote (MIDI notes).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/rb_modules.h"
#include "kit/analysis/framework/sample_rate_conversion.h"
#include "kit/export.h"
#include "kit/platform/dispatch.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/metro_result.h"

class CMonoAudioBuffer;

// What an input module feeds and how the analyser drives it.
template <class Input>
struct MetroAnalyzerInput;

template <>
struct MetroAnalyzerInput<CMetroInputModuleModuleSRC> {
  using Element = float;  // of the input frames and of the analysis ring
  static int Channels(const CMetroInputModuleModuleSRC& in) { return std::max(in.reduce.channels, 1); }
  static void Setup(CMetroInputModuleModuleSRC& in, CMultiDimRingBuffer<float>* ring) {
    in.analysisRing = ring;
    in.Setup();
  }
  static std::int64_t Write(CMetroInputModuleModuleSRC& in, const float* frames, std::int64_t count) {
    return in.Write(frames, count);
  }
  static bool Flush(CMetroInputModuleModuleSRC& in) { return in.FlushConverter(); }
};

template <>
struct MetroAnalyzerInput<CMetroBlockToRBCopyMetroNote> {
  using Element = MetroNote;
  static int Channels(const CMetroBlockToRBCopyMetroNote&) { return 1; }
  static void Setup(CMetroBlockToRBCopyMetroNote& in, CMultiDimRingBuffer<MetroNote>* ring) {
    in.SetOutputBuffer(ring);
    in.Initialize();
    ring->Reset();
  }
  static std::int64_t Write(CMetroBlockToRBCopyMetroNote& in, const MetroNote* notes, std::int64_t count) {
    std::int64_t total = 0;
    for (std::int64_t taken = 1; total < count && taken > 0; total += taken) {
      taken = in.Write(notes + total, count - total, false);
    }
    return total;
  }
  static bool Flush(CMetroBlockToRBCopyMetroNote&) { return true; }
};

template <class Input>
class CW_EXPORT CMetroAnalyzer {
 public:
  using Element = typename MetroAnalyzerInput<Input>::Element;
  using Ring = CMultiDimRingBuffer<Element>;
  using Duration = std::chrono::steady_clock::duration;

  // The owner's side (an analysis session). Called on the thread that runs
  // the job: the analyser's queue, or the caller's thread in synchronous use.
  class CW_EXPORT Delegate {
   public:
    virtual ~Delegate();
    virtual void NewResultAvailable(CMetroAnalyzer* analyzer) = 0;
    virtual void Progress(CMetroAnalyzer* analyzer) = 0;
    virtual void Finished(CMetroAnalyzer* analyzer) = 0;
    virtual void AnalysisEvent(CMetroAnalyzer* analyzer, std::int64_t value, std::int64_t type) = 0;
  };

  static constexpr int kDefaultRingLog2Size = 22;
  static constexpr std::int64_t kDefaultFramesPerJob = 8192;
  static constexpr double kDefaultProgressInterval = 0.2;  // seconds
  static constexpr float kDefaultWaitBase = 0.005f;        // seconds
  static constexpr int kMaxJobIterations = 10'000'000;
  static constexpr int kMaxPushWaits = 5;

  CMetroAnalyzer();
  // Waits for queued jobs that only touch this base; see WaitForJobs.
  virtual ~CMetroAnalyzer();
  CMetroAnalyzer(const CMetroAnalyzer&) = delete;
  CMetroAnalyzer& operator=(const CMetroAnalyzer&) = delete;

  // ---- what a strategy fills in ----
  // Settings by key (CMetroBase rules); the base takes none.
  virtual int SetValueForKey(const char* key, const void* value);
  virtual void SetHints(const CMetroAnalyzerHints& hints);
  virtual void ClearHints();
  // Called once when the analysis is cancelled.
  virtual void Cancel();
  virtual bool HasCachedIntermediateResults() const;
  // Builds the module chain on the analysis ring.
  virtual void Setup(Ring& ring) = 0;
  // One unit of work; true while more work is possible now.
  virtual bool ProcessOneIteration() = 0;
  // Once, after the input has ended.
  virtual void PostProcess();
  virtual CMetroResult& CurrentResult() = 0;
  // Frames a strategy reads at once; the analysis ring's tail is one less.
  virtual std::int64_t InputBlockFrames() const;

  // ---- driving ----
  // Sizes and resets the analysis ring, sets up the input (converting or
  // not), calls Setup, clears the flags and the backlog, and makes the queue
  // "metro.modules.mainqueue.<n>" on first use.
  void Init();
  // Asynchronous input from the feeding thread: interleaved frames of
  // InputChannels() channels. What does not fit waits in the backlog.
  void Feed(const Element* frames, std::int64_t count);
  // Writes as much as fits, dispatching jobs; with `wait`, waits for the
  // strategy up to five short times. Returns the frames taken.
  std::int64_t Push(const Element* frames, std::int64_t count, bool wait);
  // Moves backlog frames into the ring (under the backlog lock).
  void DrainBacklog(bool wait);
  // The job loop: ProcessOneIteration until no more work, cancellation or
  // 10,000,000 iterations; the final job (once only) ends the analysis ring
  // first and post-processes after.
  void RunJob(bool final);
  // Writes frames through the input module and the converter on this thread,
  // as far as the rings take them; returns the frames taken.
  std::int64_t WriteInput(const Element* frames, std::int64_t count);
  // The input has ended: converts what the converter still holds, as far as
  // the analysis ring has room. True once that is done (or nothing to do).
  bool FlushInput();
  // FlushInput until done, making room in between: with `inlineJobs` by
  // running jobs on this thread, otherwise by dispatching them and waiting
  // for the strategy. False when cancelled or when the strategy takes nothing.
  bool EndInput(bool inlineJobs);
  // Dispatches a job when at least `minFrames` frames wait (FramesPerJob
  // when -1), the ring has not ended, the analysis is not cancelled and at
  // most one job is pending.
  void DispatchJobIfDue(std::int64_t minFrames = -1);
  // Dispatches the final job whatever the number of pending jobs.
  void DispatchFinalJob();
  // Returns once every job queued so far has run (at once on the queue itself).
  void WaitForJobs();

  // Backlog, under its lock (which is retried while the analysis is not
  // cancelled: the backlog is never touched without it).
  bool BacklogEmpty();
  void FreeBacklog();
  std::int64_t BacklogFloats() const { return backlogFloats_.load(std::memory_order_acquire); }

  // ---- state ----
  Ring& AnalysisRing() { return analysisRing_; }
  const Ring& AnalysisRing() const { return analysisRing_; }
  Input& InputModule() { return input_; }
  int InputChannels() const { return MetroAnalyzerInput<Input>::Channels(input_); }
  const kit::dispatch::Queue& Queue() const { return queue_; }

  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Sets the sticky cancelled flag; true for the call that set it.
  bool MarkCancelled() { return !cancelled_.exchange(true, std::memory_order_acq_rel); }
  bool IsPostProcessed() const { return postProcessed_.load(std::memory_order_acquire); }
  int PendingJobs() const { return pendingJobs_.load(std::memory_order_acquire); }
  // True once the final job has begun.
  bool FinalJobStarted() const { return finalStarted_.load(std::memory_order_acquire); }
  // After a strategy iteration: wakes a feeder once one has waited.
  void SignalConsumption();
  // Wakes a waiting feeder now (cancellation).
  void WakeFeeder() { consumption_.signal(); }

  Delegate* GetDelegate() const { return delegate_.load(std::memory_order_acquire); }
  void SetDelegate(Delegate* delegate) { delegate_.store(delegate, std::memory_order_release); }
  void SetProgressEnabled(bool enabled) { progressEnabled_.store(enabled, std::memory_order_release); }
  bool ProgressEnabled() const { return progressEnabled_.load(std::memory_order_acquire); }

  int RingLog2Size() const { return ringLog2Size_; }
  void SetRingLog2Size(int log2Size) { ringLog2Size_ = log2Size; }
  std::int64_t FramesPerJob() const { return framesPerJob_; }
  void SetFramesPerJob(std::int64_t frames) { framesPerJob_ = frames; }
  double StartTime() const { return startTime_; }
  void SetStartTime(double seconds) { startTime_ = seconds; }
  double ProgressInterval() const { return progressInterval_; }
  void SetProgressInterval(double seconds) { progressInterval_ = seconds; }
  float WaitBase() const { return waitBase_; }
  void SetWaitBase(float seconds) { waitBase_ = seconds; }
  // How long one wait for the backlog lock lasts before it is retried.
  void SetBacklogLockTimeout(Duration timeout) { backlogLockTimeout_ = timeout; }

  // Rates and channels of audio analysers (Hz; channels interleaved). The
  // bodies test the input again because clang before 16 instantiates members
  // whose constraints fail when the class is explicitly instantiated.
  static constexpr bool kConvertsInput = std::is_same_v<Input, CMetroInputModuleModuleSRC>;
  void SetInputChannels(int channels)
    requires std::is_same_v<Input, CMetroInputModuleModuleSRC>
  {
    if constexpr (kConvertsInput) input_.reduce.channels = channels;
  }
  double InputSampleRate() const
    requires std::is_same_v<Input, CMetroInputModuleModuleSRC>
  {
    if constexpr (kConvertsInput) return input_.converter.sourceRate;
    return 0;
  }
  void SetInputSampleRate(double rate)
    requires std::is_same_v<Input, CMetroInputModuleModuleSRC>
  {
    if constexpr (kConvertsInput) input_.converter.sourceRate = rate;
  }
  double InternalProcessingRate() const
    requires std::is_same_v<Input, CMetroInputModuleModuleSRC>
  {
    if constexpr (kConvertsInput) return input_.converter.destinationRate;
    return 0;
  }
  void SetInternalProcessingRate(double rate)
    requires std::is_same_v<Input, CMetroInputModuleModuleSRC>
  {
    if constexpr (kConvertsInput) input_.converter.destinationRate = rate;
  }
  // The internal processing rate, or the input rate when that is not positive.
  double AnalysisRate() const
    requires std::is_same_v<Input, CMetroInputModuleModuleSRC>
  {
    if constexpr (kConvertsInput) {
      return InternalProcessingRate() > 0 ? InternalProcessingRate() : InputSampleRate();
    }
    return 0;
  }

 protected:
  // Tells the delegate of progress when the progress interval has passed.
  void CheckProgress();
  // The clock of the progress checks, seconds.
  static double Now();

  Ring analysisRing_;
  std::vector<Element> backlog_;
  Input input_;
  kit::dispatch::Queue queue_;
  kit::dispatch::Semaphore consumption_{0};
  std::atomic<bool> consumptionInUse_{false};  // signalled only once a feeder waited
  kit::dispatch::Semaphore backlogLock_{1};
  int ringLog2Size_ = kDefaultRingLog2Size;
  double startTime_ = 0;
  double lastProgressTime_ = 0;
  double progressInterval_ = kDefaultProgressInterval;
  std::atomic<bool> postProcessed_{false};
  std::atomic<int> pendingJobs_{0};
  std::int64_t framesPerJob_ = kDefaultFramesPerJob;
  std::atomic<bool> cancelled_{false};
  float waitBase_ = kDefaultWaitBase;
  std::atomic<bool> progressEnabled_{false};
  std::atomic<Delegate*> delegate_{nullptr};
  std::atomic<bool> finalStarted_{false};
  std::atomic<std::int64_t> backlogFloats_{0};
  Duration backlogLockTimeout_ = std::chrono::seconds(10);

 private:
  bool LockBacklog();
  void UnlockBacklog() { backlogLock_.signal(); }
  void AppendToBacklog(const Element* frames, std::int64_t count);
};

// Writes `count` frames into `analyzer` on the caller's thread, running a job
// after each write (WriteInput plus RunJob, see above). False when the
// analyser takes nothing twice in a row: its strategy reads no more.
template <class Input>
bool WriteInputRunningJobs(CMetroAnalyzer<Input>& analyzer, const typename CMetroAnalyzer<Input>::Element* frames,
                           std::int64_t count) {
  bool stalled = false;
  for (std::int64_t done = 0; done < count;) {
    const std::int64_t taken = analyzer.WriteInput(frames + done * analyzer.InputChannels(), count - done);
    analyzer.RunJob(false);
    if (taken == 0 && stalled) return false;
    stalled = taken == 0;
    done += taken;
  }
  return true;
}

// How the classic detector reports to the analyser that wraps it.
class CW_EXPORT CMetroAnalyzerModuleDelegate {
 public:
  virtual ~CMetroAnalyzerModuleDelegate();
  virtual void AnalysisEvent(std::int64_t value, std::int64_t type) = 0;
  virtual void NewResultAvailable() = 0;
};

// A batch strategy: the whole signal at once.
template <class In, class Out>
class CW_EXPORT CMetroStrategyTyped {
 public:
  virtual ~CMetroStrategyTyped() = default;
  virtual Out Process(const In& input) = 0;
};

// Collects the analysis signal into a CMonoAudioBuffer and hands it to a batch
// strategy when the input has ended.
class CW_EXPORT CMetroOfflineAnalyzer : public CMetroAnalyzer<CMetroInputModuleModuleSRC> {
 public:
  CMetroOfflineAnalyzer();
  ~CMetroOfflineAnalyzer() override;

  void Setup(Ring& ring) override;
  bool ProcessOneIteration() override;
  void PostProcess() override;
  CMetroResult& CurrentResult() override { return result_; }

  // Takes ownership; deletes the previous strategy.
  void SetBatchStrategy(CMetroStrategyTyped<CMonoAudioBuffer, CMetroResult>* strategy);
  // Frees the collected samples after PostProcess.
  void SetCleanAfterProcessing(bool clean) { cleanAfterProcessing_ = clean; }
  const CMonoAudioBuffer& Buffer() const { return *buffer_; }

 private:
  std::unique_ptr<CMonoAudioBuffer> buffer_;
  std::unique_ptr<CMetroStrategyTyped<CMonoAudioBuffer, CMetroResult>> strategy_;
  bool cleanAfterProcessing_ = false;
  CMetroResult result_;
  int reader_ = -1;
};

// Keys every strategy may be given; none of this framework's strategies reads them.
CW_EXPORT extern const char* const MetroStrategyKeySeed;               // "seed"
CW_EXPORT extern const char* const MetroStrategyKeyAudoIncrementSeed;  // "autoIncSeed"
CW_EXPORT extern const char* const MetroStrategyKeyCache;              // "cache"

extern template class CMetroAnalyzer<CMetroInputModuleModuleSRC>;
extern template class CMetroAnalyzer<CMetroBlockToRBCopyMetroNote>;
