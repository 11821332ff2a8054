// Joint beat and metre decoding: the state space, the per-frame observations, the
// Viterbi path through the space and the beats read off that path.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "detail/arrays.h"
#include "tb/decoding.h"

namespace tb::decoding {

namespace {

void check_observations(const Tensor& observations) {
  if (observations.dtype() != DType::f32 || observations.rank() != 2 || observations.dim(1) != 3)
    throw ValueError("rhythm observations must be a frames x 3 float32 array, got " +
                     std::string(dtype_name(observations.dtype())) + " " + shape_text(observations.shape()));
}

// Checks the table and returns its size; every label must index an observation column.
std::size_t check_states(const joint::StateTable& states) {
  // Each state takes three consecutive cells, so a remainder would mean a truncated last row.
  if (states.cells.size() % 3 != 0) throw ValueError("the joint state table must have 3 columns");
  const std::size_t count = states.size();
  for (std::size_t s = 0; s < count; ++s)
    if (states.label(s) < 0 || states.label(s) > 2)
      throw ValueError("joint state " + std::to_string(s) + " has label " + std::to_string(states.label(s)) +
                       ", not 0, 1 or 2");
  return count;
}

// The decoder uses these ids as vector indices without further checks. Negative ids are tested
// before the cast, which would otherwise turn them into huge unsigned values. `side` only words
// the message.
void check_indices(const std::vector<std::int32_t>& ids, std::size_t count, std::size_t group, const char* side) {
  for (std::int32_t id : ids)
    if (id < 0 || static_cast<std::size_t>(id) >= count)
      throw ValueError("transition group " + std::to_string(group) + " has " + side + " state " +
                       std::to_string(id) + " outside the " + std::to_string(count) + " states");
}

// Per frame, the observation of each label, selected without branches so the
// within-beat step vectorises.
inline float observation_for(std::int32_t label, float o0, float o1, float o2) {
  // Both selects run for every label; label 0 passes through them and keeps o0.
  float v = o0;
  v = label == 1 ? o1 : v;
  v = label == 2 ? o2 : v;
  return v;
}

// For every target j the first source i with the largest (from[i] + seen[j]) +
// weights[i][j]: its score in best[j], its position in arg[j]. Sources outermost, so
// each weight row is read contiguously, and a strict '>' over ascending sources keeps
// the first one on ties.
void best_sources(const float* __restrict from, std::size_t ns, const float* __restrict seen,
                  const float* __restrict weights, std::size_t nt, float* __restrict best,
                  std::int32_t* __restrict arg) {
  // Source 0 seeds the result, so ns must be at least 1; joint_viterbi rejects groups without
  // sources. The order of the additions matters, because another grouping can round differently in
  // single precision and change which source wins. Scores of -3, -2, -2 for one target leave best
  // = -2 and arg = 1.
  for (std::size_t j = 0; j < nt; ++j) {
    best[j] = (from[0] + seen[j]) + weights[j];
    arg[j] = 0;
  }
  for (std::size_t i = 1; i < ns; ++i) {
    const float f = from[i];
    const float* __restrict row = weights + i * nt;
    const auto source = static_cast<std::int32_t>(i);
    for (std::size_t j = 0; j < nt; ++j) {
      const float score = (f + seen[j]) + row[j];
      // Read before best[j] is overwritten, so the score and the source are both decided against
      // the same old value.
      const float kept = best[j];
      // All-ones where the source is strictly better: a select the compiler can vectorise.
      const std::int32_t better = -static_cast<std::int32_t>(score > kept);
      best[j] = score > kept ? score : kept;
      // With source 5 and a stored 2, a mask of -1 (all ones) yields 5 and a mask of 0 keeps 2.
      arg[j] = (source & better) | (arg[j] & ~better);
    }
  }
}

// A transition group with its targets' labels and back-pointer columns looked up once, in target
// order, so the frame loop need not repeat it. `group` points into the caller's span and is valid
// only while that span's data lives.
struct GroupTable {
  const joint::TransitionGroup* group;
  std::vector<std::int32_t> target_labels;
  std::vector<std::int32_t> target_columns;
};

// Viterbi in log space. A forward pass keeps one score per state for the latest frame and stores
// the chosen source for beat starts only; a backward pass then rebuilds the path. States inside a
// beat need no stored pointer, because their sole predecessor is the state numbered one lower. The
// caller must have validated the input.
std::vector<std::int32_t> own_joint_path(const Tensor& observations, const joint::StateTable& states,
                                         std::span<const joint::TransitionGroup> groups) {
  const std::size_t frames = static_cast<std::size_t>(observations.dim(0));
  const std::size_t count = states.size();
  const float* obs = observations.values<float>().data();

  std::vector<std::int32_t> labels(count);
  for (std::size_t s = 0; s < count; ++s) labels[s] = states.label(s);

  // Back-pointers exist only for beat starts: one column per entry of the target list.
  std::vector<std::int32_t> column(count, -1);
  // Columns are numbered across all groups before the table below is filled. If a state is a
  // target twice, both entries therefore use its last column, and the last one processed sets its
  // score and its back-pointer together.
  std::size_t columns = 0;
  for (const auto& g : groups)
    for (std::int32_t t : g.targets) column[static_cast<std::size_t>(t)] = static_cast<std::int32_t>(columns++);
  std::vector<GroupTable> table;
  table.reserve(groups.size());
  std::size_t widest = 0;
  for (const auto& g : groups) {
    GroupTable entry{&g, {}, {}};
    for (std::int32_t t : g.targets) {
      entry.target_labels.push_back(labels[static_cast<std::size_t>(t)]);
      entry.target_columns.push_back(column[static_cast<std::size_t>(t)]);
    }
    // The scratch buffers are shared by all groups, so they must fit the longest source or target
    // list.
    widest = std::max({widest, g.sources.size(), g.targets.size()});
    table.push_back(std::move(entry));
  }
  // Left uninitialised, which is sound because the forward pass writes every column the backward
  // pass can read, in every frame. For 1,000 frames and 10 beat starts this is 10,000 entries, or
  // 40 kB.
  auto back = std::make_unique_for_overwrite<std::int32_t[]>(frames * columns);

  // Every state starts equally likely: with 4 states each score is -ln 4, about -1.386.
  std::vector<float> previous(count, static_cast<float>(-std::log(static_cast<double>(count))));
  std::vector<float> current(count);
  std::vector<float> from(widest), seen(widest), best(widest);
  std::vector<std::int32_t> arg(widest);
  for (std::size_t t = 0; t < frames; ++t) {
    const float o0 = obs[3 * t], o1 = obs[3 * t + 1], o2 = obs[3 * t + 2];
    // Advancing within a beat costs nothing beyond the observation. Beat starts also get a value
    // here, which the group loop must overwrite, so this step has to come first. State 0 is
    // skipped, having no predecessor; a group supplies its score.
    for (std::size_t s = 1; s < count; ++s) current[s] = previous[s - 1] + observation_for(labels[s], o0, o1, o2);

    std::int32_t* back_row = back.get() + t * columns;
    for (const GroupTable& entry : table) {
      const joint::TransitionGroup& g = *entry.group;
      const std::size_t ns = g.sources.size(), nt = g.targets.size();
      // Read from `previous`, which stays unchanged until the swap, so groups cannot see scores
      // already written for this frame.
      for (std::size_t i = 0; i < ns; ++i) from[i] = previous[static_cast<std::size_t>(g.sources[i])];
      for (std::size_t j = 0; j < nt; ++j) seen[j] = observation_for(entry.target_labels[j], o0, o1, o2);
      // Sources outermost: each weight row is contiguous over the targets, and a strict
      // '>' over ascending sources keeps the first source on ties.
      best_sources(from.data(), ns, seen.data(), g.weights.data(), nt, best.data(), arg.data());
      for (std::size_t j = 0; j < nt; ++j) {
        current[static_cast<std::size_t>(g.targets[j])] = best[j];
        // arg[j] is a position in the source list; the back-pointer stores the state number found
        // there.
        back_row[entry.target_columns[j]] = g.sources[static_cast<std::size_t>(arg[j])];
      }
    }
    // The old scores become scratch space. Nothing stale survives, since the next frame writes
    // every state again.
    previous.swap(current);
  }

  std::vector<std::int32_t> path(frames);
  // The path ends in the best final state, the lowest-numbered one on a tie. With no frames the
  // loop below does not run and the path is empty.
  auto state = static_cast<std::int32_t>(detail::argmax_first(previous.data(), count));
  for (std::size_t t = frames; t-- > 0;) {
    path[t] = state;
    const std::int32_t c = column[static_cast<std::size_t>(state)];
    // A beat start jumps to its stored source; any other state s came from s - 1. State 0 has a
    // column, so the index cannot drop to -1 that way. The state computed at t = 0 is not used.
    state = c >= 0 ? back[t * columns + static_cast<std::size_t>(c)] : state - 1;
  }
  return path;
}

}  // namespace

// Patterns are checked before the space is built, so a bar without beats never reaches the
// builder.
joint::FlatJointSpace joint_graph(std::int32_t minimum, std::int32_t maximum, std::span<const Pattern> patterns) {
  for (const Pattern& p : patterns)
    if (p.beats_per_bar < 1)
      throw ValueError("metre pattern " + std::to_string(p.beats_per_bar) + "/" + std::to_string(p.beat_unit) +
                       " needs at least one beat per bar");
  return joint::flat_view(joint::build_joint_space(patterns, minimum, maximum));
}

Tensor rhythm_observations(const TensorMap& result, double ratio) {
  const auto beats = detail::activation_values(result, "output_beats");
  const auto regular = detail::activation_values(result, "output_beats_no_downbeats");
  const auto down = detail::activation_values(result, "output_downbeats");
  if (regular.size() != beats.size() || down.size() != beats.size())
    throw ValueError("rhythm activations \"output_beats\", \"output_beats_no_downbeats\" and \"output_downbeats\" "
                     "must have the same length");
  // Keeps every logarithm finite: an activation of 0 becomes 1e-6, about -13.8 in logs, and 1
  // becomes 0.999999, which leaves 1 - b above zero.
  const auto clip = [](float v) { return std::clamp(v, 1e-6f, 0.999999f); };
  Tensor out(DType::f32, {static_cast<std::int64_t>(beats.size()), 3});
  auto o = out.values<float>();
  for (std::size_t f = 0; f < beats.size(); ++f) {
    // The non-beat share is divided by ratio - 1, so ratio must be greater than 1. With b = 0.1
    // and ratio 16 this is ln(0.9 / 15), about -2.81. It is computed in double and then narrowed,
    // whereas the other two columns use the single-precision logarithm.
    o[3 * f] = static_cast<float>(std::log((1.0 - static_cast<double>(clip(beats[f]))) / (ratio - 1.0)));
    o[3 * f + 1] = std::log(clip(regular[f]));
    o[3 * f + 2] = std::log(clip(down[f]));
  }
  return out;
}

// All validation comes before the choice of decoder, so a native decoder receives checked
// arguments as well, and the inner loops of the own decoder can index without tests.
std::vector<std::int32_t> joint_viterbi(const Tensor& observations, const joint::StateTable& states,
                                        std::span<const joint::TransitionGroup> groups,
                                        const NativeDecoderProvider& provider) {
  check_observations(observations);
  const std::size_t count = check_states(states);
  if (count == 0) throw ValueError("the joint state table has no states");
  if (groups.empty()) throw ValueError("the joint state space has no transition groups");
  bool zero_starts_a_beat = false;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    const auto& g = groups[k];
    if (g.sources.empty())
      throw ValueError("transition group " + std::to_string(k) + " has no sources (no admissible beat interval)");
    // Weights are stored row by row, one row per source and one column per target; best_sources
    // relies on exactly this size.
    if (g.weights.size() != g.sources.size() * g.targets.size())
      throw ValueError("transition group " + std::to_string(k) + " needs " +
                       std::to_string(g.sources.size() * g.targets.size()) + " weights, has " +
                       std::to_string(g.weights.size()));
    check_indices(g.sources, count, k, "source");
    check_indices(g.targets, count, k, "target");
    for (std::int32_t t : g.targets) zero_starts_a_beat = zero_starts_a_beat || t == 0;
  }
  // State 0 has no within-beat predecessor: only a group can give it a score.
  if (!zero_starts_a_beat) throw ValueError("state 0 must start a beat (be the target of a transition group)");

  // The own decoder takes over in three cases: an empty provider, a provider that answers nullptr,
  // and a native decoder that declines by returning nothing.
  if (provider)
    if (NativeRhythmDecoder* native = provider())
      if (auto path = native->rhythm(observations, states, groups)) return std::move(*path);
  return own_joint_path(observations, states, groups);
}

BeatGrid placed_beats(const Tensor& observations, const joint::StateTable& states, std::span<const std::int32_t> path,
                      double fps) {
  check_observations(observations);
  const std::size_t count = check_states(states);
  const std::size_t frames = path.size();
  if (frames != static_cast<std::size_t>(observations.dim(0)))
    throw ValueError("the state path has " + std::to_string(frames) + " frames, the observations " +
                     std::to_string(observations.dim(0)));
  for (std::int32_t s : path)
    if (s < 0 || static_cast<std::size_t>(s) >= count)
      throw ValueError("the state path holds state " + std::to_string(s) + " outside the " + std::to_string(count) +
                       " states");
  const float* obs = observations.values<float>().data();
  const auto label_at = [&](std::size_t f) { return states.label(static_cast<std::size_t>(path[f])); };

  BeatGrid beats;
  std::size_t index = 0;
  while (index < frames) {
    // The label of the run's first frame decides which observation column is searched and whether
    // the beat is a downbeat, even if a later frame of the run carries the other beat label.
    const int label = label_at(index);
    if (label == 0) {
      ++index;
      continue;
    }
    const std::size_t start = index;
    while (index < frames && label_at(index) != 0) ++index;
    // The strict comparison keeps the earliest frame among equals.
    std::size_t peak = start;
    for (std::size_t f = start + 1; f < index; ++f)
      if (obs[3 * f + static_cast<std::size_t>(label)] > obs[3 * peak + static_cast<std::size_t>(label)]) peak = f;

    double time = static_cast<double>(peak) / fps;
    // The first and last frames of the song lack a neighbour, so a peak there keeps its plain
    // frame time. Elsewhere a neighbour may lie outside the run.
    if (peak > 0 && peak + 1 < frames) {
      // Weighted by the log values themselves, in single precision.
      const float v0 = obs[3 * (peak - 1) + static_cast<std::size_t>(label)];
      const float v1 = obs[3 * peak + static_cast<std::size_t>(label)];
      const float v2 = obs[3 * (peak + 1) + static_cast<std::size_t>(label)];
      const auto p = static_cast<float>(peak);
      // A weighted mean of three frame numbers. Logs of values below 1 are negative, in the
      // numerator and the denominator alike, so the quotient is positive. For a peak at frame 50
      // with logs -2, -1, -1 it is -199 / -4 = 49.75 frames, or 0.4975 s at 100 fps.
      const float weighted = (v0 * (p - 1.0f) + v1 * p) + v2 * (p + 1.0f);
      time = static_cast<double>(weighted / (((v0 + v1) + v2) * static_cast<float>(fps)));
    }
    // `index` now stands one past the run, which holds at least one frame, so index - 1 is its
    // last.
    beats.push_back({time, label == 2, states.pattern(static_cast<std::size_t>(path[index - 1]))});
  }
  return beats;
}

}  // namespace tb::decoding
