#include "kit/result_model/tempo_curve.h"

#include <algorithm>
#include <cmath>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"

namespace {

double BeatFraction(double span, double period, int resolution) {
  return std::round(span * resolution / period) / resolution;
}

// Beats from anchorTime backwards to 0, newest last (descending times).
std::vector<double> BackwardBeats(const std::vector<MetroTempoNode>& tempo, double anchorTime, double tolerance,
                                  int resolution, std::size_t maxBeats) {
  maxBeats = std::min(maxBeats, kMaxBeatsPerWalk);
  std::vector<double> beats;
  if (tempo.empty() || !std::isfinite(anchorTime)) return beats;
  // Room for 4 beats per second of the walk, within the walk's bound.
  if (anchorTime > 0) {
    beats.reserve(static_cast<std::size_t>(std::min(4.0 * anchorTime + 4, static_cast<double>(maxBeats))));
  }
  const auto add = [&](double t) {
    if (beats.size() >= maxBeats) return false;
    beats.push_back(t);
    return true;
  };
  // The node in force: the last one strictly before the anchor, else the first.
  std::size_t node = LowerBoundIndex(tempo, anchorTime);
  node = node == 0 ? 0 : node - 1;
  double period = BeatPeriodOfTempo(tempo[node].tempo);
  double a = anchorTime;
  bool full = false;
  if (!(anchorTime < 0)) {
    while (node != 0 && !full && !(a < 0)) {
      const double nodeTime = tempo[node].time;
      while (a > nodeTime + tolerance) {
        if (!add(a)) {
          full = true;
          break;
        }
        a -= period;
      }
      if (full) break;
      if (a >= nodeTime - tolerance) {
        // The next beat falls on the tempo change.
        full = !add(nodeTime);
        --node;
        period = BeatPeriodOfTempo(tempo[node].tempo);
        a = nodeTime - period;
        continue;
      }
      // The next beat lies before the change: carry the part of the beat
      // already covered into the earlier segments.
      double F = BeatFraction((beats.empty() ? a + period : beats.back()) - nodeTime, period, resolution);
      if (F >= 1) {
        a = nodeTime;
        continue;
      }
      std::size_t p = node - 1;
      double B = nodeTime;
      while (true) {
        period = BeatPeriodOfTempo(tempo[p].tempo);
        a = B - (1 - F) * period;
        if (a > tempo[p].time + tolerance) {
          full = !add(a);
          a -= period;
          node = p;
          break;
        }
        if (a >= tempo[p].time - tolerance) {
          full = !add(tempo[p].time);
          a = tempo[p].time - period;
          node = p;
          break;
        }
        F += BeatFraction(B - tempo[p].time, period, resolution);
        B = tempo[p].time;
        if (F >= 1) {
          node = p;
          a = tempo[p].time;
          break;
        }
        if (p == 0) {
          a = tempo[p].time - (1 - F) * period;
          node = p;
          break;
        }
        --p;
      }
    }
  }
  if (full) return beats;
  // Before the first tempo node the first tempo goes on down to time 0.
  period = BeatPeriodOfTempo(tempo[node].tempo);
  while (a >= 0) {
    if (!add(a)) return beats;
    a -= period;
  }
  // Repeated subtraction may end a hair below zero: that beat is the one at 0.
  if (a > -1e-6) add(0);
  return beats;
}

}  // namespace

std::vector<MetroTempoNode> RawTempoListFromBeats(const std::vector<MetroBeat>& beats, bool mergeEqualTempi,
                                                  double startTime, double endTime) {
  const std::size_t n = beats.size();
  if (n < 2) return {MetroTempoNode(0, -1, 120)};
  if (endTime == 0) endTime = beats[n - 1].time + 0.001;
  const std::size_t i = LowerBoundIndex(beats, startTime);
  std::vector<MetroTempoNode> out;
  if (i + 1 >= n) return out;
  if (mergeEqualTempi) {
    double previous = 0;
    for (std::size_t j = i + 1; j < n && !(beats[j].time >= endTime); ++j) {
      const double tempo = 60 / (beats[j].time - beats[j - 1].time);
      if (out.empty() || std::fabs(tempo - previous) >= 1e-6) out.emplace_back(beats[j - 1].time, -1, tempo);
      previous = tempo;
    }
    return out;
  }
  if (beats[i + 1].time >= endTime) return out;
  std::size_t j = i;
  for (; j + 1 < n && beats[j + 1].time < endTime; ++j) {
    out.emplace_back(beats[j].time, -1, 60 / (beats[j + 1].time - beats[j].time));
  }
  // Carry the last tempo on from the first beat without a node of its own.
  const double ibi = beats[j].time - beats[j - 1].time;
  const double x = beats[j].time;
  double previousTime = 0;
  for (std::size_t k = 0; out.size() < kMaxBeatsPerWalk; ++k) {
    const double t = x + static_cast<double>(k) * ibi;
    if (!(t < endTime) || (k > 0 && !(t > previousTime))) break;
    out.emplace_back(t, -1, 60 / ibi);
    previousTime = t;
  }
  return out;
}

std::vector<MetroBeat> CreateBeatsFromTempoCurveAndBeatAnchor(const std::vector<MetroTempoNode>& tempo,
                                                              double anchorTime, double endTime, double tolerance,
                                                              int resolution, std::size_t maxBeats) {
  std::vector<MetroBeat> forward =
      CreateBeatsFromTempoCurveForwardFromTime(tempo, anchorTime, endTime, tolerance, resolution, maxBeats);
  std::vector<double> backward = BackwardBeats(tempo, anchorTime, tolerance, resolution, maxBeats);
  std::reverse(backward.begin(), backward.end());
  // The anchor is in both lists.
  if (!backward.empty() && !forward.empty() && std::fabs(forward.front().time - backward.back()) < 0.1) {
    backward.pop_back();
  }
  std::vector<MetroBeat> out;
  out.reserve(backward.size() + forward.size());
  for (double t : backward) {
    if (!(t > endTime)) out.emplace_back(t, -1, 1.0);
  }
  for (const MetroBeat& b : forward) {
    if (!(b.time > endTime)) out.push_back(b);
  }
  return out;
}
