/*
 * Numbers every combination of metre, beat interval, beat and phase as consecutive ids, and weighs
 * the jumps from the last phase of a beat to the first phase of the following one. The build
 * counts the states, then hands out ids metre by metre, interval by interval, beat by beat.
 * Looking up one state and writing the flat table both depend on that order, so a change to the
 * numbering must be made in all three places.
 */
#include "tb/joint_space.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tb/error.h"

namespace tb::joint {

namespace {

constexpr double kLambda = 100.0;
// The floor keeps every weight above zero, so a row sum can be divided by and each logarithm stays
// finite.
constexpr double kMinProbability = 1e-20;

// Row-normalised log weights of one group, both sides on `tempo`.
std::vector<double> group_log_weights(const std::vector<double>& tempo) {
  // Row i is the source and column j the target, stored row by row. An empty `tempo` gives an
  // empty matrix.
  const std::size_t n = tempo.size();
  std::vector<double> out(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    double* row = out.data() + i * n;
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      row[j] = tempo_change_weight(tempo[i], tempo[j]);
      sum += row[j];
    }
    // The reciprocal is taken once, as the kit's reference builder does; ln(w / sum)
    // can differ in the last bit.
    const double inverse = 1.0 / sum;
    for (std::size_t j = 0; j < n; ++j) row[j] = std::log(row[j] * inverse);
  }
  return out;
}

// The cells of the flat table are 16 bits wide; an interval of 40000 throws here instead of
// wrapping to a negative number.
std::int16_t to_int16(std::int64_t v, const char* what) {
  if (v < std::numeric_limits<std::int16_t>::min() || v > std::numeric_limits<std::int16_t>::max())
    throw ValueError(std::string("joint state table: ") + what + " " + std::to_string(v) + " does not fit in 16 bits");
  return static_cast<std::int16_t>(v);
}

}  // namespace

// Halving truncates before the floor of 8 applies: 15 in 6/8 gives 7, then 8. The result may
// exceed the caller's maximum, which leaves that metre without states.
std::int32_t lower_interval(std::int32_t min_interval, const Metre& metre) {
  std::int32_t low = metre.beat_unit == 8 ? min_interval / 2 : min_interval;
  return std::max(low, 8);
}

// Class 2 marks the first three phases of a bar, 1 those of a later beat, 0 the rest. At interval
// 8, beat 1, phase 0 lies 8 into the bar and gets 1. The product is 64-bit so that it cannot
// overflow.
std::int16_t observation_class(std::int32_t beat, std::int32_t phase, std::int32_t interval) {
  if (static_cast<std::int64_t>(beat) * interval + phase < 3) return 2;
  return phase < 3 ? 1 : 0;
}

// Averaging both ratios makes the weight symmetric. For 8 and 9 the terms are exp(-11.1) and
// exp(-12.5), about 9.34e-06 on average. fmax ignores a NaN operand, so 0 against 0 yields the
// floor.
double tempo_change_weight(double a, double b) {
  const double w = 0.5 * (std::exp(-kLambda * std::fabs(a / b - 1.0)) + std::exp(-kLambda * std::fabs(b / a - 1.0)));
  return std::fmax(w, kMinProbability);
}

JointSpace build_joint_space(std::span<const Metre> metres, std::int32_t min_interval, std::int32_t max_interval) {
  JointSpace space;
  space.metres.assign(metres.begin(), metres.end());
  space.min_interval = min_interval;
  space.max_interval = max_interval;

  // Size first, so a range that cannot be numbered fails before anything is allocated.
  std::int64_t total = 0;
  for (const Metre& m : metres) {
    if (m.beats_per_bar < 1) continue;
    if (m.beat_unit == 0) throw ValueError("joint state space: a beat unit of 0 has no tempo");
    const std::int64_t low = lower_interval(min_interval, m);
    if (low > max_interval) continue;
    // Sum of the intervals low..max_interval, since one beat has as many states as its interval: 8
    // to 9 gives 17 * 2 / 2 = 17, and four beats make 68.
    const std::int64_t sum = (low + max_interval) * (max_interval - low + 1) / 2;
    total += sum * m.beats_per_bar;
    if (total > std::numeric_limits<std::int32_t>::max())
      throw ValueError("joint state space: intervals " + std::to_string(min_interval) + " to " +
                       std::to_string(max_interval) + " give more states than can be numbered");
  }
  space.state_count = static_cast<std::int32_t>(total);

  std::vector<std::int32_t> bar_starts, bar_ends;
  std::vector<double> bar_tempo;
  std::int32_t next = 0;
  // Metres are skipped by the same tests as in the count, and k stays the position in the caller's
  // list even after a skip.
  for (std::size_t k = 0; k < metres.size(); ++k) {
    const Metre& m = metres[k];
    if (m.beats_per_bar < 1) continue;
    const std::int32_t n = m.beats_per_bar;
    const std::int32_t low = lower_interval(min_interval, m);
    std::vector<std::vector<std::int32_t>> starts(static_cast<std::size_t>(n)), ends(static_cast<std::size_t>(n));
    std::vector<double> intervals;
    for (std::int64_t d = low; d <= max_interval; ++d) {
      const auto interval = static_cast<std::int32_t>(d);
      // A block covers all n beats of one interval, so it spans n * interval ids. Blocks are
      // appended with ascending first_state, which the binary search in state_info needs.
      space.blocks.push_back({static_cast<std::int32_t>(k), interval, next});
      for (std::int32_t b = 0; b < n; ++b) {
        starts[static_cast<std::size_t>(b)].push_back(next);
        ends[static_cast<std::size_t>(b)].push_back(next + interval - 1);
        next += interval;
      }
      intervals.push_back(static_cast<double>(interval));
      // Bar lines compare quarter-note lengths, so metres with different beat units can be weighed
      // together. Fractions are cut: eighth-note interval 25 becomes 12.5, then 12.
      bar_tempo.push_back(static_cast<double>(static_cast<std::int32_t>(std::trunc(d * 4.0 / m.beat_unit))));
    }
    // Beat groups of one metre compare the same intervals, so they share one matrix.
    const std::vector<double> weights = group_log_weights(intervals);
    // The ends of beat b lead to the starts of beat b + 1, giving n - 1 groups. In 4/4 with
    // intervals 8 and 9, group 0 joins {7, 40} to {8, 41}.
    for (std::int32_t b = 0; b + 1 < n; ++b)
      space.groups.push_back({static_cast<std::int32_t>(k), b, ends[static_cast<std::size_t>(b)],
                              starts[static_cast<std::size_t>(b) + 1], intervals, weights});
    bar_starts.insert(bar_starts.end(), starts[0].begin(), starts[0].end());
    bar_ends.insert(bar_ends.end(), ends[static_cast<std::size_t>(n) - 1].begin(),
                    ends[static_cast<std::size_t>(n) - 1].end());
  }
  // One group joins the last beats of all metres to all first beats, so the metre can change only
  // at a bar line. It comes last, marked by -1, and exists even when empty.
  std::vector<double> bar_weights = group_log_weights(bar_tempo);
  space.groups.push_back({-1, -1, std::move(bar_ends), std::move(bar_starts), std::move(bar_tempo),
                          std::move(bar_weights)});
  return space;
}

StateInfo state_info(const JointSpace& space, std::int32_t id) {
  if (id < 0 || id >= space.state_count)
    throw ValueError("joint state " + std::to_string(id) + " is out of range (" +
                     std::to_string(space.state_count) + " states)");
  // Finds the first block past id and steps back one; the range check above guarantees that there
  // is one. With 4/4 at 8 and 9, id 41 falls in the block starting at 32: offset 9, hence beat 1,
  // phase 0.
  const auto it = std::upper_bound(space.blocks.begin(), space.blocks.end(), id,
                                   [](std::int32_t v, const Block& b) { return v < b.first_state; });
  const Block& block = *(it - 1);
  const std::int32_t offset = id - block.first_state;
  StateInfo info;
  info.id = id;
  info.metre = block.metre;
  info.interval = block.interval;
  info.beat = offset / block.interval;
  info.phase = offset % block.interval;
  info.observation = observation_class(info.beat, info.phase, block.interval);
  info.beat_start = info.phase == 0;
  info.downbeat = info.beat_start && info.beat == 0;
  return info;
}

FlatJointSpace flat_view(const JointSpace& space) {
  FlatJointSpace flat;
  flat.states.cells.reserve(static_cast<std::size_t>(space.state_count) * 3);
  // These loops repeat the numbering order of the build, so state id occupies cells 3 * id to 3 *
  // id + 2.
  for (const Block& block : space.blocks) {
    const std::int16_t interval = to_int16(block.interval, "interval");
    const std::int16_t metre = to_int16(block.metre, "metre index");
    const std::int32_t n = space.metres[static_cast<std::size_t>(block.metre)].beats_per_bar;
    for (std::int32_t b = 0; b < n; ++b)
      for (std::int32_t p = 0; p < block.interval; ++p) {
        flat.states.cells.push_back(observation_class(b, p, block.interval));
        flat.states.cells.push_back(interval);
        flat.states.cells.push_back(metre);
      }
  }
  flat.groups.reserve(space.groups.size());
  for (const Group& g : space.groups) {
    TransitionGroup t{g.sources, g.targets, std::vector<float>(g.log_weights.size())};
    std::transform(g.log_weights.begin(), g.log_weights.end(), t.weights.begin(),
                   [](double v) { return static_cast<float>(v); });
    flat.groups.push_back(std::move(t));
  }
  return flat;
}

}  // namespace tb::joint
