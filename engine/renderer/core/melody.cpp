// Note values, melody splitting, melody rows and lyric placement.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "detail.h"
#include "tb/error.h"
#include "tb/renderer_core.h"
#include "tb/text.h"

namespace tb::renderer {

using core_detail::r2;

namespace {

struct TableRow {
  double beats;
  NoteValue value;
};
// Longest first: melody_parts takes the first row that fits.
constexpr TableRow NOTE_VALUES[] = {
    {4.0, {"whole", 0}},   {3.0, {"half", 1}},   {2.0, {"half", 0}},  {1.5, {"quarter", 1}},
    {1.0, {"quarter", 0}}, {0.75, {"eighth", 1}}, {0.5, {"eighth", 0}}, {0.25, {"16th", 0}},
};
constexpr NoteValue DEFAULT_VALUE{"quarter", 0};

}  // namespace

NoteValue duration_xml(double beats) {
  const double rounded = r2(beats);
  for (const TableRow& row : NOTE_VALUES)
    if (row.beats == rounded) return row.value;
  return DEFAULT_VALUE;
}

NoteValue notation_duration(double beats) {
  // No notation library is consulted: a length outside the table takes the
  // table's answer for its rounded value, or the default.
  return duration_xml(beats);
}

// Cuts a length into pieces that stay inside a bar. A start off the beat first runs up to the next
// beat, and from a beat the longest table value that fits is taken. For 5.0 at offset 2.0 in 4/4,
// two beats remain in the bar, giving 2.0; the cursor is then on the bar line with 3.0 left,
// giving 3.0.
std::vector<double> melody_parts(double duration, double offset_in_bar, int beats_per_bar) {
  check_beats_per_bar(beats_per_bar);
  core_detail::check_beats_value(duration, "length");
  core_detail::check_beats_value(offset_in_bar, "offset");
  const double bpb = beats_per_bar;
  std::vector<double> parts;
  double remaining = r2(duration);
  double cursor = r2(offset_in_bar);
  while (remaining > 0.000001) {
    double to_bar_end = r2(bpb - floor_mod(cursor, bpb));
    // A zero distance would give a zero step, so remaining would not shrink and the loop would not
    // end.
    if (to_bar_end == 0.0) to_bar_end = bpb;
    const double target = remaining <= to_bar_end ? remaining : to_bar_end;
    const double off_beat = r2(floor_mod(cursor, 1.0));
    double step = 0.0;
    if (off_beat > 0.000001 && off_beat < 1.0) {
      step = std::min(target, r2(1.0 - off_beat));
    } else {
      // The target itself stays as the step when even the shortest row is too long, so a 0.1
      // remainder becomes a piece of 0.1.
      step = target;
      for (const TableRow& row : NOTE_VALUES) {
        if (row.beats <= target + 0.000001) {
          step = row.beats;
          break;
        }
      }
    }
    parts.push_back(step);
    remaining = r2(remaining - step);
    cursor = r2(cursor + step);
  }
  // A length that rounds to zero skips the loop. It is handed back unrounded, so callers get at
  // least one piece: 0.004 gives {0.004}.
  if (parts.empty()) parts.push_back(duration);
  return parts;
}

// Cuts each sung note at the chord beats inside it, lets melody_parts cut every stretch again at
// bar lines, then ties the neighbouring pieces of that note.
std::vector<MelodyPart> expand_melody(const std::vector<MelodyNote>& melody, int beats_per_bar,
                                      std::span<const double> chord_beats) {
  check_beats_per_bar(beats_per_bar);
  const double bpb = beats_per_bar;
  std::vector<double> beats_sorted;
  for (const double b : chord_beats)
    if (std::isfinite(b)) beats_sorted.push_back(b);  // a non-finite beat lies inside no note
  // upper_bound below needs ascending beats. Dropping duplicates keeps a repeated chord beat from
  // making a zero-length stretch.
  std::sort(beats_sorted.begin(), beats_sorted.end());
  beats_sorted.erase(std::unique(beats_sorted.begin(), beats_sorted.end()), beats_sorted.end());

  std::vector<MelodyPart> notes;
  for (const MelodyNote& note : melody) {
    core_detail::check_beats_value(note.onset, "note onset");
    core_detail::check_beats_value(note.duration, "note length");
    double cursor = note.onset;
    const std::size_t first = notes.size();
    const double end = r2(note.onset + note.duration);

    std::vector<double> bounds{note.onset};
    // The margins leave out beats that coincide with the onset or the end, since these would add
    // an empty stretch. A note from 0 to 4 with chord beats 0, 2 and 4 gets the bounds 0, 2, 4.
    for (auto it = std::upper_bound(beats_sorted.begin(), beats_sorted.end(), note.onset + 0.000001);
         it != beats_sorted.end() && *it < end - 0.000001; ++it)
      bounds.push_back(*it);
    bounds.push_back(end);

    for (std::size_t s = 0; s + 1 < bounds.size(); ++s) {
      const double start = bounds[s];
      for (const double part : melody_parts(r2(bounds[s + 1] - start), floor_mod(start, bpb), beats_per_bar)) {
        MelodyPart piece;
        piece.start = cursor;
        piece.duration = part;
        piece.pitch = note.midi;
        notes.push_back(std::move(piece));
        cursor = r2(cursor + part);
      }
    }
    // Starting at first keeps ties inside the current note, so the next sung note stays untied
    // even when it begins where this one ends. A middle piece is nxt once and then cur, and so
    // carries both tie ends.
    for (std::size_t idx = first; idx + 1 < notes.size(); ++idx) {
      MelodyPart& cur = notes[idx];
      MelodyPart& nxt = notes[idx + 1];
      const TieLocation location = core_detail::tie_between(cur.start, nxt.start, beats_per_bar);
      cur.tie_next = location;
      // The index counts pieces over the whole result, not within the note, so two ids from one
      // call cannot be equal even at the same start.
      cur.slur_id = "mel" + std::to_string(idx) + "_" + std::to_string(round_half_even_int(cur.start * 100));
      nxt.tie_prev = -location;
    }
  }
  return notes;
}

// Groups the pieces by the measure they start in and fills the gaps of each such measure with
// rests. Measures in which no piece starts get no rows at all.
std::vector<MergedRow> melody_rows(const std::vector<MelodyPart>& mel_notes, int beats_per_bar) {
  check_beats_per_bar(beats_per_bar);
  const double bpb = beats_per_bar;
  // Measures in order of first appearance, each with its parts in input order.
  std::vector<std::int64_t> order;
  std::map<std::int64_t, std::vector<const MelodyPart*>> by_measure;
  for (const MelodyPart& part : mel_notes) {
    core_detail::check_beats_value(part.start, "melody part start");
    const std::int64_t m = core_detail::floor_index(part.start, bpb);
    auto [it, inserted] = by_measure.try_emplace(m);
    if (inserted) order.push_back(m);
    it->second.push_back(&part);
  }

  std::vector<MergedRow> rows;
  const auto pad = [&](double& cursor, double until) {
    // Without this guard an empty gap would gain a one-beat rest, because duration_parts answers
    // {1.0} for a length of zero.
    if (!(until - cursor > 1e-6)) return;
    for (const double piece : duration_parts(r2(until - cursor), floor_mod(cursor, bpb))) {
      MergedRow rest;
      rest.start = cursor;
      rest.duration = piece;
      rest.is_hit = false;
      rows.push_back(std::move(rest));
      cursor = r2(cursor + piece);
    }
  };
  for (const std::int64_t m : order) {
    std::vector<const MelodyPart*>& parts = by_measure[m];
    std::stable_sort(parts.begin(), parts.end(),
                     [](const MelodyPart* a, const MelodyPart* b) { return a->start < b->start; });
    // Starting at the bar's first beat makes a late entry produce leading rests: a part at 4.5 in
    // 4/4 is preceded by a rest from 4.0 to 4.5.
    double cursor = static_cast<double>(m * beats_per_bar);
    for (const MelodyPart* part : parts) {
      pad(cursor, part->start);
      MergedRow row;
      row.start = part->start;
      row.duration = part->duration;
      row.tie_prev = part->tie_prev;
      row.tie_next = part->tie_next;
      row.slur_id = part->slur_id;
      row.is_hit = true;
      row.pitch = part->pitch;
      rows.push_back(std::move(row));
      cursor = r2(part->start + part->duration);
    }
    pad(cursor, static_cast<double>((m + 1) * beats_per_bar));
  }
  // Measures were handled in order of first appearance, so the rows may still be out of time order
  // here. assign_lyrics searches them by start and needs them ascending.
  std::stable_sort(rows.begin(), rows.end(), [](const MergedRow& a, const MergedRow& b) { return a.start < b.start; });
  return rows;
}

// Gives each word to the last row that starts at or before its beat, whether that row is a note or
// a rest. Rows must be sorted by start, as melody_rows returns them.
std::vector<std::optional<std::string>> assign_lyrics(const std::vector<MergedRow>& rows,
                                                      const std::vector<LyricEvent>& lyrics) {
  std::vector<double> starts;
  starts.reserve(rows.size());
  for (const MergedRow& row : rows) starts.push_back(row.start);
  for (const LyricEvent& event : lyrics)
    if (std::isnan(event.beat)) throw ValueError("the lyric \"" + event.word + "\" has no beat");

  std::vector<const LyricEvent*> order;
  order.reserve(lyrics.size());
  for (const LyricEvent& event : lyrics) order.push_back(&event);
  // Ordering equal beats by word makes the joined text independent of input order. NaN beats had
  // to be refused first, as they would break the ordering that sort relies on.
  std::sort(order.begin(), order.end(), [](const LyricEvent* a, const LyricEvent* b) {
    if (a->beat != b->beat) return a->beat < b->beat;
    return a->word < b->word;
  });

  std::vector<std::optional<std::string>> out(rows.size());
  for (const LyricEvent* event : order) {
    const double beat = event->beat < 0.0 ? 0.0 : event->beat;
    // upper_bound finds the first row starting after the beat, and one step back is the row
    // wanted. With starts 0, 1, 2, 3 and beat 1.2 it finds index 2, so the word goes to row 1. Row
    // lengths are not consulted, so a beat past the end joins the last row.
    const std::ptrdiff_t idx = std::upper_bound(starts.begin(), starts.end(), beat) - starts.begin() - 1;
    if (idx < 0) continue;
    std::optional<std::string>& slot = out[static_cast<std::size_t>(idx)];
    if (slot) {
      *slot += ' ';
      *slot += event->word;
    } else {
      slot = event->word;
    }
  }
  return out;
}

}  // namespace tb::renderer
