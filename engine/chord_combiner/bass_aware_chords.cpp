/*
 * Adds slash basses to a main chord timeline by comparing it with a bass timeline. Text is cut
 * into lines, LINE picks out the stamped rows, and _seconds and ROOT turn their parts into times
 * and pitch classes. For each main row the combiner asks _bass_over which bass root sounds longest
 * until the next row, then appends "/bass" if that root holds enough of the window and its
 * interval qualifies. Rows that fail a test, and lines that are not rows, keep their text. The
 * self-check runs the combiner over small worked timelines.
 */
#include "tb/bass_aware_chords.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "detail/bass_aware_chords.h"
#include "tb/error.h"
#include "tb/text.h"

namespace tb::bass_aware_chords {
namespace {

// Seconds given to the last main row, which has no following row to end it.
constexpr double LAST_ROW_SPAN = 4.0;
// Share of the row's window the winning bass root must fill; exactly half is enough.
constexpr double COVERAGE_THRESHOLD = 0.5;
// Lower bound for the divisor in the coverage, in seconds.
constexpr double MIN_WINDOW = 0.000001;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The runtime's \s restricted to ASCII.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip_ascii_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Compares the whole label exactly, so case and surrounding blanks count.
bool is_no_chord(std::string_view label) {
  return std::find(NO_CHORD.begin(), NO_CHORD.end(), label) != NO_CHORD.end();
}

// Semitones above C for a natural letter, or -1 for any other character; _root passes only A to G,
// because ROOT has already matched.
int PITCH_CLASS(char letter) {
  switch (letter) {
    case 'C': return 0;
    case 'D': return 2;
    case 'E': return 4;
    case 'F': return 5;
    case 'G': return 7;
    case 'A': return 9;
    case 'B': return 11;
    default: return -1;
  }
}

std::optional<RowMatch> LinePattern::match(std::string_view line) const {
  // Stamp: two digits, ":", two digits, optional "." and one or more digits.
  if (line.size() < 5 || !is_digit(line[0]) || !is_digit(line[1]) || line[2] != ':' ||
      !is_digit(line[3]) || !is_digit(line[4]))
    return std::nullopt;
  std::size_t pos = 5;
  // A dot belongs to the stamp only when a digit follows it. In "00:02. C" the stamp stops at
  // "00:02", the rest starts with the dot, and the missing blank then rejects the line.
  if (pos < line.size() && line[pos] == '.' && pos + 1 < line.size() && is_digit(line[pos + 1])) {
    pos += 2;
    while (pos < line.size() && is_digit(line[pos])) ++pos;
  }
  const std::string_view stamp = line.substr(0, pos);
  const std::string_view rest = line.substr(pos);
  std::size_t lead = 0;
  while (lead < rest.size() && is_space(rest[lead])) ++lead;
  if (lead == 0) return std::nullopt;
  if (lead == rest.size()) {
    // Only white space: the lazy label takes the last blank when there are two or more.
    if (lead < 2) return std::nullopt;
    return RowMatch{stamp, rest.substr(lead - 1)};
  }
  // Trailing blanks are cut but inner ones stay, so "No Chord" remains one label. The loop needs
  // no lower bound because rest[lead] is known not to be a blank.
  std::size_t last = rest.size();
  while (is_space(rest[last - 1])) --last;
  return RowMatch{stamp, rest.substr(lead, last - lead)};
}

std::optional<std::string_view> RootPattern::match(std::string_view label) const {
  if (label.empty() || label[0] < 'A' || label[0] > 'G') return std::nullopt;
  const std::string_view tail = label.substr(1);
  if (!tail.empty() && (tail[0] == 'b' || tail[0] == '#')) return label.substr(0, 2);
  // These signs take three bytes in UTF-8, so letter and sign together are four bytes.
  if (tail.starts_with("\u266d") || tail.starts_with("\u266f")) return label.substr(0, 4);
  return label.substr(0, 1);
}

namespace {

// Calls `visit` on each line of `text`, at the boundaries split_lines names,
// without holding them all.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t boundary = 0;
    if (c == '\r') {
      // A carriage return and line feed pair counts as one boundary; taken singly it would yield
      // an extra empty line.
      boundary = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      // The remaining cases match the UTF-8 bytes of U+0085, U+2028 and U+2029, checking the
      // length before reading ahead.
      boundary = 1;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      boundary = 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      boundary = 3;
    }
    if (boundary) {
      visit(text.substr(start, i - start));
      i += boundary;
      start = i;
    } else {
      ++i;
    }
  }
  // Text after the last boundary is a line only if it is not empty, so "a\n" gives one line, while
  // "a\n\nb" gives three with an empty one in the middle.
  if (start < text.size()) visit(text.substr(start));
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

// Turns "minutes:seconds" into seconds: "01:30.5" gives 1 * 60 + 30.5 = 90.5. It accepts more than
// LINE does, such as a sign or blanks around either part, and throws ValueError for what it cannot
// read.
double _seconds(std::string_view stamp) {
  const std::size_t colon = stamp.find(':');
  if (colon == std::string_view::npos) throw ValueError("not enough values to unpack (expected 2, got 1)");
  const std::string minutes_text(strip_ascii_space(stamp.substr(0, colon)));
  const std::string seconds_text(strip_ascii_space(stamp.substr(colon + 1)));

  std::size_t d = (!minutes_text.empty() && (minutes_text[0] == '+' || minutes_text[0] == '-')) ? 1 : 0;
  // The first test catches an empty text and a lone sign, which all_of would accept because no
  // characters are left to check.
  if (d == minutes_text.size() ||
      !std::all_of(minutes_text.begin() + static_cast<std::ptrdiff_t>(d), minutes_text.end(), is_digit))
    throw ValueError("invalid literal for int() with base 10: '" + minutes_text + "'");
  // Read as a double, so a long run of digits cannot overflow an integer.
  const double minutes = std::strtod(minutes_text.c_str(), nullptr);

  char* end = nullptr;
  const double seconds = std::strtod(seconds_text.c_str(), &end);
  // strtod stops quietly at the first character it cannot use, so the end must be the end of the
  // text. It also reads hexadecimal, which the search for x rules out.
  if (seconds_text.empty() || end != seconds_text.c_str() + seconds_text.size() ||
      seconds_text.find_first_of("xX") != std::string::npos)
    throw ValueError("could not convert string to float: '" + seconds_text + "'");
  return minutes * 60 + seconds;
}

std::vector<Event> _events(std::string_view timeline) {
  std::vector<Event> events;
  for_each_line(timeline, [&](std::string_view line) {
    if (const auto row = LINE.match(line)) events.emplace_back(_seconds(row->stamp), std::string(row->chord));
  });
  // Only times are compared, and the sort is stable, so events with equal stamps keep their order
  // in the text.
  const auto earlier = [](const Event& a, const Event& b) { return a.at() < b.at(); };
  // Timelines are written in time order; the sort's buffer is spent only when one is not.
  if (!std::is_sorted(events.begin(), events.end(), earlier)) std::stable_sort(events.begin(), events.end(), earlier);
  return events;
}

std::optional<Root> _root(std::string_view chord) {
  const auto root = ROOT.match(chord);
  if (!root) return std::nullopt;
  std::string name(1, (*root)[0]);
  const std::string_view accidental = root->substr(1);
  if (accidental == "b" || accidental == "\u266d") name += 'b';
  if (accidental == "#" || accidental == "\u266f") name += '#';
  int value = PITCH_CLASS(name[0]);
  if (name.back() == '#') value += 1;
  else if (name.back() == 'b' && name.size() == 2) value -= 1;
  // The accidental can step outside 0 to 11, and the floor modulus wraps it back: Cb is -1 and
  // becomes 11, B# is 12 and becomes 0.
  return Root{name, static_cast<int>(floor_mod(std::int64_t{value}, 12))};
}

// Needs events in time order, as _events returns them. Gives the root with the most seconds inside
// the window from start to end, or nothing if the window is empty or no usable root overlaps it.
std::optional<BassVerdict> _bass_over(const std::vector<Event>& events, double start, double end) {
  // Events last until the next one, so only a contiguous run can overlap the
  // window; find its first member by binary search instead of scanning them all.
  if (!(end > start) || events.empty()) return std::nullopt;
  const std::size_t n = events.size();
  // First event whose end (the next event's time) lies after `start`; the last
  // event ends at `end`, which lies after `start`.
  const auto first_it = std::upper_bound(events.begin() + 1, events.end(), start,
                                         [](double t, const Event& e) { return t < e.at(); });
  // Stepping back one gives the event already sounding at start, or event 0 if all begin later.
  // With events at 0, 2.1, 4 and 6 and a window from 2 to 4, the search stops at 2.1 and i is 0.
  std::size_t i = static_cast<std::size_t>(first_it - events.begin()) - 1;

  struct Weight { int pitch_class; double seconds; std::string name; };
  std::vector<Weight> weights;  // in the order pitch classes were first seen
  for (; i < n && events[i].at() < end; ++i) {
    const double own_end = i + 1 < n ? events[i + 1].at() : end;
    const double lo = std::max(start, events[i].at());
    const double hi = std::min(end, own_end);
    // An event sharing its time with the next one has no length and is dropped here.
    if (hi <= lo || is_no_chord(events[i].chord())) continue;
    const auto root = _root(events[i].chord());
    if (!root) continue;
    auto it = std::find_if(weights.begin(), weights.end(),
                           [&](const Weight& w) { return w.pitch_class == root->pitch_class; });
    // Time is summed by pitch class, so C# and Db count together under the spelling seen first.
    if (it == weights.end()) weights.push_back({root->pitch_class, 0.0 + (hi - lo), root->name});
    else it->seconds += hi - lo;
  }
  if (weights.empty()) return std::nullopt;
  const Weight* best = &weights.front();
  // The strict comparison leaves a tie with the root that was seen first.
  for (const Weight& w : weights)
    if (w.seconds > best->seconds) best = &w;
  // Coverage is measured against the whole window, including time without a bass root: one second
  // of E in a four-second window gives 0.25.
  return BassVerdict{best->name, best->pitch_class, best->seconds / std::max(end - start, MIN_WINDOW)};
}

std::string combine_chord_timelines(std::string_view main_timeline, std::string_view bass_timeline) {
  const std::vector<Event> bass = _events(bass_timeline);
  const std::vector<std::string_view> lines_in = split_lines(main_timeline);
  // Edits go into this copy, while matching keeps reading the untouched views of main_timeline.
  std::vector<std::string> lines(lines_in.begin(), lines_in.end());

  struct Matched { std::size_t index; RowMatch row; double at; };
  std::vector<Matched> rows;
  for (std::size_t i = 0; i < lines_in.size(); ++i)
    if (const auto row = LINE.match(lines_in[i])) rows.push_back({i, *row, _seconds(row->stamp)});

  for (std::size_t p = 0; p < rows.size(); ++p) {
    const std::string_view label = rows[p].row.chord;
    // A label that already names a bass is kept, whatever the bass timeline says.
    if (label.find('/') != std::string_view::npos || is_no_chord(label)) continue;
    const auto root = _root(label);
    if (!root) continue;
    const double start = rows[p].at;
    // A row lasts until the next matched row in text order. If that row is not later, the window
    // is empty and _bass_over returns nothing.
    const double end = p + 1 < rows.size() ? rows[p + 1].at : start + LAST_ROW_SPAN;
    const auto bass_verdict = _bass_over(bass, start, end);
    if (!bass_verdict) continue;
    const std::int64_t interval = floor_mod(std::int64_t{bass_verdict->pitch_class - root->pitch_class}, 12);
    // The interval counts semitones from chord root up to bass. Gm7 over Bb gives 10 - 7 = 3 and
    // becomes Gm7/Bb; the same root (0) and a semitone above (1), such as Db under C, leave the
    // row alone. B under C is 11 and does qualify.
    if (interval != 0 && interval != 1 && bass_verdict->coverage >= COVERAGE_THRESHOLD) {
      lines[rows[p].index] =
          std::string(rows[p].row.stamp) + "  " + std::string(label) + "/" + bass_verdict->name;
    }
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Whatever boundary the input used, lines are joined with a line feed.
    if (i) out += '\n';
    out += lines[i];
  }
  if (main_timeline.ends_with('\n')) out += '\n';
  return out;
}

// Each case holds a main timeline, a bass timeline and the pieces of text the result must contain.
// An expected piece ending in a line feed right after the label also proves that no bass was
// added.
const std::vector<SelfCheckCase>& self_check_cases() {
  static const std::vector<SelfCheckCase> cases = {
      {"00:00.00  No Chord\n00:02.00  Gm7\n00:04.00  C/E\n00:06.00  F\n",
       "00:00.00  No Chord\n00:02.10  Bb\n00:04.00  G\n00:06.00  F\n",
       {"00:02.00  Gm7/Bb", "00:04.00  C/E", "00:06.00  F\n"}},
      {"00:00.00  C\n00:04.00  G\n", "00:00.00  C\n00:03.40  D\n", {"00:00.00  C\n"}},
      {"00:00.00  Eb\n00:04.00  Bb\n", "00:00.00  F\n", {"00:00.00  Eb/F"}},
      {"00:00.00  C\n00:04.00  G\n", "00:00.00  B\n", {"00:00.00  C/B"}},
      {"00:00.00  C\n00:04.00  G\n", "00:00.00  Db\n", {"00:00.00  C\n"}},
      {"00:00.00  C\n00:04.00  G\n", "00:00.00  No Chord\n00:03.00  E\n", {"00:00.00  C\n"}},
      {"00:00.00  C\n00:04.00  G\n", "00:00.00  E\n", {"00:00.00  C/E"}},
      {"00:00.00  Am\n00:04.00  G\n", "00:00.00  C\n", {"00:00.00  Am/C"}},
  };
  return cases;
}

// Throws at the first expected piece that is not found, counting cases from 1, and returns quietly
// when all are present.
void run_self_check(const std::vector<SelfCheckCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string result = combine_chord_timelines(cases[i].main_timeline, cases[i].bass_timeline);
    for (const std::string& expected : cases[i].expected) {
      if (result.find(expected) == std::string::npos)
        throw Error("self-check case " + std::to_string(i + 1) + " failed: expected " +
                    json_quote(expected) + " in " + json_quote(result));
    }
  }
}

}  // namespace tb::bass_aware_chords
