#pragma once
// Records of the network beat tracker and its decoders: the tracker's beat, the
// network's five frame streams and time signatures as numerator and denominator
// (the frame-indexed hint model is tracker_hints.h).
//
// Frames run at the hints' frame rate (100 per second in the tracker); a time t
// is frame round(t x rate), halves away from zero (beat_time_to_frame of
// kit/rhythm/tracker_utils.h). Times are seconds, tempi BPM.
// Everything here is a plain value: copy it freely; one thread at a time may
// change an instance, and no operation reports an error.
#include <cstdint>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/result_model/metro_nodes.h"

// One decoded beat.
struct Beat {
  double time = 0;  // seconds
  bool downbeat = false;
  std::int32_t numerator = 0;    // beats per bar in force
  std::int32_t denominator = 0;  // note value in force
};

// The network's outputs, one entry per frame (100 per second) in each stream.
struct NetworkPredictions {
  std::vector<float> beatActivations;            // "output_beats"
  std::vector<float> beatNoDownbeatActivations;  // "output_beats_no_downbeats"
  std::vector<float> downbeatActivations;        // "output_downbeats"
  std::vector<float> tempoClasses;               // arg-max of "output_tempo": class k is k BPM (0..250)
  std::vector<std::int32_t> beatsPerBarClasses;  // arg-max of "output_bpb": class k is k beats per bar (0..12)
};

// Numerator and denominator of a result-model time signature; values outside
// 1..25 count as 4/4.
inline std::pair<int, int> TimeSigOfMetroSignature(MetroSignature signature) {
  return {MetroSignatureBeatsPerBar(signature), MetroSignatureDenominator(signature)};
}

// The result-model value of a time signature: n/1 for n = 1, n/2 for n 1..4,
// n/4 for n 1..8, n/8 for n 1..12; undefined (0) for any other pair.
constexpr MetroSignature MetroSignatureOfTimeSig(int numerator, int denominator) {
  if (denominator == 1 && numerator == 1) return eMetroSign1_1;
  if (denominator == 2 && numerator >= 1 && numerator <= 4) return static_cast<MetroSignature>(numerator + 1);
  if (denominator == 4 && numerator >= 1 && numerator <= 8) return static_cast<MetroSignature>(numerator + 5);
  if (denominator == 8 && numerator >= 1 && numerator <= 12) return static_cast<MetroSignature>(numerator + 13);
  return eMetroSignUndef;
}
