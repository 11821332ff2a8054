#pragma once
// A repeated two-bar phrase for the loop extraction tests and the loops demo's
// test: eight notes of different pitch, one per beat, each fading out before
// the next beat. The beat is exactly 22 spectral hops (22528 samples at
// 44.1 kHz), and a note is silent over the last hop before the next beat, so
// every repetition of a beat gives the analysis the very same spectral frames.
// Header only.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "kit/result_model/metro_result.h"

namespace loop_testing {

inline constexpr double kRate = 44100;
inline constexpr std::int64_t kBeatSamples = 22528;
inline constexpr double kBeatSeconds = kBeatSamples / kRate;
inline constexpr double kBpm = 60.0 / kBeatSeconds;  // about 117.45
inline constexpr int kPhraseBeats = 8;

inline double PhraseSeconds(int repeats) { return repeats * kPhraseBeats * kBeatSeconds; }

// `repeats` phrases of mono samples at 44.1 kHz.
inline std::vector<float> TwoBarPhrase(int repeats) {
  constexpr int kNotes[kPhraseBeats] = {60, 64, 67, 72, 65, 69, 62, 71};
  constexpr std::int64_t kSounding = kBeatSamples - 2048;
  constexpr std::int64_t kRamp = 441;  // 10 ms in and out
  std::vector<float> samples(static_cast<std::size_t>(repeats * kPhraseBeats * kBeatSamples), 0.0f);
  for (int beat = 0; beat < repeats * kPhraseBeats; ++beat) {
    const double hz = 440 * std::pow(2.0, (kNotes[beat % kPhraseBeats] - 69) / 12.0);
    for (std::int64_t i = 0; i < kSounding; ++i) {
      const double envelope = std::min({1.0, double(i) / kRamp, double(kSounding - i) / kRamp});
      const double phase = 2 * std::numbers::pi * hz * double(i) / kRate;
      samples[static_cast<std::size_t>(beat * kBeatSamples + i)] =
          static_cast<float>(0.3 * envelope * (std::sin(phase) + 0.5 * std::sin(2 * phase)));
    }
  }
  return samples;
}

// The phrase's beat analysis: 4/4 from 0, a beat every kBeatSeconds.
inline CMetroResult PhraseBeats(int repeats) {
  CMetroResult result(PhraseSeconds(repeats), false);
  CreateSingleTempoMetroResult(result, kBpm);
  return result;
}

}  // namespace loop_testing
