#include "kit/beat_tracking/network/constant_beat_detector.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "kit/beat_tracking/network/beat_pulse_train.h"
#include "kit/rhythm/downbeat_hmm.h"

namespace {

// Time 0 is where most songs start: a grid through it wins close calls.
constexpr double kOriginBonus = 1.05;

// Beyond this many frames per beat no two pulses round to one frame: beat and
// half-way positions lie half a period apart and rounding moves each by at
// most half a frame (the margin covers the positions' own rounding).
constexpr double kSeparatePulses = 3.0;

// values[f] summed in double over `frames`, four running sums so the loads
// overlap.
double SumAt(const float* values, const std::vector<int>& frames) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  const std::size_t n = frames.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += values[frames[i]];
    s1 += values[frames[i + 1]];
    s2 += values[frames[i + 2]];
    s3 += values[frames[i + 3]];
  }
  for (; i < n; ++i) s0 += values[frames[i]];
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

std::vector<double> CMetroConstantBeatDetector::Shifts(double range) const {
  std::vector<double> shifts;
  if (range > 0 && shiftStep > 0) {
    for (double s = -range; s <= range; s += shiftStep) shifts.push_back(s);
  }
  shifts.push_back(0.0);
  return shifts;
}

// A pulse train holds its base value on every frame but its pulses, so its
// dot product with the activations is the base value times their sum over
// the window plus, at each pulse, the pulse's excess over the base times the
// activation there. The window sum serves every candidate; the rest reads
// only the pulse frames. Summed in double, the score's rounding to single
// precision is the one that counts.
struct CMetroConstantBeatDetector::Search {
  const float* activations;
  int frames;
  double baseDot = 0;  // base value x the activations' sum
  double beatExcess, offbeatExcess;
  std::vector<int> beats, offbeats, shared;

  Search(const float* activations_, int frames_) : activations(activations_), frames(frames_) {
    const CMetroBeatPulseTrain train(0, 0.0, 0.0, 100);
    const double base = train.baseValue;
    beatExcess = 1.0 - base;
    offbeatExcess = static_cast<double>(train.offbeatValue) - base;
    double sum = 0;
    for (int i = 0; i < frames_; ++i) sum += activations_[i];
    baseDot = base * sum;
  }

  // The dot product of the train with beats at lag + k x period.
  double Dot(double lag, double period) {
    CMetroBeatPulseTrain::PulseFrames(lag, period, frames, beats);
    CMetroBeatPulseTrain::PulseFrames(lag + 0.5 * period, period, frames, offbeats);
    if (period > kSeparatePulses)
      return baseDot + beatExcess * SumAt(activations, beats) + offbeatExcess * SumAt(activations, offbeats);
    // Pulses may share frames: the train holds each frame once, and a
    // half-way pulse, written last, takes a beat's frame.
    beats.erase(std::unique(beats.begin(), beats.end()), beats.end());
    offbeats.erase(std::unique(offbeats.begin(), offbeats.end()), offbeats.end());
    shared.clear();
    std::set_intersection(beats.begin(), beats.end(), offbeats.begin(), offbeats.end(), std::back_inserter(shared));
    return baseDot + beatExcess * (SumAt(activations, beats) - SumAt(activations, shared)) +
           offbeatExcess * SumAt(activations, offbeats);
  }
};

CMetroConstantBeatDetector::Candidate CMetroConstantBeatDetector::BestShift(const std::vector<double>& shifts,
                                                                            double anchor, double tempo,
                                                                            Search& search) const {
  Candidate best{anchor, -1};
  const int frames = search.frames;
  if (!(tempo > 0) || !std::isfinite(tempo) || frames <= 0) return best;
  const double period = framesPerSecond * 60.0 / tempo;
  for (const double shift : shifts) {
    const double time = anchor + shift;
    const double position = time * framesPerSecond;
    const double lag = position - period * std::trunc(position / period);
    if (!(lag < frames)) continue;
    double score = static_cast<float>(period * search.Dot(lag, period) / static_cast<double>(frames));
    if (time == 0.0) score *= kOriginBonus;
    if (score > best.score) best = {time, score};
  }
  return best;
}

std::pair<double, double> CMetroConstantBeatDetector::FindBestShift(const std::vector<float>& beatActivations,
                                                                    const std::vector<double>& shifts, double anchor,
                                                                    double tempo, int frames) const {
  if (frames <= 0 || beatActivations.size() < static_cast<std::size_t>(frames)) return {anchor, -1};
  Search search(beatActivations.data(), frames);
  const Candidate best = BestShift(shifts, anchor, tempo, search);
  return {best.time, best.score};
}

std::vector<Beat> CMetroConstantBeatDetector::GenerateBeatSequence(double anchor, double tempo, double end) const {
  std::vector<Beat> beats;
  if (tempo == 0 || !std::isfinite(tempo) || !std::isfinite(anchor)) return beats;
  const double period = 60.0 / tempo;
  if (!(period > 0)) return beats;
  double t = anchor;
  for (long k = 1; t >= 0; ++k) {
    beats.push_back({t, false, 0, 0});
    t = anchor - static_cast<double>(k) * period;
  }
  // A beat less than a frame before the start is the signal's first beat, at 0 s: the
  // activations cannot place it closer, and a signal that starts on a beat would lose it.
  if (t > -1.0 / framesPerSecond) beats.push_back({0.0, false, 0, 0});
  for (long k = 1;; ++k) {
    const double t = anchor + static_cast<double>(k) * period;
    if (!(t <= end)) break;
    beats.push_back({t, false, 0, 0});
  }
  std::sort(beats.begin(), beats.end(), [](const Beat& a, const Beat& b) { return a.time < b.time; });
  return beats;
}

std::vector<Beat> CMetroConstantBeatDetector::ComputeBeatsBasedOnAnchorPoints(
    const std::vector<float>& beatActivations, const std::vector<float>& /*unused*/, const std::vector<double>& tempi,
    const std::vector<double>& anchors, double shiftRange, double duration) const {
  const std::vector<double> shifts = Shifts(shiftRange);
  const int frames = static_cast<int>(std::min<std::size_t>(beatActivations.size(), 0x7fffffff));
  Candidate best{0.0, -1};
  double bestTempo = 0;
  Search search(beatActivations.data(), frames);
  for (const double anchor : anchors) {
    for (const double tempo : tempi) {
      const Candidate c = BestShift(shifts, anchor, tempo, search);
      if (c.score > best.score) {
        best = c;
        bestTempo = tempo;
      }
    }
  }
  if (best.score <= -1) return {};
  return GenerateBeatSequence(best.time, bestTempo, duration);
}

std::vector<double> CMetroConstantBeatDetector::FindConsistentTempo(const BeatTrackerHints& hints,
                                                                    const std::vector<double>& candidates) {
  std::vector<double> kept;
  const auto& beatHints = hints.beatHints;
  if (beatHints.size() < 2) return kept;
  const double first = beatHints[0].time;
  const double base = 60.0 / (beatHints[1].time - first);
  if (!(base < 500)) return kept;
  std::vector<double> collected;
  for (int d = 1; d * base < 500; ++d) {
    if (!(d * base > 20)) continue;
    for (const double e : candidates)
      if (std::fabs(d * base - e) < 0.1) collected.push_back(e);
  }
  for (const double e : collected) {
    const bool onGrid = std::all_of(beatHints.begin(), beatHints.end(), [&](const BeatTrackerBeatHint& h) {
      const double x = (h.time - first) * e / 60.0;
      return std::fabs(std::round(x) - x) <= 0.01;
    });
    if (onGrid) kept.push_back(e);
  }
  return kept;
}

std::vector<Beat> CMetroConstantBeatDetector::ComputeBeats(const std::vector<float>& beatActivations,
                                                           const std::vector<float>& beatNoDownbeatActivations,
                                                           const std::vector<float>& downbeatActivations,
                                                           double duration, const std::vector<double>& tempi,
                                                           const std::vector<int>& beatsPerBar,
                                                           const BeatTrackerHints& hints) const {
  std::vector<double> anchors;
  std::vector<double> searched = tempi;
  double shiftRange = 0;
  if (hints.beatHints.empty()) {
    const auto peak = std::max_element(downbeatActivations.begin(), downbeatActivations.end());
    const double peakFrame = peak == downbeatActivations.end() ? 0.0 : double(peak - downbeatActivations.begin());
    anchors = {peakFrame / framesPerSecond, 0.0};
    shiftRange = maxShift;
  } else if (hints.beatHints.size() == 1) {
    anchors = {hints.beatHints[0].time};
  } else {
    anchors = {hints.beatHints[0].time};
    searched = FindConsistentTempo(hints, tempi);
  }

  std::vector<Beat> grid =
      ComputeBeatsBasedOnAnchorPoints(beatActivations, beatNoDownbeatActivations, searched, anchors, shiftRange,
                                      duration);
  if (grid.empty()) return grid;

  const DownbeatObservations observations = CMetroDownBeatTimeSigHMM::LogObservationDensities(
      beatNoDownbeatActivations, downbeatActivations, 0, static_cast<unsigned>(downbeatActivations.size()));
  std::vector<TimeSigPair> signatures;
  for (const int n : beatsPerBar) signatures.push_back(n == 6 ? TimeSigPair{6, 8} : TimeSigPair{n, 4});
  for (const TimeSigPair& hinted : hints.GetOccurringTimeSignatures()) signatures.push_back(hinted);
  std::sort(signatures.begin(), signatures.end());
  signatures.erase(std::unique(signatures.begin(), signatures.end()), signatures.end());

  CMetroDownBeatTimeSigHMM hmm;
  hmm.Init(signatures, true);
  return hmm.Process(observations, grid, hints, static_cast<unsigned>(framesPerSecond));
}
