#pragma once
// CMetroStrategyLoopExtraction ("LoopExtraction", strategy 4 of
// CreateAnalyzer): loop points of streamed audio, given a finished beat
// analysis of the same audio.
//
// While audio arrives it only measures: the audio at 44.1 kHz is centred by
// hopSize zeros and turned into a semitone-band spectrogram (numBands
// triangles on MIDI notes 24 .. 120, 8192-point transforms every hopSize
// samples) and a level track (the highest running power in dB every rmsHop
// seconds). PostProcess hands both to the loop search (loop_search.h) with
// the options below and puts the selected loop points into the result's
// loopPoints; nothing else of the result is filled.
//
// Options (SetValueForKey, before Setup; each answers 0, a null value is
// ignored, other keys answer non-zero):
//   "beatResults"                       CMetroResult, copied
//   "loopExtractorMode"                 int32: 1 .. 5, anything else counts as 2
//   "considerRMS"                       bool: required for any loop to be accepted
//   "overlappingSegments"               bool: accept loops overlapping accepted ones
//   "onlyConsiderLoopPointsAtDownbeat"  bool: replaced at PostProcess by the kit
//                                       preference "LoopExtractorLimitLoopPointsToDownbeats"
//                                       (false when absent)
// A second PostProcess searches afresh: the result then holds that run's
// loop points only. Threads: the analyser's queue (or the caller's thread in
// synchronous use), as every strategy.
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/analysis/framework/analyzer.h"
#include "kit/analysis/modules/feature_modules.h"
#include "kit/analysis/modules/filtered_spectrum.h"
#include "kit/analysis/modules/onset_picking.h"
#include "kit/analysis/modules/streaming_transients.h"
#include "kit/export.h"
#include "kit/metre/loop_search.h"
#include "kit/result_model/metro_result.h"

class CW_EXPORT CMetroStrategyLoopExtraction : public CMetroAnalyzer<CMetroInputModuleModuleSRC>,
                                               public CMetroBase {
 public:
  static constexpr char kKeyBeatResults[] = "beatResults";
  static constexpr char kKeyLoopExtractorMode[] = "loopExtractorMode";
  static constexpr char kKeyConsiderRMS[] = "considerRMS";
  static constexpr char kKeyOverlappingSegments[] = "overlappingSegments";
  static constexpr char kKeyOnlyConsiderLoopPointsAtDownbeat[] = "onlyConsiderLoopPointsAtDownbeat";
  static constexpr double kAnalysisRate = 44100.0;

  CMetroStrategyLoopExtraction();
  ~CMetroStrategyLoopExtraction() override;

  int SetValueForKey(const char* key, const void* value) override;
  bool HasCachedIntermediateResults() const override { return false; }
  // Converts the input to 44.1 kHz and wires centring, spectrum, levels and
  // the two collectors on `ring`; empties what an earlier run collected.
  void Setup(Ring& ring) override;
  // One round of every module; true while any of them can do more now.
  bool ProcessOneIteration() override;
  // The loop search over what was collected (the spectrum is released).
  void PostProcess() override;
  CMetroResult& CurrentResult() override { return result; }
  std::int64_t InputBlockFrames() const override { return 1; }

  // What the modules collected so far: numBands values per spectral frame
  // (frame i at sample i x hopSize of the analysed audio), and one level in
  // dB per rmsHop seconds.
  const std::vector<float>& CollectedSpectrum() const { return spectrumCollector_.samples; }
  const std::vector<float>& CollectedLevels() const { return rmsCollector_.samples; }
  // The last PostProcess's search (candidates, kept beats, bar-start flags);
  // none before.
  const std::optional<CLoopPointSearch>& Search() const { return search_; }

  std::uint8_t beatsPerBar = 0;       // of the beat result's first signature (set by PostProcess)
  std::uint16_t hopSize = 1024;       // spectral hop in samples, and the zeros put before the audio
  std::int32_t numBands = 97;         // semitone bands per spectral frame
  float rmsHop = 0.25f;               // seconds per level value
  CMetroResult beatResults;           // the beat analysis to work on
  CMetroResult result;                // only its loopPoints are filled
  LoopExtractorMode loopExtractorMode = 2;
  bool overlappingSegments = false;
  bool considerRMS = false;
  bool variableSegmentLengths = false;  // segment lengths spread over more than 10 frames (set by PostProcess)
  bool onlyConsiderLoopPointsAtDownbeat = true;

 private:
  CMultiDimRingBuffer<float> centeredAudio_;
  CMultiDimRingBuffer<float> spectrumRing_;
  CMultiDimRingBuffer<float> rmsRing_;
  CMetroModuleCenter centerModule_;
  CMetroModuleFilteredSpectrum spectrumModule_;
  CMetroModuleRMS rmsModule_{kAnalysisRate};
  CMetroRBToMonoBufferModule spectrumCollector_;
  CMetroRBToMonoBufferModule rmsCollector_;
  std::optional<CLoopPointSearch> search_;
};
