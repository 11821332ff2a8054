#pragma once
// The joint beat and metre state space of the variable-tempo rhythm decoders.
//
// Every state is one frame inside a bar of one metre at one beat interval (frames
// per beat, 100 frames per second); walking a bar's states frame by frame plays one
// bar of that metre at that tempo. Tempo may change only at beat boundaries (to the
// next beat of the same metre) and at bar boundaries (where the metre may change too).
//
// One builder serves the engine's rhythm decoder and the kit's metre decoders, so
// both number states, order transitions and round weights identically:
//   - states: metre by metre in list order, then interval ascending from the metre's
//     lower bound to `max_interval`, then beat within the bar, then frame within the beat;
//   - groups: for each metre its beat groups in beat order, then one bar group, last;
//   - weights: w = max(0.5 (exp(-100 |a/b - 1|) + exp(-100 |b/a - 1|)), 1e-20) over the
//     two tempo values, summed in target order per source, stored as ln(w * (1 / sum))
//     in double.
//
// Standard library only (and the header-only tb/error.h), built position-independent,
// so a shared library may link it. Everything here is pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tb::joint {

struct Metre {
  int beats_per_bar = 4;
  int beat_unit = 4;  // 8 halves the metre's lower interval bound and the bar-boundary tempo
};

inline bool operator==(const Metre& a, const Metre& b) {
  return a.beats_per_bar == b.beats_per_bar && a.beat_unit == b.beat_unit;
}

// All states of one metre at one beat interval: beats_per_bar x interval consecutive ids.
struct Block {
  std::int32_t metre = 0;        // index into the metre list
  std::int32_t interval = 0;     // frames per beat
  std::int32_t first_state = 0;  // id of the block's bar start (beat 0, frame 0)
};

// Beat-boundary jumps: from the last frame of one beat to the first frame of the next.
struct Group {
  std::int32_t metre = -1;  // metre of a beat group; -1 for the bar group
  std::int32_t beat = -1;   // a beat group leaves beat `beat` for beat `beat + 1`; -1 for the bar group
  std::vector<std::int32_t> sources;  // beat-end ids, ascending
  std::vector<std::int32_t> targets;  // beat-start ids, ascending
  std::vector<double> tempo;          // tempo value compared per entry (sources and targets share the list)
  std::vector<double> log_weights;    // sources.size() x targets.size(), row-major, each row a log distribution
};

struct JointSpace {
  std::vector<Metre> metres;
  std::int32_t min_interval = 0;
  std::int32_t max_interval = 0;
  std::int32_t state_count = 0;
  std::vector<Block> blocks;  // in id order
  std::vector<Group> groups;  // beat groups metre by metre and beat by beat, then the bar group
};

// What one state is, derived from its block.
struct StateInfo {
  std::int32_t id = 0;
  std::int32_t metre = 0;
  std::int32_t interval = 0;
  std::int32_t beat = 0;   // beat within the bar
  std::int32_t phase = 0;  // frame within the beat
  std::int16_t observation = 0;  // 2 first three frames of the bar, 1 first three of another beat, 0 else
  bool beat_start = false;
  bool downbeat = false;
};

// Smallest beat interval of `metre`: min_interval (halved, truncating, for a beat unit
// of 8), raised to 8 frames. Intervals run from it to max_interval inclusive.
std::int32_t lower_interval(std::int32_t min_interval, const Metre& metre);

// Observation class of the frame `phase` of beat `beat` at `interval` frames per beat.
std::int16_t observation_class(std::int32_t beat, std::int32_t phase, std::int32_t interval);

// Tempo-change weight of two tempo values, floored at 1e-20 (a NaN weight becomes the floor).
double tempo_change_weight(double a, double b);

// Builds the space. A metre with fewer than one beat per bar, or whose lower bound
// exceeds max_interval, gets no states; a metre with n beats per bar always gets
// n - 1 beat groups (empty when it has no states). Metre indices are list positions.
// Throws tb::ValueError for a beat unit of 0 (on a metre with beats) and when the
// space would hold more states than an int32 numbers.
JointSpace build_joint_space(std::span<const Metre> metres, std::int32_t min_interval,
                             std::int32_t max_interval);

// Fields of state `id` (0 <= id < state_count; tb::ValueError otherwise).
StateInfo state_info(const JointSpace& space, std::int32_t id);

// Compact view the frame decoders run on.
struct StateTable {
  std::vector<std::int16_t> cells;  // 3 per state, row-major: label, interval, metre index

  std::size_t size() const { return cells.size() / 3; }
  std::int16_t label(std::size_t s) const { return cells[3 * s]; }
  std::int16_t interval(std::size_t s) const { return cells[3 * s + 1]; }
  std::int16_t pattern(std::size_t s) const { return cells[3 * s + 2]; }
};

struct TransitionGroup {
  std::vector<std::int32_t> sources;
  std::vector<std::int32_t> targets;
  std::vector<float> weights;  // sources.size() x targets.size(), row-major, natural log
};

struct FlatJointSpace {
  StateTable states;
  std::vector<TransitionGroup> groups;  // same order as JointSpace::groups, bar group last
};

// The int16 state table and float32 weights of `space`. Throws tb::ValueError when an
// interval or metre index does not fit in 16 bits.
FlatJointSpace flat_view(const JointSpace& space);

}  // namespace tb::joint
