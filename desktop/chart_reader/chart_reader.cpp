/*
 * Turns score XML into a list of measures with chord symbols, annotations and beat positions.
 * read_mscx loads a file and hands its text to read_mscx_text, which parses it, picks a staff and
 * walks its measures in order. The time signature carries over from one measure to the next, while
 * the beat starts at zero in each and moves on only with chords and rests. The helpers search the
 * tree below a node, spell chords, compute note lengths and test free text against the chord
 * pattern. Malformed XML and a score without measures throw ValueError.
 */
#include "tb/chart_reader.h"

#include <sys/random.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>

#include "tb/error.h"
#include "tb/files.h"
#include "tb/utf8.h"

namespace tb::chart_reader {
namespace {

bool named(const pugi::xml_node& node, const char* name) {
  // pugixml also gives names to processing instructions and declarations, so the name alone would
  // not prove an element.
  return node.type() == pugi::node_element && std::string_view(node.name()) == name;
}

// Character data of an element up to its first child element, as an element
// tree reads it: white space kept, comments left out.
std::string text_of(const pugi::xml_node& node) {
  std::string out;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    // Text after a child element is not read: C, then a child element, then m gives just C.
    if (child.type() == pugi::node_element) break;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// The first element named `name` among the descendants of `node`, in document order.
pugi::xml_node first_below(const pugi::xml_node& node, const char* name) {
  return node.find_node([name](const pugi::xml_node& n) { return named(n, name); });
}

// An absent element and an empty one both give an empty string, which callers take as the cue for
// their fallback.
std::string text_below(const pugi::xml_node& node, const char* name) {
  const pugi::xml_node found = first_below(node, name);
  return found ? text_of(found) : std::string();
}

const icu::RegexPattern& chord_pattern() {
  // Compiled on first use and then shared. Initialisation of a local static is thread-safe, and if
  // it throws, the next call tries again. Match state lives in the matcher each caller makes, not
  // in the pattern.
  static const std::unique_ptr<icu::RegexPattern> pattern = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(CHORD),
                                                                    UREGEX_CASE_INSENSITIVE, where, status));
    if (U_FAILURE(status)) throw RuntimeError(std::string("chord pattern: ") + u_errorName(status));
    return p;
  }();
  return *pattern;
}

// The numerator in force: the first sigN (sigD) child of a TimeSig below the
// measure, when it has text.
std::optional<std::int64_t> signature_part(const pugi::xml_node& measure, const char* part) {
  const pugi::xml_node found = measure.find_node(
      [part](const pugi::xml_node& n) { return named(n, part) && named(n.parent(), "TimeSig"); });
  // No value means no change: the caller keeps the number from the measure before.
  if (!found) return std::nullopt;
  const std::string text = text_of(found);
  if (text.empty()) return std::nullopt;
  return int_literal(text);
}

bool line_break_below(const pugi::xml_node& measure) {
  bool line = false;
  // find_node stops at the first node for which this returns true. A LayoutBreak with another
  // subtype returns false, so the search goes on past it.
  measure.find_node([&line](const pugi::xml_node& n) {
    if (!named(n, "LayoutBreak")) return false;
    for (const pugi::xml_node& child : n.children("subtype"))
      if (text_of(child) == "line") line = true;
    return line;
  });
  return line;
}

std::string parse_message(const pugi::xml_parse_result& result, std::string_view xml) {
  std::size_t line = 1, column = 0;
  // The offset is signed, so it is raised to zero before the cast, then held to the text's length.
  const auto end = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::ptrdiff_t>(result.offset, 0)), xml.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (xml[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return std::string(result.description()) + ": line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

std::string identity() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // carries on from got until all 16 are filled.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RuntimeError("no random bytes for an identifier");
    }
    got += static_cast<std::size_t>(n);
  }
  // The masks keep the remaining random bits: 0xAB becomes 0x4B here, and 0xFF would become 0xBF
  // in the next step.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // 32 hex digits, four hyphens and the terminator.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

const char* tpc_name(std::int64_t tpc) {
  // Numbers outside the table are named C instead of failing. The test has to come before the
  // subtraction below, whose negative result would become a huge index.
  if (tpc < TPC_FIRST || tpc >= TPC_FIRST + static_cast<std::int64_t>(TPC.size())) return "C";
  return TPC[static_cast<std::size_t>(tpc - TPC_FIRST)];
}

std::string normalized(std::string_view symbol) {
  static constexpr std::pair<std::string_view, std::string_view> SIGNS[] = {
      {"\u266D", "b"}, {"\u266F", "#"}, {"\u0394", "maj"}, {"\u00B0", "dim"}};
  std::string out(symbol);
  // Handles one kind of sign at a time over the whole text. The inner loop copies the stretch
  // before each sign and its plain form, then moves from past the sign; the tail after the last
  // one is added at the end. C, U+0394, 7 becomes Cmaj7.
  for (const auto& [sign, plain] : SIGNS) {
    std::string next;
    std::size_t from = 0;
    for (std::size_t at; (at = out.find(sign, from)) != std::string::npos; from = at + sign.size())
      next.append(out, from, at - from).append(plain);
    out = next.append(out, from);
  }
  return out;
}

bool is_chord_symbol(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  std::unique_ptr<icu::RegexMatcher> matcher(chord_pattern().matcher(input, status));
  // matches wants the whole text to fit the pattern; a chord inside a longer text is not enough.
  // If creating the matcher failed, the status test keeps it from being used.
  const bool match = U_SUCCESS(status) && matcher->matches(status);
  if (U_FAILURE(status)) throw RuntimeError(std::string("chord pattern: ") + u_errorName(status));
  return match;
}

// Joins root, quality and bass in that order: a root named D, the name m7 and a base named G give
// Dm7/G. With none of these elements the result is empty, and the callers drop it.
std::string harmony(const pugi::xml_node& node) {
  std::string quality = text_below(node, "name");
  if (quality.empty()) quality = text_below(node, "text");
  std::string suffix;
  if (const pugi::xml_node base = first_below(node, "base")) suffix = std::string("/") + tpc_name(int_literal(text_of(base)));
  const pugi::xml_node root = first_below(node, "root");
  // A name that starts with its letter already holds the root.
  if ((!quality.empty() && quality[0] >= 'A' && quality[0] <= 'G') || !root) return normalized(quality + suffix);
  return normalized(tpc_name(int_literal(text_of(root))) + quality + suffix);
}

// Gives the length in quarter notes. An explicit fraction of a whole note wins over the named
// type: z 3 and n 8 give 4 * 3 / 8 = 1.5.
double duration(const pugi::xml_node& node, std::int64_t numerator) {
  if (const pugi::xml_node d = first_below(node, "duration")) {
    const std::string z = d.attribute("z").value(), n = d.attribute("n").value();
    if (!z.empty() && !n.empty()) {
      const std::int64_t over = int_literal(n);
      // A denominator of zero or less is not used; the named type decides instead.
      if (over > 0) return 4.0 * (static_cast<double>(int_literal(z)) / static_cast<double>(over));
    }
  }
  std::string type = text_below(node, "durationType");
  if (type.empty()) type = "quarter";
  // Also the value for a type name not listed below, which thus counts as a quarter.
  double value = 1.0;
  if (type == "whole") value = 4.0;
  else if (type == "half") value = 2.0;
  else if (type == "eighth") value = 0.5;
  else if (type == "16th") value = 0.25;
  else if (type == "32nd") value = 0.125;
  else if (type == "measure") value = static_cast<double>(numerator);
  const std::string dots_text = text_below(node, "dots");
  const std::int64_t dots = dots_text.empty() ? 0 : int_literal(dots_text);
  // Each dot adds half of what the one before added: a half note with two dots gives 2 * (2 -
  // 0.25) = 3.5.
  return dots == 0 ? value : value * (2.0 - std::pow(0.5, static_cast<double>(dots)));
}

// Both arrays are written even when empty, so their keys are present for every measure.
Json to_json(const Measure& m) {
  Json chords = Json::array(), annotations = Json::array();
  for (const auto& c : m.chords) chords.push_back(Json{{"id", c.id}, {"beat", c.beat}, {"symbol", c.symbol}});
  for (const auto& a : m.annotations)
    annotations.push_back(Json{{"id", a.id}, {"kind", a.kind}, {"beat", a.beat}, {"text", a.text}});
  Json out = Json::object();
  out["id"] = m.id;
  out["number"] = m.number;
  out["sourceIndex"] = m.source_index;
  out["numerator"] = m.numerator;
  out["denominator"] = m.denominator;
  out["chords"] = std::move(chords);
  out["annotations"] = std::move(annotations);
  out["breakAfter"] = m.break_after;
  out["isHidden"] = m.is_hidden;
  return out;
}

std::vector<Measure> read_mscx(const std::filesystem::path& file, const IdSource& ids) {
  return read_mscx_text(files::read_file(file, files::MAX_DOCUMENT_BYTES), ids);
}

// ids is called for the measure first, then once for each chord or annotation that is kept.
// Entries dropped as empty or repeated use up no identifier.
std::vector<Measure> read_mscx_text(std::string_view xml, const IdSource& ids) {
  pugi::xml_document doc;
  // White-space-only text stays, as an element tree keeps it.
  const pugi::xml_parse_result parsed =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata);
  if (!parsed) throw ValueError(parse_message(parsed, xml));

  // Staff elements inside Part only describe the staff: the music is in the first
  // Staff that holds measures.
  const auto holds_measures = [](const pugi::xml_node& n) { return named(n, "Staff") && n.child("Measure"); };
  const pugi::xml_node root = doc.document_element();
  // The root is tested on its own because find_node looks only at descendants.
  const pugi::xml_node staff = holds_measures(root) ? root : root.find_node(holds_measures);
  if (!staff) throw ValueError(NO_MEASURES);

  // Kept outside the loop so that a measure without a TimeSig inherits the last one; 4/4 holds
  // until the first.
  std::int64_t numerator = 4, denominator = 4;
  std::vector<Measure> measures;
  std::int64_t index = 0;
  for (const pugi::xml_node& element : staff.children("Measure")) {
    if (const auto n = signature_part(element, "sigN")) numerator = *n;
    if (const auto d = signature_part(element, "sigD")) denominator = *d;
    Measure m;
    m.id = ids();
    const std::string number = element.attribute("number").value();
    // A measure without a number gets its position counted from 1, while source_index counts from
    // 0.
    m.number = number.empty() ? index + 1 : int_literal(number);
    m.source_index = index;
    m.numerator = numerator;
    m.denominator = denominator;
    m.break_after = line_break_below(element);

    const auto annotate = [&](const char* kind, double beat, const std::string& text) {
      if (!text.empty()) m.annotations.push_back({ids(), kind, beat, text});
    };
    // Only the first voice is read; without one, the measure itself.
    const pugi::xml_node voice = element.child("voice");
    const pugi::xml_node container = voice ? voice : element;
    double beat = 0.0;
    for (const pugi::xml_node& child : container.children()) {
      if (child.type() != pugi::node_element) continue;
      const std::string_view name = child.name();
      if (name == "Harmony") {
        // Takes the beat reached so far, before the next note moves it on. A harmony, a half note
        // and another harmony give beats 0 and 2.
        std::string symbol = harmony(child);
        if (!symbol.empty()) m.chords.push_back({ids(), beat, std::move(symbol)});
      } else if (name == "StaffText") {
        const std::string text = strip_white(text_below(child, "text"));
        if (!text.empty() && is_chord_symbol(text)) m.chords.push_back({ids(), beat, normalized(text)});
        else annotate("smallText", beat, text);
      } else if (name == "RehearsalMark") {
        annotate("rehearsalMark", beat, text_below(child, "text"));
      } else if (name == "Expression") {
        annotate("expression", beat, text_below(child, "text"));
      } else if (name == "Chord" || name == "Rest") {
        // Lyrics belong to the start of their note, so they are added before beat advances.
        for (const pugi::xml_node& lyrics : child.children("Lyrics"))
          for (const pugi::xml_node& text : lyrics.children("text")) annotate("smallText", beat, strip_white(text_of(text)));
        beat += duration(child, numerator);
      }
    }
    if (!voice) {
      // Chord symbols nested deeper in a voice-less measure are spread over the bar.
      std::vector<pugi::xml_node> nested;
      // Returning false each time makes find_node visit every descendant. That includes harmonies
      // directly in the measure, which the loop above has already added, hence the test for
      // repeats below.
      element.find_node([&nested](const pugi::xml_node& n) {
        if (named(n, "Harmony")) nested.push_back(n);
        return false;
      });
      const double spread = static_cast<double>(std::max<std::size_t>(nested.size(), 1));
      for (std::size_t i = 0; i < nested.size(); ++i) {
        std::string symbol = harmony(nested[i]);
        if (symbol.empty()) continue;
        // Compared by symbol alone, whatever the beat, so a symbol already in the measure is not
        // added again from here.
        const bool present = std::any_of(m.chords.begin(), m.chords.end(), [&](const ChordEntry& c) { return c.symbol == symbol; });
        if (!present)
          m.chords.push_back({ids(), static_cast<double>(i) * static_cast<double>(numerator) / spread, std::move(symbol)});
      }
    }
    measures.push_back(std::move(m));
    ++index;
  }
  return measures;
}

}  // namespace tb::chart_reader
