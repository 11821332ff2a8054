#pragma once
// Synthetic rhythm activations with a known answer, for tests, benchmarks and the
// developer tool: a regular pulse train in place of the rhythm network's outputs.
#include <cstddef>
#include <cstdint>

#include "tb/tensor.h"

namespace tb::decoding::synthetic {

struct PulseTrain {
  std::size_t frames = 24000;  // at 100 frames per second
  double period_frames = 50;   // distance between pulse centres
  double first_frame = 25;     // centre of the first pulse, a downbeat
  int pulse_frames = 5;        // frames per pulse, centred (odd)
  int beats_per_bar = 4;       // every beats_per_bar-th pulse is a downbeat
  int tempo_class = 120;       // tempo class of every frame (beats per minute)
  int tempo_classes = 300;
  int metre_classes = 13;
  float floor = 0.02f;         // activation between pulses ...
  float noise = 0.05f;         // ... plus uniform noise up to this
  std::uint32_t seed = 1;
};

// The five rhythm activations, float32, shaped (1, frames, channels). Pulses rise to
// 0.9 at their centre; "output_beats" holds every pulse, "output_downbeats" the
// downbeats and "output_beats_no_downbeats" the others.
TensorMap rhythm_activations(const PulseTrain& train);

}  // namespace tb::decoding::synthetic
