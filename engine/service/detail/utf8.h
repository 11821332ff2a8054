#pragma once
// UTF-8 decoding with U+FFFD for invalid bytes, one replacement per maximal
// invalid subpart (the usual decoder convention), and encoding back.
#include <string>
#include <string_view>
#include <vector>

namespace tb::engine::detail {

// Code points of `bytes`; each maximal invalid subpart becomes one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view bytes);
void append_utf8(std::string& out, char32_t cp);
// Valid UTF-8 text with the same replacements.
std::string utf8_replace(std::string_view bytes);
// Bytes read as Latin-1, written as UTF-8 (how header values are taken as text).
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace tb::engine::detail
