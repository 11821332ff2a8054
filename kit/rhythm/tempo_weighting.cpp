/*
 * Turns pairs of neighbouring beat hints into a table of weights indexed by beat interval in
 * frames. ComputeWeighting clears the table, finds the hint nearest the requested frame, feeds up
 * to 15 pairs backwards from it to Contribute, then rescales so that the peak is 0.
 * ProcessDatapoint adds one pair to the table as it stands, without clearing or rescaling.
 */
#include "kit/rhythm/tempo_weighting.h"

#include <algorithm>
#include <cmath>
#include <iostream>

#include "kit/rhythm/tracker_utils.h"

TempoWeighting::TempoWeighting(int, int maximum, unsigned rate)
    : maxInterval(maximum), frameRate(rate), weights(static_cast<std::size_t>(std::max(maximum, 0)) + 1) {
  weights.fill(0);
}

int TempoWeighting::Contribute(const BeatTrackerBeatHint& a, const BeatTrackerBeatHint& b, double delta, double rank,
                               std::pair<int, int> signature) {
  const auto [n, d] = signature;
  int v = saturating_trunc(std::round(std::fabs(b.time - a.time) * frameRate));
  // Scales to the signature's beat unit, in 64 bits so the product cannot overflow: 100 frames in
  // 6/8 become 200.
  if (d != 0) v = static_cast<int>(static_cast<long long>(v) * d / 4);
  int h = 1;
  if (a.downbeat && b.downbeat) {
    // The pair spans a bar.
    if (n == 0) return 0;
    h = n;
    v /= n;
  }
  if (v > maxInterval || delta >= 60 || rank >= 15) return 0;
  // A quarter of the interval, at least 6 frames, is covered on both sides: v 50 gives 38..62.
  const int w = std::max(6, v / 4);
  const int lo = std::max(0, v - w);
  const int hi = std::min(maxInterval, v + w);
  double x = std::fma(-0.1, rank, 1.0);
  x = std::fma(x, -delta / 120.0, x);
  x *= h;
  for (int i = lo; i <= hi; ++i) weights[static_cast<std::size_t>(i)] = static_cast<float>(weights[static_cast<std::size_t>(i)] + x);
  return h;
}

int TempoWeighting::ProcessDatapoint(const BeatTrackerBeatHint& a, const BeatTrackerBeatHint& b, double currentTime,
                                     double rank, std::pair<int, int> signature) {
  return Contribute(a, b, std::fabs(currentTime - a.time), rank, signature);
}

void TempoWeighting::ComputeWeighting(const BeatTrackerHints& hints, int frame) {
  weights.fill(0);
  const auto& beats = hints.beatHints;
  if (beats.size() < 2) return;
  for (const BeatTrackerBeatHint& b : beats)
    if (b.frame <= frame) std::cout << b.time << "\n";
  const double t = static_cast<double>(frame) / frameRate;
  std::size_t g = static_cast<std::size_t>(
      std::find_if(beats.begin(), beats.end(), [&](const BeatTrackerBeatHint& b) { return b.time > t; }) -
      beats.begin());
  if (g == beats.size()) g = beats.size() - 1;
  // A tie goes to the earlier hint.
  if (g > 0 && std::fabs(t - beats[g - 1].time) <= std::fabs(t - beats[g].time)) --g;
  int total = 0;
  for (std::size_t k = 0; k < std::min<std::size_t>(g, 15); ++k) {
    const BeatTrackerBeatHint& earlier = beats[g - k - 1];
    const BeatTrackerBeatHint& later = beats[g - k];
    std::pair<int, int> signature{hints.defaultNumerator, hints.defaultDenominator};
    for (const BeatTrackerTimeSigHint& s : hints.timeSigHints)
      if (s.frame <= earlier.frame) signature = {s.numerator, s.denominator};
    // A numerator of 0 means no usable signature, so the defaults apply.
    if (signature.first == 0) signature = {hints.defaultNumerator, hints.defaultDenominator};
    // Distance runs from the later hint here. A bar pair in 4/4 adds 4 to the total, not 1.
    total += Contribute(earlier, later, std::fabs(t - later.time), static_cast<double>(k), signature);
  }
  const std::size_t size = weights.size();
  float m = weights[0];
  for (std::size_t i = 1; i < size; ++i) m = std::max(m, weights[i]);
  // The peak maps to f - f = 0 and an untouched interval to -f; one plain pair gives f = 1/15.
  if (m > 0) {
    const double f = total / 15.0;
    const float inverse = 1.0f / m;
    for (std::size_t i = 0; i < size; ++i)
      weights[i] = static_cast<float>(f * static_cast<double>(weights[i] * inverse) - f);
  }
  std::cout << "Valid Datapoints: " << total << std::endl;
  if (total > 0)
    for (std::size_t i = 0; i < size; ++i) std::cout << i << " " << weights[i] << "\n";
}
