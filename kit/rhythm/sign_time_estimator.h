#pragma once
// CMetroSignTimeEstimator ("SignTimes(Simple)"): beats per bar (3 to 6) and
// the downbeat of a finished beat list, from the onsets in beat positions, the
// beats' own onset weights (a bar phase that sounds louder: the accent), a
// self-similarity novelty curve it computes itself while the audio streams
// in, and optional chord changes. A slow three-beat reading with onsets
// halfway through the bars becomes double tempo in 6/8.
//
// Life: construct with the bar-length range; Initialize and SetupRBModules
// per analysis; Process while audio arrives (bounded to 26 passes a call);
// then SetBeats, SetOnsets (optionally SetChords) and AnalyzeAndUpdateResult,
// which may be repeated. The caller owns the input ring and keeps it alive
// while Process runs. One thread at a time; no locks.
//
// Also BeatPositionsOfOnsets, the mapping of event times to beat positions
// shared with the beat post-processing and the beat statistics.
#include <cstdint>
#include <vector>

#include "kit/analysis/framework/metro_base.h"
#include "kit/analysis/framework/ring_buffer.h"
#include "kit/analysis/modules/streaming_transients.h"
#include "kit/export.h"
#include "kit/result_model/metro_result.h"
#include "kit/rhythm/detail/novelty_chain.h"
#include "kit/rhythm/gaussian.h"

// Event times as beat positions: beat k (0-based) of `beats` lies at k + 1, a
// time between beats at the proportional fraction of that interval (a time
// exactly on a beat belongs to the later interval); before the first beat the
// first interval is extended backwards, after the last the last forwards.
// Each node keeps the onset's confidence and weight. Empty with fewer than
// two beats or no onset. Both lists sorted by time.
CW_EXPORT std::vector<MetroBeat> BeatPositionsOfOnsets(const std::vector<MetroBeat>& beats,
                                                       MetroBeatList::const_iterator first,
                                                       MetroBeatList::const_iterator last);

// Text of the time signature for a bar of `beatsPerBar` beats: 2..5 as x/4,
// 6, 7 and 9..12 as x/8, anything else 1/4.
CW_EXPORT MetroSignature SignatureForBeatsPerBar(int beatsPerBar);

class CW_EXPORT CMetroSignTimeEstimator : public CMetroBase {
 public:
  // Only the range 3 to 6 is defined (the scores have one fixed slot per
  // candidate 3, 4, 5 and 6); any other range throws tb::ValueError.
  CMetroSignTimeEstimator(int minimumBeatsPerBar, int maximumBeatsPerBar);
  ~CMetroSignTimeEstimator() override;
  CMetroSignTimeEstimator(const CMetroSignTimeEstimator&) = delete;
  CMetroSignTimeEstimator& operator=(const CMetroSignTimeEstimator&) = delete;

  // Start time 0, four beats per bar, empty histograms and lists (the onset
  // copy stays).
  void Initialize();
  // Connects the novelty chain and its collector to the analyser's input ring.
  void SetupRBModules(CMultiDimRingBuffer<float>& input, double sampleRate);
  // The same, with the novelty read from `spectrumSource`'s spectrum (a chain
  // on the same input, set up before and stepped by its owner).
  void SetupRBModules(metre_detail::SpectrumNoveltyChain& spectrumSource);
  // At most 26 passes of the chain; returns CanProcess after them.
  bool Process();
  bool CanProcess() const;

  // Copies the beats; the mean interval is 0 with fewer than two.
  void SetBeats(const std::vector<MetroBeat>& newBeats);
  // Copies the onsets; with beats, their positions from the first onset at or
  // after the start time.
  void SetOnsets(const std::vector<MetroBeat>& newOnsets);
  // Chord positions under the same mapping; nothing without beats, without
  // chords, or for one undefined chord.
  void SetChords(const std::vector<MetroChordNode>& chords);

  void AnalyzeSignature();
  void ExtractDownBeatInfo();
  void AnalyzeDownBeat();
  // The six-beat damping: 0.8 at or below 70 BPM, rising linearly to 1.0 at 140.
  static double QuaverTempoFactor(double tempo);
  // The analysis (with at least four beats), then one signature node at 0
  // (confidence -1) and the downbeat time written into `result`.
  void AnalyzeAndUpdateResult(CMetroResult& result);

  // Novelty value i stands for noveltyStart + i x noveltyPeriod.
  const std::vector<float>& Novelty() const { return collector.samples; }
  double NoveltyStart() const { return noveltyStart_; }
  double NoveltyPeriod() const { return collector.samplePeriod; }

  const int minBeatsPerBar;
  const int maxBeatsPerBar;
  double prior4 = 0.18;
  double prior3 = 0.06;
  double prior6 = 0.03;
  double startTime = 0.0;  // seconds; earlier onsets, chords and beats are ignored
  double firstStrongBeatBonus = 0.115;
  double lastStrongBeatBonus = 0.01;
  double onsetHistogramWeight = 0.0;
  double chordHistogramWeight = 0.06;
  double noveltyHistogramWeight = 0.94;
  double noveltyHalfWindow = 0.15;  // seconds

  metre_detail::SpectrumNoveltyChain chain;
  CMetroRBToMonoBufferModule collector;  // every novelty value

  std::vector<MetroBeat> beats;
  std::vector<MetroBeat> onsets;
  std::vector<MetroBeat> onsetPositions;  // time = beat position
  std::vector<MetroChordNode> chordPositions;
  std::vector<MetroBeat> noveltyPerBeat;  // weight = normalised local novelty peak
  Histogramm onsetHistogram, noveltyHistogram, chordHistogram, combinedHistogram;
  double meanIbi = 0.0;
  int firstStrongPhase = 0;
  int lastStrongPhase = 0;
  int beatsPerBar = 4;
  int downbeatPhase = 0;

 private:
  // Connects the collector to the chain's novelty ring.
  void ConnectCollector();
  // The largest novelty value (the first on ties) from `from` for `length`
  // seconds, read as the collector's window rule; 0 when it holds nothing.
  double NoveltyMaxInWindow(double from, double length) const;

  double noveltyStart_ = 0.0;
};
