// Constant-tempo grids: candidate tempi from the tempo classes and the variable grid,
// a pulse-train search for the tempo and phase that best fit the beat activation, and
// a small bar-position Viterbi search that labels the grid's beats.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "detail/arrays.h"
#include "detail/grid_search.h"
#include "tb/decoding.h"
#include "tb/pairwise_sum.h"

namespace tb::decoding {

namespace {

constexpr int kTempoBins = 251;  // 0..250 beats per minute; 250 holds everything faster

struct Window {
  double low, high;
};

int tempo_bin(float tempo) {
  const float scaled = tempo * 1.004f;
  // Compared before converting: a NaN or an infinite tempo has no integer part.
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 250.0f) return kTempoBins - 1;
  return static_cast<int>(scaled);
}

// Adds the windows around the three strongest tempi of `source` to `windows`.
void add_tempo_windows(const std::vector<float>& source, std::vector<Window>& windows) {
  std::array<int, kTempoBins> counts{};
  for (float v : source) ++counts[static_cast<std::size_t>(tempo_bin(v))];
  std::vector<int> tempi(kTempoBins - 1);
  for (int t = 1; t < kTempoBins; ++t) tempi[static_cast<std::size_t>(t - 1)] = t;
  // Most frequent first; among equal counts the faster tempo first.
  std::partial_sort(tempi.begin(), tempi.begin() + 3, tempi.end(), [&](int a, int b) {
    const int ca = counts[static_cast<std::size_t>(a)], cb = counts[static_cast<std::size_t>(b)];
    return ca != cb ? ca > cb : a > b;
  });
  for (int k = 0; k < 3; ++k) {
    const double peak = tempi[static_cast<std::size_t>(k)];
    const double low = peak - 3.0, high = peak + 3.0;
    // Widen the first window it touches, once; a widened window is not merged again.
    const auto it = std::find_if(windows.begin(), windows.end(),
                                 [&](const Window& w) { return w.low <= high && low <= w.high; });
    if (it == windows.end())
      windows.push_back({low, high});
    else
      *it = {std::min(it->low, low), std::max(it->high, high)};
  }
}

// Appends values[round(position)] when the position rounds (half away from zero) into
// [0, n); false once it rounds to n or beyond, as every later position will. Compared as
// doubles: a tiny tempo's period can put a position far beyond any integer type.
inline bool gather_at(double position, std::span<const float> values, float* out, std::size_t& count) {
  if (position <= -0.5) return true;  // rounds below frame 0
  const double rounded_up = std::fabs(position) + 0.5;
  if (rounded_up >= static_cast<double>(values.size())) return false;
  out[count++] = values[static_cast<std::size_t>(rounded_up)];
  return true;
}

// Sums of `values` at the rounded pulse positions first, first + period, ... and at the
// midpoints half a period later, over `steps` of each that fall in [0, n), both in
// single precision. The positions are running sums, as the search defines them; the two
// runs are walked together so their additions overlap. `pulses` and `midpoints` are
// scratch space of at least `steps` values.
struct PulseSums {
  float on, between;
};

PulseSums pulse_sums(std::span<const float> values, double first, double period, std::int64_t steps,
                     std::vector<float>& pulses, std::vector<float>& midpoints) {
  std::size_t on = 0, between = 0;
  double p = first, m = first + 0.5 * period;
  bool pulses_left = gather_at(p, values, pulses.data(), on);
  bool midpoints_left = gather_at(m, values, midpoints.data(), between);
  for (std::int64_t k = 1; k < steps && (pulses_left || midpoints_left); ++k) {
    p += period;
    m += period;
    if (pulses_left) pulses_left = gather_at(p, values, pulses.data(), on);
    if (midpoints_left) midpoints_left = gather_at(m, values, midpoints.data(), between);
  }
  return {array_sum<float>({pulses.data(), on}), array_sum<float>({midpoints.data(), between})};
}

struct Fit {
  double tempo = 0.0;  // 0: nothing scored above the start
  double phase_s = 0.0;
};

Fit best_fit(std::span<const float> activation, std::span<const float> down, const std::vector<double>& candidates) {
  const std::size_t n = activation.size();
  const auto frames = static_cast<double>(n);
  const double anchor = static_cast<double>(detail::argmax_first(down.data(), down.size())) / 100.0;
  const std::vector<double> shifts = detail::phase_shifts();
  const float baseline = -0.01f * array_sum<float>(activation);

  Fit fit;
  double best = -1.0;
  std::vector<float> pulses, midpoints;
  for (const double origin : {anchor, 0.0})
    for (const double candidate : candidates) {
      const double period = 6000.0 / candidate;
      const auto steps = static_cast<std::int64_t>(frames / period) + 2;
      pulses.resize(static_cast<std::size_t>(steps));
      midpoints.resize(static_cast<std::size_t>(steps));
      for (const double shift : shifts) {
        const double lag = origin + shift;
        const double first = lag * 100.0 - std::trunc(lag * 100.0 / period) * period;
        const auto [on, between] = pulse_sums(activation, first, period, steps, pulses, midpoints);
        const float dot = (baseline + 1.01f * on) - 0.04f * between;
        float score = static_cast<float>(period * static_cast<double>(dot) / frames);
        // A grid through time zero itself is slightly preferred.
        if (lag == 0.0) score = static_cast<float>(static_cast<double>(score) * 1.05);
        if (static_cast<double>(score) > best) {
          best = score;
          fit = {candidate, lag};
        }
      }
    }
  return fit;
}

// Bar position of every grid beat: states are the beats of each pattern's bar, in
// pattern order; a bar's last beat moves to the first beat of any pattern's bar.
BeatGrid label_grid(const std::vector<double>& times, std::span<const float> regular_activation,
                    std::span<const float> down, std::span<const Pattern> patterns) {
  struct Label {
    bool downbeat;
    std::int32_t pattern;
    std::int32_t beats;
  };
  std::vector<Label> labels;
  std::vector<std::size_t> starts, ends;
  for (std::size_t d = 0; d < patterns.size(); ++d) {
    starts.push_back(labels.size());
    for (int b = 0; b < patterns[d].beats_per_bar; ++b)
      labels.push_back({b == 0, static_cast<std::int32_t>(d), patterns[d].beats_per_bar});
    ends.push_back(labels.size() - 1);
  }
  const std::size_t count = labels.size();
  const float impossible = -std::numeric_limits<float>::infinity();
  std::vector<float> transitions(count * count, impossible);
  const auto pattern_count = static_cast<double>(patterns.size());
  const auto stay = static_cast<float>(std::log(1.0 - 0.00001 * (pattern_count - 1.0)));
  const auto change = static_cast<float>(std::log(0.00001));
  for (std::size_t d = 0; d < patterns.size(); ++d) {
    for (std::size_t i = starts[d]; i < ends[d]; ++i) transitions[i * count + i + 1] = 0.0f;
    for (std::size_t e = 0; e < patterns.size(); ++e) transitions[ends[d] * count + starts[e]] = d == e ? stay : change;
  }

  const auto log_of = [](float v) { return std::log(std::clamp(v, 0.000001f, 0.999999f)); };
  std::vector<float> dp(count, static_cast<float>(-std::log(static_cast<double>(count))));
  std::vector<float> next(count), emission(count);
  std::vector<std::int32_t> back(times.size() * count);
  for (std::size_t j = 0; j < times.size(); ++j) {
    const auto frame = static_cast<std::size_t>(std::trunc(times[j] * 100.0));
    const float regular = log_of(regular_activation[frame]);
    const float downbeat = log_of(down[frame]);
    for (std::size_t s = 0; s < count; ++s)
      emission[s] = labels[s].downbeat ? downbeat * static_cast<float>(labels[s].beats - 1) : regular;
    for (std::size_t s = 0; s < count; ++s) {
      std::size_t arg = 0;
      float best = dp[0] + transitions[s];
      for (std::size_t i = 1; i < count; ++i) {
        const float score = dp[i] + transitions[i * count + s];
        if (score > best) {
          best = score;
          arg = i;
        }
      }
      back[j * count + s] = static_cast<std::int32_t>(arg);
      next[s] = best + emission[s];
    }
    dp.swap(next);
  }
  if (times.empty()) return {};

  std::vector<std::size_t> path(times.size());
  path.back() = detail::argmax_first(dp.data(), count);
  for (std::size_t j = times.size() - 1; j > 0; --j)
    path[j - 1] = static_cast<std::size_t>(back[j * count + path[j]]);
  BeatGrid grid;
  for (std::size_t j = 0; j < times.size(); ++j) grid.push_back({times[j], labels[path[j]].downbeat, labels[path[j]].pattern});
  return grid;
}

}  // namespace

std::vector<double> detail::grid_times(double tempo, double phase_s, double duration, std::size_t frames) {
  const double step = 60.0 / tempo;
  const auto n = static_cast<double>(frames);
  std::vector<double> times;
  double point = phase_s;
  for (; point >= 0.0; point -= step) times.push_back(point);
  // A beat less than a frame before the start is the song's first beat, at 0 s: the
  // activations cannot place it closer, and a song that starts on a beat would lose it.
  if (point > -0.01) times.push_back(0.0);
  // Points at or past the last frame are dropped below; stopping there keeps a long
  // duration from walking on for nothing.
  for (double ahead = phase_s + step; ahead <= duration && ahead * 100.0 < n; ahead += step)
    times.push_back(ahead);
  std::sort(times.begin(), times.end());
  std::erase_if(times, [&](double t) { return !(t >= 0.0 && t * 100.0 < n); });
  return times;
}

std::vector<double> detail::phase_shifts() {
  std::vector<double> shifts;
  for (double s = -0.020; s <= 0.020; s += 0.001) shifts.push_back(s);
  shifts.push_back(0.0);
  return shifts;
}

std::vector<double> constant_tempi(const TensorMap& result, const BeatGrid& variable) {
  std::vector<float> classes;
  for (int c : detail::frame_classes(result, "output_tempo")) classes.push_back(static_cast<float>(c));
  std::vector<Window> windows;
  add_tempo_windows(classes, windows);
  if (variable.size() >= 2) {
    std::vector<float> intervals;
    for (std::size_t k = 0; k + 1 < variable.size(); ++k)
      intervals.push_back(static_cast<float>(60.0 / (variable[k + 1].time_s - variable[k].time_s)));
    add_tempo_windows(intervals, windows);
  }
  std::vector<double> candidates;
  for (const Window& w : windows)
    for (double v = w.low; v <= w.high; v += 0.1)
      if (v > 0.0) candidates.push_back(v);
  return candidates;
}

BeatGrid constant_beats(const TensorMap& result, const BeatGrid& variable, std::span<const Pattern> patterns,
                        double duration) {
  if (patterns.empty()) throw ValueError("constant-tempo grid: no metre patterns");
  for (const Pattern& p : patterns)
    if (p.beats_per_bar < 1)
      throw ValueError("metre pattern " + std::to_string(p.beats_per_bar) + "/" + std::to_string(p.beat_unit) +
                       " needs at least one beat per bar");
  const auto activation = detail::activation_values(result, "output_beats");
  const auto down = detail::activation_values(result, "output_downbeats");
  const auto regular = detail::activation_values(result, "output_beats_no_downbeats");
  if (activation.empty()) throw ValueError("constant-tempo grid: the activations have no frames");
  if (down.size() != activation.size() || regular.size() != activation.size())
    throw ValueError("rhythm activations \"output_beats\", \"output_beats_no_downbeats\" and \"output_downbeats\" "
                     "must have the same length");

  const Fit fit = best_fit(activation, down, constant_tempi(result, variable));
  if (fit.tempo == 0.0) return {};
  const std::vector<double> times = detail::grid_times(fit.tempo, fit.phase_s, duration, activation.size());
  return label_grid(times, regular, down, patterns);
}

}  // namespace tb::decoding
