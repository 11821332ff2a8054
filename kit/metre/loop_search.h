#pragma once
// The loop search of the loop extraction: given a finished beat analysis, the
// semitone-band spectrogram and the level track of the same audio, finds
// stretches that start on a beat, last a whole number of bars and are
// followed by material resembling their own beginning, twice in a row.
//
// Every inter-beat segment is compared with every other through the cosine
// distance of their 2D DCTs (DC term removed); a start j and its partner one
// loop length later are accepted when segments (j, partner) and (j + 1,
// partner + 1) are both close and the levels at the two ends are within
// 0.8..1.25 of each other. One object per search; not thread-safe.
#include <cstdint>
#include <optional>
#include <vector>

#include "kit/export.h"
#include "kit/metre/loop_features.h"
#include "kit/result_model/metro_result.h"

// Search modes: 1 the single longest whole-bar loop; 2, 3, 4 up to ten loops
// of 2, 4 or 8 bars that do not overlap; 5 up to ten whole-bar loops whose
// ends lie at least 2 s from each other's. Any other value counts as 2.
using LoopExtractorMode = std::int32_t;

struct LoopSearchParams {
  LoopExtractorMode mode = 2;
  bool considerRMS = false;          // a candidate is accepted only while this is set
  bool overlappingSegments = false;  // accept loops overlapping accepted ones
  bool onlyAtDownbeat = false;       // loops must start on a bar start
  int numBands = 97;                 // values per spectral frame
  int hopSize = 1024;                // samples per spectral frame
  double sampleRate = 44100;         // Hz of the spectral frames' audio
  float rmsHop = 0.25f;              // seconds per level value
};

// The time of the first bar start of `result` at or after `time`; none when
// no bar starts that late.
CW_EXPORT std::optional<double> BarStartAtOrAfter(const CMetroResult& result, double time);

class CW_EXPORT CLoopPointSearch {
 public:
  explicit CLoopPointSearch(const LoopSearchParams& params);

  // The selected loop points in selection order. `spectrum` holds frame after
  // frame of numBands magnitudes (compressed here to log10(1 + x)); `levels`
  // holds dB values. Beat times are those of `beats`; the search keeps the
  // beats inside the active range (from the first level above -50 dB to the
  // last above -40 dB). Segments reaching past the spectrum are cut at its end.
  std::vector<MetroLoopPoint> Run(const CMetroResult& beats, std::vector<float> spectrum,
                                  const std::vector<float>& levels);

  // Appends one candidate: its offset to the next bar start in whole beats of
  // the signature's tick length (1/960 quarter in 32.32 fixed point); 0 when
  // no bar starts at or after it.
  void addLoopToLoopPoints(const CMetroResult& beats, float start, float end, float score, unsigned beatIndex);

  const std::vector<MetroLoopPoint>& Candidates() const { return candidates_; }
  bool VariableSegmentLengths() const { return variableSegmentLengths_; }
  // Beat positions of the kept beats: a bar starts on the beat (within 0.01 s).
  const std::vector<bool>& DownbeatFlags() const { return downbeatFlags_; }
  const std::vector<double>& KeptBeats() const { return kept_; }
  const CLoopSimilarityFeatures& Features() const { return features_; }

 private:
  LoopSearchParams params_;
  CLoopSimilarityFeatures features_;
  std::vector<MetroLoopPoint> candidates_;
  std::vector<float> candidateScores_;
  std::vector<float> candidateLengths_;
  std::vector<double> kept_;
  std::vector<bool> downbeatFlags_;
  bool variableSegmentLengths_ = false;
};
