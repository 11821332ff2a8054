#pragma once
// One tempo for a whole piece of audio (or of a note list), a constant beat
// grid over it with its first downbeat, and whether the material keeps one
// tempo or is a loop of whole bars.
//
// Batch: an onset-strength curve of a window of the input (at most 120 s,
// short material repeated to fill it) is transformed once; 400 candidate
// tempi from 50 BPM in steps of 0.5 are scored by the spectral energy at
// their beat frequency and four harmonics (plus a small bonus, for material of
// at most 25 s, when it is a whole number of bars at that tempo); the best is
// folded into 75..150 BPM.
//
// Calling order: give `relevantSource` the data source (SetOriginalDataSource,
// which finds the section); one Prepare*; Analyze; one CreateFinalResult*;
// then the questions, which read the result's tempo list and duration. No
// operation reports an error: a step without input leaves the analyser as it
// was. One thread at a time; the data source belongs to the caller and must
// outlive the analyser's use of it.
#include <functional>
#include <vector>

#include "kit/analysis/framework/data_sources.h"
#include "kit/export.h"
#include "kit/result_model/metro_result.h"

class CW_EXPORT CMetroConstTempoAnalyzer {
 public:
  struct BPMScore {
    double bpm;
    double score;
  };

  CMetroConstTempoAnalyzer();
  CMetroConstTempoAnalyzer(const CMetroConstTempoAnalyzer&) = delete;
  CMetroConstTempoAnalyzer& operator=(const CMetroConstTempoAnalyzer&) = delete;

  // Empties the curve and the scores; the result becomes empty (length 0).
  void Reset();
  // The spectral-flux curve of the window, normalised to a maximum of 1.
  void Prepare();
  // The window read straight from a source whose frames already are onset
  // strengths at fluxHopsPerSecond frames per second (nothing otherwise).
  void PrepareForSpikeDataSource();
  // A ready curve at 100 values per second (nothing for an empty section).
  void PreparePseudoFlux(std::vector<float> curve);

  // Candidate scores from a magnitude spectrum of `bins` values over a curve
  // of `windowSeconds`, normalised to sum 1, in ascending tempo order.
  std::vector<BPMScore> MatchSpectrum(const float* magnitudes, int bins, double windowSeconds) const;
  // Adds 0.01 x LoopScoreForTempoAndLength to every score (only for material
  // of at most maxLoopLength seconds).
  void AddBPMScorePriorsForLength(double length, std::vector<BPMScore>& scores) const;
  // 1 - misfit / loopTolerance when the length is within loopTolerance beats
  // of a whole number of beats divisible by 4, else 0.
  double LoopScoreForTempoAndLength(double bpm, double length) const;

  // Scores the tempi and puts the folded best one at time 0 of the result's
  // tempo list. Nothing for an empty curve.
  void Analyze();

  // The beat grid, 4/4 and first downbeat from the transients of the wrapped
  // source. The progress form reports 0..1 and, without a tempo above 0,
  // gives the default result of the material's length instead.
  void CreateFinalResult();
  void CreateFinalResult(const std::function<void(float)>& progress);
  // The same from the caller's onsets (weights kept); the downbeat is the beat
  // nearest the first onset.
  void CreateFinalResultWithOnsets(const std::vector<MetroBeat>& onsets);

  // How far the strongest six candidates agree with the chosen tempo.
  double SimpleConstScore() const;
  double LoopScore() const;
  bool IsConstTempo() const;
  bool IsLoop() const;

  // The result's tempo node in force at time 0 (MetroTempoNode::Undef for none).
  MetroTempoNode TempoAtZero() const;
  // Material length in seconds: the wrapped source's frames / rate (0 without one).
  double MaterialLength() const;

  const double minBPM = 50;
  const double maxBPM = 250;
  const int numCandidates = 400;
  const double foldMinBPM = 75;
  const double foldMaxBPM = 150;
  const int fluxHopsPerSecond = 128;
  const double windowOffset = 30;
  const double windowLength = 120;
  const double minRepeatLength = 20;
  const double maxLoopLength = 25;
  const double loopTolerance = 0.1;
  bool fixFrontBeat = true;

  MetroAnalysisRelevantSectionDataSource relevantSource{0.1f, 1.0f};
  CMonoAudioBuffer onsetCurve;
  std::vector<BPMScore> bpmScores;
  CMetroResult result{0, false};

 private:
  struct Window {
    std::int64_t startFrame;  // counted from the section's start
    std::int64_t endFrame;
    int passes;
    double startSeconds;
  };
  Window ChooseWindow() const;
  void NormaliseCurve();
  std::vector<MetroBeat> BeatGrid(double tempo, const std::vector<MetroBeat>& onsets, double duration) const;
  void FinishWithTransients(std::vector<MetroBeat> onsets);
};
