#pragma once
// A network tracker whose prediction streams are planted, for tests of what
// happens after the input has ended: its network never answers, so
// PostProcess decodes exactly the planted frames. A tracker that was never set
// up counts its prediction frames as the signal's duration.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kit/beat_tracking/network/beat_tracker.h"
#include "kit/beat_tracking/network/testing/planted_activations.h"

namespace kit_testing {

class SilentNetwork final : public IBeatNetwork {
 public:
  void Init(TDownbeatTrackerCondModelMPS&, bool) override {}
  void Run(TDownbeatTrackerCondModelMPS& record) override {
    record.beats = record.beatsNoDownbeats = record.downbeats = record.tempo = record.bpb = nullptr;
  }
  void Destroy(TDownbeatTrackerCondModelMPS&) override {}
};

// Every frame has tempo class `tempoClass` and bar class `barClass`.
inline std::unique_ptr<CMetroStrategyBeatTracker> TrackerWithPredictions(const PlantedActivations& planted,
                                                                         float tempoClass, int barClass) {
  auto tracker = std::make_unique<CMetroStrategyBeatTracker>(std::make_unique<SilentNetwork>());
  NetworkPredictions& p = tracker->predictions;
  p.beatActivations = planted.beat;
  p.beatNoDownbeatActivations = planted.beatNoDownbeat;
  p.downbeatActivations = planted.downbeat;
  p.tempoClasses.assign(planted.beat.size(), tempoClass);
  p.beatsPerBarClasses.assign(planted.beat.size(), barClass);
  return tracker;
}

// Appends the planted frames to the tracker's predictions one window step
// (3584 frames) at a time, as the network windows do, and lets the tracker
// decode each complete segment. Returns the absolute first frame of every
// segment decoded on the way.
inline std::vector<int> FeedInWindowSteps(CMetroStrategyBeatTracker& t, const PlantedActivations& planted,
                                          float tempoClass, int barClass) {
  std::vector<int> decodedAt;
  const std::size_t total = planted.beat.size();
  for (std::size_t from = 0; from < total; from += 3584) {
    const std::size_t to = std::min(total, from + 3584);
    const auto append = [from, to](auto& stream, const auto& source) {
      stream.insert(stream.end(), source.begin() + static_cast<std::ptrdiff_t>(from),
                    source.begin() + static_cast<std::ptrdiff_t>(to));
    };
    NetworkPredictions& p = t.predictions;
    append(p.beatActivations, planted.beat);
    append(p.beatNoDownbeatActivations, planted.beatNoDownbeat);
    append(p.downbeatActivations, planted.downbeat);
    p.tempoClasses.insert(p.tempoClasses.end(), to - from, tempoClass);
    p.beatsPerBarClasses.insert(p.beatsPerBarClasses.end(), to - from, barClass);
    const int before = t.segmentCount;
    const int offset = t.predictionFrameOffset;
    t.DecodeCompleteSegment();
    if (t.segmentCount > before) decodedAt.push_back(offset);
  }
  return decodedAt;
}

// "" when `beats` are the planted beats (times within 11 ms, same downbeats),
// else where they first differ.
inline std::string PlantedMismatch(const std::vector<Beat>& beats, const PlantedActivations& planted) {
  if (beats.size() != planted.beats.size())
    return std::to_string(beats.size()) + " beats, planted " + std::to_string(planted.beats.size());
  for (std::size_t i = 0; i < beats.size(); ++i) {
    if (std::fabs(beats[i].time - planted.beats[i].time) > 0.011 || beats[i].downbeat != planted.beats[i].downbeat)
      return "beat " + std::to_string(i) + " at " + std::to_string(beats[i].time) + ", planted " +
             std::to_string(planted.beats[i].time);
  }
  return "";
}

}  // namespace kit_testing
