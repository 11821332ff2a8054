// Measure elements of the score: measures, chords, rests, ties and lyrics.
#include "detail.h"
#include "tb/error.h"
#include "tb/renderer_core.h"

namespace tb::renderer {

using core_detail::line;

namespace {

// The chord symbol placed before a Chord or Rest, or nothing.
void append_symbol(std::string& out, std::optional<std::string_view> show_harmony, bool text_chords) {
  // An empty label counts the same as an absent one. A label that is present can still add
  // nothing: "N.C." printed as harmony yields no symbol, while text_chords sends the label through
  // staff text instead.
  if (!show_harmony || show_harmony->empty()) return;
  out += text_chords ? staff_text_xml(*show_harmony) : harmony_xml(*show_harmony);
}

// Dots are written before the duration type, and only when there are some. 1.5 beats gives one dot
// and then quarter, 0.75 gives one dot and then eighth, and 1.0 gives quarter alone.
void append_value(std::string& out, double duration_beats) {
  const NoteValue value = notation_duration(duration_beats);
  if (value.dots != 0) line(out, 12, "<dots>" + std::to_string(value.dots) + "</dots>");
  line(out, 12, "<durationType>" + std::string(value.type) + "</durationType>");
}

// The view borrows the characters of the given string, so the string must outlive it. In
// measure_xml the items stay alive for the whole loop, which covers each use.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// A whole number keeps its denominator, so Fraction(2) is written as 2/1.
std::string fraction_text(const tb::Fraction& fraction) { return fraction.text(); }

// A zero part is left out, and two zero parts leave an empty location element. The signs of the
// parts are independent: one measure forward with -7/8 is a net step of an eighth note in 4/4.
// Closing tags stand at the indent of the children, here and in the other elements.
std::string location_xml(const TieLocation& location) {
  std::string out;
  line(out, 18, "<location>");
  if (location.measures != 0) line(out, 20, "<measures>" + std::to_string(location.measures) + "</measures>");
  if (location.fraction != Fraction(0))
    line(out, 20, "<fractions>" + fraction_text(location.fraction) + "</fractions>");
  line(out, 20, "</location>");
  return out;
}

// The end of an incoming tie is written before the start of an outgoing one, so a note in the
// middle of a chain gets both spanners. Only the start carries the id; with prev_location alone,
// slur_id goes unused.
std::string tie_spanners(const std::optional<TieLocation>& prev_location,
                         const std::optional<TieLocation>& next_location, std::optional<std::string_view> slur_id) {
  std::string out;
  if (prev_location) {
    line(out, 14, "<Spanner type=\"Slur\">");
    line(out, 16, "<prev>");
    out += location_xml(*prev_location);
    line(out, 18, "</prev>");
    line(out, 16, "</Spanner>");
  }
  if (next_location) {
    line(out, 14, "<Spanner type=\"Slur\">");
    line(out, 16, "<Slur>");
    // A missing id and an empty one both fall back to tb0, so the eid element is never blank.
    const std::string_view eid = slur_id && !slur_id->empty() ? *slur_id : std::string_view("tb0");
    line(out, 18, "<eid>" + escape_text(eid) + "</eid>");
    line(out, 18, "</Slur>");
    line(out, 16, "<next>");
    out += location_xml(*next_location);
    line(out, 18, "</next>");
    line(out, 16, "</Spanner>");
  }
  return out;
}

std::string lyrics_xml(std::optional<std::string_view> lyric) {
  std::string out;
  if (!lyric || lyric->empty()) return out;
  line(out, 12, "<Lyrics>");
  line(out, 14, "<text>" + escape_text(*lyric) + "</text>");
  line(out, 14, "</Lyrics>");
  return out;
}

std::string chord_xml(double duration_beats, std::optional<std::string_view> show_harmony, bool text_chords,
                      const std::optional<TieLocation>& tie_prev, const std::optional<TieLocation>& tie_next,
                      std::optional<std::string_view> slur_id, std::optional<std::string_view> lyric,
                      std::optional<int> pitch, std::optional<int> tpc, SlashNote slash_note) {
  // Checked before any text is built. The reverse case is accepted: a tpc without a pitch is
  // ignored, because both values below are chosen by whether pitch is set.
  if (pitch && !tpc) throw ValueError("a sung pitch needs its tonal pitch class");
  std::string out;
  append_symbol(out, show_harmony, text_chords);
  line(out, 10, "<Chord>");
  append_value(out, duration_beats);
  // Within the chord the order is value, ties, lyrics, note, and the tests compare the text
  // exactly.
  if (tie_prev || tie_next) out += tie_spanners(tie_prev, tie_next, slur_id);
  out += lyrics_xml(lyric);
  line(out, 12, "<Note>");
  line(out, 14, "<pitch>" + std::to_string(pitch ? *pitch : slash_note.pitch) + "</pitch>");
  line(out, 14, "<tpc>" + std::to_string(pitch ? *tpc : slash_note.tpc) + "</tpc>");
  // The slash head marks a strummed beat; a sung note keeps the ordinary head.
  if (!pitch) line(out, 14, "<head>slash</head>");
  line(out, 14, "</Note>");
  line(out, 12, "</Chord>");
  return out;
}

// Follows the layout of chord_xml without ties or a note: the symbol stands before the element,
// the lyric after the value.
std::string rest_xml(double duration_beats, std::optional<std::string_view> show_harmony, bool text_chords,
                     std::optional<std::string_view> lyric) {
  std::string out;
  append_symbol(out, show_harmony, text_chords);
  line(out, 10, "<Rest>");
  append_value(out, duration_beats);
  out += lyrics_xml(lyric);
  line(out, 12, "</Rest>");
  return out;
}

// Durations are written as given, and their sum is not compared with the time signature. A
// ValueError from a sung item without a tonal pitch class leaves this method, so no partial
// measure is returned.
std::string measure_xml(const std::vector<MeasureItem>& items, bool first, bool title_break, bool text_chords,
                        int numerator, int denominator, std::optional<int> key_fifths, std::string_view clef) {
  // Lines joined with line feeds: an element text already ends with one, so an
  // empty line follows every chord or rest.
  std::string out;
  line(out, 6, "<Measure>");
  if (title_break) {
    line(out, 8, "<LayoutBreak>");
    line(out, 10, "<subtype>line</subtype>");
    line(out, 10, "</LayoutBreak>");
  }
  line(out, 8, "<voice>");
  if (first) {
    // No key and a key of zero fifths both print no key signature. The time signature below is
    // printed in the first measure in either case.
    if (key_fifths && *key_fifths != 0) {
      line(out, 10, "<KeySig>");
      line(out, 12, "<concertKey>" + std::to_string(*key_fifths) + "</concertKey>");
      line(out, 12, "</KeySig>");
    }
    line(out, 10, "<TimeSig>");
    line(out, 12, "<sigN>" + std::to_string(numerator) + "</sigN>");
    line(out, 12, "<sigD>" + std::to_string(denominator) + "</sigD>");
    line(out, 12, "</TimeSig>");
  }
  // Worked out for each measure, not just the first, so key_fifths and clef must be passed every
  // time even though the key signature is printed once. With four sharps in bass clef the slash
  // becomes pitch 51 with tpc 23.
  const SlashNote slash_note = slash_spelling(key_fifths, clef);
  for (const MeasureItem& item : items) {
    if (item.is_hit) {
      out += chord_xml(item.duration, view(item.chord), text_chords, item.tie_prev, item.tie_next, view(item.slur_id),
                       view(item.lyric), item.pitch, item.tpc, slash_note);
    } else {
      out += rest_xml(item.duration, view(item.chord), text_chords, view(item.lyric));
    }
    out.push_back('\n');
  }
  line(out, 10, "</voice>");
  line(out, 8, "</Measure>");
  return out;
}

}  // namespace tb::renderer
