/*
 * Runs complete analyses on the calling thread and returns their results. Beat tracking of a file
 * checks memory, opens a source and either derives one tempo from a loop tag or passes the source
 * to the form that configures RunBeatTracker. The hybrid call runs a constant-tempo analyser
 * first, then the same RunBeatTracker, and lets CombineHybridResults choose. MIDI notes and onsets
 * use no session: they feed a model or strategy through WriteInputRunningJobs, end its input and
 * collect the outcome. Caller progress reaches sessions through Forwarding, which also turns a
 * stop request into a cancel.
 */
#include "kit/session/entry/metro_default.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "kit/analysis/modules/onset_strategies.h"
#include "kit/beat_tracking/classic/const_tempo_analyzer.h"
#include "kit/beat_tracking/classic/midi_beat_hmm.h"
#include "kit/core/memory_availability.h"
#include "kit/dsp/transient_service.h"
#include "kit/file_access/audio_file_io.h"
#include "kit/machine_learning/beat_network.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/prefs.h"
#include "kit/result_model/beat_list.h"
#include "kit/session/analysis_session.h"

namespace MetroDefault {

namespace {

constexpr std::int64_t kBlockFrames = 65536;
// Material up to this long takes the constant-tempo result as it is when it
// keeps one tempo.
constexpr double kHybridShortSeconds = 30;

// Without a shared manager there is no limit to ask about, so the request passes.
bool MemoryAvailable(std::uint64_t bytes) {
  const MemoryAvailability::Manager* manager = MemoryAvailability::Manager::SharedInstance();
  return manager == nullptr || manager->IsMemoryAvailable(bytes);
}

// A rate of zero or below gives 0 s instead of a division by zero; 88,200 frames at 44,100 Hz give
// 2 s.
double Seconds(std::int64_t frames, double rate) { return rate > 0 ? static_cast<double>(frames) / rate : 0.0; }

// Hands session progress to the caller's block as base + scale x fraction
// and cancels the session when the block asks to stop. Events are not passed on.
CWMetroAnalysis::ProgressBlock Forwarding(const ProgressBlock& progress, float base, float scale) {
  // The block is captured by copy, so the returned function does not depend on the caller's
  // reference. With base 0.9 and scale 0.1, a fraction of 0.5 is reported as 0.95.
  return [progress, base, scale](CWMetroAnalysis& session, const std::string& key, const kit::Dict& info) {
    if (key != CWMetroProgress || !progress) return;
    const kit::Value* value = info.find(CWMetroProgress);
    // A missing or non-numeric value counts as 0, so the caller then sees just the base.
    const auto fraction = static_cast<float>(value != nullptr ? value->as_double().value_or(0.0) : 0.0);
    bool keepGoing = true;
    progress(base + scale * fraction, &keepGoing);
    if (!keepGoing) session.cancel();
  };
}

// One synchronous session of type 2 over `source` (not owned); `configure`
// gives the tracker its keys before the run.
std::shared_ptr<CWMetroResult> RunBeatTracker(MetroAnalysisDataSource* source,
                                              CWMetroAnalysis::ProgressBlock forwarding,
                                              const std::function<void(CWMetroAnalysis::Analyzer&)>& configure) {
  // The length serves only to pick the default parameters; an unknown frame rate gives 0.
  const double length = Seconds(source->NumFrames(), source->FrameRate());
  auto session = CWMetroAnalysis::initWithDataSource(CWMetroAnalysisDataSource::initWithRealDataSourceNoCopy(source, false),
                                                     CWMetroAnalysis::defaultFileAnalysisParamsForLength(length),
                                                     std::move(forwarding), nullptr, 2);
  // Progress goes to the global queue while this thread is busy with the analysis, so the caller's
  // block must not rely on running on the calling thread.
  session->setNotifyProgressQueue(kit::dispatch::Queue::global());
  session->setContinuousProgress(true);
  // The analyser exists only once the session does, and its keys must be in place before the cache
  // question and the run below.
  if (configure && session->analyzer() != nullptr) configure(*session->analyzer());
  // With intermediate results at hand only the post-processing has to run again.
  if (session->hasCachedIntermediateResults()) {
    session->analyzePostProcessOnly();
  } else {
    session->analyzeSynchronous();
  }
  // A stopped session drops its result on its own queues: wait for that, so
  // the answer does not depend on timing.
  if (session->state() == CWMetroAnalysis::kStateCancelled) CWMetroAnalysis::waitForAnalysisEnd(session.get());
  // The shared pointer keeps the result alive after the session is destroyed on return.
  return session->result();
}

// An unset preference counts as off. The static keeps the first answer, so a later change takes
// effect only in a new process.
bool AutomationLogs() {
  static const bool on = kit::prefs::get_bool(kit::prefs::kUseBeatTrackerAutomationLogs).value_or(false);
  return on;
}

void Trace(const char* line) { std::fprintf(stderr, "%s\n", line); }

// The online onset strategy, set up for mono input at `rate` Hz.
std::unique_ptr<CMetroStrategyOnsetDetectionCNNOnline> OnlineOnsetStrategy(double rate) {
  auto strategy = std::make_unique<CMetroStrategyOnsetDetectionCNNOnline>();
  // Channel count and rate are set before Init. One channel matches the mono blocks that
  // CreateMonoBuffer delivers to both onset loops.
  strategy->SetInputChannels(1);
  strategy->SetInputSampleRate(rate);
  strategy->Init();
  return strategy;
}

// Ends the input (the converter's tail included) and post-processes.
CTransients FinishOnsets(CMetroStrategyOnsetDetectionCNNOnline& strategy) {
  // The order matters: the input must be closed before the final job runs, and the transients are
  // read only after that job.
  strategy.EndInput(true);
  strategy.RunJob(true);
  return strategy.Transients();
}

}  // namespace

// ---- beat tracking ------------------------------------------------------------------

std::shared_ptr<CWMetroResult> AnalyzeAudioFile(MetroAnalysisDataSource* source, std::int32_t mode,
                                                 const ProgressBlock& progress, bool useHints,
                                                 const CMetroResult* currentResult, double startTime, double endTime,
                                                 const kit::Data* fileDigest) {
  if (source == nullptr || !source->IsValid()) return nullptr;
  // Capturing by reference works because RunBeatTracker calls this function before it returns,
  // while the arguments are still alive.
  return RunBeatTracker(source, Forwarding(progress, 0.0f, 1.0f), [&](CWMetroAnalysis::Analyzer& tracker) {
    const bool on = true;
    // Each key takes an address, and the type behind it depends on the key: a bool here, a
    // CMetroResult, a double or the digest's bytes below.
    if (mode == kFreeRecordingTempoVariable) tracker.SetValueForKey("force_dbn", &on);
    if (mode == kFreeRecordingTempoConstant) tracker.SetValueForKey("force_constant", &on);
    if (useHints) tracker.SetValueForKey("use_hints", &on);
    if (currentResult != nullptr) tracker.SetValueForKey("currentResult", currentResult);
    // Start and end are set as a pair or not at all; the defaults of -1 and an empty range such as
    // 5 to 5 set neither.
    if (startTime >= 0 && endTime > startTime) {
      tracker.SetValueForKey("startTime", &startTime);
      tracker.SetValueForKey("endTime", &endTime);
    }
    if (fileDigest != nullptr) tracker.SetValueForKey("fileSHA256", fileDigest->bytes.data());
  });
}

std::shared_ptr<CWMetroResult> AnalyzeAudioFile(const CFileRef& file, const ProgressBlock& progress,
                                                 const BeatTrackerAnalysisConfig* config) {
  // The file's header is read here only to estimate the need, so the step is skipped when no
  // manager could refuse it.
  if (MemoryAvailability::Manager::SharedInstance() != nullptr) {
    AudioFileInfo info{};
    GetAudioFileInfo(file, &info, nullptr, 0, eGetNone);
    const auto seconds = static_cast<float>(Seconds(info.numFrames, static_cast<double>(info.sampleRate)));
    if (!MemoryAvailable(beat_tracker_mpsmodel_memory_needed(seconds))) return nullptr;
  }
  const bool logs = AutomationLogs();
  const auto started = std::chrono::steady_clock::now();
  if (logs) Trace("Start Beat Tracker Analyzing");

  // The source lives on this stack frame and the session only borrows it, so it must stay open
  // until the analysis has returned.
  MetroAnalysisFileDataSourceCoreAudio source(file);
  source.Open();
  if (!source.IsValid()) return nullptr;

  std::shared_ptr<CWMetroResult> result;
  MetroVorelLoopInfo loop;
  const bool forcedVariable = config != nullptr && config->tempoMode == kFreeRecordingTempoVariable;
  // Forced variable tempo is tested first, so the loop tag is not even looked up then. Otherwise
  // the call fills in the loop used below.
  if (!forcedVariable && FileIsVorelLoop(source.FileRef(), &loop)) {
    // The tagged beat count enters halved: 8 over 4 s gives 60 BPM.
    const double duration = Seconds(source.NumFrames(), source.FrameRate());
    // Truncation matters for odd counts: 9 beats over 4 s become 4, giving 60 BPM rather than
    // 67.5.
    const double tempo = std::trunc(loop.beatCount * 0.5) * 60 / duration;
    result = SingleTempoResult(duration, tempo, 0.05);
  } else {
    const BeatTrackerAnalysisConfig defaults;
    const BeatTrackerAnalysisConfig& c = config != nullptr ? *config : defaults;
    result = AnalyzeAudioFile(&source, c.tempoMode, progress, c.useHints, c.currentResult, c.rangeStartTime,
                              c.rangeEndTime, nullptr);
  }

  if (logs) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    std::fprintf(stderr, "Analysis Duration: %lld [ms]\n", static_cast<long long>(elapsed.count() / 1000000));
    Trace("End Beat Tracker Analyzing");
  }
  // A stopped analysis leaves no result to mark.
  if (result) result->internalResult()->MakeInitialResult();
  source.Close();
  return result;
}

// ---- constant tempo with the beat tracker --------------------------------------------

std::shared_ptr<CWMetroResult> AnalyzeAudioFileHybrid(MetroAnalysisDataSource* source, const ProgressBlock& progress) {
  if (source == nullptr || !source->IsValid()) return nullptr;
  CMetroConstTempoAnalyzer analyzer;
  // The analyser works in this order: source, Prepare, Analyze, then CreateFinalResult, which
  // reports the progress.
  analyzer.relevantSource.SetOriginalDataSource(source);
  analyzer.Prepare();
  analyzer.Analyze();
  bool keep = true;
  // The flag is shared by all reports of this stage. Clearing it does not interrupt
  // CreateFinalResult; it is looked at afterwards.
  analyzer.CreateFinalResult([&](float fraction) {
    if (progress) progress(fraction * 0.9f, &keep);
  });
  // A stop during this stage drops the constant result; the tracker may still run.
  std::shared_ptr<CWMetroResult> constant = keep ? CWMetroResult::resultWithCMetroResult(analyzer.result) : nullptr;
  // A dropped constant result has length 0 and so takes the short path: null is returned if the
  // analyser found one tempo, otherwise the tracker's result.
  const double length = constant ? constant->lengthTime() : 0.0;
  if (length <= kHybridShortSeconds && analyzer.IsConstTempo()) return constant;
  // No configuration function is passed, so the tracker runs without tempo mode, hints or range
  // keys.
  std::shared_ptr<CWMetroResult> tracked = RunBeatTracker(source, Forwarding(progress, 0.9f, 0.1f), nullptr);
  if (length <= kHybridShortSeconds) return tracked;
  return CombineHybridResults(std::move(constant), std::move(tracked));
}

std::shared_ptr<CWMetroResult> CombineHybridResults(std::shared_ptr<CWMetroResult> constant,
                                                    std::shared_ptr<CWMetroResult> tracked) {
  if (!constant) return tracked;
  if (!tracked) return constant;
  // The constant result is changed in place when it wins, while the tracker's is only read.
  CMetroResult& c = *constant->internalResult();
  const CMetroResult& t = *tracked->internalResult();

  bool keepConstant = t.tempoList.empty();
  if (!keepConstant) {
    // Tempo spread of the tracker's list.
    float sum = 0;
    for (const MetroTempoNode& node : t.tempoList) sum += static_cast<float>(node.tempo);
    const auto count = static_cast<float>(t.tempoList.size());
    const float mean = sum / count;
    float squares = 0;
    for (const MetroTempoNode& node : t.tempoList) {
      const float deviation = static_cast<float>(node.tempo) - mean;
      squares += deviation * deviation;
    }
    // Standard deviation relative to the mean: tempos 118 and 122 give 2 / 120, about 0.017. Equal
    // tempos give 0 without dividing by the mean.
    const float variation = squares == 0 ? 0.0f : std::sqrt(squares / count) / mean;

    // Phase: how far the constant beats fall from the tracker's, in beats.
    const std::size_t n = std::min(t.beatList.size(), c.beatList.size());
    float offBeat = 0;
    // Only the leading beats that both lists could pair are measured, so a longer constant list is
    // not compared to its end.
    for (std::size_t i = 0; i < n; ++i) {
      const auto p = static_cast<float>(t.BeatPositionAtTime(c.beatList[i].time));
      // The distance to the nearest whole beat, at most 0.5: position 12.9 adds 0.1.
      offBeat += std::fabs(p - std::round(p));
    }
    const float phase = offBeat / static_cast<float>(n);  // NaN without beats: the test below fails

    // Without a tempo node the constant result has no tempo to compare.
    if (!c.tempoList.empty()) {
      // Only the first constant tempo is compared. Against a mean of 120, 118 gives 0.017 and
      // passes, while 117 gives 0.025 and fails.
      const float ratio = std::fabs(mean - static_cast<float>(c.tempoList.front().tempo)) / mean;
      keepConstant = ratio < 0.02f && variation < 0.045f && phase < 0.055f;
    }
    if (!keepConstant) {
      // Second chance after a failed comparison: of 100 constant beats, 57 with an onset weight
      // keep the result and 56 do not. An empty list gives NaN, which fails the test.
      const auto onOnsets = std::count_if(c.beatList.begin(), c.beatList.end(),
                                          [](const MetroBeat& b) { return b.onsetWeight != 0; });
      keepConstant = static_cast<float>(onOnsets) / static_cast<float>(c.beatList.size()) > 0.565f;
    }
  }
  if (!keepConstant) return tracked;

  // The tracker's first downbeat, moved onto the constant beats; a position
  // past the last beat has no beat to move to.
  const double position = c.BeatPositionAtTime(t.downbeatPosition);
  const double rounded = std::round(position);
  // The range is checked before the cast to an index. Position 2.4 picks beat 2; outside the list
  // the constant result keeps its own downbeat.
  if (rounded >= 0 && rounded < static_cast<double>(c.beatList.size())) {
    const double time = c.beatList[static_cast<std::size_t>(rounded)].time;
    // Evaluated before the downbeat is overwritten, because it asks whether there was one before
    // (-1 means none). A single time signature at time 0 needs no realignment.
    const bool realign = c.downbeatPosition != -1 && !c.beatList.empty() && !c.signTimeList.empty() &&
                         !(c.signTimeList.size() == 1 && c.signTimeList.front().time == 0);
    c.downbeatPosition = time;
    if (realign) c.SnapSignTimes();
  }
  return constant;
}

// ---- single tempo --------------------------------------------------------------------

std::shared_ptr<CWMetroResult> SingleTempoResult(double duration, double tempo, double tolerance) {
  // Both sides are doubled so that half BPM become whole numbers. With tolerance 0.05, 119.97
  // gives 240 against 239.94, a gap of 0.06 below 0.1, and becomes 120; 92.2 stays. The test is
  // strict, so tolerance 0 snaps nothing.
  const double doubled = std::round(2 * tempo);
  if (std::abs(doubled - 2 * tempo) < 2 * tolerance) tempo = doubled / 2;
  CMetroResult result(duration, false);
  CreateSingleTempoMetroResult(result, tempo);
  return CWMetroResult::resultWithCMetroResult(result);
}

std::shared_ptr<CWMetroResult> SingleTempoResultForBeatCount(double duration, std::int32_t beatCount,
                                                             double tolerance) {
  // The count is used whole here, unlike a loop tag's: 8 beats over 4 s give 120 BPM.
  return SingleTempoResult(duration, beatCount * 60.0 / duration, tolerance);
}

// ---- MIDI ------------------------------------------------------------------------------

std::shared_ptr<CWMetroResult> AnalyzeMidiData(const MetroNote* notes, std::int32_t count, double length,
                                               const CMetroAnalyzerHints& hints) {
  auto hmm = std::make_unique<CMetroMidiBeatHMM>(12);
  // Hints are handed over before Init, and Init comes before any notes.
  hmm->SetHints(hints);
  hmm->Init();
  // Without notes the final job still runs, so the caller gets a result object either way.
  if (notes != nullptr && count > 0) WriteInputRunningJobs(*hmm, notes, count);
  hmm->RunJob(true);

  CMetroResult& current = hmm->CurrentResult();
  current.offset = hmm->StartTime();
  // The latest note end replaces the duration only if post-processing took place.
  if (hmm->IsPostProcessed()) current.duration = hmm->InputModule().maxEnd;
  // The result is made while the model still exists: current refers into it and is invalid after
  // the reset.
  auto result = CWMetroResult::resultWithCMetroResult(current);
  hmm.reset();

  CMetroResult& r = *result->internalResult();
  // A shorter length never trims. Notes ending at 9.5 s with length 12 give a duration of 12 s and
  // beats extended to match.
  if (length > r.duration) {
    r.duration = length;
    AdjustBeatListLength(length, r.beatList);
  }
  r.MakeInitialResult();
  return result;
}

std::shared_ptr<CWMetroResult> AnalyzeMidiData(const std::vector<MetroNote>& notes, double length,
                                               const CMetroAnalyzerHints& hints) {
  return AnalyzeMidiData(notes.data(), static_cast<std::int32_t>(notes.size()), length, hints);
}

// ---- onsets ------------------------------------------------------------------------------

CTransients AnalyzeAudioFileOnsets(const CFileRef& file, std::int64_t firstFrame, std::int64_t frameCount) {
  CAudioFileIO audio(file, 0);
  const AudioFileInfo& info = audio.mInfo;
  const auto rate = static_cast<double>(info.sampleRate);
  if (!MemoryAvailable(OnsetsAnalysisMemoryNeeded(static_cast<float>(Seconds(info.numFrames, rate))))) return {};

  auto strategy = OnlineOnsetStrategy(rate);
  // Room for a block in every channel, 131,072 floats for stereo; a channel count of 0 is treated
  // as 1.
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames * std::max(info.numChannels, 1)));
  const std::int64_t first = std::max<std::int64_t>(firstFrame, 0);
  // The range is clipped to the file, and a negative count becomes 0. A start past the end leaves
  // the loop without a pass.
  const std::int64_t end = std::min(info.numFrames, first + std::max<std::int64_t>(frameCount, 0));
  for (std::int64_t at = first; at < end;) {
    const long long got = audio.CreateMonoBuffer(block.data(), kBlockFrames, at, std::min(kBlockFrames, end - at));
    if (got <= 0 || !WriteInputRunningJobs(*strategy, block.data(), got)) break;
    // Advances by the frames delivered, so a short read continues at the right place.
    at += got;
  }
  CTransients transients = FinishOnsets(*strategy);
  // The strategy counts from the first frame it was fed, so positions are moved back to the
  // file's: 500 with firstFrame 48,000 becomes 48,500.
  if (firstFrame > 0)
    for (CTransient& t : transients) t.start += firstFrame;
  return transients;
}

CTransients AnalyzeAudioFileOnsets(const CFileRef& file, const ProgressBlock& progress,
                                   std::int32_t fallbackSampleRate) {
  CAudioFileIO audio(file, 0);
  const AudioFileInfo& info = audio.mInfo;
  const double rate = info.sampleRate >= 16000 ? static_cast<double>(info.sampleRate) : fallbackSampleRate;
  // Reads the stored transients only when called, which happens on both the empty-file path and
  // before the analysis.
  const auto stored = [&] {
    CWDSPTransientService service(static_cast<float>(rate), 16, 2.0f, 5000.0f, true, false);
    service.ReadChunk(file, 7);
    return service.GetList();
  };
  const std::int64_t total = info.numFrames;
  if (total <= 0) return stored();
  // The duration comes from the file's own rate, even if the fallback rate drives the analysis.
  if (!MemoryAvailable(OnsetsAnalysisMemoryNeeded(
          static_cast<float>(Seconds(total, static_cast<double>(info.sampleRate)))))) {
    return {};
  }

  auto strategy = OnlineOnsetStrategy(rate);
  const CTransients fallback = stored();
  std::vector<float> block(static_cast<std::size_t>(kBlockFrames * std::max(info.numChannels, 1)));
  const float perFrame = 1.0f / static_cast<float>(total);
  std::int64_t done = 0;
  while (done < total) {
    // A stop requested after one block is noticed here on the next pass: progress is reported once
    // more at the unchanged position, and the flag's new value is ignored.
    if (strategy->IsCancelled()) {
      bool keepGoing = false;
      if (progress) progress(static_cast<float>(done) / static_cast<float>(total), &keepGoing);
      break;
    }
    const long long got = audio.CreateMonoBuffer(block.data(), kBlockFrames, done, std::min(kBlockFrames, total - done));
    // A file that delivers less than it announced ends there.
    if (got <= 0 || !WriteInputRunningJobs(*strategy, block.data(), got)) {
      // Marks the input as complete, so the test after the loop accepts the onsets found so far
      // instead of returning the fallback.
      done = total;
      break;
    }
    done += got;
    bool keepGoing = true;
    if (progress) progress(static_cast<float>(done) * perFrame, &keepGoing);
    // Cancel and the wake-up follow only if MarkCancelled accepts the request.
    if (!keepGoing && strategy->MarkCancelled()) {
      strategy->Cancel();
      strategy->WakeFeeder();
    }
  }
  // The second test catches a stop requested after the last block, when done equals total and the
  // loop ends without another look at the flag.
  if (done < total || strategy->IsCancelled()) return fallback;
  return FinishOnsets(*strategy);
}

// ---- memory estimates --------------------------------------------------------------------

std::uint64_t OnsetsAnalysisMemoryNeeded(float duration) {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // A failed processor query returns -1 and counts as one processor.
  return OnsetsAnalysisMemoryNeeded(duration, online > 0 ? unsigned(online) : 1u);
}

std::uint64_t OnsetsAnalysisMemoryNeeded(float duration, unsigned processors) {
  // Spectra and activations grow with the duration (past five minutes at a
  // higher rate); each processor holds a prediction's buffers.
  const float d = duration;
  const auto spectra = static_cast<std::uint64_t>(std::max(d - 300.0f, 300.0f) * 400.0f);
  const auto activations = static_cast<std::uint64_t>(d * 288.0f);
  const auto perProcessor = static_cast<std::uint64_t>(float(processors) * 28800.0f);
  const auto networks = static_cast<std::uint64_t>(2.0 * processors * 1258291.2);
  // Each part is cut to whole bytes first. For 60 s on 4 processors: 120,000 + 17,280 + 115,200 +
  // 10,066,329 + 11,534,336 = 21,853,145.
  return spectra + activations + perProcessor + networks + 11534336u;
}

std::uint64_t LoopExtractionMemoryNeeded(float duration) {
  // Whole minutes begun, counted with the single-precision 1/60.
  const float perSecond = 1.0f / 60.0f;
  const auto minutes = static_cast<std::uint64_t>(std::ceil(duration * perSecond));
  // The two formulas meet at 60 minutes: 165,150,720 + 60 x 16,700 = 166,152,720. Changing one
  // constant alone would create a jump there.
  if (minutes < 60) return 166152720u;
  return 165150720u + minutes * 16700u;
}

}  // namespace MetroDefault
