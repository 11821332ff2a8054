// Keys, pitch spelling, Nashville numbers, chord symbols and score-text escaping.
#include <algorithm>

#include "detail.h"
#include "tb/error.h"
#include "tb/renderer_core.h"
#include "tb/text.h"
#include "tb/utf8.h"

namespace tb::renderer {

using core_detail::line;

namespace {

constexpr std::string_view NO_CHORD_LABEL = "No Chord";
constexpr std::string_view FLAT_SIGN = "\u266d";
constexpr std::string_view SHARP_SIGN = "\u266f";

bool is_note_letter(char c) { return c >= 'A' && c <= 'G'; }

// An accidental at text[i]: "b", "#", or the flat / sharp sign; gives the
// normalised character and the number of bytes it takes.
std::optional<std::pair<char, std::size_t>> accidental_at(std::string_view text, std::size_t i) {
  // Callers may ask one place past the last character, as match does for a label of a single
  // letter, so an index at or beyond the end means no accidental.
  if (i >= text.size()) return std::nullopt;
  if (text[i] == 'b' || text[i] == '#') return std::pair{text[i], std::size_t{1}};
  const std::string_view rest = text.substr(i);
  if (rest.starts_with(FLAT_SIGN)) return std::pair{'b', FLAT_SIGN.size()};
  if (rest.starts_with(SHARP_SIGN)) return std::pair{'#', SHARP_SIGN.size()};
  return std::nullopt;
}

// The pattern's "$": the end of the text, or just before a final line feed.
bool at_end(std::string_view text, std::size_t i) { return i == text.size() || (i + 1 == text.size() && text[i] == '\n'); }

// The search resumes after the inserted text, so a replacement is not scanned again. The pattern
// must not be empty: find would match at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// The result is a view into the argument and lives no longer than the text behind it. Blank input
// gives an empty view.
std::string_view strip_space(std::string_view s) {
  constexpr std::string_view SPACE = " \t\n\r\v\f";
  const std::size_t a = s.find_first_not_of(SPACE);
  if (a == std::string_view::npos) return {};
  const std::size_t b = s.find_last_not_of(SPACE);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::optional<int> root_tpc(std::string_view name) {
  for (const NamedTpc& entry : ROOT_TPC)
    if (entry.name == name) return entry.tpc;
  return std::nullopt;
}

// Splits a label into root, quality and optional bass. "F#m7b5" gives root F# and quality m7b5;
// "G/B" gives root G, an empty quality and bass B. Flat and sharp signs are stored as b and #, so
// later lookups see one spelling.
std::optional<ChordParts> ChordPartsPattern::match(std::string_view label) const {
  if (label.empty() || !is_note_letter(label[0])) return std::nullopt;
  ChordParts parts;
  parts.root = std::string(1, label[0]);
  std::size_t i = 1;
  if (const auto acc = accidental_at(label, 1)) {
    parts.root += acc->first;
    i += acc->second;
  }
  const std::string_view rest = label.substr(i);
  // The shortest quality after which either the end or "/" plus a note and the end follows.
  for (std::size_t p = 0; p <= rest.size(); ++p) {
    if (p > 0 && rest[p - 1] == '\n') return std::nullopt;  // the quality cannot span a line feed
    if (p + 1 < rest.size() && rest[p] == '/' && is_note_letter(rest[p + 1])) {
      std::string bass(1, rest[p + 1]);
      const auto acc = accidental_at(rest, p + 2);
      if (acc && at_end(rest, p + 2 + acc->second)) {
        bass += acc->first;
      } else if (!at_end(rest, p + 2)) {
        // A note after the slash counts as a bass only if the label ends there. In "C/Gsus" the
        // bass is dropped, the scan goes on, and the quality becomes "/Gsus".
        bass.clear();
      }
      if (!bass.empty()) {
        parts.quality = std::string(rest.substr(0, p));
        parts.bass = std::move(bass);
        return parts;
      }
    }
    if (at_end(rest, p)) {
      parts.quality = std::string(rest.substr(0, p));
      return parts;
    }
  }
  return std::nullopt;
}

// Turns a key name into a signed count of fifths from its place in CIRCLE, negative for flats. The
// name must match an entry exactly once a final m is removed; otherwise there is no value.
std::optional<int> key_fifths(std::string_view key) {
  const bool minor = key.ends_with('m');
  const std::string_view tonic = minor ? key.substr(0, key.size() - 1) : key;
  const auto* it = std::find(std::begin(CIRCLE), std::end(CIRCLE), tonic);
  if (it == std::end(CIRCLE)) return std::nullopt;
  // Zero fifths lies at index 8 for major and three places further, at 11, for minor, so both
  // modes can share one table.
  const int fifths = static_cast<int>(it - std::begin(CIRCLE)) - (minor ? 11 : 8);
  // Counts beyond seven move by twelve to the key that sounds the same: 8 becomes -4, and -8
  // becomes 4.
  if (fifths < -7) return fifths + 12;
  if (fifths > 7) return fifths - 12;
  return fifths;
}

int melody_tpc(int midi, std::optional<int> key_fifths) {
  // A missing key counts as 0 fifths and so takes the sharp table.
  const int* table = key_fifths.value_or(0) < 0 ? TPC_FLAT : TPC_SHARP;
  return table[floor_mod(std::int64_t{midi}, 12)];
}

// Picks the note a slash is written on, with separate limits for each clef: the bass clef changes
// at -4 and 4 fifths, any other clef string at -1 and 7. A missing key counts as 0 and takes the
// middle case.
SlashNote slash_spelling(std::optional<int> key_fifths, std::string_view clef) {
  const int fifths = key_fifths.value_or(0);
  if (clef == "bass") {
    if (fifths <= -4) return {49, 9};
    if (fifths >= 4) return {51, 23};
    return {50, 16};
  }
  if (fifths <= -1) return {70, 12};
  if (fifths >= 7) return {72, 26};
  return {71, 19};
}

std::optional<int> pitch_class(std::string_view note) {
  if (note.empty() || PITCH_CLASS(note[0]) < 0) return std::nullopt;
  std::int64_t value = PITCH_CLASS(note[0]);
  // Accidentals add up, so "##" raises by two, and other characters are ignored. The sum may leave
  // 0 to 11, which the final floor_mod corrects: -1 becomes 11.
  for (const char c : note.substr(1)) {
    if (c == '#') ++value;
    else if (c == 'b') --value;
  }
  return static_cast<int>(floor_mod(value, 12));
}

std::string nashville_name(std::string_view chord, std::string_view key) {
  std::string_view tonic_text = key;
  // Only the mode letter is removed, so a minor key counts its degrees from its own tonic and not
  // from the relative major.
  if (tonic_text.ends_with('m')) tonic_text.remove_suffix(1);
  const std::optional<int> tonic = pitch_class(strip_space(tonic_text));
  const std::optional<ChordParts> parts = CHORD_PARTS.match(chord);
  // When the key or the chord cannot be read, the label comes back as it is, except that the
  // no-chord label is shortened.
  if (!tonic || !parts) return chord == NO_CHORD_LABEL ? std::string("N.C.") : std::string(chord);
  const auto degree = [&](const std::string& note) {
    // The dereference relies on match, whose roots and basses begin with a letter from A to G.
    // floor_mod keeps the index valid for notes below the tonic: a difference of -2 becomes degree
    // index 10.
    return NASHVILLE_DEGREES[floor_mod(std::int64_t{*pitch_class(note)} - *tonic, 12)];
  };
  std::string out(degree(parts->root));
  out += parts->quality;
  if (parts->bass) {
    out += '/';
    out += degree(*parts->bass);
  }
  return out;
}

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = decode_utf8_sequence(text, i);
    const std::string_view bytes = text.substr(i, seq.length);
    // The index moves on before the switch because its cases continue the outer loop. Advancing
    // later would decode the same character forever.
    i += seq.length;
    switch (seq.code_point) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      case '"': out += "&quot;"; continue;
      case '\'': out += "&#x27;"; continue;
      default: break;
    }
    // A malformed sequence becomes one replacement character, so broken bytes do not reach the
    // score and the reader can see that something stood there.
    if (seq.fault != Utf8Fault::none) {
      append_utf8(out, REPLACEMENT_CHARACTER);
      continue;
    }
    // XML 1.0 allows no control character but tab, line feed and carriage
    // return, and neither U+FFFE nor U+FFFF.
    const char32_t cp = seq.code_point;
    if (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') continue;
    if (cp == 0xFFFE || cp == 0xFFFF) continue;
    out.append(bytes);
  }
  return out;
}

std::string staff_text_xml(std::string_view chord) {
  const std::string_view shown = chord == NO_CHORD_LABEL ? std::string_view("N.C.") : chord;
  std::string out;
  line(out, 10, "<StaffText>");
  line(out, 12, "<style>staff</style>");
  line(out, 12, "<text>" + escape_text(shown) + "</text>");
  line(out, 12, "</StaffText>");
  return out;
}

// The result depends on how far the label can be read. One that does not parse gives an empty
// string, and one whose root or bass has no ROOT_TPC entry falls back to staff text.
std::string harmony_xml(std::string_view chord) {
  std::string out;
  if (chord == NO_CHORD_LABEL) {
    line(out, 10, "<Harmony>");
    line(out, 12, "<name>N.C.</name>");
    line(out, 12, "</Harmony>");
    return out;
  }
  const std::optional<ChordParts> parts = CHORD_PARTS.match(chord);
  if (!parts) return out;
  const std::optional<int> root = root_tpc(parts->root);
  std::optional<int> base;
  if (parts->bass) base = root_tpc(*parts->bass);
  if (!root || (parts->bass && !base)) return staff_text_xml(chord);

  // Parentheses are dropped from these three qualities, so "Eb(maj7)" is written with the name
  // maj7.
  std::string name = replace_all(parts->quality, "(maj7)", "maj7");
  name = replace_all(std::move(name), "(7)", "7");
  name = replace_all(std::move(name), "(6)", "6");
  // Removing the parentheses can run two parts together: "sus4(7)" has just become "sus47", which
  // is put into the usual order as 7sus4.
  if (name == "sus47") name = "7sus4";

  line(out, 10, "<Harmony>");
  line(out, 12, "<root>" + std::to_string(*root) + "</root>");
  if (base) line(out, 12, "<base>" + std::to_string(*base) + "</base>");
  // A plain major chord has an empty quality and gets no name element, so "G/B" writes only its
  // root and base.
  if (!name.empty()) line(out, 12, "<name>" + escape_text(name) + "</name>");
  line(out, 12, "</Harmony>");
  return out;
}

}  // namespace tb::renderer
