// The chord grid: snapping, restatements and bar segments.
#include <algorithm>
#include <cmath>

#include "detail.h"
#include "tb/error.h"
#include "tb/renderer_core.h"
#include "tb/text.h"

namespace tb::renderer {

using core_detail::check_beats_value;
using core_detail::is_close;

namespace {

constexpr std::string_view NO_CHORD_LABEL = "No Chord";

double end_of(const std::vector<GridEvent>& events, std::size_t i, double end_beat) {
  return i + 1 < events.size() ? events[i + 1].beat : end_beat;
}

void check_events(const std::vector<GridEvent>& events, double end_beat, int beats_per_bar) {
  check_beats_per_bar(beats_per_bar);
  check_beats_value(end_beat, "end beat");
  for (const GridEvent& e : events) check_beats_value(e.beat, "chord beat");
  // A timeline out of time order is processed as it comes, so every jump back
  // covers its stretch again; bound the total, or a few rows could ask for
  // millions of bars. In time order the total is at most the chart's length
  // (one beat of slack for the rounding of the sum).
  double covered = 0.0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const double span = end_of(events, i, end_beat) - events[i].beat;
    if (span > 0.0) covered += span;
  }
  if (covered > MAX_CHART_BEATS + 1.0)
    throw ValueError("the chord events go back and forth in time over " + float_repr(covered) +
                     " beats, more than the longest chart (" + float_repr(MAX_CHART_BEATS) + " beats)");
}

}  // namespace

std::vector<GridEvent> quantized_events(const std::vector<TimedChord>& chords, std::span<const double> beats,
                                        double grid, double anchor) {
  if (!std::isfinite(grid) || !(grid > 0.0))
    throw ValueError("grid step must be a positive number of beats, got " + float_repr(grid));

  // Snap, and collapse on the way: the later chord wins a grid point; repeats
  // are dropped. One pass keeps a long timeline from being held twice more.
  std::vector<GridEvent> collapsed;
  for (const TimedChord& chord : chords) {
    const double b = beat_coord(chord.time, beats, anchor);
    if (!std::isfinite(b) || b > MAX_CHART_BEATS)
      throw ValueError("the chord \"" + chord.label + "\" at " + float_repr(chord.time) + " s falls on beat " +
                       float_repr(b) + ", beyond the longest chart (" + float_repr(MAX_CHART_BEATS) + " beats)");
    double snapped = 0.0;
    // Before the downbeat every grid point is at or below zero, which becomes 0.0.
    if (b > 0.0) {
      const double steps = b / grid;
      if (!(steps < 9.0e18))
        throw ValueError("grid step " + float_repr(grid) + " is too fine for the chord at beat " + float_repr(b));
      const double q = static_cast<double>(round_half_even_int(steps)) * grid;
      snapped = q > 0.0 ? q : 0.0;
    }
    if (!collapsed.empty() && is_close(snapped, collapsed.back().beat)) {
      collapsed.back() = GridEvent{snapped, chord.label};
    } else if (!collapsed.empty() && chord.label == collapsed.back().label) {
      continue;
    } else {
      collapsed.push_back({snapped, chord.label});
    }
  }

  // Smooth: a chord shorter than a beat between two equal chords is a passing chord.
  std::vector<GridEvent> smoothed;
  smoothed.reserve(collapsed.size());
  for (std::size_t i = 0; i < collapsed.size(); ++i) {
    const GridEvent& entry = collapsed[i];
    if (!smoothed.empty() && i + 1 < collapsed.size() && collapsed[i + 1].beat - entry.beat < 1.0 &&
        collapsed[i + 1].label == smoothed.back().label)
      continue;
    if (!smoothed.empty() && entry.label == smoothed.back().label) continue;
    smoothed.push_back(entry);
  }
  return smoothed;
}

std::vector<GridEvent> add_periodic_bar_events(const std::vector<GridEvent>& events, double end_beat,
                                               int beats_per_bar) {
  check_events(events, end_beat, beats_per_bar);
  const double bpb = beats_per_bar;
  std::vector<GridEvent> out(events);
  for (std::size_t i = 0; i < events.size(); ++i) {
    const double start = events[i].beat;
    const std::string& chord = events[i].label;
    if (chord == NO_CHORD_LABEL) continue;
    const double end = end_of(events, i, end_beat);
    const std::int64_t first_bar = core_detail::floor_index(start, bpb);
    const std::int64_t last_bar = std::max(first_bar, core_detail::floor_index(end - 1e-6, bpb));
    for (std::int64_t bar = first_bar; bar <= last_bar; bar += 2) {
      const double beat = static_cast<double>(bar * beats_per_bar);
      if (start <= beat && beat < end) out.push_back({beat, chord});
    }
    const double change_bar_start = static_cast<double>(core_detail::floor_index(end, bpb) * beats_per_bar);
    if (start < change_bar_start && change_bar_start < end) out.push_back({change_bar_start, chord});
  }
  // A set of pairs in (beat, label) order; stable so the first of equal pairs stays.
  std::stable_sort(out.begin(), out.end(), [](const GridEvent& a, const GridEvent& b) {
    if (a.beat != b.beat) return a.beat < b.beat;
    return a.label < b.label;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const GridEvent& a, const GridEvent& b) { return a.beat == b.beat && a.label == b.label; }),
            out.end());
  return out;
}

std::vector<Segment> split_segments(const std::vector<GridEvent>& events, double end_beat, int beats_per_bar) {
  check_events(events, end_beat, beats_per_bar);
  const double bpb = beats_per_bar;
  std::vector<double> display_starts;
  display_starts.reserve(events.size());
  for (const GridEvent& e : events) display_starts.push_back(e.beat);
  std::sort(display_starts.begin(), display_starts.end());
  const auto is_display_start = [&](double beat) {
    return std::binary_search(display_starts.begin(), display_starts.end(), beat);
  };

  std::vector<Segment> segments;
  for (std::size_t i = 0; i < events.size(); ++i) {
    double start = events[i].beat;
    const std::string& chord = events[i].label;
    const double end = end_of(events, i, end_beat);
    while (start < end - 1e-6) {
      const double bar_end = static_cast<double>((core_detail::floor_index(start, bpb) + 1) * beats_per_bar);
      const double piece_end = bar_end < end ? bar_end : end;
      std::optional<std::string> label;
      if (is_display_start(start)) label = chord;
      segments.push_back({start, piece_end - start, chord, std::move(label)});
      start = piece_end;
    }
  }
  return segments;
}

}  // namespace tb::renderer
