#pragma once
// The network tracker's constant-tempo decoder: one strictly regular beat grid
// from the beat activation (a pulse train correlated at every candidate tempo
// and phase), then bars and metre from the downbeat HMM over that grid.
//
// Frames run at `framesPerSecond`; times are seconds, tempi BPM. Members are
// fixed at construction; the object holds no other state, so one detector
// may be used for any number of calls, one thread at a time. No operation
// reports an error: an empty list means "no constant-tempo result".
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/rhythm/tracker_hints.h"

class CMetroBeatPulseTrain;

class CW_EXPORT CMetroConstantBeatDetector {
 public:
  double framesPerSecond = 100.0;
  double maxShift = 0.02;    // seconds searched either side of an anchor without beat hints
  double shiftStep = 0.001;  // seconds between searched shifts

  CMetroConstantBeatDetector() = default;

  // The grid and its bars. Anchors: without beat hints the first maximum of
  // the downbeat activation and time 0, each searched over the shifts; with
  // one beat hint that hint; with more the first hint, with only the tempi on
  // whose grid every hint lies. The grid runs from the first beat at or after
  // 0 up to `duration`; the metre comes from the candidate bar lengths (6 as
  // 6/8, n as n/4) and the hinted signatures. Grid beats whose frame lies
  // outside the activations are dropped.
  std::vector<Beat> ComputeBeats(const std::vector<float>& beatActivations,
                                 const std::vector<float>& beatNoDownbeatActivations,
                                 const std::vector<float>& downbeatActivations, double duration,
                                 const std::vector<double>& tempi, const std::vector<int>& beatsPerBar,
                                 const BeatTrackerHints& hints) const;

  // The best grid over every anchor, tempo and shift (no downbeats). The second
  // activation list is not read. Tempi that are not above 0 are not scored.
  std::vector<Beat> ComputeBeatsBasedOnAnchorPoints(const std::vector<float>& beatActivations,
                                                    const std::vector<float>& unused,
                                                    const std::vector<double>& tempi,
                                                    const std::vector<double>& anchors, double shiftRange,
                                                    double duration) const;

  // The shifts searched around an anchor: -range, -range + step, ... up to
  // range by repeated addition, then an exact 0; just {0} for a range <= 0.
  std::vector<double> Shifts(double range) const;

  // The candidate tempi on whose grid from the first beat hint every beat hint
  // lies within 0.01 beats, found near the multiples of the first two hints'
  // tempo (20 to 500 BPM). Empty when those two lie 0.12 s or less apart.
  static std::vector<double> FindConsistentTempo(const BeatTrackerHints& hints, const std::vector<double>& candidates);

  // (best grid time, its score) over `shifts` around `anchor` at `tempo`; a
  // grid time of exactly 0 scores 5 % more. (anchor, -1) when nothing scored.
  std::pair<double, double> FindBestShift(const std::vector<float>& beatActivations, const std::vector<double>& shifts,
                                          double anchor, double tempo, int frames) const;

  // Beats every 60 / tempo s through `anchor`, from the first at or after 0 up
  // to `end`; a negative anchor itself is left out. Empty for tempo 0.
  std::vector<Beat> GenerateBeatSequence(double anchor, double tempo, double end) const;

 private:
  struct Candidate {
    double time = 0;
    double score = -1;
  };
  struct Search;
  // Scores `anchor` + each shift at `tempo` against the search's activations.
  Candidate BestShift(const std::vector<double>& shifts, double anchor, double tempo, Search& search) const;
};
