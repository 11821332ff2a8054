#pragma once
// Max-sum Viterbi search over a dense class-transition table: the most likely class
// per segment when scores and transition scores are simply added (log domain). Used
// by the engine's chord decoder and meant for the kit's chord decoding too.
//
// Standard library only (and the header-only tb/error.h), position-independent.
// Pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tb::viterbi {

// Where a segment's own score enters a step of the search.
enum class EmissionOrder {
  // c = dp[a] + T[a][b]; best a per b; dp'[b] = c(best) + score[t][b]
  after_transition_max,
  // c = (dp[a] + score[t][b]) + T[a][b]; best a per b; dp'[b] = c(best)
  before_transition,
};

// Class path through `frames` rows of `classes` scores (row-major, frames x classes).
// `transitions` is classes x classes, row-major, entry [a * classes + b] the score of
// moving from class a in one segment to class b in the next, already weighted. The
// first row alone starts the search (no start scores). Every search for a largest
// value takes the lowest index among equal values. All arithmetic is in float.
//
// Returns `frames` class indices; none for 0 frames (the other arguments are then not
// checked). Throws tb::ValueError when `scores` does not hold frames x classes values,
// when there are frames but no classes, or when `transitions` is not classes x classes.
// Memory: one frames x classes int32 back-pointer table.
std::vector<std::int32_t> max_sum_path(std::span<const float> scores, std::size_t frames, std::size_t classes,
                                       std::span<const float> transitions,
                                       EmissionOrder order = EmissionOrder::after_transition_max);

// A segment this quiet (-80 dBFS RMS) holds no chord. A chord network still answers one
// there from its bias, and a silent bass stem would then put one bass under every chord.
inline constexpr double SILENT_RMS = 1e-4;
// What a silent segment says for the rest class at least. Through chord transitions that earn
// 2 for staying, a rest of a beat or two keeps the chord around it; a silent bar, intro or
// whole stem gives the rest class.
inline constexpr float SILENCE_LEAD = 0.5f;

// Rewrites the score rows of silent segments: no class is heard over another, so every
// class but `rest` takes the best score among them, and `rest` keeps its own score or
// that best plus SILENCE_LEAD, whichever is higher. Segment i of `scores` (row-major,
// starts.size() x classes) runs from starts[i] to starts[i + 1] seconds into `samples`
// (mono at `rate`), the last one to their end; a segment without samples is silent.
void quiet_segments(std::span<float> scores, std::size_t classes, std::span<const double> starts,
                    std::span<const float> samples, double rate, std::size_t rest = 0);

}  // namespace tb::viterbi
