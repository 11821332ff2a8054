/*
 * Runs a music analysis over sample blocks pushed in by the caller or frames read from a data
 * source, and delivers progress, events and a result through callbacks. Frames from either side go
 * through Feed to the analyser; finish then closes the input and starts the final pass, while
 * cancel ends the run without a result. The notify methods turn the analyser's news into
 * callbacks, made inline in synchronous mode and on dispatch queues otherwise. The state value
 * decides which step may still follow, and lock_ guards the result, the stored hints, the
 * callbacks and the queues.
 */
#include "kit/session/analysis_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "kit/core/core.h"
#include "kit/platform/log.h"
#include "kit/session/exported_classes.h"

namespace {

const kit::log::Logger& Log() {
  static const kit::log::Logger logger("CWMusicAnalysis", "CWMetroAnalysis");
  return logger;
}

// The process-wide list of running analyses: each from finish or cancel
// until its final notification. Holding them keeps them alive meanwhile.
struct RunningList {
  std::mutex lock;
  // Kept in the order of finish or cancel, so the back is the latest one; waitForLatestAnalyzerEnd
  // relies on this.
  std::vector<std::shared_ptr<CWMetroAnalysis>> analyses;
};

// A function-local static is built on first use, and the language makes that first use safe when
// several threads race for it.
RunningList& Running() {
  static RunningList list;
  return list;
}

void AddRunning(const std::shared_ptr<CWMetroAnalysis>& analysis) {
  if (!analysis) return;
  RunningList& list = Running();
  std::lock_guard<std::mutex> hold(list.lock);
  // A session can come here twice, from finish and then from cancel. It must keep a single entry,
  // and its first position.
  if (std::find(list.analyses.begin(), list.analyses.end(), analysis) == list.analyses.end()) {
    list.analyses.push_back(analysis);
  }
}

void RemoveRunning(const CWMetroAnalysis* analysis) {
  // Locals die in reverse order, so this one, declared before the guard, lets go of the session
  // only after the mutex is free. The session's destructor may run at that point and waits for
  // analyser jobs, which must not happen while other sessions are locked out of the list.
  std::shared_ptr<CWMetroAnalysis> last;  // released after the lock
  RunningList& list = Running();
  std::lock_guard<std::mutex> hold(list.lock);
  for (auto it = list.analyses.begin(); it != list.analyses.end();) {
    if (it->get() == analysis) {
      last = std::move(*it);
      it = list.analyses.erase(it);
    } else {
      ++it;
    }
  }
}

// Option values: numbers, including booleans, as the option dictionaries of
// the platform hold them.
std::optional<double> NumberOption(const kit::Dict& params, const char* key) {
  const kit::Value* value = params.find(key);
  if (value == nullptr) return std::nullopt;
  // Booleans are tried first, so true reads as 1.0 and false as 0.0, and one helper serves flags
  // and numbers alike. An absent key gives nullopt, which callers take as "leave the setting
  // alone".
  if (auto b = value->as_bool()) return *b ? 1.0 : 0.0;
  return value->as_double();
}

// The returned name serves both as the progress key and as the key of the value in the info
// dictionary. Null for an unknown type makes synchroEvent drop the event.
const char* EventName(std::int64_t type) {
  switch (type) {
    case 1: return CWMetroMusicStarted;
    case 2: return CWMetroMusicEnded;
    case 3: return CWMetroMusicConfidence;
    case 4: return CWMetroMusicTuning;
    default: return nullptr;
  }
}

}  // namespace

CAnalysisDelegate::~CAnalysisDelegate() = default;

// ---- class operations ----------------------------------------------------------

void CWMetroAnalysis::setupMetroAnalysis() { CDotAPI::Initialise(); }

kit::Dict CWMetroAnalysis::defaultAnalysisParams() {
  kit::Dict params;
  params.set(CWMetroAnalysisWaitForMusicStart, false);
  params.set(CWMetroIgnoreOnsetsBeforeTime, -0.1);
  params.set(CWMetroEarlyStrongOnsetIsDownbeatMaxLength, 30.0);
  return params;
}

kit::Dict CWMetroAnalysis::defaultFileAnalysisParamsForLength(double lengthSeconds) {
  kit::Dict params = defaultAnalysisParams();
  // Strictly below: a file of 17.9 s gets tempo hints derived from its length, one of exactly 18 s
  // gets the plain defaults.
  if (lengthSeconds < 18) {
    auto hints = std::make_shared<CWMetroHints>();
    CMetroAnalyzerHints& set = *hints->analyzerHints();
    set.CreateGlobalTempoHintsFromFileLength(lengthSeconds, 4);
    // Broad tempo priors alone are not hints worth handing over.
    if (!set.beatHints.empty() || !set.tempoHints.empty() || !set.timeSignatureHints.empty() ||
        !set.lockRangeHints.empty() || set.downbeatHint != CMetroAnalyzerHints::kNoDownbeat) {
      params.set(CWMetroAnalyzerHints, kit::Value(ExportMetroHints(hints)));
    }
  }
  return params;
}

// Types 2 and 4 select the beat tracker; any other number, 0 and unknown values included, falls
// back to the classic detector.
MetroTestStrategyIDAudio CWMetroAnalysis::StrategyForAnalysisType(std::int64_t analysisType) {
  return analysisType == 2 || analysisType == 4 ? kMetroStrategyBeatTracker : kMetroStrategyClassicBeatDetector;
}

// Ended means "not on the running list", so a session that has not yet reached finish or cancel
// also gives true. The pointer is only compared, never followed, so it may belong to a session
// already destroyed.
bool CWMetroAnalysis::didAnalysisEnd(const CWMetroAnalysis* analysis) {
  RunningList& list = Running();
  std::lock_guard<std::mutex> hold(list.lock);
  return std::none_of(list.analyses.begin(), list.analyses.end(),
                      [&](const std::shared_ptr<CWMetroAnalysis>& a) { return a.get() == analysis; });
}

// Polls every 50 ms, so it can return up to about that much after the end. After a cancel the
// entry is removed from the main queue, so the wait lasts until that queue gets to it.
void CWMetroAnalysis::waitForAnalysisEnd(const CWMetroAnalysis* analysis) {
  if (analysis == nullptr) return;
  while (!didAnalysisEnd(analysis)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void CWMetroAnalysis::waitForLatestAnalyzerEnd() {
  const CWMetroAnalysis* latest = nullptr;
  {
    // The inner scope frees the list's mutex before the wait. didAnalysisEnd takes the same
    // non-recursive mutex, and RemoveRunning needs it to take the entry off.
    RunningList& list = Running();
    std::lock_guard<std::mutex> hold(list.lock);
    if (!list.analyses.empty()) latest = list.analyses.back().get();
  }
  waitForAnalysisEnd(latest);
}

// ---- initialisers --------------------------------------------------------------

CWMetroAnalysis::CWMetroAnalysis(Passkey, ProgressBlock progress, CompletionBlock completion)
    : progressBlock_(std::move(progress)), completionBlock_(std::move(completion)) {}

// Common end of all the initialisers. Without an analyser the session is still built: analyze then
// ignores its input, and finish goes straight to the finished state without a callback.
std::shared_ptr<CWMetroAnalysis> CWMetroAnalysis::initWithAnalyzer(Analyzer* analyzer, double sampleRate,
                                                                   int channels, const kit::Dict& params,
                                                                   ProgressBlock progress,
                                                                   CompletionBlock completion) {
  auto self = std::make_shared<CWMetroAnalysis>(Passkey{}, std::move(progress), std::move(completion));
  if (analyzer != nullptr) {
    self->analyzer_ = analyzer;
    // Options first: the internal rate and the strategy's keys count at Init.
    self->setParameters(params, analyzer);
    analyzer->SetInputChannels(channels);
    analyzer->SetInputSampleRate(sampleRate);
    analyzer->Init();
    // The delegate is given a plain pointer to the session, not a share in it, so it does not keep
    // the session alive. The destructor has to detach it before the session goes.
    self->delegateWrapper_ = std::make_unique<CAnalysisDelegate>(self.get());
    analyzer->SetDelegate(self->delegateWrapper_.get());
    // Continuous progress starts switched off; setContinuousProgress turns it on.
    analyzer->SetProgressEnabled(false);
  }
  self->params_ = params;
  self->nChannels_ = channels;
  return self;
}

std::shared_ptr<CWMetroAnalysis> CWMetroAnalysis::initWithSampleRate(double sampleRate, int channels,
                                                                     const kit::Dict& params, ProgressBlock progress,
                                                                     CompletionBlock completion,
                                                                     std::int64_t analysisType) {
  return initWithAnalyzer(CreateAnalyzer(StrategyForAnalysisType(analysisType)), sampleRate, channels, params,
                          std::move(progress), std::move(completion));
}

std::shared_ptr<CWMetroAnalysis> CWMetroAnalysis::initWithDataSource(std::shared_ptr<CWMetroAnalysisDataSource> source,
                                                                     const kit::Dict& params, ProgressBlock progress,
                                                                     CompletionBlock completion,
                                                                     std::int64_t analysisType) {
  // A source that cannot be read gets no analyser: there is nothing to set one
  // up for (at rate 0 its modules would only complain), and the run fails.
  const MetroAnalysisDataSource* real = source ? source->internalDataSource() : nullptr;
  // Only a source that is present but invalid goes without an analyser. With no source at all one
  // is still created, at rate 0 and with 0 channels.
  Analyzer* analyzer =
      real != nullptr && !real->IsValid() ? nullptr : CreateAnalyzer(StrategyForAnalysisType(analysisType));
  return initWithDataSource(std::move(source), analyzer, params, std::move(progress), std::move(completion));
}

std::shared_ptr<CWMetroAnalysis> CWMetroAnalysis::initWithDataSource(std::shared_ptr<CWMetroAnalysisDataSource> source,
                                                                     Analyzer* analyzer, const kit::Dict& params,
                                                                     ProgressBlock progress,
                                                                     CompletionBlock completion) {
  // A source that failed to open reports rate and channels 0.
  const double rate = source ? source->frameRate() : 0.0;
  // Rate and channels are read here because the source is moved into the session only after the
  // analyser has been set up with them.
  const int channels = source ? source->numChannels() : 0;
  auto self = initWithAnalyzer(analyzer, rate, channels, params, std::move(progress), std::move(completion));
  self->dataSource_ = std::move(source);
  return self;
}

std::shared_ptr<CWMetroAnalysis> CWMetroAnalysis::initWithURL(const std::string& path, const kit::Dict& params,
                                                              ProgressBlock progress, CompletionBlock completion,
                                                              std::int64_t analysisType) {
  return initWithDataSource(CWMetroAnalysisDataSource::initWithURL(path), params, std::move(progress),
                            std::move(completion), analysisType);
}

std::shared_ptr<CWMetroAnalysis> CWMetroAnalysis::initWithURL(const std::string& path, Analyzer* analyzer,
                                                              const kit::Dict& params, ProgressBlock progress,
                                                              CompletionBlock completion) {
  return initWithDataSource(CWMetroAnalysisDataSource::initWithURL(path), analyzer, params, std::move(progress),
                            std::move(completion));
}

CWMetroAnalysis::~CWMetroAnalysis() {
  // The order matters: wait for the jobs, detach the delegate, then delete. When
  // deleteAnalyzerWhenFinished_ is false the analyser outlives this object, and without the detach
  // it would keep a pointer to a delegate that dies with the session.
  if (analyzer_ != nullptr) {
    // No job of the analyser may still run on it or call back into this object.
    analyzer_->WaitForJobs();
    analyzer_->SetDelegate(nullptr);
    if (deleteAnalyzerWhenFinished_) delete analyzer_;
  }
}

// Copies the options that are present to the analyser; a missing one leaves the analyser's value
// as it is. Three helpers convert to bool, double or 32-bit integer and pass the address of the
// converted value, so moving a key to another helper changes the type the analyser is handed.
void CWMetroAnalysis::setParameters(const kit::Dict& params, Analyzer* analyzer) {
  if (analyzer == nullptr) return;
  const auto flag = [&](const char* key, const char* analyzerKey) {
    if (auto v = NumberOption(params, key)) {
      const bool b = *v != 0;
      analyzer->SetValueForKey(analyzerKey, &b);
    }
  };
  const auto real = [&](const char* key, const char* analyzerKey) {
    if (auto v = NumberOption(params, key)) analyzer->SetValueForKey(analyzerKey, &*v);
  };
  const auto integer = [&](const char* key, const char* analyzerKey) {
    if (auto v = NumberOption(params, key)) {
      // Clamped before the cast, since converting a double outside the integer's range is
      // undefined behaviour. 3e9 becomes 2147483647, and 2.9 is cut to 2.
      const auto i = static_cast<std::int32_t>(std::clamp(*v, -2147483648.0, 2147483647.0));
      analyzer->SetValueForKey(analyzerKey, &i);
    }
  };
  // This option stays in the session: TakeSnapshot reads it to decide whether the times are made
  // relative to the start of the music.
  if (auto v = NumberOption(params, CWMetroTimesShouldBeRelativeToMusicStartKey)) timesRelative_ = *v != 0;
  // Zero or a negative rate is ignored, and the analyser keeps the rate it has.
  if (auto v = NumberOption(params, CWMetroInternalSampleRate); v && *v > 0) analyzer->SetInternalProcessingRate(*v);
  if (auto v = NumberOption(params, CWMetroReportLevelsWithDbOffset)) {
    // Passed as a float, unlike the other real-valued options, so it does not go through the
    // helper for doubles.
    const auto f = static_cast<float>(*v);
    analyzer->SetValueForKey(CWMetroReportLevelsWithDbOffset, &f);
  }
  flag(CWMetroAnalysisWaitForMusicStart, CWMetroAnalysisWaitForMusicStart);
  flag(CWMetroTuningGestureKey, CWMetroTuningGestureKey);
  flag(CWMetroPreliminaryBeats, CWMetroPreliminaryBeats);
  flag(CWMetroDebug_DownbeatChords, CWMetroDebug_DownbeatChords);
  flag(CWMetroTransientsOnLowFreqs, CWMetroTransientsOnLowFreqs);
  real(CWMetroIgnoreOnsetsBeforeTime, CWMetroIgnoreOnsetsBeforeTime);
  flag(CWMetroEarlyStrongOnsetIsDownbeat, CWMetroEarlyStrongOnsetIsDownbeat);
  real(CWMetroEarlyStrongOnsetIsDownbeatMaxLength, CWMetroEarlyStrongOnsetIsDownbeatMaxLength);
  integer(CWMetroDebug_ChordsDistance, CWMetroDebug_ChordsDistance);
  integer(CWMetroDebug_ChordsTemplate, CWMetroDebug_ChordsTemplate);
  // The one option here whose analyser key differs from its public key, which is why the helpers
  // take two names.
  real(CWMetroBeatHMMTempoStd, "TransitionTempoStd");
  if (const kit::Value* value = params.find(CWMetroAnalyzerHints)) {
    if (const cwrt::Object* object = value->as_object()) {
      if (auto hints = MetroHintsOfObject(*object)) {
        // The analyser is given the hints before the pointer is moved into hints_; after the move
        // the local is empty.
        analyzer->SetHints(*hints->analyzerHints());
        std::lock_guard<std::recursive_mutex> hold(lock_);
        hints_ = std::move(hints);
      }
    }
  }
}

// ---- feeding ---------------------------------------------------------------------

void CWMetroAnalysis::Feed(const float* frames, std::int64_t length) {
  if (!synchronous()) {
    analyzer_->Feed(frames, length);
    return;
  }
  const std::int64_t channels = analyzer_->InputChannels();
  for (std::int64_t taken = 0; taken < length && !Cancelled();) {
    const std::int64_t read = analyzer_->AnalysisRing().MinReadPosition();
    // The pointer moves by samples, the count by frames: with 2 channels, 600 frames taken put the
    // next read 1200 floats further on.
    const std::int64_t n = analyzer_->WriteInput(frames + taken * channels, length - taken);
    taken += n;
    analyzer_->RunJob(false);
    // Nothing written is not yet a stall, because the job may just have made room by moving the
    // read position. Only when neither moved would the loop spin for ever, so it gives up.
    if (n == 0 && analyzer_->AnalysisRing().MinReadPosition() == read) {
      Log().errorf("the strategy takes no input: %lld frames are left out", static_cast<long long>(length - taken));
      break;
    }
  }
}

void CWMetroAnalysis::analyze(const float* frames, std::int64_t length) {
  if (analyzer_ == nullptr || frames == nullptr || length <= 0) return;
  int ready = kStateReady;
  // Only a ready session moves to analysing. Later blocks find another state and leave it, so a
  // cancellation made meanwhile is not overwritten.
  state_.compare_exchange_strong(ready, kStateAnalyzing);
  Feed(frames, length);
}

// Mixes separate channels down to their average and feeds that as mono, one block at a time so
// that the buffer stays small whatever the length. Samples of 0.5 and 0.1 sum to 0.6 and, scaled
// by 1/2, give 0.3.
void CWMetroAnalysis::analyzeNonInterleaved(const float* const* channels, std::int64_t length, int channelCount) {
  if (analyzer_ == nullptr || channels == nullptr || length <= 0 || channelCount <= 0) return;
  if (analyzer_->InputChannels() != 1) {
    // The mixed block is mono: fed as frames of more channels it would be read
    // out of step.
    Log().errorf("analyzeNonInterleaved refused: the analysis takes interleaved frames of %d channels",
                 analyzer_->InputChannels());
    return;
  }
  int ready = kStateReady;
  state_.compare_exchange_strong(ready, kStateAnalyzing);
  // A single channel is mono already and goes on without a copy.
  if (channelCount == 1) {
    Feed(channels[0], length);
    return;
  }
  std::vector<float> mix(static_cast<std::size_t>(kMixBlockFrames));
  const float scale = 1.0f / static_cast<float>(channelCount);
  for (std::int64_t at = 0; at < length && !Cancelled(); at += kMixBlockFrames) {
    // The last block may be shorter: only its n frames are written and fed, and older samples
    // behind them in the buffer are not used.
    const std::int64_t n = std::min(kMixBlockFrames, length - at);
    std::copy(channels[0] + at, channels[0] + at + n, mix.begin());
    for (int c = 1; c < channelCount; ++c) {
      for (std::int64_t i = 0; i < n; ++i) mix[static_cast<std::size_t>(i)] += channels[c][at + i];
    }
    for (std::int64_t i = 0; i < n; ++i) mix[static_cast<std::size_t>(i)] *= scale;
    Feed(mix.data(), n);
  }
}

// Ends the input and starts the final pass, for a ready or analysing session only. Asynchronously
// it returns once the final job is dispatched, and the result comes through notifyFinished.
void CWMetroAnalysis::finish() {
  int current = state();
  if (current != kStateReady && current != kStateAnalyzing) return;
  // Of several callers at once only one wins this exchange. It also fails if cancel changed the
  // state since it was read, so the cancellation stands.
  if (!state_.compare_exchange_strong(current, kStateFinishing)) return;
  if (analyzer_ == nullptr) {
    // Nothing to finish: no result will come.
    setState(kStateFinished);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (analyzer_->IsCancelled() || analyzer_->IsPostProcessed()) return;
  }
  // Listed before the final pass starts, so that the removal in notifyFinished cannot come before
  // the entry exists.
  AddRunning(shared_from_this());
  if (synchronous()) {
    // The converter still holds the last frames and its filter's tail.
    analyzer_->EndInput(true);
    analyzer_->RunJob(true);
    setState(kStateFinished);
    return;
  }
  if (Cancelled()) return;
  // Frames still waiting in the backlog must reach the analyser before EndInput closes the input.
  // The pass limit ends the loop even if the backlog never empties.
  for (int i = 0; i < kMetroMaxProcessPasses && !analyzer_->BacklogEmpty(); ++i) {
    if (Cancelled()) return;
    analyzer_->DrainBacklog(true);
  }
  analyzer_->FreeBacklog();
  analyzer_->EndInput(false);
  // The final job may already have been started elsewhere; it must not be dispatched a second
  // time.
  if (analyzer_->FinalJobStarted() || Cancelled()) return;
  analyzer_->DispatchFinalJob();
}

// A second cancel, or one after the end, does nothing. Otherwise the state changes first, so that
// feeding and reading loops stop at their next check, and the final notification is queued behind
// the running jobs.
void CWMetroAnalysis::cancel() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  const int current = state();
  if (current == kStateCancelled || current == kStateFinished) return;
  setState(kStateCancelled);
  if (analyzer_ == nullptr) return;  // nothing runs, nothing will end it
  AddRunning(shared_from_this());
  if (!analyzer_->MarkCancelled()) return;
  analyzer_->Cancel();
  // The end of a cancelled analysis is told from the analyser's queue, after
  // any job still running there.
  // The running list holds the session meanwhile (see notifyFinished).
  analyzer_->Queue().async([analyzer = analyzer_] {
    Analyzer::Delegate* delegate = analyzer->GetDelegate();
    // The delegate is looked up when the task runs, because the destructor may have detached it by
    // then. A run that is already post-processed is not reported again from here.
    if (delegate != nullptr && !analyzer->IsPostProcessed()) delegate->Finished(analyzer);
  });
  // Comes last, so that a feeder woken by it finds the cancellation already marked.
  analyzer_->WakeFeeder();
}

// ---- data sources ------------------------------------------------------------------

void CWMetroAnalysis::RunSource(std::int64_t first, std::int64_t end) {
  MetroAnalysisDataSource* source = dataSource_ ? dataSource_->internalDataSource() : nullptr;
  if (source != nullptr && !source->IsValid()) {
    FailReading(first);
    return;
  }
  const int channels = source != nullptr ? source->NumChannels() : 0;
  if (source != nullptr && analyzer_ != nullptr && channels > 0) {
    std::vector<float> buffer(static_cast<std::size_t>(kReadBlockFloats));
    // The buffer is sized in floats, so the frames per read shrink with the channel count: stereo
    // reads half as many as mono.
    const std::int64_t block = kReadBlockFloats / channels;
    for (std::int64_t at = first; at < end && !Cancelled();) {
      const std::int64_t got = source->Read(buffer.data(), at, std::min(end - at, block));
      // A failed read is no end of the song: the rest of it would be missing.
      if (!source->IsValid()) {
        FailReading(at);
        return;
      }
      // An empty read from a source that is still valid counts as the end of the audio, and what
      // was read so far is finished normally.
      if (got <= 0) break;
      analyze(buffer.data(), got);
      at += got;
    }
  }
  finish();
}

// Ends the run as a cancellation, not as a finish, so notifyFinished takes its cancelled branch
// and the completion callback is not called.
void CWMetroAnalysis::FailReading(std::int64_t frame) {
  // The source tells why, the caller that there is no result: a note only.
  Log().infof("the audio cannot be read at frame %lld: the analysis is stopped without a result",
              static_cast<long long>(frame));
  cancel();
  // The cancellation clears the result on the analyser's queue; a caller
  // asking right after this must not see a partial one either.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  result_.reset();
}

void CWMetroAnalysis::RunSourceAsync(std::int64_t first, std::int64_t end) {
  // The task holds a strong reference, so the caller may drop the session while it is still being
  // read.
  kit::dispatch::Queue::global().async([self = shared_from_this(), first, end] { self->RunSource(first, end); });
}

namespace {

// Frames, rate and a length guard of a session's data source.
struct SourceShape {
  std::int64_t frames = 0;
  double rate = 0;
  // A missing or unreadable source has rate 0; this gives 0 seconds instead of dividing by zero.
  // 88200 frames at 44100 are 2 s.
  double Seconds(std::int64_t n) const { return rate > 0 ? static_cast<double>(n) / rate : 0.0; }
};

SourceShape ShapeOf(const std::shared_ptr<CWMetroAnalysisDataSource>& source) {
  if (!source) return {};
  return {source->numFrames(), source->frameRate()};
}

}  // namespace

void CWMetroAnalysis::analyzeSynchronous() {
  // Set before the first frame is read, because Feed, finish and the notifications each choose
  // their path by it.
  setSynchronous(true);
  const SourceShape shape = ShapeOf(dataSource_);
  expectedInputLength_ = shape.Seconds(shape.frames);
  RunSource(0, shape.frames);
}

void CWMetroAnalysis::analyze() {
  const SourceShape shape = ShapeOf(dataSource_);
  // Known before reading starts, as progressFraction divides by it while blocks are coming in.
  expectedInputLength_ = shape.Seconds(shape.frames);
  RunSourceAsync(0, shape.frames);
}

// The start is clamped first and the length counted from there. In a source of 1000 frames, start
// 900 and length 300 give [900, 1000), so 100 frames are expected. A negative length counts as 0.
void CWMetroAnalysis::analyzeFrom(std::int64_t startFrame, std::int64_t length) {
  const SourceShape shape = ShapeOf(dataSource_);
  const std::int64_t first = std::clamp<std::int64_t>(startFrame, 0, shape.frames);
  const std::int64_t end = std::clamp<std::int64_t>(first + std::max<std::int64_t>(length, 0), first, shape.frames);
  expectedInputLength_ = shape.Seconds(end - first);
  if (analyzer_ != nullptr) analyzer_->SetStartTime(shape.Seconds(first));
  RunSourceAsync(first, end);
}

namespace {

// Frames [trunc(t x rate), min(frames, trunc((t + d) x rate))), held to the source.
std::pair<std::int64_t, std::int64_t> TimeRange(const SourceShape& shape, double start, double length) {
  // Negative and non-finite positions become frame 0, and the upper bound is tested as a double
  // before the cast, which would be undefined for values too large for the integer.
  const auto frameAt = [&](double seconds) {
    const double f = seconds * shape.rate;
    if (!std::isfinite(f) || f <= 0) return std::int64_t{0};
    return f >= static_cast<double>(shape.frames) ? shape.frames : static_cast<std::int64_t>(f);
  };
  const std::int64_t first = frameAt(start);
  // The end is worked out from the unclamped start. At 44100 Hz, start -1 s and length 3 s end at
  // 2 s, giving [0, 88200). In a 10 s source, start 9 s and length 5 s give [396900, 441000). The
  // max keeps a negative length from turning the range round.
  return {first, std::max(first, frameAt(start + length))};
}

}  // namespace

void CWMetroAnalysis::analyzeFromStartTime(double startSeconds, double lengthSeconds) {
  const SourceShape shape = ShapeOf(dataSource_);
  const auto [first, end] = TimeRange(shape, startSeconds, lengthSeconds);
  expectedInputLength_ = shape.Seconds(end - first);
  if (analyzer_ != nullptr) analyzer_->SetStartTime(startSeconds);
  RunSourceAsync(first, end);
}

void CWMetroAnalysis::analyzeSynchronousFromStartTime(double startSeconds, double lengthSeconds) {
  setSynchronous(true);
  const SourceShape shape = ShapeOf(dataSource_);
  const auto [first, end] = TimeRange(shape, startSeconds, lengthSeconds);
  expectedInputLength_ = shape.Seconds(end - first);
  if (analyzer_ != nullptr) analyzer_->SetStartTime(startSeconds);
  RunSource(first, end);
}

// Runs only the final pass, on what the analyser already holds, without reading the source.
void CWMetroAnalysis::analyzePostProcessOnly() {
  setSynchronous(true);
  finish();
  const SourceShape shape = ShapeOf(dataSource_);
  expectedInputLength_ = shape.Seconds(shape.frames);
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // TakeSnapshot measures the duration by what was written to the analyser, so it is replaced here
  // by the source's full length. There may be no result, as finish can return without one.
  if (result_) result_->internalResult()->duration = expectedInputLength_;
}

// ---- result, hints, properties -------------------------------------------------------

std::shared_ptr<CWMetroResult> CWMetroAnalysis::result() const {
  // The pointer is copied under the lock, because the analyser's thread may be replacing it. The
  // caller's copy stays valid after a newer snapshot arrives.
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return result_;
}

void CWMetroAnalysis::setResult(std::shared_ptr<CWMetroResult> result) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  result_ = std::move(result);
}

bool CWMetroAnalysis::hasCachedIntermediateResults() const {
  return analyzer_ != nullptr && analyzer_->HasCachedIntermediateResults();
}

void CWMetroAnalysis::setHints(std::shared_ptr<CWMetroHints> hints) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  hints_ = std::move(hints);
  // Null hints empty the stored pointer only; the analyser keeps the hints it was given earlier.
  if (analyzer_ != nullptr && hints_) analyzer_->SetHints(*hints_->analyzerHints());
}

std::shared_ptr<CWMetroHints> CWMetroAnalysis::hints() const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return hints_;
}

void CWMetroAnalysis::clearAllHintsImmediately() {
  // Acts on the analyser alone: hints() goes on returning the stored object.
  if (analyzer_ != nullptr) analyzer_->ClearHints();
}

int CWMetroAnalysis::numChannels() const { return analyzer_ != nullptr ? analyzer_->InputChannels() : 0; }

double CWMetroAnalysis::sampleRate() const { return analyzer_ != nullptr ? analyzer_->InputSampleRate() : 0.0; }

void CWMetroAnalysis::setContinuousProgress(bool continuous) {
  if (analyzer_ != nullptr) analyzer_->SetProgressEnabled(continuous);
}

kit::dispatch::Queue CWMetroAnalysis::NotificationQueue(kit::dispatch::Queue& queue) const {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  // An unset queue becomes the main queue on first use. The getters thus write to their member
  // although they are const, and need the lock for it.
  if (!queue) queue = kit::dispatch::Queue::main();
  return queue;
}

kit::dispatch::Queue CWMetroAnalysis::notifyProgressQueue() const { return NotificationQueue(notifyProgressQueue_); }
kit::dispatch::Queue CWMetroAnalysis::notifyNewResultAvailableQueue() const {
  return NotificationQueue(notifyNewResultAvailableQueue_);
}
kit::dispatch::Queue CWMetroAnalysis::notifyFinishedQueue() const { return NotificationQueue(notifyFinishedQueue_); }

void CWMetroAnalysis::setNotifyProgressQueue(kit::dispatch::Queue queue) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  notifyProgressQueue_ = std::move(queue);
}
void CWMetroAnalysis::setNotifyNewResultAvailableQueue(kit::dispatch::Queue queue) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  notifyNewResultAvailableQueue_ = std::move(queue);
}
void CWMetroAnalysis::setNotifyFinishedQueue(kit::dispatch::Queue queue) {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  notifyFinishedQueue_ = std::move(queue);
}

// ---- notifications -------------------------------------------------------------------

double CWMetroAnalysis::progressFraction() const {
  // Written as a negated comparison so that a NaN length also gives 0.
  if (analyzer_ == nullptr || !(expectedInputLength_ > 0)) return 0.0;
  const double rate = analyzer_->AnalysisRate();
  if (!(rate > 0)) return 0.0;
  // Position and expected length are both taken at the analyser's internal rate: 110250 frames
  // read at 22050 Hz are 5 s, which is 0.5 of an expected 10 s. The value is not capped at 1.
  return static_cast<double>(analyzer_->AnalysisRing().MinReadPosition()) / (expectedInputLength_ * rate);
}

// Needs an analyser and is called with lock_ held. It puts a new object into result_ and does not
// touch the earlier one, which a caller may still be reading.
void CWMetroAnalysis::TakeSnapshot() {
  CMetroResult& current = analyzer_->CurrentResult();
  current.offset = analyzer_->StartTime();
  // The duration is known only once post-processing is done: 220500 frames written at 22050 Hz
  // make 10 s.
  if (analyzer_->IsPostProcessed()) {
    const double rate = analyzer_->AnalysisRate();
    current.duration =
        rate > 0 ? static_cast<double>(analyzer_->AnalysisRing().WritePosition(0)) / rate : 0.0;
  }
  std::shared_ptr<CWMetroResult> snapshot = CWMetroResult::resultWithCMetroResult(current);
  if (timesRelative_) snapshot = snapshot->resultRelativeToRelevantStartUpToRelevantEnd();
  result_ = std::move(snapshot);
}

// The callback is copied under the lock and called outside it. The copy survives a cleanupBlocks
// made meanwhile, and a slow callback does not hold up other threads that need the lock.
void CWMetroAnalysis::CallProgress(const std::string& key, const kit::Dict& info) {
  ProgressBlock block;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    block = progressBlock_;
  }
  if (block) block(*this, key, info);
}

namespace {

kit::Dict FractionInfo(double fraction) {
  kit::Dict info;
  info.set(CWMetroProgress, fraction);
  return info;
}

}  // namespace

// Work dispatched from the analyser's jobs holds the session only weakly:
// its last reference must never go inside a job, where deleting the
// analyser would pull the job's own object away.
void CWMetroAnalysis::notifyNewResultAvailable() {
  if (analyzer_ == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    // Without a progress callback nobody is told, so no snapshot is taken and result() stays as it
    // was.
    if (!progressBlock_) return;
    TakeSnapshot();
  }
  if (synchronous()) {
    CallProgress(CWMetroProgress, FractionInfo(progressFraction()));
    return;
  }
  // The snapshot was taken above, but the fraction is worked out when the task runs, so it can be
  // further on than the result.
  notifyNewResultAvailableQueue().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CallProgress(CWMetroProgress, FractionInfo(self->progressFraction()));
  });
}

// Unlike notifyNewResultAvailable, this reports the fraction only and leaves result_ alone.
void CWMetroAnalysis::notifyProgress() {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!progressBlock_) return;
  }
  if (synchronous()) {
    CallProgress(CWMetroProgress, FractionInfo(progressFraction()));
    return;
  }
  notifyProgressQueue().async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->CallProgress(CWMetroProgress, FractionInfo(self->progressFraction()));
  });
}

void CWMetroAnalysis::notifyAnalysisEvent(std::int64_t value, std::int64_t type) {
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (!progressBlock_) return;
  }
  if (synchronous()) {
    synchroEvent(value, type);
    return;
  }
  notifyProgressQueue().async([weak = weak_from_this(), value, type] {
    if (auto self = weak.lock()) self->synchroEvent(value, type);
  });
}

// Type 2 with value v, for example, calls the progress callback with key CWMetroMusicEnded and a
// dictionary holding v under that same key.
void CWMetroAnalysis::synchroEvent(std::int64_t value, std::int64_t type) {
  const char* name = EventName(type);
  if (name == nullptr) return;
  kit::Dict info;
  info.set(name, value);
  CallProgress(name, info);
}

// Dropping the callbacks also frees whatever they captured. If that includes a reference to the
// session, it would otherwise keep itself alive.
void CWMetroAnalysis::cleanupBlocks() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  progressBlock_ = nullptr;
  completionBlock_ = nullptr;
}

// Last notification of a run. A cancelled run drops its result and calls no completion; any other
// takes a final snapshot and then calls the completion, if there is one. Removal from the running
// list comes last on each path, because it may release the final reference.
void CWMetroAnalysis::notifyFinished() {
  if (analyzer_ == nullptr) return;
  const int stateOnEntry = state();
  // The running list holds the session until the blocks below have run.
  const std::weak_ptr<CWMetroAnalysis> weak = weak_from_this();
  // Serves only as a key for the list. The entry can thus be looked up even when the weak
  // reference no longer gives a session.
  const CWMetroAnalysis* identity = this;
  CompletionBlock completion;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    if (stateOnEntry == kStateCancelled) {
      if (result_) result_->cancel();
      result_.reset();
      // Queued, not done here, so that the list's reference is not dropped inside the analyser's
      // job. The strong reference taken in the task ends before RemoveRunning, outside the list's
      // lock.
      kit::dispatch::Queue::main().async([weak, identity] {
        if (auto self = weak.lock()) self->cleanupBlocks();
        RemoveRunning(identity);
      });
      return;
    }
    TakeSnapshot();
    completion = completionBlock_;
  }
  if (!completion) {
    setState(kStateFinished);
    if (synchronous()) {
      RemoveRunning(this);
    } else {
      notifyFinishedQueue().async([identity] { RemoveRunning(identity); });
    }
    return;
  }
  if (synchronous()) {
    // Set before the callback, so that code asking for the state from within the completion sees a
    // finished session.
    setState(kStateFinished);
    completion(*this);
    cleanupBlocks();
    RemoveRunning(this);
    return;
  }
  // The completion is captured by value, so the task does not depend on completionBlock_ still
  // being set.
  notifyFinishedQueue().async([weak, identity, completion] {
    if (auto self = weak.lock()) {
      // The session may be cancelled between queuing and running this task. The completion is then
      // skipped, but the callbacks are still dropped and the entry still removed.
      if (self->state() != kStateCancelled) {
        self->setState(kStateFinished);
        completion(*self);
      }
      self->cleanupBlocks();
    }
    RemoveRunning(identity);
  });
}
