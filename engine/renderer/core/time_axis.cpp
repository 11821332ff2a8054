// Chord timeline reading and beat coordinates.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "detail.h"
#include "tb/bass_aware_chords.h"
#include "tb/error.h"
#include "tb/files.h"
#include "tb/renderer_core.h"
#include "tb/text.h"
#include "tb/utf8.h"

namespace tb::renderer {

namespace {

// Fields are separated by spaces and tabs alone; any other byte belongs to a stamp or a label.
bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void check_beats_per_bar(int beats_per_bar) {
  if (beats_per_bar < 1 || beats_per_bar > MAX_BEATS_PER_BAR)
    throw ValueError("beats per bar must lie in 1.." + std::to_string(MAX_BEATS_PER_BAR) + ", got " +
                     std::to_string(beats_per_bar));
}

namespace core_detail {
// Accepts both signs and the limit itself. The finite test is needed because NaN compares false
// with everything and would pass the range test.
void check_beats_value(double x, std::string_view what) {
  if (!std::isfinite(x) || std::fabs(x) > MAX_CHART_BEATS)
    throw ValueError(std::string(what) + " " + float_repr(x) + " is not a beat within the longest chart (" +
                     float_repr(MAX_CHART_BEATS) + " beats)");
}
}  // namespace core_detail

double seconds(std::string_view stamp) {
  // Same reading as the combiner's: integer minutes, decimal seconds.
  return bass_aware_chords::_seconds(stamp);
}

namespace {

// Calls `visit(line_no, stamp, label)` for each line that holds both a stamp
// and a label, in file order.
template <class Visit>
void for_each_row(std::string_view text, Visit visit) {
  // Counts blank and comment lines too, so that a number in an error message matches the file.
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // CR LF is stepped over as one line end; taken as two it would double the line numbers. A last
    // line without an end leaves `pos` at the text size, which stops the loop.
    if (pos < text.size()) pos += (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
    ++line_no;

    // Looks at the very first byte, before blanks are skipped, so an indented "#" is read as a
    // stamp.
    if (line.empty() || line.front() == '#') continue;
    std::size_t a = 0;
    while (a < line.size() && is_blank(line[a])) ++a;
    std::size_t b = a;
    while (b < line.size() && !is_blank(line[b])) ++b;
    const std::string_view stamp = line.substr(a, b - a);
    std::size_t c = b;
    while (c < line.size() && is_blank(line[c])) ++c;
    // Trims the end only; blanks inside a label such as "No Chord" are kept.
    std::size_t d = line.size();
    while (d > c && is_blank(line[d - 1])) --d;
    if (stamp.empty() || c >= d) continue;  // not both a stamp and a label
    visit(line_no, stamp, line.substr(c, d - c));
  }
}

}  // namespace

// Rows keep their file order and are not sorted by time. The first unreadable stamp throws, so a
// caller gets the whole list or none of it.
std::vector<TimedChord> parse_chords_text(std::string_view text) {
  if (const std::optional<Utf8Error> bad = find_invalid_utf8(text))
    throw ValueError("chord timeline is not valid UTF-8 (byte " + std::to_string(bad->position) + ")");
  // Left in place, the mark would become part of the first stamp or hide a "#" on the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

  // Counted first and sized once, so a long timeline costs its rows and no
  // more: a growing list would hold up to twice them while it moves.
  std::size_t candidates = 0;
  // This is an upper bound, since the second pass drops repeats; `push_back` therefore stays
  // within the reserved space.
  for_each_row(text, [&](std::size_t, std::string_view, std::string_view) { ++candidates; });
  std::vector<TimedChord> rows;
  rows.reserve(candidates);
  for_each_row(text, [&](std::size_t line_no, std::string_view stamp, std::string_view label) {
    double t = 0.0;
    try {
      t = seconds(stamp);
    } catch (const ValueError& e) {
      throw ValueError("chord timeline line " + std::to_string(line_no) + ": \"" + std::string(stamp) +
                       "\" is not a time stamp (" + e.what() + ")");
    }
    // Besides being no usable time, NaN is unequal to itself and would defeat the repeat test
    // below.
    if (!std::isfinite(t))
      throw ValueError("chord timeline line " + std::to_string(line_no) + ": time \"" + std::string(stamp) +
                       "\" is not finite");
    // Compares with the last kept row alone, so Am, C, Am at one time all stay. The `return`
    // leaves the lambda and skips just this row.
    if (!rows.empty() && rows.back().time == t && rows.back().label == label) return;
    rows.push_back({t, std::string(label)});
  });
  return rows;
}

// A file that cannot be read throws RuntimeError with its path, while bad content throws
// ValueError from `parse_chords_text`, which runs outside the `try`.
std::vector<TimedChord> parse_chords(const std::filesystem::path& path) {
  std::string text;
  try {
    text = files::read_file(path, files::MAX_DOCUMENT_BYTES);
  } catch (const files::FileError& e) {
    throw RuntimeError("cannot read the chord timeline " + path.string() + ": " + e.reason());
  }
  return parse_chords_text(text);
}

// Turns a time into a fractional beat index by straight lines between beats, extending the first
// and last intervals outwards. `beats` must be in ascending order for the search. With beats 0.5,
// 1.0, 1.5, time 1.25 gives 1 + 0.25 / 0.5 = 1.5, and time 2.0 gives 2 + 0.5 / 0.5 = 3.
double raw_beat_coord(double t, std::span<const double> beats) {
  const std::size_t n = beats.size();
  if (n < 2) throw ValueError("at least two beats are needed for beat coordinates");
  // Index of the last beat at or before `t`, or -1 ahead of the first, hence the signed type.
  // Among equal beats it picks the last.
  const std::ptrdiff_t i = std::upper_bound(beats.begin(), beats.end(), t) - beats.begin() - 1;
  std::size_t lo = 0;  // the interval [beats[lo], beats[lo + 1]] used for the line
  double base = 0.0;
  if (i < 0) {
    lo = 0;
    base = 0.0;
  } else if (static_cast<std::size_t>(i) >= n - 1) {
    // The last beat has no interval after it, so the one before it supplies the slope; a time
    // exactly on that beat gives n - 1.
    lo = n - 2;
    base = static_cast<double>(n - 1);
  } else {
    lo = static_cast<std::size_t>(i);
    base = static_cast<double>(i);
  }
  const double step = beats[lo + 1] - beats[lo];
  // Can fire just when extrapolating: between beats the search has already stepped past equal
  // times, so that interval is never empty.
  if (step == 0.0)
    throw ValueError("beats " + std::to_string(lo) + " and " + std::to_string(lo + 1) + " share the time " +
                     float_repr(beats[lo]) + " s; cannot place a time between them");
  if (i < 0) return (t - beats[0]) / step;
  if (static_cast<std::size_t>(i) >= n - 1) return base + (t - beats[n - 1]) / step;
  return base + (t - beats[lo]) / step;
}

// The anchor is a raw beat coordinate, not a time in seconds; it becomes beat 0.
double beat_coord(double t, std::span<const double> beats, double anchor) {
  return raw_beat_coord(t, beats) - anchor;
}

}  // namespace tb::renderer
