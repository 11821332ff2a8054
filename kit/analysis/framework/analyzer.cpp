/*
 * Moves input through a ring to a strategy that runs as jobs on a serial queue. Feed pushes frames
 * into the ring and keeps what does not fit in a backlog, which later feeds drain first so that
 * the input stays in order. Jobs loop over ProcessOneIteration and signal a semaphore on which a
 * feeder waits for room. Init comes before feeding, since it sizes the ring and makes the queue;
 * EndInput and then the final job close the run. The offline analyser is a strategy that copies
 * the ring into one buffer for batch processing.
 */
#include "kit/analysis/framework/analyzer.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "kit/analysis/framework/data_sources.h"
#include "kit/core/core.h"
#include "kit/platform/log.h"

const char* const MetroStrategyKeySeed = "seed";
const char* const MetroStrategyKeyAudoIncrementSeed = "autoIncSeed";
const char* const MetroStrategyKeyCache = "cache";

namespace {

const kit::log::Logger& Log() {
  static const kit::log::Logger logger("CWMusicAnalysis", "Analyzer");
  return logger;
}

// Numbers the analysers' queue labels across the process.
std::string NextQueueLabel() {
  static std::atomic<int> counter{0};
  char label[48];
  std::snprintf(label, sizeof label, "metro.modules.mainqueue.%d", counter.fetch_add(1));
  return label;
}

// A number in [0, 1) from the system's strong random source, through the
// classic linear congruential step.
double FeedDraw() {
  const std::uint32_t x = arc4random() & 0x7fffffffu;
  const auto lcg = static_cast<std::int32_t>(x * 1664525u + 1013904223u);
  // The signed value spans -2^31 to 2^31 - 1, so scaling gives -0.5 to just under 0.5, and adding
  // 0.5 moves it into [0, 1).
  return static_cast<double>(lcg) * (1.0 / 4294967296.0) + 0.5;
}

}  // namespace

template <class Input>
CMetroAnalyzer<Input>::Delegate::~Delegate() = default;

CMetroAnalyzerModuleDelegate::~CMetroAnalyzerModuleDelegate() = default;

template <class Input>
CMetroAnalyzer<Input>::CMetroAnalyzer() = default;

template <class Input>
CMetroAnalyzer<Input>::~CMetroAnalyzer() {
  WaitForJobs();
}

template <class Input>
int CMetroAnalyzer<Input>::SetValueForKey(const char*, const void*) {
  return CMetroBase::kKeyUnknown;
}

template <class Input>
void CMetroAnalyzer<Input>::SetHints(const CMetroAnalyzerHints&) {}

template <class Input>
void CMetroAnalyzer<Input>::ClearHints() {}

template <class Input>
void CMetroAnalyzer<Input>::Cancel() {}

template <class Input>
bool CMetroAnalyzer<Input>::HasCachedIntermediateResults() const {
  return false;
}

template <class Input>
void CMetroAnalyzer<Input>::PostProcess() {}

template <class Input>
std::int64_t CMetroAnalyzer<Input>::InputBlockFrames() const {
  return 1;
}

template <class Input>
void CMetroAnalyzer<Input>::Init() {
  pendingJobs_.store(0);
  // The ring is sized before the input and the strategy attach to it. The default log2 size of 22
  // asks for 4,194,304 frames, and a block of one frame needs no tail.
  analysisRing_.Configure(std::int64_t{1} << std::clamp(ringLog2Size_, 0, 40), 1, InputBlockFrames() - 1);
  MetroAnalyzerInput<Input>::Setup(input_, &analysisRing_);
  Setup(analysisRing_);
  postProcessed_.store(false);
  cancelled_.store(false);
  finalStarted_.store(false);
  backlog_.clear();
  backlogFloats_.store(0);
  if (!queue_) queue_ = kit::dispatch::Queue::serial(NextQueueLabel());
}

template <class Input>
void CMetroAnalyzer<Input>::SignalConsumption() {
  // Without the flag, iterations that run before anyone waits would pile up signals, and later
  // waits would return at once without new room in the ring.
  if (consumptionInUse_.load(std::memory_order_acquire)) consumption_.signal();
}

template <class Input>
double CMetroAnalyzer<Input>::Now() {
  return static_cast<double>(HostAbsoluteTime()) * 1e-9 * absTimeToNsFactor();
}

template <class Input>
void CMetroAnalyzer<Input>::CheckProgress() {
  const double now = Now();
  if (now - lastProgressTime_ >= progressInterval_) {
    lastProgressTime_ = now;
    if (Delegate* delegate = GetDelegate()) delegate->Progress(this);
  }
}

template <class Input>
void CMetroAnalyzer<Input>::RunJob(bool final) {
  if (IsCancelled()) return;
  if (final) {
    // One final job only. The ring may already have ended when the converter
    // was flushed; the flag, not the ring, tells whether this job ran.
    if (finalStarted_.exchange(true, std::memory_order_acq_rel)) return;
    // Set before the loop, so the iterations below already see an ended ring and DispatchJobIfDue
    // queues no further jobs.
    analysisRing_.SetEnd();
  }
  const auto reportsProgress = [this] { return ProgressEnabled() && GetDelegate() != nullptr && !IsCancelled(); };
  for (int i = 0;; ++i) {
    const bool more = ProcessOneIteration();
    SignalConsumption();
    // Looks at the clock only at i = 2, 6, 10 and so on, to keep short iterations cheap; the check
    // after the loop covers the rest.
    if ((i & 3) == 2 && reportsProgress()) CheckProgress();
    if (!more || IsCancelled() || i + 1 >= kMaxJobIterations) break;
  }
  if (reportsProgress()) CheckProgress();
  if (final && !IsPostProcessed() && !IsCancelled()) {
    PostProcess();
    // Stored before Finished is called, so a delegate that asks IsPostProcessed from there gets
    // true.
    postProcessed_.store(true, std::memory_order_release);
    if (Delegate* delegate = GetDelegate()) delegate->Finished(this);
  }
}

template <class Input>
void CMetroAnalyzer<Input>::DispatchJobIfDue(std::int64_t minFrames) {
  if (analysisRing_.End() || IsCancelled()) return;
  const std::int64_t due = minFrames < 0 ? framesPerJob_ : minFrames;
  // Waiting frames are counted from the slowest reader, so a job is due only by what that reader
  // has yet to take.
  if (analysisRing_.WritePosition(0) - analysisRing_.MinReadPosition() < due) return;
  int pending = pendingJobs_.load(std::memory_order_acquire);
  do {
    // The count includes the running job, as it drops only after RunJob. With two pending, the
    // second has not started and will find the new frames itself. A failed exchange reloads
    // `pending`, so the limit is tested again.
    if (pending > 1) return;
  } while (!pendingJobs_.compare_exchange_weak(pending, pending + 1, std::memory_order_acq_rel));
  queue_.async([this] {
    RunJob(false);
    pendingJobs_.fetch_sub(1, std::memory_order_acq_rel);
  });
}

template <class Input>
void CMetroAnalyzer<Input>::DispatchFinalJob() {
  // Skips the limit of two, because the final job must not be dropped; the serial queue runs it
  // after the jobs queued before it.
  pendingJobs_.fetch_add(1, std::memory_order_acq_rel);
  queue_.async([this] {
    RunJob(true);
    pendingJobs_.fetch_sub(1, std::memory_order_acq_rel);
  });
}

template <class Input>
void CMetroAnalyzer<Input>::WaitForJobs() {
  // An empty block on a serial queue returns only after the jobs ahead of it. Before Init there is
  // no queue and nothing to wait for.
  if (queue_) queue_.sync([] {});
}

template <class Input>
std::int64_t CMetroAnalyzer<Input>::WriteInput(const Element* frames, std::int64_t count) {
  if (count <= 0) return 0;
  return MetroAnalyzerInput<Input>::Write(input_, frames, count);
}

template <class Input>
bool CMetroAnalyzer<Input>::FlushInput() {
  return MetroAnalyzerInput<Input>::Flush(input_);
}

template <class Input>
bool CMetroAnalyzer<Input>::EndInput(bool inlineJobs) {
  for (int pass = 0; pass < kMetroMaxProcessPasses; ++pass) {
    if (IsCancelled()) return false;
    if (FlushInput()) return true;
    if (inlineJobs) {
      const std::int64_t before = analysisRing_.MinReadPosition();
      RunJob(false);
      // The job freed no room if the slowest reader stayed put, so another flush would meet the
      // same full ring.
      if (analysisRing_.MinReadPosition() == before) break;
    } else {
      // A minimum of one frame, because the frames left at the end may be fewer than FramesPerJob
      // and would otherwise get no job.
      DispatchJobIfDue(1);
      consumptionInUse_.store(true, std::memory_order_release);
      consumption_.wait_for(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(waitBase_)));
    }
  }
  Log().error("the strategy takes no more input: the end of the input is not converted");
  return false;
}

template <class Input>
std::int64_t CMetroAnalyzer<Input>::Push(const Element* frames, std::int64_t count, bool wait) {
  const std::int64_t channels = InputChannels();
  std::int64_t total = 0;
  int waits = 0;
  while (!IsCancelled()) {
    // Resumes after the frames already taken; the offset counts interleaved elements, so 1000
    // stereo frames advance the pointer by 2000 floats.
    total += WriteInput(frames + total * channels, count - total);
    DispatchJobIfDue();
    if (total >= count || !wait || IsCancelled()) break;
    consumptionInUse_.store(true, std::memory_order_release);
    // A large backlog means the feeder runs far ahead: wait a little longer.
    const double seconds = waitBase_ * (1.0 + static_cast<double>(BacklogFloats()) / 33554432.0);
    consumption_.wait_for(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
    if (++waits >= kMaxPushWaits) break;
  }
  return total;
}

template <class Input>
bool CMetroAnalyzer<Input>::LockBacklog() {
  // A timed-out wait is retried: touching the backlog without the lock would
  // race with the other feeder, and dropping input would lose audio.
  while (!backlogLock_.wait_for(backlogLockTimeout_)) {
    if (IsCancelled()) return false;
  }
  return true;
}

template <class Input>
void CMetroAnalyzer<Input>::AppendToBacklog(const Element* frames, std::int64_t count) {
  const std::int64_t floats = count * InputChannels();
  backlog_.insert(backlog_.end(), frames, frames + floats);
  backlogFloats_.store(static_cast<std::int64_t>(backlog_.size()), std::memory_order_release);
}

template <class Input>
bool CMetroAnalyzer<Input>::BacklogEmpty() {
  if (!LockBacklog()) return BacklogFloats() == 0;
  const bool empty = backlog_.empty();
  UnlockBacklog();
  return empty;
}

template <class Input>
void CMetroAnalyzer<Input>::FreeBacklog() {
  if (!LockBacklog()) return;
  // Swapping with an empty vector releases the memory, which clear() would keep as capacity.
  std::vector<Element>().swap(backlog_);
  backlogFloats_.store(0, std::memory_order_release);
  UnlockBacklog();
}

template <class Input>
void CMetroAnalyzer<Input>::DrainBacklog(bool wait) {
  if (!LockBacklog()) return;
  if (!IsCancelled()) {
    const std::int64_t channels = InputChannels();
    const std::int64_t frames = static_cast<std::int64_t>(backlog_.size()) / channels;
    // Push reads straight from the backlog's storage, so the lock stays held throughout: an append
    // could reallocate it.
    const std::int64_t taken = frames > 0 ? Push(backlog_.data(), frames, wait) : 0;
    if (!IsCancelled()) backlog_.erase(backlog_.begin(), backlog_.begin() + taken * channels);
  }
  if (IsCancelled()) std::vector<Element>().swap(backlog_);
  backlogFloats_.store(static_cast<std::int64_t>(backlog_.size()), std::memory_order_release);
  UnlockBacklog();
}

template <class Input>
void CMetroAnalyzer<Input>::Feed(const Element* frames, std::int64_t count) {
  if (IsCancelled() || count <= 0) return;
  if (BacklogFloats() > 0) {
    // About one feed in seven that meets a backlog waits for the strategy,
    // which throttles a producer that runs ahead; the others return at once.
    DrainBacklog(FeedDraw() < 0.15);
    if (!LockBacklog()) return;
    // Frames still left are older than the new ones, so the new ones queue behind them; writing
    // them to the ring now would reorder the input.
    if (!backlog_.empty()) {
      AppendToBacklog(frames, count);
      UnlockBacklog();
      DispatchJobIfDue();
      return;
    }
    UnlockBacklog();
  }
  const std::int64_t taken = Push(frames, count, true);
  // Keeps the untaken tail: if 600 of 1000 frames went in, the last 400 start the backlog.
  if (taken < count && !IsCancelled()) {
    if (!LockBacklog()) return;
    AppendToBacklog(frames + taken * InputChannels(), count - taken);
    UnlockBacklog();
  }
}

// The member bodies live in this source file, so a further Input type needs its own instantiation
// here.
template class CMetroAnalyzer<CMetroInputModuleModuleSRC>;
template class CMetroAnalyzer<CMetroBlockToRBCopyMetroNote>;

// ---- offline analyser ------------------------------------------------------------

CMetroOfflineAnalyzer::CMetroOfflineAnalyzer() : buffer_(std::make_unique<CMonoAudioBuffer>()) {}

// Waits here while the buffer, strategy and result still exist; the base destructor's wait comes
// after they are destroyed.
CMetroOfflineAnalyzer::~CMetroOfflineAnalyzer() { WaitForJobs(); }

void CMetroOfflineAnalyzer::Setup(Ring& ring) {
  // The offline analyser reads the ring itself, as its only reader.
  ring.RegisterReader(reader_);
  ring.Reset();
  // Emptied together with the ring reset, because the sample count doubles as the ring position to
  // read next.
  buffer_->samples.clear();
  buffer_->SetMetaData(kit::Dict{});
  buffer_->rate = AnalysisRate();
  buffer_->period = buffer_->rate > 0 ? 1.0 / buffer_->rate : 0.0;
  buffer_->startTime = 0;
}

bool CMetroOfflineAnalyzer::ProcessOneIteration() {
  Ring& ring = analysisRing_;
  const auto length = static_cast<std::int64_t>(buffer_->samples.size());
  const std::int64_t written = ring.MinWritePosition();
  // Copies up to the ring's wrap point at most. With a stride of 8, mask 7, 6 samples held and 11
  // written, this takes min(2, 5) = 2; the next iteration takes the other 3 from the start.
  const std::int64_t contiguous = std::min(ring.Stride() - (length & ring.Mask()), written - length);
  if (contiguous > 0) {
    const float* from = ring.At(0, length);
    buffer_->samples.insert(buffer_->samples.end(), from, from + contiguous);
  }
  const auto now = static_cast<std::int64_t>(buffer_->samples.size());
  // Advances only after the copy, since moving the reader lets the feeder overwrite those frames.
  ring.Advance(reader_, std::min(ring.MinWritePosition(), now) - ring.ReadPosition(reader_));
  // Compares with the position read at the start; 11 written against 8 held asks for another
  // iteration.
  return written > now;
}

void CMetroOfflineAnalyzer::PostProcess() {
  // Without a batch strategy the result stays as it was.
  if (strategy_) result_ = strategy_->Process(*buffer_);
  if (cleanAfterProcessing_) std::vector<float>().swap(buffer_->samples);
}

void CMetroOfflineAnalyzer::SetBatchStrategy(CMetroStrategyTyped<CMonoAudioBuffer, CMetroResult>* strategy) {
  strategy_.reset(strategy);
}
