#pragma once
// Tempo smoothing of a finished result: a post-processor that moves the beats
// with one of four algorithms of adjustable strength and measures how far they
// moved, and a free function that makes runs of near-constant tempo exactly
// even. Offered to editing front ends.
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_result.h"

// One object serves one thread at a time. Empty until SetSourceResult; every
// call of it replaces both results and the beat table.
class CW_EXPORT CMetroResultPostProcessor {
 public:
  struct BeatEntry {
    double currentTime = 0;
    double currentTempo = 0;  // BPM of the interval starting here (the last beat: the last interval's)
    double sourceTime = 0;
    double sourceTempo = 0;
    double jitter = 0;
    bool downbeat = false;  // starts a bar (every beat of a result without bars)
  };

  // Algorithm selector: 1 block collapse, 2 largest jitters, 3 local window
  // tempo, 4 tempo average; any other value picks by the amount.
  int algorithm = 0;
  // Strength in [0, 1]; values outside (or not a number) are clamped when used.
  double amount = 0;

  void SetSourceResult(const CMetroResult& source);
  void CreateInternalStructures();
  // Any output may be null. No beats: every given output becomes 0.
  void UpdateTemposInFastBeatEnvelope(double* firstBeatTime, double* lastBeatTime, double* minTempo,
                                      double* maxTempo);
  void ComputeSmoothingStats();
  // Every `blockSize` beats evenly spaced between the block's ends; 99999999
  // means all beats at once.
  void SmoothALG1_CollapseBeats(int blockSize);
  void SmoothALG2_CollapseLargestJitters(double amount);
  void SmoothALG3_LocalWindowTempo(double amount);
  void SmoothALG4_TempoAverage(double amount);
  // Runs the selected algorithm and fills the smoothed result (beats at the
  // current times, tempo list rebuilt). Nothing for a source of duration 0.
  void PerformSmoothing();

  const std::string& Description() const { return description_; }
  const CMetroResult& SourceResult() const { return source_; }
  const CMetroResult& SmoothedResult() const { return smoothed_; }
  const std::vector<BeatEntry>& BeatTable() const { return beats_; }
  double FirstBeatTime() const { return firstBeatTime_; }
  double LastBeatTime() const { return lastBeatTime_; }
  double MinTempo() const { return minTempo_; }
  double MaxTempo() const { return maxTempo_; }
  double MinAbsShift() const { return minAbsShift_; }
  double MaxAbsShift() const { return maxAbsShift_; }
  double MinShift() const { return minShift_; }
  double MaxShift() const { return maxShift_; }
  double RmsShift() const { return rmsShift_; }

 private:
  void CollapseBlocks(long long blockSize);
  void ResetCurrentTimes();

  std::string description_;
  CMetroResult source_;
  CMetroResult smoothed_;
  double firstBeatTime_ = 0, lastBeatTime_ = 0;
  double minTempo_ = 0, maxTempo_ = 0;
  std::vector<BeatEntry> beats_;
  double minAbsShift_ = 0, maxAbsShift_ = 0, minShift_ = 0, maxShift_ = 0, rmsShift_ = 0;
};

// A copy of the result whose beats are cut into runs of near-constant tempo
// (every beat of a run within maxDeviation seconds of an even grid; with
// alignToBars a run ends on a bar start) and spaced exactly evenly inside each
// run; runs are split where the bar length changes. The tempo list is
// rebuilt and the downbeat moves onto its nearest beat.
CW_EXPORT CMetroResult CreateSmoothResult(const CMetroResult& result, bool alignToBars, double maxDeviation);
