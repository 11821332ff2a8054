// The chart score: slash rows, the sung measures that replace them, lyrics,
// measures and the fixed document frame around them.
#include <algorithm>
#include <cmath>
#include <set>

#include "tb/renderer.h"

namespace tb::renderer {

namespace {

// Floor division of floats as the runtime does it (the quotient of the exact
// remainder, not floor(a / b), which can round up across an integer).
std::int64_t floor_index(double a, int b) {
  // b must not be 0; both callers run check_beats_per_bar first. Example with b = 4: 3.999 leaves
  // mod 3.999 and div 0, so index 0; -1.0 leaves mod -1 and div 0, which the sign test lowers to
  // index -1.
  const double divisor = b;
  // fmod takes the sign of a, so a negative start gives a negative remainder and needs the step
  // down below.
  const double mod = std::fmod(a, divisor);
  double div = (a - mod) / divisor;
  if (mod != 0.0 && ((divisor < 0) != (mod < 0))) div -= 1.0;
  double floordiv = std::floor(div);
  // The division can land a hair under a whole number, where floor would lose one; a remainder
  // above 0.5 shows that and restores it.
  if (div - floordiv > 0.5) floordiv += 1.0;
  return static_cast<std::int64_t>(floordiv);
}

void line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out += text;
  out += '\n';
}

}  // namespace

// The result is sparse: a measure in which no row starts gets no entry, and render fills the hole.
// Rows before beat 0 get negative indexes. Within a measure the rows keep their input order, so
// they must arrive sorted by start.
MeasureMap rows_to_measures(const std::vector<MergedRow>& rows,
                            const std::vector<std::optional<std::string>>& row_lyrics, int beats_per_bar,
                            std::optional<int> key_fifths, std::optional<long long> max_measures) {
  check_beats_per_bar(beats_per_bar);
  MeasureMap measures;
  // Rows and lyrics pair up by position, and rows beyond the shorter list are dropped.
  const std::size_t n = std::min(rows.size(), row_lyrics.size());
  for (std::size_t i = 0; i < n; ++i) {
    const MergedRow& row = rows[i];
    // The start alone picks the measure; a row is not split here if it sounds past the bar line.
    const std::int64_t index = floor_index(row.start, beats_per_bar);
    // The cut looks at nothing else: ties pointing past it stay as they are.
    if (max_measures && index >= *max_measures) continue;
    std::optional<int> tpc;
    // Rows without a pitch keep an empty tpc.
    if (row.pitch) tpc = melody_tpc(*row.pitch, key_fifths);
    measures[index].push_back(MeasureItem{row.duration, row.chord, row.tie_prev, row.tie_next, row.slur_id,
                                          row.is_hit, row_lyrics[i], row.pitch, tpc});
  }
  return measures;
}

// Works on one list of rows from start to end: slashes first, then sung rows in place of some of
// them, then lyrics, then grouping into measures. Lyrics have to wait until the list is final
// because they are matched to rows by index.
std::string render(std::string_view title, const std::vector<Segment>& segments, bool text_chords,
                   const RenderParams& params) {
  const int bpb = params.beats_per_bar;
  check_beats_per_bar(bpb);

  std::vector<MergedRow> merged;
  for (const NoteItem& item : expand_notes(segments, bpb)) {
    merged.push_back(MergedRow{item.start, item.duration, item.chord, item.tie_prev, item.tie_next, item.slur_id,
                               item.is_hit, std::nullopt});
  }

  if (params.melody && !params.melody->empty()) {
    std::vector<double> chord_beats;
    for (const Segment& s : segments) {
      // A segment that only continues a chord has no label and adds no beat.
      if (s.label && !s.label->empty()) chord_beats.push_back(s.start);
    }
    const std::vector<MelodyPart> mel_notes = expand_melody(*params.melody, bpb, chord_beats);
    // Measure indexes holding at least one sung start: in 4/4 a note at beat 4.0 marks measure 1.
    std::set<std::int64_t> sung;
    for (const MelodyPart& part : mel_notes) sung.insert(floor_index(part.start, bpb));

    // Slash notes survive only in measures without sung notes.
    std::vector<bool> keep(merged.size());
    // All flags are set before ties are touched, since the tie pass looks at both neighbours. They
    // go by position, so merged must keep its order until the kept rows are moved out.
    for (std::size_t i = 0; i < merged.size(); ++i) keep[i] = !sung.contains(floor_index(merged[i].start, bpb));
    // A tie into or out of a replaced slash has nothing left to join.
    for (std::size_t i = 0; i < merged.size(); ++i) {
      if (!keep[i]) continue;
      MergedRow& row = merged[i];
      if (row.tie_next && (i + 1 == merged.size() || !keep[i + 1])) {
        row.tie_next.reset();
        row.slur_id.reset();
      }
      if (row.tie_prev && (i == 0 || !keep[i - 1])) row.tie_prev.reset();
    }
    std::vector<std::pair<double, std::string>> orphan_labels;
    std::vector<MergedRow> kept;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      if (keep[i]) {
        kept.push_back(std::move(merged[i]));
      } else if (merged[i].chord && !merged[i].chord->empty()) {
        // Saved with its beat, because the row that carried the label is about to disappear.
        orphan_labels.emplace_back(merged[i].start, *merged[i].chord);
      }
    }
    merged = std::move(kept);
    for (MergedRow& row : melody_rows(mel_notes, bpb)) merged.push_back(std::move(row));
    // Sung rows were appended at the end; sorting puts them in time order, which the binary search
    // below and the measure grouping rely on.
    std::stable_sort(merged.begin(), merged.end(),
                     [](const MergedRow& a, const MergedRow& b) { return a.start < b.start; });

    // The chord labels of replaced slashes move to the row sounding at their beat.
    std::vector<double> starts;
    starts.reserve(merged.size());
    for (const MergedRow& row : merged) starts.push_back(row.start);
    for (const auto& [beat, label] : orphan_labels) {
      // Finds the last row starting at or before the beat: with starts 0, 1, 2, 3 a label at 3.5
      // gives 4 - 1 = 3. The result is -1 when the beat lies before the first row.
      const auto idx = (std::upper_bound(starts.begin(), starts.end(), beat) - starts.begin()) - 1;
      // A chord already on the row wins, so of two labels landing on one row the earlier stays.
      if (idx >= 0 && !merged[static_cast<std::size_t>(idx)].chord) merged[static_cast<std::size_t>(idx)].chord = label;
    }
  }

  std::vector<std::optional<std::string>> note_lyrics;
  if (params.lyrics && !params.lyrics->empty()) {
    note_lyrics = assign_lyrics(merged, *params.lyrics);
  } else {
    // One empty entry per row is needed; an empty list would make rows_to_measures drop every row.
    note_lyrics.assign(merged.size(), std::nullopt);
  }
  const MeasureMap measures = rows_to_measures(merged, note_lyrics, bpb, params.key_fifths, params.max_measures);

  std::string measure_texts;
  // With no measures at all, last is 0, so the loop still writes one bar of filler.
  const std::int64_t last = measures.empty() ? 0 : measures.rbegin()->first;
  // One unpitched, unstruck item per beat, which measure_xml writes as rests marked N.C.
  const std::vector<MeasureItem> filler(static_cast<std::size_t>(bpb),
                                        MeasureItem{1.0, "No Chord", std::nullopt, std::nullopt, std::nullopt,
                                                    false, std::nullopt, std::nullopt, std::nullopt});
  // Walks every index from 0 so that holes get the filler; negative indexes are not written. The
  // (m + 1) % 4 flag breaks the line after measures 4, 8 and so on, counted from 1.
  for (std::int64_t m = 0; m <= last; ++m) {
    const auto it = measures.find(m);
    measure_texts += measure_xml(it != measures.end() ? it->second : filler, m == 0, (m + 1) % 4 == 0,
                                 text_chords, bpb, params.denominator, params.key_fifths, params.clef);
  }

  // The clef changes the names and the default clef only; the instrument id stays piano.
  const bool bass = params.clef == "bass";
  const std::string_view part_name = bass ? "Bajo" : "Piano";
  const std::string_view short_name = bass ? "Bajo" : "Pno.";
  const std::string escaped_title = escape_text(title);

  std::string doc;
  doc.reserve(measure_texts.size() + 1024);
  line(doc, 0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  line(doc, 0, "<museScore version=\"4.50\">");
  line(doc, 2, "<Score>");
  line(doc, 4, "<Division>480</Division>");
  line(doc, 4, "<metaTag name=\"workTitle\">" + escaped_title + "</metaTag>");
  line(doc, 4, "<Part>");
  line(doc, 6, "<Staff id=\"1\">");
  line(doc, 8, "<StaffType group=\"pitched\">");
  line(doc, 10, "<name>stdNormal</name>");
  // Closing tags are indented like the element's children, not like its opening tag;
  // OneBarOfOneChordExactly compares this byte for byte.
  line(doc, 10, "</StaffType>");
  if (bass) line(doc, 8, "<defaultClef>F</defaultClef>");
  line(doc, 8, "</Staff>");
  line(doc, 6, "<trackName>" + std::string(part_name) + "</trackName>");
  line(doc, 6, "<Instrument id=\"piano\">");
  line(doc, 8, "<longName>" + std::string(part_name) + "</longName>");
  line(doc, 8, "<shortName>" + std::string(short_name) + "</shortName>");
  line(doc, 8, "<trackName>" + std::string(part_name) + "</trackName>");
  line(doc, 8, "<instrumentId>keyboard.piano</instrumentId>");
  line(doc, 8, "</Instrument>");
  line(doc, 6, "</Part>");
  line(doc, 4, "<Staff id=\"1\">");
  // A hidden title still leaves a box above the staff, without text and with height 16 instead of
  // 10.
  if (params.hide_title) {
    line(doc, 6, "<VBox>");
    line(doc, 8, "<height>16</height>");
    line(doc, 8, "</VBox>");
  } else {
    line(doc, 6, "<VBox>");
    line(doc, 8, "<height>10</height>");
    line(doc, 8, "<Text>");
    line(doc, 10, "<style>title</style>");
    line(doc, 10, "<text>" + escaped_title + "</text>");
    line(doc, 10, "</Text>");
    line(doc, 8, "</VBox>");
  }
  line(doc, 0, "");
  // The measures carry their own indents and line ends, so they bypass line().
  doc += measure_texts;
  line(doc, 6, "</Staff>");
  line(doc, 4, "</Score>");
  line(doc, 2, "</museScore>");
  return doc;
}

}  // namespace tb::renderer
