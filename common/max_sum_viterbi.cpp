/*
 * Finds the highest-scoring class sequence over a run of segments, and separately adjusts the
 * scores of silent segments in place. The search keeps one running total per class, records the
 * best predecessor of each class at each segment, and walks those records back from the best final
 * class. The silence step works on the same segment-by-class score layout, so it has to run before
 * the search to affect the path.
 */
#include "tb/max_sum_viterbi.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tb/error.h"

namespace tb::viterbi {

std::vector<std::int32_t> max_sum_path(std::span<const float> scores, std::size_t frames, std::size_t classes,
                                       std::span<const float> transitions, EmissionOrder order) {
  if (frames == 0) return {};
  if (classes == 0) throw ValueError("Viterbi search: segments without classes");
  // Dividing and checking the remainder avoids a product of frames and classes that could
  // overflow.
  if (scores.size() / classes != frames || scores.size() % classes != 0)
    throw ValueError("Viterbi search: " + std::to_string(scores.size()) + " scores are not " +
                     std::to_string(frames) + " segments of " + std::to_string(classes) + " classes");
  if (transitions.size() / classes != classes || transitions.size() % classes != 0)
    throw ValueError("Viterbi search: the transition table holds " + std::to_string(transitions.size()) +
                     " entries, not " + std::to_string(classes) + " x " + std::to_string(classes));

  const std::size_t n = classes;
  std::vector<float> dp(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<float> best(n);
  // Row t holds the best predecessor in segment t - 1 for each class; row 0 is never read.
  std::vector<std::int32_t> back(frames * n);
  // Sources outermost and targets innermost: the table rows are contiguous, and a
  // strict '>' over ascending sources keeps the lowest source on ties.
  const auto step = [&](std::int32_t* arg, auto candidate) {
    for (std::size_t b = 0; b < n; ++b) {
      best[b] = candidate(0, b);
      arg[b] = 0;
    }
    for (std::size_t a = 1; a < n; ++a) {
      const auto source = static_cast<std::int32_t>(a);
      for (std::size_t b = 0; b < n; ++b) {
        const float c = candidate(a, b);
        const bool better = c > best[b];
        best[b] = better ? c : best[b];
        arg[b] = better ? source : arg[b];
      }
    }
  };
  for (std::size_t t = 1; t < frames; ++t) {
    const float* row = scores.data() + t * n;
    std::int32_t* arg = back.data() + t * n;
    const float* tr = transitions.data();
    // Float addition rounds, so the order can change the path. With totals 2^24 and 2^24 + 2,
    // scores of 1 and transitions of 1 and -1, this branch sees a tie and takes source 0; the
    // other one takes source 1.
    if (order == EmissionOrder::after_transition_max) {
      step(arg, [&](std::size_t a, std::size_t b) { return dp[a] + tr[a * n + b]; });
      for (std::size_t b = 0; b < n; ++b) dp[b] = best[b] + row[b];
    } else {
      step(arg, [&](std::size_t a, std::size_t b) { return (dp[a] + row[b]) + tr[a * n + b]; });
      // `best` already includes the segment's score here, and the old totals left in it are
      // overwritten by the next step.
      dp.swap(best);
    }
  }

  std::vector<std::int32_t> path(frames);
  std::size_t state = 0;
  // Strict comparison again, so equal final totals end in the lowest class.
  for (std::size_t b = 1; b < n; ++b)
    if (dp[b] > dp[state]) state = b;
  path[frames - 1] = static_cast<std::int32_t>(state);
  for (std::size_t t = frames - 1; t > 0; --t) path[t - 1] = back[t * n + static_cast<std::size_t>(path[t])];
  return path;
}

void quiet_segments(std::span<float> scores, std::size_t classes, std::span<const double> starts,
                    std::span<const float> samples, double rate, std::size_t rest) {
  if (classes < 2 || starts.empty()) return;
  if (scores.size() != starts.size() * classes || rest >= classes)
    throw ValueError("silent segments: " + std::to_string(scores.size()) + " scores are not " +
                     std::to_string(starts.size()) + " segments of " + std::to_string(classes) + " classes");
  const auto sample_at = [&](double t) {
    // The cap at 2^62 keeps the cast to size_t in range for huge or infinite times.
    const double at = std::round(t * rate);
    // Before the start, or not a time at all: the first sample.
    return !(at > 0.0) ? std::size_t{0} : std::min(samples.size(), static_cast<std::size_t>(std::min(at, 0x1p62)));
  };
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t begin = sample_at(starts[i]);
    // A segment runs to the next start, the last one to the end of the samples. Starts that go
    // backwards give an empty segment, not a negative length.
    const std::size_t end = std::max(begin, i + 1 < starts.size() ? sample_at(starts[i + 1]) : samples.size());
    double energy = 0.0;
    for (std::size_t k = begin; k < end; ++k) energy += static_cast<double>(samples[k]) * samples[k];
    // Compares squared sums, which spares the root and the division. A segment without samples
    // counts as silent.
    if (end > begin && energy > SILENT_RMS * SILENT_RMS * static_cast<double>(end - begin)) continue;
    const std::span<float> row = scores.subspan(i * classes, classes);
    // Every class but `rest` gets the best score among them, so none is preferred. With rest 0 and
    // a lead of 0.5, {-5, -1, -3} becomes {-0.5, -1, -1}; a rest score already higher is kept.
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t c = 0; c < classes; ++c)
      if (c != rest) best = std::max(best, row[c]);
    for (std::size_t c = 0; c < classes; ++c)
      if (c != rest) row[c] = best;
    row[rest] = std::max(row[rest], best + SILENCE_LEAD);
  }
}

}  // namespace tb::viterbi
