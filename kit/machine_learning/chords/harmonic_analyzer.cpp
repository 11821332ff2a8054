/*
 * Turns a song and its beat times into chord and key results, as a task on the global queue. The
 * beats are cleaned and subdivided, then converted from seconds to network frames, the grid that
 * windows, masks and segments share. Overlapping audio windows go through the network one by one
 * with masks marking beats and segment starts; the outputs are gathered and decoded together at
 * the end. A failure travels as an exception until the task turns it into the completion's error
 * text. The factory holds one replaceable analyzer behind a mutex.
 */
#include "kit/machine_learning/chords/harmonic_analyzer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <stop_token>

#include "kit/machine_learning/chords/audio_provider.h"
#include "kit/machine_learning/chords/chord_model.h"
#include "kit/machine_learning/chords/configuration.h"
#include "kit/machine_learning/chords/output_collector.h"
#include "kit/machine_learning/chords/post_processor.h"
#include "kit/platform/dispatch.h"

namespace CWMachineLearning {
namespace {

// Twenty ticks of 50 ms cover about the first second of a prediction. If it takes longer, progress
// rests at the window's upper value until the prediction returns.
constexpr int kTicks = 20;
constexpr auto kTickInterval = std::chrono::milliseconds(50);

// The progress ticker of one window: up to 20 values rising from lo toward hi,
// one every 50 ms, as a task on the global queue. stop() wakes its sleep and
// returns only when the ticker can report nothing more, so no value follows
// what the caller reports next (a ticker that had not started yet never will).
class ProgressTicker {
 public:
  ProgressTicker(const ProgressHandler& progress, double lo, double hi) : state_(std::make_shared<State>()) {
    // Without a handler no task is queued and running stays false, so stop() returns at once.
    if (!progress) return;
    // The task shares ownership of the state, so it may start after the ticker itself is gone and
    // still find the stop request.
    kit::dispatch::Queue::global().async([state = state_, progress, lo, hi] {
      std::unique_lock lock(state->mutex);
      if (state->stop.stop_requested()) return;
      state->running = true;
      const std::stop_token token = state->stop.get_token();
      for (int t = 1; t <= kTicks; ++t) {
        // The predicate is never true, so the wait ends by timeout or by a stop request; a
        // spurious wake does not shorten the tick.
        state->wake.wait_for(lock, token, kTickInterval, [] { return false; });
        if (token.stop_requested()) break;
        // The handler runs without the mutex, so a slow one does not block the stop request.
        // running stays true meanwhile, which makes stop() wait for the handler to return.
        lock.unlock();
        // From 0 to 0.45, tick 10 reports 0 + 10/20 * 0.45 = 0.225.
        progress(lo + (static_cast<double>(t) / kTicks) * (hi - lo));
        lock.lock();
      }
      state->running = false;
      state->wake.notify_all();
    });
  }
  ~ProgressTicker() { stop(); }
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

  void stop() {
    std::unique_lock lock(state_->mutex);
    // Requested under the mutex, so a task either sees it at its first check or has already set
    // running and is waited for below. A second call, as from the destructor, finds nothing left
    // to wait for.
    state_->stop.request_stop();
    state_->wake.wait(lock, [&] { return !state_->running; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::stop_source stop;
    bool running = false;
  };
  std::shared_ptr<State> state_;
};

void Report(const ProgressHandler& progress, double value) {
  if (progress) progress(value);
}

void RequireFrameTimes(const std::vector<double>& positions, double hopSeconds, const char* what) {
  for (const double p : positions) {
    // The bound lies just under the int64 limit of about 9.22e18, so the later rounding to a frame
    // number cannot overflow. Negative times pass.
    if (!std::isfinite(p) || std::fabs(p / hopSeconds) >= 9.0e18)
      throw std::invalid_argument(std::string(what) + " must be finite times in seconds, got " + std::to_string(p));
  }
}

std::shared_ptr<kit::ml::MultiArray> ArrayOf(std::vector<std::int64_t> shape, const std::vector<float>& values) {
  auto array = kit::ml::MultiArray::make(std::move(shape));
  // The copy is unchecked: the shape must have room for as many elements as there are values.
  std::copy(values.begin(), values.end(), array->data());
  return array;
}

// Runs `work` as a task and hands its outcome to `completion` there.
void StartTask(std::function<std::vector<HarmonicResult>()> work, CompletionHandler completion) {
  kit::dispatch::Queue::global().async([work = std::move(work), completion = std::move(completion)] {
    std::optional<std::vector<HarmonicResult>> results;
    std::optional<std::string> error;
    try {
      results = work();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure of the chord analysis";
    }
    // Called outside the try block, so an exception from the completion is not mistaken for a
    // failed analysis and does not cause a second call. One of the two arguments is set and the
    // other empty.
    if (completion) completion(std::move(results), std::move(error));
  });
}

}  // namespace

HarmonicAnalyzerProtocol::~HarmonicAnalyzerProtocol() = default;

std::vector<double> deduplicatePositions(const std::vector<double>& positions) {
  std::vector<double> out;
  for (const double p : positions) {
    // The distance is measured from the last kept position, not from the previous input: 0, 0.06,
    // 0.12 keeps 0 and 0.12. The input should ascend, since a position that steps backwards is
    // dropped.
    if (out.empty() || p - out.back() >= 0.1) out.push_back(p);
  }
  return out;
}

namespace {
// Halves the gap until no piece exceeds maxGap, writing inner points in ascending order: the left
// half by recursion, the middle, then the right half by looping. From 0 to 5 with a limit of 2 it
// adds 1.25, 2.5 and 3.75. The ends are left to the caller, and maxGap must be above 0 for the
// halving to end.
void FillGap(double a, double b, double maxGap, std::vector<double>& out) {
  while (b - a > maxGap) {
    const double m = (a + b) * 0.5;
    FillGap(a, m, maxGap, out);
    out.push_back(m);
    a = m;
  }
}
}  // namespace

std::vector<double> subdividePositions(const std::vector<double>& positions, double maxGap) {
  std::vector<double> out;
  // Starting from 0 also fills the stretch before the first beat: a first beat at 3 s with a limit
  // of 2 gives 1.5 and 3. The 0 itself is not added.
  double previous = 0.0;
  for (const double x : positions) {
    FillGap(previous, x, maxGap, out);
    out.push_back(x);
    previous = x;
  }
  return out;
}

std::vector<double> interpolatePositions(std::int64_t count, const std::vector<double>& positions) {
  if (count < 1 || positions.size() < 2) return positions;
  std::vector<double> out;
  for (std::size_t i = 0; i + 1 < positions.size(); ++i) {
    const double a = positions[i], b = positions[i + 1];
    out.push_back(a);
    // Points are evenly spaced between the two neighbours. With a count of 1, beats at 1 and 2
    // become 1, 1.5 and 2.
    for (std::int64_t j = 1; j <= count; ++j)
      out.push_back(a + (b - a) * static_cast<double>(j) / static_cast<double>(count + 1));
  }
  out.push_back(positions.back());
  return out;
}

std::vector<std::int64_t> framesInWindow(const std::vector<std::int64_t>& frames, std::int64_t start,
                                         std::int64_t end) {
  std::vector<std::int64_t> out;
  for (const std::int64_t f : frames)
    if (f >= start && f <= end) out.push_back(f - start);
  return out;
}

// Rows lie one after the other, first then second, to match the {1, 2, length} array they fill;
// without a second list there is a single row. Frames outside the window are ignored, including
// one equal to length, which framesInWindow can return because it includes its end.
std::vector<float> makeFrameMask(const std::vector<std::int64_t>& first, const std::vector<std::int64_t>* second,
                                 std::int64_t length) {
  const auto n = static_cast<std::size_t>(length);
  std::vector<float> mask(second ? 2 * n : n, 0.0f);
  const auto mark = [&](const std::vector<std::int64_t>& list, std::size_t row) {
    for (const std::int64_t i : list)
      if (i >= 0 && i < length) mask[row * n + static_cast<std::size_t>(i)] = 1.0f;
  };
  mark(first, 0);
  if (second) mark(*second, 1);
  return mask;
}

std::vector<std::int64_t> framesOfPositions(const std::vector<double>& positions, double hopSeconds) {
  std::vector<std::int64_t> frames;
  frames.reserve(positions.size());
  // Rounds to the nearest frame: 1 s over 512/22050 s is 43.07, so frame 43. Positions must have
  // passed RequireFrameTimes, as llround has no defined result beyond the int64 range.
  for (const double p : positions) frames.push_back(std::llround(p / hopSeconds));
  return frames;
}

std::vector<HarmonicResult> HarmonicAnalyzer::runAnalysis(const std::filesystem::path& file,
                                                          std::vector<double> beats, std::vector<double> downbeats,
                                                          const ProgressHandler& progress) {
  // Without beats there are no segments to label, so neither the model nor the audio is loaded.
  if (beats.empty()) return {};
  const HarmonyAnalyzerConfiguration config;
  const double hop_seconds = config.audioHopLengthInSeconds;
  RequireFrameTimes(beats, hop_seconds, "beat positions");
  RequireFrameTimes(downbeats, hop_seconds, "downbeat positions");
  // Duplicates go first, because dropping a beat can widen a gap that the subdivision then has to
  // fill. Afterwards no two neighbouring beats are more than 2 s apart.
  beats = subdividePositions(deduplicatePositions(beats), 2.0);
  downbeats = deduplicatePositions(downbeats);

  const std::shared_ptr<ChordModel> network = ChordModel::load(ChordModel::modelConfiguration());

  AudioProvider provider(AudioProviderConfiguration(config.sampleRate, config.modelInputLengthInSamples, 0,
                                                    config.modelHopLengthInSamples));
  provider.readAudioFile(file);

  const std::vector<std::int64_t> beat_frames = framesOfPositions(beats, hop_seconds);
  const std::vector<std::int64_t> downbeat_frames = framesOfPositions(downbeats, hop_seconds);
  std::vector<double> segment_positions = interpolatePositions(config.interpolationValue, beats);
  std::vector<std::int64_t> segment_frames = framesOfPositions(segment_positions, hop_seconds);
  // The song needs a segment that starts at frame 0. The start is added to both lists, which must
  // stay parallel: entry i of each describes the same segment. A beat at 0.01 s already rounds to
  // frame 0, so nothing is added then.
  if (std::find(segment_frames.begin(), segment_frames.end(), 0) == segment_frames.end()) {
    segment_frames.insert(segment_frames.begin(), 0);
    segment_positions.insert(segment_positions.begin(), 0.0);
  }

  const std::int64_t window_frames =
      std::llround(static_cast<double>(config.modelInputLengthInSeconds) / hop_seconds);  // 2584
  // A window of 2584 frames less a hop of 2200 leaves 384, the overlap given to the collector;
  // these three settings have to change together.
  const std::int64_t hop_frames = std::llround(static_cast<double>(config.modelHopLengthInSamples) /
                                                static_cast<double>(config.audioHopLengthInSamples));  // 2200

  PostProcessor post(beats, downbeats, segment_positions, config);
  post.audio = provider.storedSamples();
  post.audioRate = config.sampleRate;
  // Read before the first window is taken, because it is the fixed divisor for progress while the
  // provider's own count runs down.
  const std::int64_t windows = provider.numberOfWindowsLeft();
  ModelOutputCollector collector(config.outputOverlapInFrames, 0, 0);
  std::int64_t completed = 0;
  for (std::int64_t start = 0; windows >= 1;) {
    const std::int64_t end = start + window_frames;
    // Each call moves the provider on by one window, so it must stay paired with the advance of
    // start below; otherwise audio and masks would describe different stretches.
    const std::vector<float> samples = provider.nextWindow();
    const std::vector<std::int64_t> b = framesInWindow(beat_frames, start, end);
    const std::vector<std::int64_t> d = framesInWindow(downbeat_frames, start, end);
    std::vector<std::int64_t> s;
    // The end is excluded here, so a segment starting exactly there falls to a later window and
    // each relative index fits the mask.
    for (const std::int64_t f : segment_frames)
      if (f >= start && f < end) s.push_back(f);
    // Segment starts lie in ascending order, so a window without one is past the last beat and the
    // remaining windows are not run.
    if (s.empty()) {
      Report(progress, 0.9);
      break;
    }
    // A window that begins inside a segment gets a boundary at its own start. With start 2200 and
    // a first segment at 2210, s begins 2200, 2210 and the relative frames 0, 10.
    if (s.front() != start) s.insert(s.begin(), start);
    std::vector<std::int64_t> relative;
    for (const std::int64_t f : s) relative.push_back(f - start);

    const ChordModelInput input(ArrayOf({1, static_cast<std::int64_t>(samples.size())}, samples),
                                ArrayOf({1, 2, window_frames}, makeFrameMask(b, &d, window_frames)),
                                ArrayOf({1, window_frames}, makeFrameMask(relative, nullptr, window_frames)));
    std::shared_ptr<ChordModelOutput> output;
    {
      const double n = static_cast<double>(windows);
      // Network runs share the first 0.9 of the progress evenly: the second of four windows goes
      // from 0.225 to 0.45. The enclosing scope ends the ticker before the window's final value is
      // reported, so progress does not step back.
      ProgressTicker ticker(progress, static_cast<double>(completed) / n * 0.9,
                            static_cast<double>(completed + 1) / n * 0.9);
      output = network->prediction(input);  // a failure stops the ticker on the way out
    }
    ++completed;
    Report(progress, static_cast<double>(completed) / static_cast<double>(windows) * 0.9);
    // The collector gets song frames, not the relative ones, so that segments from different
    // windows can be placed on one time line.
    collector.collect(*output, s);
    start += hop_frames;
    if (provider.numberOfWindowsLeft() < 1) break;
  }
  // Nothing was gathered, either because the provider had no window or because the first one held
  // no segment; the result is empty and not an error.
  if (collector.isEmpty()) {
    Report(progress, 1.0);
    return {};
  }
  std::vector<HarmonicResult> results = post.postProcess(collector);
  Report(progress, 1.0);
  return results;
}

void HarmonicAnalyzer::analyzeWithFile(const std::filesystem::path& file, std::vector<double> beatPositions,
                                       std::vector<double> downBeatPositions, ProgressHandler progressHandler,
                                       CompletionHandler completionHandler) {
  // The path is copied and the lists moved into the task, which outlives this call. The lambda is
  // mutable so that it can move the lists on into runAnalysis, which makes it good for a single
  // run.
  StartTask(
      [file, beats = std::move(beatPositions), downbeats = std::move(downBeatPositions),
       progress = std::move(progressHandler)]() mutable {
        return runAnalysis(file, std::move(beats), std::move(downbeats), progress);
      },
      std::move(completionHandler));
}

void HarmonicAnalyzerDummy::analyzeWithFile(const std::filesystem::path&, std::vector<double>, std::vector<double>,
                                            ProgressHandler progressHandler, CompletionHandler completionHandler) {
  // Keeps the asynchronous form of the real analyzer, with progress and then completion from a
  // task, but returns two fixed results without touching the file.
  StartTask(
      [progress = std::move(progressHandler)] {
        Report(progress, 1.0);
        return std::vector<HarmonicResult>{HarmonicResult(HarmonicResultType::chord, "C", 0.0),
                                           HarmonicResult(HarmonicResultType::key, "C", 0.0)};
      },
      std::move(completionHandler));
}

namespace {
struct SharedAnalyzer {
  std::mutex mutex;
  std::shared_ptr<HarmonicAnalyzerProtocol> analyzer;
};
SharedAnalyzer& Shared() {
  // Created on first use, which the language makes thread-safe, and never destroyed, so tasks
  // still running at exit can reach it.
  static SharedAnalyzer* shared = new SharedAnalyzer{{}, std::make_shared<HarmonicAnalyzer>()};
  return *shared;
}
}  // namespace

std::shared_ptr<HarmonicAnalyzerProtocol> HarmonicAnalyzerFactory::shared() {
  SharedAnalyzer& s = Shared();
  std::lock_guard lock(s.mutex);
  // The pointer is copied under the lock, so the caller's analyzer stays alive even if setShared
  // replaces it straight afterwards.
  return s.analyzer;
}

void HarmonicAnalyzerFactory::setShared(std::shared_ptr<HarmonicAnalyzerProtocol> analyzer) {
  SharedAnalyzer& s = Shared();
  std::lock_guard lock(s.mutex);
  s.analyzer = std::move(analyzer);
}

}  // namespace CWMachineLearning
