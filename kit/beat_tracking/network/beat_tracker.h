#pragma once
// CMetroStrategyBeatTracker ("DownBeatTrackerTCNHMM"): the analysis strategy
// that finds beats with the conditioned beat and downbeat network (strategy 1
// of CreateAnalyzer, behind analysis types 2 and 4).
//
// Signal path: analysis ring (mono, 44,100 Hz) -> centring (1024 zeros before
// and after) -> filtered spectrum (2048-point power spectrum every 441 samples,
// 128 log-mel bands) -> feature collector -> per window: scaling by the running
// extremes of every value seen, plus three hint values per frame -> network on
// windows of 4096 frames overlapping by 512 -> five streams at 100 frames per
// second in `predictions`, stitched in the middle of each overlap.
//
// Driven by its analyser on one thread: Setup once, ProcessOneIteration while
// audio streams in (the first one initialises and loads the network, and every
// 60,000 stored frames decode one 10-minute segment), then PostProcess once,
// which runs the last window (the frames left, zero-padded), releases the
// network, decodes the streams with the variable- and the constant-tempo
// decoder, keeps the list with the better confidence, puts back the beats of
// locked ranges of an earlier result and writes `result`. Settings come
// through SetValueForKey; hint sets handed to SetHints are ignored (hints come
// only with "currentResult" plus "use_hints"). Preferences, read once per
// process: "BeatTrackerComputeParallel" (each tracker loads its own network
// instead of sharing the process's) and "UseBeatTrackerAutomationLogs" (timing
// lines, info level of the kit log).
//
// No errors are reported; a missing network prediction (no model, failed run)
// adds no frames.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/analysis/framework/analyzer.h"
#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/ring_buffer.h"
#include "kit/analysis/modules/filtered_spectrum.h"
#include "kit/analysis/modules/onset_picking.h"
#include "kit/analysis/modules/streaming_transients.h"
#include "kit/beat_tracking/network/constant_beat_detector.h"
#include "kit/beat_tracking/network/locked_range.h"
#include "kit/beat_tracking/network/variable_beat_detector.h"
#include "kit/export.h"
#include "kit/machine_learning/beat_network.h"
#include "kit/result_model/metro_result.h"
#include "kit/rhythm/gaussian.h"

// The network the tracker runs, over its record: the beat network interface of
// CWMachineLearning, or a stand-in in tests. Run sets the record's five output
// pointers (null for a missing prediction).
class CW_EXPORT IBeatNetwork {
 public:
  virtual ~IBeatNetwork();
  virtual void Init(TDownbeatTrackerCondModelMPS& record, bool shared) = 0;
  virtual void Run(TDownbeatTrackerCondModelMPS& record) = 0;
  virtual void Destroy(TDownbeatTrackerCondModelMPS& record) = 0;
};

// beat_tracker_mpsmodel_init, _run and _destroy.
class CW_EXPORT MPSBeatNetwork final : public IBeatNetwork {
 public:
  void Init(TDownbeatTrackerCondModelMPS& record, bool shared) override;
  void Run(TDownbeatTrackerCondModelMPS& record) override;
  void Destroy(TDownbeatTrackerCondModelMPS& record) override;
};

// A window of the whole-buffer variant: frames [start, end] run through the
// network, frames [validStart, validEnd] of them are kept (ends inclusive).
struct PredictionPartition {
  std::int32_t start = 0;
  std::int32_t end = 0;
  std::int32_t validStart = 0;
  std::int32_t validEnd = 0;
  bool operator==(const PredictionPartition&) const = default;
};

class CW_EXPORT CMetroStrategyBeatTracker : public CMetroAnalyzer<CMetroInputModuleModuleSRC>, public CMetroBase {
 public:
  static constexpr int kRingLog2Size = 20;
  static constexpr double kInternalRate = 44100;

  // `network`: the network to run (null: the beat network interface).
  explicit CMetroStrategyBeatTracker(std::unique_ptr<IBeatNetwork> network = nullptr);
  ~CMetroStrategyBeatTracker() override;

  // Keys (exact names; others are ignored): "force_dbn", "force_constant"
  // (each on when the pointer is not null, and then the other off),
  // "allow_time_signature_changes", "use_hints" (on when not null; the pointee
  // is not read), "startTime", "endTime" (double), "currentResult" (the
  // CMetroResult* itself, not owned, alive until PostProcess has returned).
  int SetValueForKey(const char* key, const void* value) override;
  void SetHints(const CMetroAnalyzerHints&) override {}
  void ClearHints() override {}
  void Cancel() override {}
  bool HasCachedIntermediateResults() const override { return false; }
  // Internal rate 44,100 Hz (mastering converter, quality 32) and the feature chain on `ring`.
  void Setup(Ring& ring) override;
  // Runs the chain, one network window when 4096 frames are there, then rolls
  // the features on by 3584 frames. True while more work is possible now.
  bool ProcessOneIteration() override;
  // The last window, then the network is released; decodes, chooses between
  // the variable- and the constant-tempo beats, puts back the locked ranges,
  // keeps the beats within the signal and writes `result`. Signals of fewer
  // than 50 prediction frames leave `result` empty.
  void PostProcess() override;
  CMetroResult& CurrentResult() override { return result; }
  std::int64_t InputBlockFrames() const override { return 1; }

  // Hints of the current result (with "use_hints"), inferred tempo hints and
  // the network. Run by the first ProcessOneIteration or by PostProcess.
  void Initialize();
  // The collector's complete frames, scaled, with their hint values, into `networkInput`.
  void PreprocessFeatures();
  // Drops the oldest windowFrames - windowOverlap frames of the collector.
  void RollRawFeatures();
  // `networkInput` (padded or cut to one window) through the network into `predictions`.
  void ComputePredictionsWindowed();
  // One window of `windowFrames` frames at `input`; the first `frames` frames
  // of each stream come back (none for a missing prediction).
  NetworkPredictions PredictWithNN(const float* input, int frames);
  // Whole-buffer variant: every frame of `networkInput` in overlapping windows.
  void ComputePredictions();
  static std::vector<PredictionPartition> GetPartitions(int totalFrames, int windowFrames);

  // ---- tempo and metre analysis, the choice between the decoders ----
  // (slowest, fastest) BPM around the peak of the smoothed tempo-class
  // histogram; (40, 250) when the peak is not strictly between 40 and 250.
  static std::pair<int, int> GetTempoRange(const std::vector<float>& tempoClasses);
  static Histogramm GetTempoHistogram(const std::vector<float>& tempoClasses);
  // Bar lengths 2..12 whose class holds more than trunc(N x threshold) of the
  // N frames ({4} for none), with 3 always among them.
  static std::vector<int> GetBeatsPerBar(const std::vector<std::int32_t>& barClasses, float threshold);
  // The constant-tempo candidates: the one tempo hint's tempo, or every `step`
  // BPM within 3 BPM of the three most frequent network tempo classes and of
  // the three most frequent beat-interval tempi of `beats` and of the mean
  // tempo of `beats` from first to last (overlapping intervals merged).
  static std::vector<double> GetTempiForConstantTempoAnalysis(const std::vector<float>& tempoClasses,
                                                              const std::vector<Beat>& beats,
                                                              const BeatTrackerHints& hints, double step);
  // Mean activation at the beats' frames (the downbeat activation for
  // downbeats), halved once per beat hint the beats ignore; beats whose frame
  // lies outside the streams are left out. 0 for no beats.
  double ComputeConfidence(const std::vector<Beat>& beats, const std::vector<float>& beatActivations,
                           const std::vector<float>& downbeatActivations, BeatTrackerHints& hints) const;
  // Whole signal: `variableBeats` and `constantBeats` from `predictions`.
  void RunVariableTempoAnalysis();
  void RunConstantTempoAnalysis();
  // One segment of `predictions` (from absolute frame predictionFrameOffset):
  // beats appended to the lists, confidences added to the sums.
  void RunVariableTempoAnalysisWindowed();
  void RunConstantTempoAnalysisWindowed();
  // Decodes a segment once `predictions` holds segmentFrames frames, then keeps
  // only the last segmentOverlap of them. Run by ProcessOneIteration.
  void DecodeCompleteSegment();
  // Whether the variable beats win: 0.9 x variable > constant (a confidence
  // of -1 marks a decoder that did not run).
  static bool PrefersVariableBeats(double variableConfidence, double constantConfidence);
  // Keeps the beats with start <= time <= end, in order.
  static void RemoveBeatsOutsideTimeRange(std::vector<Beat>& beats, double start, double end);
  static void ResetBeatsToClosestHints(std::vector<Beat>& beats, const BeatTrackerHints& hints);
  // Analysis of the selection [startTime, endTime] of `currentResult` (not on
  // the analysis run): prepares the predictions and hints, then merges the
  // result's beats outside the selection back in.
  void SelectionPreprocessing(NetworkPredictions& selected);
  void SelectionPostprocessing();
  // Seconds of audio that reached the analysis ring (the prediction frames
  // for a tracker that was never set up).
  double SignalDuration() const;

  // ---- locked ranges and the result ----
  std::vector<LockedRange> LockedRangesPreprocessing(const std::vector<CMetroAnalyzerHints::LockRangeHint>& ranges,
                                                     BeatTrackerHints& hints);
  // Pulls the hints to the range: its beats and signatures as heavy hints,
  // tempo sections where the local tempo leaves +-5 %, and a section end.
  void ProcessLockedRange(LockedRange& range, BeatTrackerHints& hints);
  // The ranges' beats replace the beats within 0.01 s of each range.
  static void LockedRangesPostprocessing(const std::vector<LockedRange>& ranges, std::vector<Beat>& beats);
  // `beats` into `result`: beat nodes, signature nodes, downbeat, tempo list.
  void WriteToMetroResult();
  void SetTimeSignaturesInMetroResults();

  // Debug files (replaced whole through a temporary file): `networkInput`, one
  // frame per line; `predictions`, per frame "beat downbeat no-downbeat"; beat
  // times and downbeat times. Throw tb::files::FileError naming a file that
  // cannot be written.
  void WriteFeaturesToCSV(const std::string& path) const;
  void WritePredictionsToCSV(const std::string& path) const;
  static void WriteToCSV(const std::vector<Beat>& beats, const std::string& beatsPath,
                         const std::string& downbeatsPath);

  // ---- members ----
  CMetroRBToMonoBufferModule featureCollector;  // spectrum frames, 128 values each, growing
  CMetroModuleFilteredSpectrum spectrum;        // STFT and mel bank
  CMetroModuleCenter centering;                 // "FrameCenteringModule", pad 1024
  CMultiDimRingBuffer<float> spectrumRing;      // spectrum -> featureCollector
  CMultiDimRingBuffer<float> centeredRing;      // centering -> spectrum
  std::vector<float> networkInput;              // per frame 128 scaled bands, 3 hint values
  std::int32_t windowFrames = 4096;
  std::int32_t melBandCount = 128;
  std::uint32_t framesPerSecond = 100;
  std::int32_t tempoClassCount = 251;
  std::int32_t beatsPerBarClassCount = 13;
  bool forceDbn = false;
  bool forceConstant = false;
  bool allowTimeSignatureChanges = true;
  double startTime = -1;
  double endTime = -1;
  std::int32_t selectionStartFrame = 0;
  std::int32_t selectionEndFrame = 0;
  double selectionStartTime = 0;
  CMetroResult* currentResult = nullptr;
  TDownbeatTrackerCondModelMPS model;
  CMetroConstantBeatDetector constantDetector;
  CMetroVariableBeatDetector variableDetector;
  bool useHints = false;
  BeatTrackerHints hints{100};
  NetworkPredictions predictions;  // from absolute frame predictionFrameOffset on
  std::vector<LockedRange> lockedRanges;
  std::vector<Beat> beats;
  std::vector<Beat> variableBeats;
  std::vector<Beat> constantBeats;
  double variableConfidenceSum = 0;
  double constantConfidenceSum = 0;
  CMetroResult result{0.0, false};
  bool initialized = false;
  std::int32_t conditioningValueCount = 3;
  std::int32_t featureFrameOffset = 0;  // absolute frame of the collector's first frame
  std::int32_t windowOverlap = 512;
  double featureMaximum = 2.2250738585072014e-308;  // running extremes of every feature value
  double featureMinimum = 1.7976931348623157e308;
  std::int32_t segmentCount = 0;
  std::int32_t segmentFrames = 60000;
  std::int32_t predictionFrameOffset = 0;
  std::int32_t segmentOverlap = 6000;
  bool automationLogs = false;
  std::int64_t inferenceMilliseconds = 0;
  std::int64_t postProcessMilliseconds = 0;

 private:
  void InitNetwork();
  // Decode and choose: true for the variable beats. The whole signal at once,
  // or the last segment and the mean confidences of all segments.
  bool ChooseWholeSignal();
  bool ChooseSegmented();
  int NetworkInputColumns() const { return melBandCount + conditioningValueCount; }

  std::unique_ptr<IBeatNetwork> network_;
  Ring* inputRing_ = nullptr;
};
