#include "kit/session/loop_extractor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kit/analysis/framework/data_sources.h"
#include "kit/core/memory_availability.h"
#include "kit/file_access/audio_file_io.h"
#include "kit/metre/loop_extraction.h"
#include "kit/result_model/downbeat_iterator.h"
#include "kit/result_model/trim_shift.h"
#include "kit/session/analysis_session.h"
#include "kit/session/entry/metro_default.h"

namespace {

// The share of the progress the analysis itself reports; the rest comes at
// the end.
constexpr float kAnalysisShare = 0.8f;

// Delivers progress to the caller's callback on a thread of its own, in the
// order posted. The callback's request to stop sets an atomic flag that the
// reading loop polls before each block.
class ProgressNotifier {
 public:
  explicit ProgressNotifier(LoopExtractorProgress callback) : callback_(std::move(callback)) {
    if (callback_) thread_ = std::thread([this] { Run(); });
  }
  ~ProgressNotifier() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ProgressNotifier(const ProgressNotifier&) = delete;
  ProgressNotifier& operator=(const ProgressNotifier&) = delete;

  bool HasCallback() const { return static_cast<bool>(callback_); }
  // `final`: the completion report, whose answer is not read.
  void Post(float fraction, bool final) {
    if (!callback_) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      pending_.push_back({fraction, final});
    }
    wake_.notify_all();
  }
  // Returns once every report posted so far has been delivered.
  void Drain() {
    std::unique_lock<std::mutex> hold(lock_);
    idle_.wait(hold, [this] { return pending_.empty() && !busy_; });
  }
  bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

 private:
  struct Report {
    float fraction;
    bool final;
  };

  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return stop_ || !pending_.empty(); });
      if (pending_.empty()) return;
      const Report report = pending_.front();
      pending_.pop_front();
      busy_ = true;
      hold.unlock();
      bool keepGoing = true;
      callback_(report.fraction, &keepGoing);
      if (!report.final && !keepGoing) stopRequested_.store(true, std::memory_order_release);
      hold.lock();
      busy_ = false;
      idle_.notify_all();
    }
  }

  LoopExtractorProgress callback_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Report> pending_;
  bool busy_ = false;
  bool stop_ = false;
  std::atomic<bool> stopRequested_{false};
  std::thread thread_;
};

// The time of the first beat at or after `time`, or `otherwise` when no beat is that late.
double FirstBeatAtOrAfter(const std::vector<MetroBeat>& beats, double time, double otherwise) {
  const auto at = LowerBoundOfTime(beats.begin(), beats.end(), time);
  return at == beats.end() ? otherwise : at->time;
}

}  // namespace

LoopExtractor::~LoopExtractor() = default;

LoopExtractor* LoopExtractor::CreateLoopExtractor(Type /*type*/) { return new MetroLoopExtractor(); }

std::vector<MetroLoopPoint> MetroLoopExtractor::AnalyzeAudioFile(const kit::UrlRef& url, MetroTimeRange range,
                                                                 const CWMetroResult* beats, LoopExtractorMode mode,
                                                                 const LoopExtractorProgress& progress) {
  CFileRef file;
  FileRefForURL(file, url);
  if (beats == nullptr) return {};
  const CMetroResult copy = *beats->internalResult();
  return extractLoopPoints(file, range, copy, mode, progress);
}

MetroTimeRange MetroLoopExtractor::QuantizedRange(MetroTimeRange range, std::int64_t sampleRate) {
  const float hop = static_cast<float>(kHopFrames) / static_cast<float>(sampleRate);
  const auto down = [hop](double t) { return static_cast<double>(std::trunc(static_cast<float>(t) / hop) * hop); };
  return {down(range.start), down(range.end)};
}

CMetroResult MetroLoopExtractor::BeatsWithinRange(const CMetroResult& beats, MetroTimeRange range) {
  CMetroResult copy = beats;
  std::erase_if(copy.beatList, [&](const MetroBeat& b) { return b.time < range.start || b.time > range.end; });
  for (MetroBeat& b : copy.beatList) b.time -= range.start;
  if (range.start != 0) {
    // The bars move with the beats: the grid is anchored on the first bar
    // start in the range, and the signatures follow.
    const std::optional<double> bar = BarStartAtOrAfter(beats, range.start);
    copy.downbeatPosition = bar ? *bar - range.start : -1;
    TrimAndShiftNodeList(copy.signTimeList, range.start, -1, -range.start, MetroTrimStart::kInForce);
  }
  return copy;
}

std::vector<MetroLoopPoint> MetroLoopExtractor::extractLoopPoints(const CFileRef& file, MetroTimeRange range,
                                                                  const CMetroResult& beats, LoopExtractorMode mode,
                                                                  const LoopExtractorProgress& progress) {
  const bool considerRMS = true;
  const bool overlappingSegments = false;

  CAudioFileIO audio(file, 0);
  const std::int64_t rate = audio.mInfo.sampleRate;
  const std::int64_t frames = audio.mInfo.numFrames;
  // A file that did not open has no frames; a rate of 0 would leave the hop undefined.
  if (frames < 1 || rate < 1) return {};
  // The file has no time before 0.
  if (!(range.start > 0)) range.start = 0;
  const MetroTimeRange q = QuantizedRange(range, rate);
  CMetroResult trimmed = BeatsWithinRange(beats, q);

  if (MemoryAvailability::Manager* memory = MemoryAvailability::Manager::SharedInstance()) {
    const float seconds = static_cast<float>(frames) / static_cast<float>(rate);
    if (!memory->IsMemoryAvailable(MetroDefault::LoopExtractionMemoryNeeded(seconds))) return {};
  }

  // Options in key order, as the strategy takes them.
  const std::map<std::string, const void*> options = {
      {CMetroStrategyLoopExtraction::kKeyBeatResults, &trimmed},
      {CMetroStrategyLoopExtraction::kKeyConsiderRMS, &considerRMS},
      {CMetroStrategyLoopExtraction::kKeyLoopExtractorMode, &mode},
      {CMetroStrategyLoopExtraction::kKeyOverlappingSegments, &overlappingSegments},
  };
  auto strategy = std::make_unique<CMetroStrategyLoopExtraction>();
  for (const auto& [key, value] : options) strategy->SetValueForKey(key.c_str(), value);
  strategy->SetInputSampleRate(static_cast<double>(rate));

  // Declared after the strategy: the session must go first, as it still
  // refers to the strategy until it is destroyed.
  ProgressNotifier notifier(progress);
  kit::Dict parameters;
  parameters.set(CWMetroAnalysisWaitForMusicStart, false);
  std::shared_ptr<CWMetroAnalysis> session = CWMetroAnalysis::initWithAnalyzer(
      strategy.get(), static_cast<double>(rate), 1, parameters,
      [&notifier](CWMetroAnalysis&, const std::string& key, const kit::Dict& info) {
        if (key != CWMetroProgress || !notifier.HasCallback()) return;
        const kit::Value* fraction = info.find(CWMetroProgress);
        const double value = fraction != nullptr ? fraction->as_double().value_or(0) : 0;
        // The expected length is in whole seconds, so the fraction can pass 1
        // near the end; the analysis never reports more than its share.
        notifier.Post(kAnalysisShare * static_cast<float>(std::clamp(value, 0.0, 1.0)), false);
      },
      [&notifier](CWMetroAnalysis&) { notifier.Post(1.0f, true); });
  session->setNotifyProgressQueue(kit::dispatch::Queue::global());
  session->setContinuousProgress(true);
  session->setSynchronous(true);
  session->setDeleteAnalyzerWhenFinished(false);
  session->setExpectedInputLength(static_cast<double>(frames / rate));

  // The session is cancelled on this thread, which also runs the analysis.
  bool cancelled = false;
  const auto stopIfAsked = [&] {
    if (!cancelled && notifier.StopRequested()) {
      session->cancel();
      cancelled = true;
    }
    return cancelled;
  };
  std::vector<float> buffer(static_cast<std::size_t>(std::max(audio.mInfo.numChannels, 1) * kBlockFrames), 0.0f);
  // Nothing is read past the end of the file: an end far beyond it would
  // otherwise cost a millisecond per empty block.
  const auto frameAt = [&](double t) {
    const double f = std::floor(static_cast<double>(rate) * t);
    return f < static_cast<double>(frames) ? static_cast<std::int64_t>(f) : frames;
  };
  const std::int64_t first = frameAt(q.start);
  const std::int64_t end = q.end > q.start ? frameAt(q.end) : first;
  for (std::int64_t at = first; at < end; at += kBlockFrames) {
    if (stopIfAsked()) break;
    const long long got = audio.CreateMonoBuffer(buffer.data(), kBlockFrames, at, kBlockFrames);
    session->analyze(buffer.data(), got);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reports of the last blocks may still ask to stop.
  notifier.Drain();

  std::vector<MetroLoopPoint> points;
  if (!stopIfAsked()) {
    session->finish();
    points = strategy->CurrentResult().loopPoints;
  }
  // A cancelled session ends on the framework's queues; it must be done with
  // the strategy before the strategy goes.
  CWMetroAnalysis::waitForAnalysisEnd(session.get());
  session.reset();
  strategy.reset();
  notifier.Drain();

  // Back to file time, onto the given beats (a time after the last beat,
  // possible only through rounding, stays unsnapped).
  const double from = q.start - 0.001f;
  for (MetroLoopPoint& p : points) {
    p.start = FirstBeatAtOrAfter(beats.beatList, from + p.start, q.start + p.start);
    p.end = FirstBeatAtOrAfter(beats.beatList, from + p.end, q.start + p.end);
  }
  return points;
}
