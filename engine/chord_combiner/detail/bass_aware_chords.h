#pragma once
// The combiner's parts below its interface (tb/bass_aware_chords.h): the row
// pattern, line splitting and the bass verdict over a window, for its own unit
// and its tests.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tb/bass_aware_chords.h"

namespace tb::bass_aware_chords {

// A row split into its stamp text and its label (trailing white space dropped).
struct RowMatch {
  std::string_view stamp;
  std::string_view chord;
};

// Row pattern: ^(\d{2}:\d{2}(?:\.\d+)?)\s+(.+?)\s*$ over one line. Digits and
// white space are ASCII (blank, tab, the separators \x1c-\x1f and the line-feed
// family, which never occur inside a split line).
struct LinePattern {
  std::optional<RowMatch> match(std::string_view line) const;
};
inline constexpr LinePattern LINE{};

// Lines of a text, split at the runtime's line boundaries: \n, \r, \r\n, \v, \f,
// \x1c, \x1d, \x1e, U+0085, U+2028 and U+2029. A final boundary opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

struct BassVerdict {
  std::string name;  // normalised root text of the winning bass label
  int pitch_class;   // 0..11
  double coverage;   // winner's seconds / window length
};
// Duration-weighted dominant bass root within [start, end) over `events` (sorted by
// time; each lasts until the next, the last until `end`). Ties go to the pitch class
// that was seen first. Nothing when no rooted bass label overlaps the window.
std::optional<BassVerdict> _bass_over(const std::vector<Event>& events, double start, double end);

}  // namespace tb::bass_aware_chords
