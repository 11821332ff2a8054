#pragma once
// Helpers shared by the renderer core's units; not part of the public header.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "tb/renderer_core.h"
#include "tb/text.h"

namespace tb::renderer::core_detail {

// Nearest multiple of 0.01 to the exact binary value, ties to even.
inline double r2(double x) { return tb::round_half_even(x, 2); }

// The runtime's isclose(a, b, rel_tol=1e-9) with no absolute tolerance.
inline bool is_close(double a, double b) {
  if (a == b) return true;
  if (!std::isfinite(a) || !std::isfinite(b)) return false;
  return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b));
}

// Python's floor(x / y) as an integer for finite, bounded values.
inline std::int64_t floor_index(double x, double y) { return static_cast<std::int64_t>(std::floor(x / y)); }

// The tie location from a piece starting at `from` to one starting at `to`:
// whole bars between them and the rest in whole notes, the position difference
// approximated with a denominator of at most 16.
TieLocation tie_between(double from, double to, int beats_per_bar);

// Throws ValueError unless x is finite and |x| <= MAX_CHART_BEATS; `what` names the value.
void check_beats_value(double x, std::string_view what);

// Whole lines of the score: `indent` blanks, the text, a line feed.
inline void line(std::string& out, int indent, std::string_view text) {
  out.append(static_cast<std::size_t>(indent), ' ');
  out.append(text);
  out.push_back('\n');
}

}  // namespace tb::renderer::core_detail
