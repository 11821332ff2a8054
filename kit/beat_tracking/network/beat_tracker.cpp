/*
 * Streams audio into network features, turns these into beat and downbeat activations, and decodes
 * them into a beat grid. An iteration moves data through centering, spectrum and feature
 * collection; a full window of features then goes through the network, and a full segment of
 * predictions is decoded. PostProcess handles the remainder, picks the variable or the constant
 * grid and writes the result. The stages share the feature samples, the network input and the
 * prediction streams, tied together by absolute frame offsets. Setup must come before the first
 * iteration, and keys that Initialize reads must be set before it runs, on the first iteration or
 * in PostProcess.
 */
#include "kit/beat_tracking/network/beat_tracker.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <ostream>
#include <sstream>

#include "kit/platform/log.h"
#include "kit/platform/prefs.h"
#include "kit/platform/resampler.h"
#include "tb/files.h"

namespace {

constexpr const char* kKeyForceDbn = "force_dbn";
constexpr const char* kKeyForceConstant = "force_constant";
constexpr const char* kKeyAllowTimeSignatureChanges = "allow_time_signature_changes";
constexpr const char* kKeyStartTime = "startTime";
constexpr const char* kKeyEndTime = "endTime";
constexpr const char* kKeyCurrentResult = "currentResult";
constexpr const char* kKeyUseHints = "use_hints";

// Both preferences are read once per process; every tracker honours them.
struct TrackerPreferences {
  bool automationLogs = false;
  bool computeParallel = false;
};

const TrackerPreferences& tracker_preferences() {
  // The static is initialised on first use, once even if several threads arrive together. A
  // preference changed later has no effect on a running process.
  static const TrackerPreferences preferences = [] {
    TrackerPreferences p;
    p.automationLogs = kit::prefs::get_bool(kit::prefs::kUseBeatTrackerAutomationLogs).value_or(false);
    p.computeParallel = kit::prefs::get_bool(kit::prefs::kBeatTrackerComputeParallel).value_or(false);
    return p;
  }();
  return preferences;
}

const kit::log::Logger& log() {
  static const kit::log::Logger logger("CWMusicAnalysis", "BeatTracker");
  return logger;
}

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_milliseconds(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Index of the first largest value above 0 of `row`, or `previous` when no
// value exceeds 0.
template <class Index>
Index arg_max_above_zero(const float* row, int width, Index previous) {
  float best = 0.0f;
  Index index = previous;
  for (int c = 0; c < width; ++c) {
    // A NaN compares false here and is passed over, so it cannot become the maximum.
    if (row[c] > best) {
      best = row[c];
      index = static_cast<Index>(c);
    }
  }
  return index;
}

template <class T>
void truncate(std::vector<T>& stream, std::size_t length) {
  // Only ever shortens: a plain resize would pad a shorter stream with zeros that look like
  // predictions.
  if (stream.size() > length) stream.resize(length);
}

template <class T>
void append_from(std::vector<T>& stream, const std::vector<T>& window, std::size_t first) {
  // A window that ends before `first` adds nothing, and the test also keeps the iterator below
  // from being formed past the end.
  if (first < window.size())
    stream.insert(stream.end(), window.begin() + static_cast<std::ptrdiff_t>(first), window.end());
}

// The signature the tracker takes as the hints' default from the current result.
MetroSignature default_signature(const std::vector<MetroSignTimeNode>& list) {
  // The list must not be empty, since front() is read unchecked; Initialize tests for that before
  // calling.
  if (list.front().time >= -1.0) return list.back().signature;
  const MetroSignTimeNode* in_force = &list.front();
  for (const MetroSignTimeNode& node : list) {
    if (node.time <= -1.0) in_force = &node;
  }
  return in_force->signature;
}

}  // namespace

IBeatNetwork::~IBeatNetwork() = default;

void MPSBeatNetwork::Init(TDownbeatTrackerCondModelMPS& record, bool shared) {
  beat_tracker_mpsmodel_init(record, shared);
}
void MPSBeatNetwork::Run(TDownbeatTrackerCondModelMPS& record) { beat_tracker_mpsmodel_run(record); }
void MPSBeatNetwork::Destroy(TDownbeatTrackerCondModelMPS& record) { beat_tracker_mpsmodel_destroy(record); }

// Takes ownership of the given network; a null pointer selects MPSBeatNetwork, so a caller can
// supply another implementation.
CMetroStrategyBeatTracker::CMetroStrategyBeatTracker(std::unique_ptr<IBeatNetwork> network)
    : CMetroBase("DownBeatTrackerTCNHMM"), network_(network ? std::move(network) : std::make_unique<MPSBeatNetwork>()) {
  featureCollector.samples.reserve(44100);
  centering.name = "FrameCenteringModule";
  centering.padCount = 1024;
  model.numFrames = static_cast<std::uint32_t>(windowFrames);
  model.numMelBins = static_cast<std::uint32_t>(NetworkInputColumns());
  model.numTempoClasses = static_cast<std::uint32_t>(tempoClassCount);
  model.numBpbClasses = static_cast<std::uint32_t>(beatsPerBarClassCount);
  automationLogs = tracker_preferences().automationLogs;
  SetRingLog2Size(kRingLog2Size);
}

CMetroStrategyBeatTracker::~CMetroStrategyBeatTracker() {
  // Queued jobs reach these members: let them finish first.
  WaitForJobs();
}

// For the on/off keys the pointer itself is the value: non-null means on, whatever it points at,
// and null means off. The two time keys read a double through the pointer and keep their old value
// on null. An unrecognised or null key returns kKeyUnknown and changes nothing.
int CMetroStrategyBeatTracker::SetValueForKey(const char* key, const void* value) {
  if (!key) return kKeyUnknown;
  const std::string_view k(key);
  if (k == kKeyForceDbn) {
    forceDbn = value != nullptr;
    // Turning one force flag on clears the other, so the two cannot both be set through this
    // method. Turning one off leaves the other alone.
    if (value) forceConstant = false;
  } else if (k == kKeyForceConstant) {
    forceConstant = value != nullptr;
    if (value) forceDbn = false;
  } else if (k == kKeyAllowTimeSignatureChanges) {
    allowTimeSignatureChanges = value != nullptr;
  } else if (k == kKeyStartTime) {
    if (value) startTime = *static_cast<const double*>(value);
  } else if (k == kKeyEndTime) {
    if (value) endTime = *static_cast<const double*>(value);
  } else if (k == kKeyCurrentResult) {
    // The pointer is stored, not the result, so the caller must keep that object alive at least
    // until Initialize has read its hints and signatures.
    currentResult = static_cast<CMetroResult*>(const_cast<void*>(value));
  } else if (k == kKeyUseHints) {
    useHints = value != nullptr;
  } else {
    return kKeyUnknown;
  }
  return kKeyTaken;
}

void CMetroStrategyBeatTracker::Setup(Ring& ring) {
  // The network's frames are 441 samples at 44.1 kHz: convert whatever comes in.
  SetInternalProcessingRate(kInternalRate);
  inputRing_ = &ring;
  input_.converter.complexity = kit::resample::kComplexityMastering;
  input_.converter.quality = kit::resample::kQualityLow;
  input_.Setup();

  centeredRing.Configure(std::int64_t{1} << 18, 1, 4095);
  spectrumRing.Configure(std::int64_t{1} << 18, 1, 4095);

  // With 1024 zeros in front (half the FFT), frame t is centred on sample 441 t.
  centering.SetInputBuffer(&ring);
  centering.SetOutputBuffer(&centeredRing);
  centering.Initialize();

  spectrum.UseBeatTrackerSettings();
  spectrum.Setup(centeredRing, spectrumRing, kInternalRate);

  featureCollector.SetInputBuffer(&spectrumRing);
  // With 441 samples a frame at 44.1 kHz this is 100 frames per second, one every 10 ms.
  featureCollector.sampleRate = kInternalRate / 441.0;
  featureCollector.samplePeriod = 441.0 / kInternalRate;
  featureCollector.Initialize();
  // Ten seconds of frames at a time.
  const std::int64_t step = std::int64_t{framesPerSecond} * melBandCount * 10;
  // Sizes here count single values, not frames: a frame takes melBandCount of them.
  featureCollector.Reserve(std::size_t(step));
  featureCollector.growthStep = step;
}

bool CMetroStrategyBeatTracker::ProcessOneIteration() {
  // Initialisation waits for the first iteration so that keys set after Setup still count.
  if (!initialized) {
    Initialize();
    initialized = true;
  }
  // Run in the direction of the data, so that what one stage writes can be read by the next within
  // the same call.
  centering.Process();
  spectrum.Process();
  featureCollector.Process();

  // The division drops a frame whose bands have not all arrived.
  const auto frames = static_cast<std::int64_t>(featureCollector.samples.size()) / melBandCount;
  if (frames >= windowFrames) {
    const Clock::time_point start = Clock::now();
    // The order matters: the prediction step places its window by featureFrameOffset, which
    // RollRawFeatures then moves on to the next window.
    PreprocessFeatures();
    ComputePredictionsWindowed();
    RollRawFeatures();
    if (automationLogs) inferenceMilliseconds += elapsed_milliseconds(start);
  }
  if (static_cast<std::int64_t>(predictions.beatActivations.size()) >= segmentFrames) {
    const Clock::time_point start = Clock::now();
    DecodeCompleteSegment();
    if (automationLogs) postProcessMilliseconds += elapsed_milliseconds(start);
  }

  // Once the input has ended, centering may run on whatever is left. Before that it needs a full
  // chunk to read and room to write one. The return value tells the caller whether another
  // iteration can make progress.
  const bool centeringCanRun =
      !centeredRing.End() &&
      (inputRing_->End() || (inputRing_->ReadableFrames(centering.ReaderIndex()) >= centering.MinReadChunkSize() &&
                             centeredRing.WritableFrames() >= centering.MinWriteChunkSize()));
  return spectrum.CanProcess() || featureCollector.CanProcess() || centeringCanRun;
}

void CMetroStrategyBeatTracker::Initialize() {
  if (currentResult) {
    if (useHints) {
      hints = BeatTrackerHints(currentResult->hints, framesPerSecond);
      if (!currentResult->signTimeList.empty()) {
        const MetroSignature signature = default_signature(currentResult->signTimeList);
        if (signature != eMetroSignUndef) {
          const auto [numerator, denominator] = TimeSigOfMetroSignature(signature);
          hints.defaultNumerator = numerator;
          hints.defaultDenominator = denominator;
        }
      }
    }
    // The hints are carried into the new result even when useHints is off and the analysis itself
    // ignores them.
    result.hints = currentResult->hints;
    // Everything outside [startTime, endTime] is locked, and so is every lock-range hint.
    std::vector<CMetroAnalyzerHints::LockRangeHint> ranges;
    // -1 marks an unset time, and both ends must be set. A range of 10 to 20 s locks 0 to 10 and
    // everything from 20 on.
    if (startTime != -1 && endTime != -1) {
      ranges.push_back({0.0, startTime});
      ranges.push_back({endTime, DBL_MAX});
    }
    for (const auto& range : currentResult->hints.lockRangeHints) ranges.push_back(range);
    lockedRanges = LockedRangesPreprocessing(ranges, hints);
  }
  // Runs after the hints are loaded, and before any features are prepared, because
  // PreprocessFeatures feeds the hints to the network.
  hints.AddInferredTempoHints();

  const Clock::time_point start = Clock::now();
  InitNetwork();
  if (automationLogs) inferenceMilliseconds += elapsed_milliseconds(start);
}

void CMetroStrategyBeatTracker::InitNetwork() {
  // Destroy clears the frame and bin counts: a record is filled afresh each time.
  model.numFrames = static_cast<std::uint32_t>(windowFrames);
  model.numMelBins = static_cast<std::uint32_t>(NetworkInputColumns());
  model.numTempoClasses = static_cast<std::uint32_t>(tempoClassCount);
  model.numBpbClasses = static_cast<std::uint32_t>(beatsPerBarClassCount);
  // The second argument is `shared`, so the parallel preference asks for a record that is not
  // shared.
  network_->Init(model, !tracker_preferences().computeParallel);
}

void CMetroStrategyBeatTracker::PreprocessFeatures() {
  const int columns = NetworkInputColumns();
  const std::size_t frames = featureCollector.samples.size() / static_cast<std::size_t>(melBandCount);
  // Clearing the input makes the prediction step see zero frames, which leaves the stored
  // predictions as they are.
  if (frames == 0) {
    networkInput.clear();
    return;
  }
  const float* values = featureCollector.samples.data();
  const std::size_t count = frames * static_cast<std::size_t>(melBandCount);
  const auto [low, high] = std::minmax_element(values, values + count);
  // The extremes cover the stream so far, not just this window, so they can only widen. An earlier
  // window may therefore have been scaled with a narrower range than a later one.
  featureMaximum = std::max(featureMaximum, double(*high));
  featureMinimum = std::min(featureMinimum, double(*low));

  networkInput.assign(frames * static_cast<std::size_t>(columns), 0.0f);
  const auto triples = hints.GetHintsForConditioning(static_cast<int>(frames), featureFrameOffset);
  // Maps the range seen so far to about 0 to 1: with a minimum of 0 and a maximum of 4, a band of
  // 2 becomes about 0.5. The small offset avoids a division by zero on flat input, where minimum
  // equals maximum and the bands come out as about 1.
  const double m = featureMinimum + 1e-6;
  const double s = 1.0 / (featureMaximum - m);
  for (std::size_t j = 0; j < frames; ++j) {
    float* row = networkInput.data() + j * static_cast<std::size_t>(columns);
    const float* bands = values + j * static_cast<std::size_t>(melBandCount);
    for (int b = 0; b < melBandCount; ++b) row[b] = static_cast<float>((double(bands[b]) - m) * s);
    // The hint values follow the mel bands in the row, so NetworkInputColumns() must be at least
    // melBandCount plus the length of one triple.
    std::copy(triples[j].begin(), triples[j].end(), row + melBandCount);
  }
}

void CMetroStrategyBeatTracker::RollRawFeatures() {
  // Keeps the last windowOverlap frames of a full window as the start of the next. With a window
  // of 1000 and an overlap of 200, 800 frames would go.
  const std::int64_t dropped = std::int64_t{windowFrames - windowOverlap} * melBandCount;
  const auto size = static_cast<std::int64_t>(featureCollector.samples.size());
  if (size < dropped) return;
  // Values of a frame still arriving stay with it, so the frames stay aligned.
  featureCollector.Roll(dropped);
  featureCollector.RemoveElementsFrom(size - dropped);
  if (size == dropped) featureCollector.samples.clear();
  // Advances by exactly the frames dropped, so it stays the absolute number of the first frame
  // held.
  featureFrameOffset += windowFrames - windowOverlap;
}

void CMetroStrategyBeatTracker::ComputePredictionsWindowed() {
  const int columns = NetworkInputColumns();
  const int present = static_cast<int>(networkInput.size() / static_cast<std::size_t>(columns));
  // The network takes a fixed window, so a short last one is padded with zeros; `present` keeps
  // the padding out of the predictions.
  networkInput.resize(static_cast<std::size_t>(windowFrames) * static_cast<std::size_t>(columns), 0.0f);
  const NetworkPredictions window = PredictWithNN(networkInput.data(), std::min(present, windowFrames));
  networkInput.clear();
  if (window.beatActivations.empty()) return;  // a missing prediction keeps what is stored

  // The stitch lies in the middle of the overlap with the previous window.
  const auto kept = static_cast<std::size_t>(featureFrameOffset - predictionFrameOffset + windowOverlap / 2);
  // For a window of 1000, an overlap of 200 and streams that begin at frame 0, the second window
  // starts at 800. The old streams are cut to 900 frames and the new window is added from its
  // index 100, which is frame 900 again. The five streams are cut and extended alike, so that one
  // index means the same frame in each.
  truncate(predictions.beatActivations, kept);
  truncate(predictions.beatNoDownbeatActivations, kept);
  truncate(predictions.downbeatActivations, kept);
  truncate(predictions.tempoClasses, kept);
  truncate(predictions.beatsPerBarClasses, kept);
  // The first window has no predecessor to overlap with and is taken from its start.
  const std::size_t first = featureFrameOffset == 0 ? 0 : static_cast<std::size_t>(windowOverlap / 2);
  append_from(predictions.beatActivations, window.beatActivations, first);
  append_from(predictions.beatNoDownbeatActivations, window.beatNoDownbeatActivations, first);
  append_from(predictions.downbeatActivations, window.downbeatActivations, first);
  append_from(predictions.tempoClasses, window.tempoClasses, first);
  append_from(predictions.beatsPerBarClasses, window.beatsPerBarClasses, first);
}

NetworkPredictions CMetroStrategyBeatTracker::PredictWithNN(const float* input, int frames) {
  NetworkPredictions out;
  model.inputFeatures = input;
  network_->Run(model);
  if (!model.beats || !model.beatsNoDownbeats || !model.downbeats || !model.tempo || !model.bpb || frames <= 0) {
    return out;  // a missing prediction: nothing to read
  }
  // Leaves out padded frames and never reads beyond the frame count in the record.
  const auto n = static_cast<std::size_t>(std::min<std::int64_t>(frames, model.numFrames));
  out.tempoClasses.resize(n);
  out.beatsPerBarClasses.resize(n);
  // Carried from frame to frame: a row with no value above 0 repeats the class of the frame before
  // it, and class 0 applies until the first positive value.
  float tempoClass = 0.0f;
  std::int32_t barClass = 0;
  for (std::size_t f = 0; f < n; ++f) {
    tempoClass = arg_max_above_zero(model.tempo + f * model.numTempoClasses, int(model.numTempoClasses), tempoClass);
    barClass = arg_max_above_zero(model.bpb + f * model.numBpbClasses, int(model.numBpbClasses), barClass);
    out.tempoClasses[f] = tempoClass;
    out.beatsPerBarClasses[f] = barClass;
  }
  // Copied out of the record, so the predictions stay valid after a later Run or Destroy.
  out.beatActivations.assign(model.beats, model.beats + n);
  out.beatNoDownbeatActivations.assign(model.beatsNoDownbeats, model.beatsNoDownbeats + n);
  out.downbeatActivations.assign(model.downbeats, model.downbeats + n);
  return out;
}

void CMetroStrategyBeatTracker::PostProcess() {
  if (!initialized) {
    Initialize();
    initialized = true;
  }
  const double duration = SignalDuration();
  Clock::time_point start = Clock::now();
  // Handles the frames left since the last full window, including the overlap kept by
  // RollRawFeatures.
  PreprocessFeatures();
  ComputePredictionsWindowed();
  // Comes before the early return below, so the record is released for short signals too.
  network_->Destroy(model);
  if (automationLogs) inferenceMilliseconds += elapsed_milliseconds(start);

  // Less than half a second of predictions leaves no grid to choose, and nothing is written to the
  // result.
  if (predictions.beatActivations.size() < framesPerSecond / 2) return;
  start = Clock::now();
  const bool variable = segmentCount < 1 ? ChooseWholeSignal() : ChooseSegmented();
  beats = variable ? variableBeats : constantBeats;
  // The locked ranges are applied first, so the trim to the signal's duration also covers beats
  // that this step puts in.
  LockedRangesPostprocessing(lockedRanges, beats);
  RemoveBeatsOutsideTimeRange(beats, 0, duration);

  if (automationLogs) {
    postProcessMilliseconds += elapsed_milliseconds(start);
    log().infof("Beat Tracker NN Inference Duration: %lld [ms]", static_cast<long long>(inferenceMilliseconds));
    log().infof("HMM Post-Process Duration: %lld [ms]", static_cast<long long>(postProcessMilliseconds));
  }
  WriteToMetroResult();
}

bool CMetroStrategyBeatTracker::ChooseWholeSignal() {
  // -1 stands for a grid that was not computed or must not be chosen.
  double variable = -1;
  if (!forceConstant) {
    RunVariableTempoAnalysis();
    variable = ComputeConfidence(variableBeats, predictions.beatActivations, predictions.downbeatActivations, hints);
  }
  double constant = -1;
  // Differing tempo hints ask for tempo changes: no constant grid can honour them.
  const bool tempoChanges = hints.tempoHints.size() >= 2 && !hints.TempoHintsApproxConstant();
  if (!forceDbn && !tempoChanges) {
    RunConstantTempoAnalysis();
    constant = ComputeConfidence(constantBeats, predictions.beatActivations, predictions.downbeatActivations, hints);
  }
  // A forced constant tempo still gives way when it produced no beats or passes over a beat hint.
  // The variable grid, skipped above, is then computed after all and the constant one is ruled
  // out.
  if (forceConstant && (constantBeats.empty() || !hints.GetIgnoredBeatHints(constantBeats).empty())) {
    RunVariableTempoAnalysis();
    variable = ComputeConfidence(variableBeats, predictions.beatActivations, predictions.downbeatActivations, hints);
    constant = -1;
  }
  return PrefersVariableBeats(variable, constant);
}

bool CMetroStrategyBeatTracker::ChooseSegmented() {
  RunVariableTempoAnalysisWindowed();
  RunConstantTempoAnalysisWindowed();
  // Counts the remainder just analysed, so the sums are averaged over it as well: three earlier
  // segments and a total of 2.4 give 2.4 / 4 = 0.6. It also keeps the divisor above 0.
  ++segmentCount;
  double variable = variableConfidenceSum / segmentCount;
  double constant = forceDbn ? -1 : constantConfidenceSum / segmentCount;
  // Rules out exactly one grid: the variable one if the constant grid has beats and honours the
  // beat hints, otherwise the constant one.
  if (forceConstant) {
    if (constantBeats.empty())
      constant = -1;
    else if (hints.GetIgnoredBeatHints(constantBeats).empty())
      variable = -1;
    else
      constant = -1;
  }
  return PrefersVariableBeats(variable, constant);
}

// Predicts from a network input that already holds the whole signal, so that input must be filled
// first. It replaces the stored predictions instead of stitching onto them, and it initialises and
// destroys the record itself.
void CMetroStrategyBeatTracker::ComputePredictions() {
  if (tracker_preferences().automationLogs) {
    log().info(tracker_preferences().computeParallel ? "Parallel" : "Serial");
  }
  InitNetwork();
  if (tracker_preferences().automationLogs) log().infof("%s", model.computeModeDescription.c_str());

  const int columns = NetworkInputColumns();
  const int total = static_cast<int>(networkInput.size() / static_cast<std::size_t>(columns));
  const auto window_values = static_cast<std::size_t>(windowFrames) * static_cast<std::size_t>(columns);
  if (total <= windowFrames) {
    networkInput.resize(window_values, 0.0f);
    predictions = PredictWithNN(networkInput.data(), total);
  } else {
    const auto frames = static_cast<std::size_t>(total);
    predictions.beatActivations.assign(frames, 0.0f);
    predictions.beatNoDownbeatActivations.assign(frames, 0.0f);
    predictions.downbeatActivations.assign(frames, 0.0f);
    predictions.tempoClasses.assign(frames, 0.0f);
    predictions.beatsPerBarClasses.assign(frames, 0);
    for (const PredictionPartition& p : GetPartitions(total, windowFrames)) {
      const NetworkPredictions window =
          PredictWithNN(networkInput.data() + static_cast<std::size_t>(p.start) * columns, windowFrames);
      if (window.beatActivations.empty()) continue;  // a missing prediction leaves zeros
      // Both ends are inclusive. Subtracting p.start turns the absolute frame into an index within
      // this window.
      for (int f = p.validStart; f <= p.validEnd; ++f) {
        const auto from = static_cast<std::size_t>(f - p.start);
        const auto to = static_cast<std::size_t>(f);
        predictions.beatActivations[to] = window.beatActivations[from];
        predictions.beatNoDownbeatActivations[to] = window.beatNoDownbeatActivations[from];
        predictions.downbeatActivations[to] = window.downbeatActivations[from];
        predictions.tempoClasses[to] = window.tempoClasses[from];
        predictions.beatsPerBarClasses[to] = window.beatsPerBarClasses[from];
      }
    }
  }
  network_->Destroy(model);
  networkInput.clear();
}

std::vector<PredictionPartition> CMetroStrategyBeatTracker::GetPartitions(int totalFrames, int windowFrames) {
  std::vector<PredictionPartition> partitions;
  if (totalFrames <= 0 || windowFrames <= 0) return partitions;
  // A signal shorter than the window gets one partition over its real frames; the padding is left
  // to the caller.
  if (totalFrames < windowFrames) {
    partitions.push_back({0, totalFrames - 1, 0, totalFrames - 1});
    return partitions;
  }
  partitions.push_back({0, windowFrames - 1, 0, windowFrames - 1});
  const int half = windowFrames / 2;
  const int rest = totalFrames - 2 * half - 1;
  // For 2500 frames and a window of 1000, half is 500, rest 1499 and count 3. The step is then
  // 499, which puts the inner windows at 499 and 998, between the first at 0 and the last at 1500.
  // With 1400 frames count is 1, and the first and last windows suffice.
  const int count = static_cast<int>(std::ceil(static_cast<float>(rest) / static_cast<float>(half)));
  if (count >= 2) {
    const int step = rest / count;
    for (int k = 1; k < count; ++k) {
      const int start = k * step;
      partitions.push_back({start, start + 2 * half - 1, start, start + 2 * half - 1});
    }
  }
  partitions.push_back({totalFrames - windowFrames, totalFrames - 1, totalFrames - windowFrames, totalFrames - 1});
  // Splits an overlap at its middle so that a frame is taken from one window only. In the
  // 2500-frame example the valid ranges become 0-749, 750-1248, 1249-1748 and 1749-2499, without
  // gaps.
  for (std::size_t i = 1; i < partitions.size(); ++i) {
    const int middle = (partitions[i - 1].validEnd + partitions[i].validStart) / 2;
    partitions[i - 1].validEnd = middle;
    partitions[i].validStart = middle + 1;
  }
  return partitions;
}

void CMetroStrategyBeatTracker::WriteFeaturesToCSV(const std::string& path) const {
  std::ostringstream out;
  const auto columns = static_cast<std::size_t>(NetworkInputColumns());
  // Writes one line per frame. The prediction steps clear networkInput, so there are rows to write
  // only between PreprocessFeatures and the prediction.
  for (std::size_t i = 0; i + columns <= networkInput.size(); i += columns) {
    for (std::size_t c = 0; c < columns; ++c) out << networkInput[i + c] << ' ';
    out << '\n';
  }
  tb::files::write_file_atomically(path, out.str());
}

void CMetroStrategyBeatTracker::WritePredictionsToCSV(const std::string& path) const {
  std::ostringstream out;
  // Stops at the shortest of the three streams, so none is read past its end.
  const std::size_t frames = std::min({predictions.beatActivations.size(), predictions.downbeatActivations.size(),
                                       predictions.beatNoDownbeatActivations.size()});
  for (std::size_t f = 0; f < frames; ++f) {
    out << predictions.beatActivations[f] << ' ' << predictions.downbeatActivations[f] << ' '
        << predictions.beatNoDownbeatActivations[f] << '\n';
  }
  tb::files::write_file_atomically(path, out.str());
}

void CMetroStrategyBeatTracker::WriteToCSV(const std::vector<Beat>& beats, const std::string& beatsPath,
                                           const std::string& downbeatsPath) {
  std::ostringstream all, downbeats;
  for (const Beat& beat : beats) {
    all << beat.time << '\n';
    // A downbeat is also a beat, so its time goes into both files.
    if (beat.downbeat) downbeats << beat.time << '\n';
  }
  tb::files::write_file_atomically(beatsPath, all.str());
  tb::files::write_file_atomically(downbeatsPath, downbeats.str());
}
