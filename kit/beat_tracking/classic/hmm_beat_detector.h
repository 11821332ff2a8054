#pragma once
// CMetroHMMBeatDetector ("HMM_Beats"): the classic beat, tempo and metre
// analysis of an audio stream (analysis type 3 and every type but 2 and 4).
// While audio streams in, its modules (music detector, network transient
// detector, the metre estimator's and the beat post-processing's novelty
// chains) read the analyser's mono input; at the end, PostProcess turns the
// transients into onsets, filters them, decodes beats with the streaming
// beat HMM, corrects offbeat, estimates metre and downbeat, settles the
// tempo's octave by the onsets, leaning to 75 to 150 BPM where they leave it
// open (unless tempo hints were given), follows the hints,
// fixes short loops and writes `result`.
//
// CMetroAnalyzerSingleModuleWithHintsAndPostProc wraps it as the analyser
// CreateAnalyzer makes for strategy 0 and below.
//
// Life: construct (the classic preset is applied), SetValueForKey / SetHints,
// Setup, Process while audio arrives, PostProcess once, read `result`. One
// analysis per detector. One thread at a time (the analyser's queue).
//
// With `concurrentTransients` (the default), Process runs the network
// transient chain on a thread of the detector's own while the calling thread
// runs the other modules, and the beat HMM steps on the transients the chain
// has settled as the audio comes rather than all at the end. The chain may run
// on between calls while the input streams in; it is idle once Process has
// returned false after the input's end, and PostProcess waits for it. The
// result is the same either way.
#include <cstdint>
#include <exception>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "kit/analysis/framework/analyzer.h"
#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/modules/music_detector.h"
#include "kit/analysis/modules/onset_picking.h"
#include "kit/analysis/modules/streaming_transients.h"
#include "kit/beat_tracking/classic/beat_hmm_stream.h"
#include "kit/beat_tracking/classic/beat_post_processing.h"
#include "kit/export.h"
#include "kit/file_access/transients.h"
#include "kit/platform/dispatch.h"
#include "kit/result_model/analyzer_hints.h"
#include "kit/result_model/metro_result.h"
#include "kit/rhythm/sign_time_estimator.h"

// A second source of onsets for the classic detector, given as the value of
// "CWMetroAdditionalOnsetProvider" (the pointer itself). The caller owns it
// and keeps it alive for the whole analysis, until PostProcess has returned.
class CW_EXPORT CMetroAdditionalOnsetProvider {
 public:
  virtual ~CMetroAdditionalOnsetProvider();
  // Called once when the analysis has finished.
  virtual void AnalysisFinished() = 0;
  // Appends its onsets with times in [from, to] (seconds, ascending) to `onsets`.
  virtual void OnsetsBetween(std::vector<MetroBeat>& onsets, double from, double to) = 0;
};

// Steps of the final analysis, on their own for callers and tests.
// Moves each beat onto the nearest reference within `tolerance` (the earliest
// of equally near ones); the walk then goes on with the references after those
// it looked at and the same beat, so a moved beat can move again.
CW_EXPORT void SnapBeatsToReferences(std::vector<MetroBeat>& beats, const std::vector<MetroBeat>& references,
                                     double tolerance);
// A first beat hint before 0.1 s, with a first beat after 0.1 s that lies one
// interval after 0 (second = 2 x first within 0.1 s): a beat at the hint.
CW_EXPORT void InsertEarlyBeatHint(CMetroResult& result, const CMetroAnalyzerHints& hints);
// The octave of the beats' tempo, settled by the onsets (`onsetList`) where
// they tell it. Every other beat without onsets (the beats between carry less
// than a tenth of the weight on the others) halves the tempo, keeping the
// beats that sound. Otherwise ClampTempo's 75 to 150 BPM range applies only
// where the onsets leave the octave open: it halves only when the beats it
// drops carry less than half the weight of those it keeps, and doubles only
// when at least that much sounds halfway between the beats. A click track at
// 180 BPM keeps its tempo; so does one at 60 BPM. True when it changed the
// result.
CW_EXPORT bool SettleTempoOctave(CMetroResult& result);
// The first strong tempo hint nearer twice or half the local tempo than the
// tempo itself doubles or halves the result (halving keeps the downbeat, or
// with beat hints the parity of the beat near them).
CW_EXPORT void ApplyStrongTempoHint(CMetroResult& result, const CMetroAnalyzerHints& hints);
// A clip under 40 s whose grid, extended by one interval at either end, meets
// 0 and the duration within 0.05 s: beats pinned at 0 and just before the
// duration. True when it changed the result.
CW_EXPORT bool FitShortLoop(CMetroResult& result);

class CW_EXPORT CMetroHMMBeatDetector : public CMetroBase, public CMetroRBOutputModule<float>::Delegate {
 public:
  static const char* const sKeyPreliminaryBeats;             // "CWMetroPreliminaryBeats", bool
  static const char* const sKeyIgnoreOnsetsBeforeTime;       // "CWMetroIgnoreOnsetsBeforeTime", double
  static const char* const sKeyEarlyStrongOnsetIsDownbeat;   // "CWMetroEarlyStrongOnsetIsDownbeat", not read
  static const char* const sKeyEarlyStrongOnsetMaxLength;    // "CWMetroEarlyStrongOnsetIsDownbeatMaxLength", double
  static const char* const sKeyAdditionalOnsetProvider;      // "CWMetroAdditionalOnsetProvider", the provider

  CMetroHMMBeatDetector();
  ~CMetroHMMBeatDetector() override;
  CMetroHMMBeatDetector(const CMetroHMMBeatDetector&) = delete;
  CMetroHMMBeatDetector& operator=(const CMetroHMMBeatDetector&) = delete;

  // "CWMetroPreliminaryBeats"; "Prior…", "Observation…", "Transition…" and
  // the state-mapping sizes and tempo range to the beat HMM; "OnsetFilter…"
  // to the onset filter; "TransientModule…" to the transient module; the
  // option keys above. kKeyTaken when taken.
  int SetValueForKey(const char* key, const void* value) override;
  void SetParams(std::string_view preset);
  // Copies the hints and hands them to the beat HMM; tempo hints switch the
  // tempo clamp off for the rest of this detector's life.
  void SetHints(const CMetroAnalyzerHints& newHints);
  // Empties every hint list but the global tempo hints; the clamp stays as it is.
  void ClearHints();

  // Connects every module to the analyser's ring (audio at `sampleRate`).
  void Setup(CMultiDimRingBuffer<float>& ring, double sampleRate);
  // One round over the modules; true while any can process more.
  bool Process();
  // The final analysis into `result` (the transients of the network
  // transient module; the duration from the frames written to the ring).
  void PostProcess();
  // The same final analysis on a given transient list and duration.
  void PostProcessTransients(const CTransients& transients, double duration);

  // Music detector events to the event delegate.
  void NewResultsAvailable(CMetroRBOutputModule<float>* module, void* context) override;
  // Transients become onsets (merged with the provider's), are filtered and
  // handed to the beat HMM, which steps.
  void AppendTransients(std::span<const CTransient> transients, double sampleRate);

  CMetroModuleMusicDetector musicDetector;
  CMetroModuleStreamingTransients transientModule;  // takes its parameters; not connected
  std::vector<double> cnnOnsetTimes;
  std::vector<float> cnnActivations;
  CMetroModuleStreamingTransientsCNN cnnTransients;
  CMetroModuleOnsetFilter onsetFilter;
  CMetroBeatHMM_Stream beatHMM;
  CMetroSignTimeEstimator estimator;
  CMetroResult result;
  CMetroAnalyzerHints hints;
  bool preliminaryBeats = false;
  bool clampTempo = true;
  bool offbeatCorrection = true;
  double internalSampleRate = 0.0;
  double earlyStrongOnsetMaxLength = 0.0;  // kept; no step reads it
  double snapTolerance = 0.03;            // seconds
  CMetroAnalyzerModuleDelegate* eventDelegate = nullptr;  // not owned
  CMetroAdditionalOnsetProvider* additionalOnsetProvider = nullptr;  // not owned
  CMetroBeatHMMPostProcessing postProcessing;
  // See the top of this file. Set before Setup.
  bool concurrentTransients = true;

 private:
  // AppendTransients without the preliminary result: merged, filtered, handed
  // over and stepped.
  void MergeTransients(std::span<const CTransient> transients, double sampleRate);
  // The final analysis once the HMM has had every transient but `rest`.
  void Finish(std::span<const CTransient> rest, double duration, bool streamed);
  // Hands the filtered onsets the beat HMM has not had yet.
  void FeedFilteredOnsets();
  // The network transient chain on its thread: started when idle with work
  // to do (it puts each transient it settles in settled_), and waited for.
  void StartTransientWork();
  void WaitForTransientWork();
  // The beat HMM on what settled_ holds.
  void StepOnSettledTransients();
  void PublishPreliminaryResult();
  // The metre estimator on the result's beats and the filtered onsets.
  void EstimateMetre();

  CMultiDimRingBuffer<float>* ring_ = nullptr;
  std::size_t onsetsHandedOver_ = 0;
  kit::dispatch::Queue transientQueue_;
  kit::dispatch::Group transientWork_;
  bool transientWorkRunning_ = false;
  std::exception_ptr transientError_;
  std::mutex settledLock_;
  std::size_t transientsSettled_ = 0;  // of the chain's list, put in settled_ (under the lock)
  CTransients settled_;                // under the lock
  CTransients stepping_;
  std::size_t transientsStepped_ = 0;  // of the chain's list, handed to the beat HMM
};

// The analyser of strategy 0 and below: the sample-rate-converting input and
// one classic detector, whose hints, events and results it passes on.
class CW_EXPORT CMetroAnalyzerSingleModuleWithHintsAndPostProc
    : public CMetroAnalyzer<CMetroInputModuleModuleSRC>,
      public CMetroAnalyzerModuleDelegate {
 public:
  static constexpr std::int64_t kInputBlockFrames = 220500;

  CMetroAnalyzerSingleModuleWithHintsAndPostProc();
  ~CMetroAnalyzerSingleModuleWithHintsAndPostProc() override;

  int SetValueForKey(const char* key, const void* value) override { return detector.SetValueForKey(key, value); }
  void SetHints(const CMetroAnalyzerHints& hints) override { detector.SetHints(hints); }
  void ClearHints() override { detector.ClearHints(); }
  // The detector on the ring at the internal rate (the input rate when that
  // is not positive), reporting to this analyser.
  void Setup(Ring& ring) override;
  bool ProcessOneIteration() override { return detector.Process(); }
  void PostProcess() override { detector.PostProcess(); }
  CMetroResult& CurrentResult() override { return detector.result; }
  std::int64_t InputBlockFrames() const override { return kInputBlockFrames; }

  // Passed to the analyser's delegate unless cancelled; new results at most
  // once per progress interval.
  void AnalysisEvent(std::int64_t value, std::int64_t type) override;
  void NewResultAvailable() override;

  CMetroHMMBeatDetector detector;

 private:
  double lastReport_ = -1e300;
};
