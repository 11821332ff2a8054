#pragma once
// Planted network activations with a known answer, in place of the beat
// network's outputs for tests, benchmarks and the developer demo: a pulse on
// every beat of a constant tempo, downbeats by the metre in force, a floor with
// a little seeded noise between pulses. 100 frames per second.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kit/rhythm/tracker_types.h"

namespace kit_testing {

struct PlantedMetre {
  double from_s = 0;      // the first beat at or after this time starts a bar
  int beats_per_bar = 4;  // 6 is written as 6/8, any other n as n/4
};

struct PlantedActivations {
  std::vector<float> beat;            // every beat
  std::vector<float> beatNoDownbeat;  // beats that are not downbeats
  std::vector<float> downbeat;        // downbeats
  std::vector<Beat> beats;            // the planted answer
};

inline PlantedActivations PlantActivations(double seconds, double bpm, std::vector<PlantedMetre> metres = {{0, 4}},
                                           double first_s = 0.25, float noise = 0.05f, std::uint32_t seed = 1) {
  const auto frames = static_cast<std::size_t>(std::max(0.0, std::round(seconds * 100)));
  PlantedActivations out;
  std::uint32_t state = seed;
  const auto floor = [&] {
    state = state * 1664525u + 1013904223u;
    return 0.02f + noise * static_cast<float>(state >> 8) / 16777216.0f;
  };
  for (auto* row : {&out.beat, &out.beatNoDownbeat, &out.downbeat}) {
    row->resize(frames);
    for (float& v : *row) v = floor();
  }
  const float pulse[] = {0.15f, 0.45f, 0.9f, 0.45f, 0.15f};
  const auto plant = [&](std::vector<float>& row, long centre) {
    for (long k = -2; k <= 2; ++k) {
      const long f = centre + k;
      if (f >= 0 && static_cast<std::size_t>(f) < frames)
        row[static_cast<std::size_t>(f)] = std::max(row[static_cast<std::size_t>(f)], pulse[k + 2]);
    }
  };
  std::size_t section = 0;
  int counter = 0;
  for (int k = 0;; ++k) {
    const double t = first_s + k * 60.0 / bpm;
    const long frame = std::lround(t * 100);
    if (static_cast<std::size_t>(frame) >= frames) break;
    while (section + 1 < metres.size() && metres[section + 1].from_s <= t) {
      ++section;
      counter = 0;
    }
    const int n = metres[section].beats_per_bar;
    const bool downbeat = counter % n == 0;
    ++counter;
    out.beats.push_back({t, downbeat, n, n == 6 ? 8 : 4});
    plant(out.beat, frame);
    plant(downbeat ? out.downbeat : out.beatNoDownbeat, frame);
  }
  return out;
}

}  // namespace kit_testing
