#pragma once
// Text helpers of the host utilities (hidden in the framework).
#include <cstddef>
#include <string>
#include <string_view>

namespace kit::host::detail {

// ASCII letters compared without regard to case.
bool ends_with_ascii_ci(std::string_view text, std::string_view tail);
bool equal_ascii_ci(std::string_view a, std::string_view b);
// The first position of `needle` in `text`, ASCII letters compared without
// regard to case; npos when it does not occur.
std::size_t find_ascii_ci(std::string_view text, std::string_view needle);

// UTF-16 units of UTF-8 text (a byte that starts no valid sequence counts one).
std::size_t utf16_length(std::string_view utf8);
// The longest prefix of whole characters that fits `units` UTF-16 units.
std::string_view utf16_prefix(std::string_view utf8, std::size_t units);

// Whole-string comparison under Unicode case folding; ASCII takes a quick path.
bool equal_ignoring_case(std::string_view a, std::string_view b);
// Case-sensitive comparison that treats the full-width and half-width forms of
// a character as the same.
bool equal_ignoring_width(std::string_view a, std::string_view b);

// Characters of the last path component: the text after the last "/".
std::string_view last_component(std::string_view path);

}  // namespace kit::host::detail
