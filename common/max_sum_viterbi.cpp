#include "tb/max_sum_viterbi.h"

#include <string>

#include "tb/error.h"

namespace tb::viterbi {

std::vector<std::int32_t> max_sum_path(std::span<const float> scores, std::size_t frames, std::size_t classes,
                                       std::span<const float> transitions, EmissionOrder order) {
  if (frames == 0) return {};
  if (classes == 0) throw ValueError("Viterbi search: segments without classes");
  if (scores.size() / classes != frames || scores.size() % classes != 0)
    throw ValueError("Viterbi search: " + std::to_string(scores.size()) + " scores are not " +
                     std::to_string(frames) + " segments of " + std::to_string(classes) + " classes");
  if (transitions.size() / classes != classes || transitions.size() % classes != 0)
    throw ValueError("Viterbi search: the transition table holds " + std::to_string(transitions.size()) +
                     " entries, not " + std::to_string(classes) + " x " + std::to_string(classes));

  const std::size_t n = classes;
  std::vector<float> dp(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<float> best(n);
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
    if (order == EmissionOrder::after_transition_max) {
      step(arg, [&](std::size_t a, std::size_t b) { return dp[a] + tr[a * n + b]; });
      for (std::size_t b = 0; b < n; ++b) dp[b] = best[b] + row[b];
    } else {
      step(arg, [&](std::size_t a, std::size_t b) { return (dp[a] + row[b]) + tr[a * n + b]; });
      dp.swap(best);
    }
  }

  std::vector<std::int32_t> path(frames);
  std::size_t state = 0;
  for (std::size_t b = 1; b < n; ++b)
    if (dp[b] > dp[state]) state = b;
  path[frames - 1] = static_cast<std::int32_t>(state);
  for (std::size_t t = frames - 1; t > 0; --t) path[t - 1] = back[t * n + static_cast<std::size_t>(path[t])];
  return path;
}

}  // namespace tb::viterbi
