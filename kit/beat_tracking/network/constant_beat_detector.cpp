#include "kit/beat_tracking/network/constant_beat_detector.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "kit/beat_tracking/network/beat_pulse_train.h"
#include "kit/metre/downbeat_hmm.h"
#include "kit/outside/dsp/vdsp.h"

namespace {

// Time 0 is where most songs start: a grid through it wins close calls.
constexpr double kOriginBonus = 1.05;

// Shifts summed per pass: a single sum waits on its additions.
constexpr std::size_t kTrains = 4;
// Frames per piece of the correlation (a multiple of 8).
constexpr int kPiece = 1024;

}  // namespace

std::vector<double> CMetroConstantBeatDetector::Shifts(double range) const {
  std::vector<double> shifts;
  if (range > 0 && shiftStep > 0) {
    for (double s = -range; s <= range; s += shiftStep) shifts.push_back(s);
  }
  shifts.push_back(0.0);
  return shifts;
}

// The pulse trains of every shift of one tempo are correlated piece by piece:
// a piece of the activations and of the products stays in the first-level
// cache while all shifts are scored over it. A train's dot product with the
// activations is summed from products (-0.01 x activation, with the pulses'
// products patched in for the sum and taken out after it) in vdsp::Dot's
// order, so the scores are those of the written trains bit for bit.
struct CMetroConstantBeatDetector::Search {
  const float* activations;
  int frames;
  float baseValue, beatValue = 1.0f, offbeatValue;
  std::vector<std::vector<int>> beats, offbeats;  // pulse frames per scored shift
  std::vector<vdsp::LaneSums> sums;
  std::vector<std::size_t> nextBeat, nextOffbeat;
  std::vector<float> base;                // baseValue x activation
  std::vector<float> products[kTrains];  // one piece

  Search(const float* activations_, int frames_) : activations(activations_), frames(frames_) {
    const CMetroBeatPulseTrain train(0, 0.0, 0.0, 100);
    baseValue = train.baseValue;
    offbeatValue = train.offbeatValue;
    base.resize(static_cast<std::size_t>(std::max(frames_, 0)));
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = baseValue * activations_[i];
    for (auto& p : products) p.resize(kPiece);
  }

  // Puts the pulses of shift s inside [from, to) into products[j]; with
  // `patch` false puts the base products back on them.
  void Patch(std::size_t s, std::size_t j, int from, int to, bool patch) {
    float* out = products[j].data() - from;
    const auto put = [&](const std::vector<int>& frames, std::size_t& next, float value) {
      const std::size_t first = next;
      for (; next < frames.size() && frames[next] < to; ++next) out[frames[next]] = value * activations[frames[next]];
      if (!patch) {
        for (std::size_t i = first; i < next; ++i) out[frames[i]] = base[static_cast<std::size_t>(frames[i])];
      }
    };
    put(beats[s], nextBeat[s], beatValue);
    put(offbeats[s], nextOffbeat[s], offbeatValue);
  }
};

CMetroConstantBeatDetector::Candidate CMetroConstantBeatDetector::BestShift(const std::vector<double>& shifts,
                                                                            double anchor, double tempo,
                                                                            Search& search) const {
  Candidate best{anchor, -1};
  const int frames = search.frames;
  if (!(tempo > 0) || !std::isfinite(tempo) || frames <= 0) return best;
  const double period = framesPerSecond * 60.0 / tempo;
  // The grid times scored, in shift order, and their pulse frames.
  std::vector<double> times;
  for (const double shift : shifts) {
    const double time = anchor + shift;
    const double position = time * framesPerSecond;
    const double lag = position - period * std::trunc(position / period);
    if (!(lag < frames)) continue;
    const std::size_t s = times.size();
    times.push_back(time);
    if (search.beats.size() <= s) {
      search.beats.resize(s + 1);
      search.offbeats.resize(s + 1);
    }
    CMetroBeatPulseTrain::PulseFrames(lag, period, frames, search.beats[s]);
    CMetroBeatPulseTrain::PulseFrames(lag + 0.5 * period, period, frames, search.offbeats[s]);
  }
  const std::size_t count = times.size();
  search.sums.assign(count, {});
  search.nextBeat.assign(count, 0);
  search.nextOffbeat.assign(count, 0);
  for (int from = 0; from < frames; from += kPiece) {
    const int n = std::min(kPiece, frames - from);
    for (auto& p : search.products) std::copy_n(search.base.begin() + from, n, p.begin());
    std::size_t s = 0;
    const auto sum = [&](auto group) {
      constexpr std::size_t m = decltype(group)::value;
      // Patching also moves the pulse cursors on; the undo starts where it did.
      std::size_t beat0[m], off0[m];
      vdsp::LaneSums* sums[m];
      const float* pieces[m];
      for (std::size_t j = 0; j < m; ++j) {
        beat0[j] = search.nextBeat[s + j];
        off0[j] = search.nextOffbeat[s + j];
        search.Patch(s + j, j, from, from + n, true);
        sums[j] = &search.sums[s + j];
        pieces[j] = search.products[j].data();
      }
      vdsp::AddEach<static_cast<int>(m)>(sums, pieces, n);
      for (std::size_t j = 0; j < m; ++j) {
        search.nextBeat[s + j] = beat0[j];
        search.nextOffbeat[s + j] = off0[j];
        search.Patch(s + j, j, from, from + n, false);
      }
      s += m;
    };
    while (s + kTrains <= count) sum(std::integral_constant<std::size_t, kTrains>{});
    while (s < count) sum(std::integral_constant<std::size_t, 1>{});
  }
  for (std::size_t s = 0; s < count; ++s) {
    // The pulse train's correlation, its dot product in the vectorised order.
    const float dot = search.sums[s].Total();
    double score = static_cast<float>(period * static_cast<double>(dot) / static_cast<double>(frames));
    if (times[s] == 0.0) score *= kOriginBonus;
    if (score > best.score) best = {times[s], score};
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
  if (anchor >= 0) {
    for (long k = 0;; ++k) {
      const double t = anchor - static_cast<double>(k) * period;
      if (t < 0) break;
      beats.push_back({t, false, 0, 0});
    }
  }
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
