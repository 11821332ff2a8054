// Constant-tempo grids fitted to onsets and the simple 4/4 downbeat choice.
#include "kit/beat_tracking/classic/const_tempo_beats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numeric>

#include "kit/result_model/beat_list.h"
#include "kit/result_model/detail/beat_list.h"
#include "kit/result_model/downbeat_iterator.h"

using beat_list_detail::NewBeat;
using Beats = std::vector<MetroBeat>;

namespace {

// Beats at first, first + ibi, ... while `keep` accepts the time; the index
// product keeps long grids free of summed rounding errors.
template <class Keep>
Beats GridFrom(double first, double ibi, Keep keep) {
  Beats beats;
  // The cap ends the loop even when keep goes on accepting, as it would with an interval of 0.
  for (std::size_t k = 0; k < kMaxBeatsPerWalk; ++k) {
    const double t = first + static_cast<double>(k) * ibi;
    if (!keep(t)) break;
    beats.push_back(NewBeat(t));
  }
  return beats;
}

// The anchor candidates: onsets from start - 0.01 s up to eight beats later,
// or the next ten (fewer when the list ends) when that window holds fewer.
std::pair<std::size_t, std::size_t> AnchorCandidates(const Beats& onsets, double bpm, double start) {
  const std::size_t first = LowerBoundIndex(onsets, start - 0.01);
  // Eight beats last 8 * 60 / bpm = 480 / bpm seconds, which is 4 s at 120 BPM.
  const std::size_t windowEnd = UpperBoundIndex(onsets, start + 480.0 / bpm);
  const std::size_t inWindow = windowEnd > first ? windowEnd - first : 0;
  if (inWindow >= 10) return {first, windowEnd};
  // With no onsets this is an empty range, so the callers' loops do not run and they return no
  // beats.
  return {first, first + std::min<std::size_t>(10, onsets.size() - first)};
}

double WeightSum(const Beats& beats) {
  double sum = 0;
  for (const MetroBeat& b : beats) sum += b.onsetWeight;
  return sum;
}

// Correlates the weights with a kernel and adds each clear peak among the 15
// strongest positions to the score of its bar phase (position mod 4).
void ScoreBarPhasesByKernel(const std::vector<float>& x, const float* kernel, int kernelLength,
                            std::array<float, 4>& scores) {
  const int n = static_cast<int>(x.size());
  const int positions = n - kernelLength + 1;
  if (positions <= 0) return;
  std::vector<float> corr(static_cast<std::size_t>(positions));
  for (int j = 0; j < positions; ++j) {
    float c = 0;
    for (int k = 0; k < kernelLength; ++k) c += x[static_cast<std::size_t>(j + k)] * kernel[k];
    corr[static_cast<std::size_t>(j)] = c;
  }
  std::vector<int> order(static_cast<std::size_t>(positions));
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return corr[a] > corr[b]; });
  // When even the strongest value is negative, 0.6 times it lies above it, so the loop breaks
  // without scoring: -1 gives a threshold of -0.6.
  const float threshold = 0.6f * corr[static_cast<std::size_t>(order[0])];
  const int half = kernelLength / 2;
  for (int r = 0; r < std::min(positions, 15); ++r) {
    const int j = order[static_cast<std::size_t>(r)];
    // Positions less than half a kernel from the start are passed over, but still use up one of
    // the 15 ranks.
    if (j < half || j >= n - half) continue;
    const float c = corr[static_cast<std::size_t>(j)];
    // The order is descending, so all later positions would fail too.
    if (c < threshold) break;
    // Near the end of the correlation only the neighbours that exist count.
    float neighbours = -INFINITY;
    for (int d = 1; d <= 3; ++d) {
      if (j - d >= 0) neighbours = std::max(neighbours, corr[static_cast<std::size_t>(j - d)]);
      if (j + d < positions) neighbours = std::max(neighbours, corr[static_cast<std::size_t>(j + d)]);
    }
    // A peak must stand 10 percent above the three positions on either side: 5.0 passes beside 4.5
    // (4.95) but not beside 4.6 (5.06).
    if (c >= 1.1f * neighbours) scores[static_cast<std::size_t>(j % 4)] += c;
  }
}

void NormaliseBySum(std::array<float, 4>& v) {
  const float sum = v[0] + v[1] + v[2] + v[3];
  if (sum != 0)
    for (float& x : v) x /= sum;
}

}  // namespace

Beats CreateConstTempoBeats(double bpm, double start, double end) {
  if (end < start) return {};
  // A beat exactly at end is kept here, while the anchored grid below leaves it out.
  return GridFrom(start, BeatPeriodOfTempo(bpm), [end](double t) { return t <= end; });
}

// Moves the anchor by whole periods to the neighbourhood of start, measures how far the onsets lie
// from that grid on average, and shifts the whole grid by this mean. The period stays fixed, so
// only the phase adapts to the onsets. Returns no beats if no onset comes within the tolerance.
Beats CreateConstTempoBeatsWithOnsetsAndAnchor(double bpm, double anchor, const Beats& onsets, double start,
                                               double end, double tolerance) {
  const double ibi = BeatPeriodOfTempo(bpm);
  const double count = std::ceil((end - start) / ibi);
  // A range ending more than a period before its start has no grid either.
  if (!(count > 0) || onsets.empty()) return {};
  // An anchor at or after start lands on the first grid point from start on: 1.3 with start 0 and
  // period 0.5 gives 0.3. An anchor before start lands on the last point not after it: -1.3 gives
  // -0.3, which the correction further down moves up by one period.
  const double a = anchor >= start ? anchor + ibi * std::ceil((start - anchor) / ibi)
                                   : anchor - ibi * std::ceil((anchor - start) / ibi);
  // Capped while still a double, so that a huge count does not overflow the integer.
  const auto n = static_cast<std::size_t>(std::min(count, static_cast<double>(kMaxBeatsPerWalk)));
  double sum = 0;
  std::size_t matched = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double g = a + static_cast<double>(k) * ibi;
    // The nearest-beat rule of the beat lists: earlier neighbour only when strictly nearer.
    const auto nearest = NearestBeat(onsets.begin(), onsets.end(), g);
    if (nearest == onsets.end()) continue;
    const double d = nearest->time - g;
    if (std::fabs(d) < tolerance) {
      sum += d;
      ++matched;
    }
  }
  if (matched == 0) return {};
  double f = a + sum / static_cast<double>(matched);
  // The mean shift is smaller than the tolerance, so with a tolerance below one period a single
  // step brings the first beat back into the period that begins at start.
  if (f < start) {
    f += ibi;
  } else if (f >= start + ibi) {
    f -= ibi;
  }
  return GridFrom(f, ibi, [end](double t) { return t < end; });
}

// Tries each candidate onset as the anchor and keeps the grid whose beats gather the most onset
// weight. On a tie the earlier anchor wins.
Beats CreateConstTempoBeatsWithOnsetWeight(double bpm, const Beats& onsets, double start, double end) {
  if (!(bpm > 0)) return {};
  const auto [first, last] = AnchorCandidates(onsets, bpm, start);
  Beats best;
  // Since a score must exceed 0, grids that catch no onset weight are rejected and the result may
  // be empty.
  double bestScore = 0;
  for (std::size_t i = first; i < last; ++i) {
    // The tolerance 7.5 / bpm is an eighth of a beat, 62.5 ms at 120 BPM.
    Beats grid = CreateConstTempoBeatsWithOnsetsAndAnchor(bpm, onsets[i].time, onsets, start, end, 7.5 / bpm);
    ComputeOnsetWeightsForBeats(onsets, grid, 0.25);
    const double score = WeightSum(grid);
    if (score > bestScore) {
      bestScore = score;
      best = std::move(grid);
    }
  }
  return best;
}

Beats CreateConstTempoBeatsWithOnsetWeightAndBarsize(double bpm, const Beats& onsets, int barSize, double start,
                                                     double end) {
  // A bar of no beats has no first beat to weight; without a tempo there is no grid.
  if (barSize < 1 || !(bpm > 0)) return {};
  // For four beats the weights are 2, 1, 1.5, 1, counted from the first beat of the grid. Beat
  // weights of 1, 0, 1, 0 thus score 3.5, while 0, 1, 0, 1 score 2.
  std::vector<double> barWeights(static_cast<std::size_t>(barSize), 1.0);
  barWeights[0] = 2.0;
  if (barSize % 2 == 0) barWeights[static_cast<std::size_t>(barSize / 2)] = 1.5;
  const auto [first, last] = AnchorCandidates(onsets, bpm, start);
  Beats best;
  // Starts below 0, unlike the plain version above, so a grid without any onset weight can still
  // be returned.
  double bestScore = -1;
  bool bonusGiven = false;
  for (std::size_t i = first; i < last; ++i) {
    Beats grid = CreateConstTempoBeatsWithOnsetsAndAnchor(bpm, onsets[i].time, onsets, start, end, 7.5 / bpm);
    ComputeOnsetWeightsForBeats(onsets, grid, 0.0225);
    double score = 0;
    for (std::size_t k = 0; k < grid.size(); ++k) score += grid[k].onsetWeight * barWeights[k % barWeights.size()];
    // Only the first candidate with a weight above 0.5 is favoured, and more strongly when it lies
    // before start + 0.2 s, because a strong early onset is a likely place for the beat. The fixed
    // 0.5 assumes weights scaled to a peak of about 1.
    if (!bonusGiven && onsets[i].onsetWeight > 0.5) {
      bonusGiven = true;
      score *= onsets[i].time < start + 0.2 ? 4.5 : 1.5;
    }
    if (score > bestScore) {
      bestScore = score;
      best = std::move(grid);
    }
  }
  return best;
}

void EnforceConstTempoLoop(Beats& beats, double loopLength) {
  if (beats.size() < 2) return;
  const double span = beats.back().time - beats.front().time;
  // Coinciding ends give no mean interval to build the loop from.
  if (!(span > 0)) return;
  const double meanIbi = span / static_cast<double>(beats.size() - 1);
  // Fits the nearest whole number of beats into the loop: 8.05 s with a mean interval of 0.5 s
  // gives 16 beats of 0.503125 s.
  const double period = loopLength / std::round(loopLength / meanIbi);
  // A loop shorter than half the mean interval rounds to 0 beats, and the division gives no finite
  // period. One beat at 0 remains, or none for a negative length.
  if (!(period > 0) || !std::isfinite(period)) {
    beats.assign(loopLength >= 0 ? 1 : 0, NewBeat(0));
    return;
  }
  // Replaces the old beats completely, including their onset weights.
  beats = GridFrom(0.0, period, [loopLength](double t) { return t <= loopLength; });
}

// Lines the grid up with the start of the material. Each correction moves all beats by the same
// amount, so the spacing is kept, and at most one correction applies.
void CheckBeatAtFront(Beats& beats, const Beats& onsets, double tolerance) {
  if (beats.size() < 2 || beats[0].time == 0) return;
  const double a = beats[0].time;
  // Where a beat before the first one would lie. For beats at 0.495 and 0.995 this is -0.005: with
  // a tolerance of 0.0075 the grid moves by 0.005 and gains a beat at 0.
  const double c = a - (beats[1].time - a);
  const auto shift = [&beats](double by) {
    for (MetroBeat& b : beats) b.time += by;
  };
  if (a < tolerance) {
    shift(-a);
    return;
  }
  if (c > -tolerance) {
    double weight = 1;
    // The new beat takes the weight of the first onset if that comes early enough, and a low 0.1
    // otherwise.
    if (!onsets.empty()) weight = onsets[0].time >= 4 * tolerance ? 0.1 : onsets[0].onsetWeight;
    // The shift has to come before the insertion, or the new beat at 0 would be moved as well.
    shift(-c);
    beats.insert(beats.begin(), MetroBeat(0, -1, weight));
    return;
  }
  if (onsets.empty()) return;
  const double e = onsets[0].time;
  const double w = onsets[0].onsetWeight;
  // With wider limits, a strong onset close to the start may pull the grid, so that the added beat
  // falls on the onset and not on 0.
  if (!(e < 3 * tolerance && w > 0.5 && (c > -3 * tolerance || a < 3 * tolerance))) return;
  shift(e - c);
  beats.insert(beats.begin(), MetroBeat(e, -1, w));
}

double SimpleDownbeatAnalysis(const Beats& beats, const Beats& onsets, double length) {
  if (beats.empty()) return 0;
  if (beats.size() == 1) return beats[0].time;
  // True when one more beat would fit before the first listed one, allowing 0.02 s before time 0.
  // Beats at 0.5 and 1.0 give 0, so the list is taken to begin on the second beat of a bar.
  const bool virtualBeat = 2 * beats[0].time - beats[1].time > -0.02;
  if (length < 40 || beats.size() <= 31) {
    if (beats.size() < 4) return beats[0].time;
    // The missing beat is the downbeat here, and the next one comes four beats later: for 0.5,
    // 1.0, 1.5, 2.0 that is 2.0.
    return virtualBeat ? beats[3].time : beats[0].time;
  }

  std::vector<float> x;
  x.reserve(beats.size() + 1);
  if (virtualBeat) {
    const bool earlyOnset = !onsets.empty() && onsets[0].time < 0.08;
    // The missing beat has no weight of its own, so it borrows that of an early onset or else the
    // average over the beats. From here on, indices in x run one ahead of those in beats.
    x.push_back(static_cast<float>(earlyOnset ? onsets[0].onsetWeight
                                              : WeightSum(beats) / static_cast<double>(beats.size())));
  }
  for (const MetroBeat& b : beats) x.push_back(static_cast<float>(b.onsetWeight));
  const std::size_t n = x.size();

  std::array<float, 4> means{};
  // At least 32 beats reach this point, so each phase averages eight or more values. Beats after
  // the last full bar are left out.
  const std::size_t perPhase = n / 4;
  for (std::size_t p = 0; p < 4; ++p) {
    float sum = 0;
    for (std::size_t j = 0; j < perPhase; ++j) sum += x[p + 4 * j];
    means[p] = sum / static_cast<float>(perPhase);
  }
  const float maxWeight = *std::max_element(x.begin(), x.end());
  const std::size_t firstStrong = static_cast<std::size_t>(
      std::find_if(x.begin(), x.end(), [&](float v) { return v >= 0.5f * maxWeight; }) - x.begin());
  // A strong opening beat right at the start is very likely the downbeat.
  const bool atStart = firstStrong == 0 && (virtualBeat || beats[0].time < 0.02);
  means[firstStrong % 4] += (atStart ? 7.5f : 1.5f) * x[firstStrong];

  // The kernels look for places where the weights rise or fall from one bar to the next. The
  // change sits four or eight beats after the kernel's start, a whole number of bars, so the start
  // position mod 4 is also the phase of the change.
  static constexpr float kBarUp[8] = {-1, -1, -1, -1, 1, 1, 1, 1};
  static constexpr float kBarDown[8] = {1, 1, 1, 1, -1, -1, -1, -1};
  static constexpr float kRamp[12] = {-1, -1, -1, -1, -1, -0.5f, 0, 0.5f, 1, 1, 1, 1};
  // The equal base of 0.1 means that without any clear peak all phases score alike, and the means
  // alone decide.
  std::array<float, 4> s1{0.1f, 0.1f, 0.1f, 0.1f}, s2 = s1, s3 = s1;
  ScoreBarPhasesByKernel(x, kBarUp, 8, s1);
  ScoreBarPhasesByKernel(x, kBarDown, 8, s2);
  ScoreBarPhasesByKernel(x, kRamp, 12, s3);
  std::array<float, 4> scores{};
  for (std::size_t p = 0; p < 4; ++p) scores[p] = s1[p] + 0.8f * s2[p] + 0.5f * s3[p];

  // Both sets are scaled to a sum of 1, so that average weight and bar changes count equally.
  NormaliseBySum(means);
  NormaliseBySum(scores);
  std::size_t phase = 0;
  // The strict comparison keeps the earlier phase on a tie.
  for (std::size_t p = 1; p < 4; ++p)
    if (means[p] + scores[p] > means[phase] + scores[phase]) phase = p;
  if (!virtualBeat) return beats[phase].time;
  // Converts the index in x back to beats. Phase 0 is the missing beat itself, which is not in the
  // list, so the beat one bar later is returned.
  return phase == 0 ? beats[3].time : beats[phase - 1].time;
}
