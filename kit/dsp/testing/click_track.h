#pragma once
// Click tracks for the tests of the transient, onset and beat analyses, and
// the signal of `kit_probe click`. Header only.
//
// One click per beat, a 20 ms Hann-shaped burst centred on the beat time:
// 1 kHz at level 0.5, the first of each bar (the accent) 3 kHz at 0.8. The
// tiny beat network's downbeat head listens to the bands around 3 kHz
// (kit/machine_learning/models/make_models.py).
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace dsp_testing {

inline constexpr double kClickRate = 44100;
inline constexpr double kClickHz = 1000, kAccentHz = 3000;
inline constexpr double kClickLevel = 0.5, kAccentLevel = 0.8;
inline constexpr double kClickSeconds = 0.02;

// `seconds` of mono samples at `rate` Hz.
inline std::vector<float> click_track(double bpm, int beats_per_bar, double seconds, double rate = kClickRate) {
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * rate)), 0.0f);
  const auto half = static_cast<long long>(std::llround(kClickSeconds * rate / 2));
  for (long long beat = 0;; ++beat) {
    const double time = double(beat) * 60.0 / bpm;
    if (time >= seconds) break;
    const bool accent = beat % beats_per_bar == 0;
    const double hz = accent ? kAccentHz : kClickHz;
    const double level = accent ? kAccentLevel : kClickLevel;
    const long long centre = std::llround(time * rate);
    for (long long i = -half; i <= half; ++i) {
      const long long at = centre + i;
      if (at < 0 || at >= static_cast<long long>(samples.size())) continue;
      const double envelope = 0.5 + 0.5 * std::cos(std::numbers::pi * double(i) / double(half));
      samples[static_cast<std::size_t>(at)] +=
          static_cast<float>(level * envelope * std::sin(2 * std::numbers::pi * hz * double(i) / rate));
    }
  }
  return samples;
}

}  // namespace dsp_testing
