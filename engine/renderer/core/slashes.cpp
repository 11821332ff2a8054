// Slash notation: per-beat pieces, ties between them, labels at bar starts.
#include <cmath>

#include "detail.h"
#include "tb/error.h"
#include "tb/fraction.h"
#include "tb/renderer_core.h"
#include "tb/text.h"

namespace tb::renderer {

using core_detail::r2;

namespace core_detail {

TieLocation tie_between(double from, double to, int beats_per_bar) {
  const double bpb = beats_per_bar;
  const std::int64_t measure_delta = floor_index(to, bpb) - floor_index(from, bpb);
  const Fraction d = limit_denominator(to - from, 16);
  const Fraction fraction = d / Fraction(4) - Fraction(measure_delta * beats_per_bar, 4);
  return {measure_delta, fraction};
}

}  // namespace core_detail

std::vector<double> duration_parts(double beats, double offset) {
  core_detail::check_beats_value(beats, "length");
  if (!std::isfinite(offset)) throw ValueError("offset " + float_repr(offset) + " is not a finite beat");
  static constexpr double VALUES[] = {1.0, 0.75, 0.5, 0.25};
  std::vector<double> parts;
  double remaining = r2(beats);
  double cursor = r2(floor_mod(offset, 1.0));
  while (remaining > 1e-6) {
    double to_next_beat = cursor > 1e-6 ? r2(1.0 - cursor) : 1.0;
    // An offset a hair before a beat rounds to the beat itself.
    if (to_next_beat <= 1e-6) to_next_beat = 1.0;
    const double target = std::min(remaining, to_next_beat);
    bool fitted = false;
    for (const double value : VALUES) {
      if (target >= value - 1e-6) {
        parts.push_back(value);
        remaining = r2(remaining - value);
        cursor = r2(floor_mod(cursor + value, 1.0));
        fitted = true;
        break;
      }
    }
    if (fitted) continue;
    // Less than a sixteenth: take it as it is. When more remains (the stretch
    // lies off the quarter-beat lattice), go on from the next beat.
    parts.push_back(target);
    if (target == remaining) break;
    remaining = r2(remaining - target);
    cursor = 0.0;
  }
  if (parts.empty()) parts.push_back(1.0);
  return parts;
}

std::vector<NoteItem> expand_notes(const std::vector<Segment>& segments, int beats_per_bar) {
  check_beats_per_bar(beats_per_bar);
  const double bpb = beats_per_bar;

  struct Working {
    NoteItem item;
    const std::string* active;  // the segment's sounding chord
  };
  std::vector<Working> notes;
  for (const Segment& seg : segments) {
    core_detail::check_beats_value(seg.start, "segment start");
    double cursor = seg.start;
    const std::vector<double> parts = duration_parts(seg.duration, floor_mod(seg.start, bpb));
    for (std::size_t idx = 0; idx < parts.size(); ++idx) {
      NoteItem item;
      item.start = cursor;
      item.duration = parts[idx];
      if (idx == 0) item.chord = seg.label;
      notes.push_back({std::move(item), &seg.chord});
      cursor = r2(cursor + parts[idx]);
    }
  }

  // Ties: only a slash shorter than a beat ties into the next slash of its chord.
  for (std::size_t idx = 0; idx + 1 < notes.size(); ++idx) {
    NoteItem& note = notes[idx].item;
    NoteItem& next = notes[idx + 1].item;
    if (!(note.duration < 1.0) || *notes[idx].active != *notes[idx + 1].active ||
        !core_detail::is_close(note.start + note.duration, next.start))
      continue;
    const TieLocation location = core_detail::tie_between(note.start, next.start, beats_per_bar);
    note.tie_next = location;
    note.slur_id = "tb" + std::to_string(idx) + "_" + std::to_string(round_half_even_int(note.start * 100));
    next.tie_prev = -location;
  }

  // A bar-start slash tied from an anticipation shows no label: it was printed there.
  std::vector<NoteItem> result;
  result.reserve(notes.size());
  for (Working& w : notes) {
    const bool starts_measure = std::fabs(floor_mod(w.item.start, bpb)) <= 1e-6;
    if (starts_measure && w.item.chord && w.item.tie_prev) w.item.chord.reset();
    result.push_back(std::move(w.item));
  }
  return result;
}

}  // namespace tb::renderer
