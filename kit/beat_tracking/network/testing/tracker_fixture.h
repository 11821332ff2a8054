#pragma once
// A network tracker whose prediction streams are planted, for tests of what
// happens after the input has ended: its network never answers, so
// PostProcess decodes exactly the planted frames. A tracker that was never set
// up counts its prediction frames as the signal's duration.
#include <memory>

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

}  // namespace kit_testing
