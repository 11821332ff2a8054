// The rhythm front end's window and mel filterbank, designed in double precision and
// stored as float.
#include <cmath>
#include <numbers>

#include "detail/mel.h"

namespace tb::feature_inputs::detail {
namespace {

constexpr double HZ_PER_MEL = 66.66666666666667;  // 200 / 3 below the break
constexpr double BREAK_HZ = 1000.0, BREAK_MEL = 15.0;
const double LOG_STEP = std::log(6.4) / 27.0;
constexpr double LOWEST_HZ = 27.5, HIGHEST_HZ = 16000.0;
constexpr std::size_t EDGES = BANDS + 2;

MelTables build() {
  MelTables t;
  t.window.resize(FRAME_LENGTH);
  // The first 2048 points of the 2049-point symmetric window: a periodic Hann window.
  for (std::size_t j = 0; j < FRAME_LENGTH; ++j)
    t.window[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) /
                                                          static_cast<double>(FRAME_LENGTH)));

  // Band edges evenly spaced in mel, both ends included.
  const double lo = hz_to_mel(LOWEST_HZ), hi = hz_to_mel(HIGHEST_HZ);
  const double step = (hi - lo) / static_cast<double>(EDGES - 1);
  double centers[EDGES];
  for (std::size_t j = 0; j < EDGES; ++j)
    centers[j] = mel_to_hz(j + 1 == EDGES ? hi : lo + static_cast<double>(j) * step);

  t.weights.assign(BANDS * BINS, 0.0f);
  for (std::size_t m = 0; m < BANDS; ++m) {
    const double norm = 2.0 / (centers[m + 2] - centers[m]);  // unit area
    t.first[m] = BINS;
    t.last[m] = 0;
    for (std::size_t k = 0; k < BINS; ++k) {
      const double freq = static_cast<double>(k * 44100) / 2048.0;
      const double lower = -(centers[m] - freq) / (centers[m + 1] - centers[m]);
      const double upper = (centers[m + 2] - freq) / (centers[m + 2] - centers[m + 1]);
      const float w = static_cast<float>(std::fmax(0.0, std::fmin(lower, upper)) * norm);
      t.weights[m * BINS + k] = w;
      if (w != 0.0f) {
        t.first[m] = std::min(t.first[m], k);
        t.last[m] = k + 1;
      }
    }
    if (t.first[m] > t.last[m]) t.first[m] = t.last[m];  // a band between two bins
  }
  return t;
}

}  // namespace

double hz_to_mel(double hz) { return hz < BREAK_HZ ? hz / HZ_PER_MEL : BREAK_MEL + std::log(hz / BREAK_HZ) / LOG_STEP; }

double mel_to_hz(double mel) { return mel < BREAK_MEL ? mel * HZ_PER_MEL : BREAK_HZ * std::exp((mel - BREAK_MEL) * LOG_STEP); }

const MelTables& mel_tables() {
  static const MelTables tables = build();
  return tables;
}

}  // namespace tb::feature_inputs::detail
