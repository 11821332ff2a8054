#pragma once
// UTF-8 in the runtime's terms: strict decoding that names the first bad byte
// and why, and the "replace" reading where each maximal invalid subpart (the
// longest prefix of a well-formed sequence) becomes one U+FFFD.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tb {

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

enum class Utf8Fault {
  none,
  invalid_start_byte,         // a continuation byte, C0/C1 or F5..FF where a sequence must start
  invalid_continuation_byte,  // a byte outside the range the sequence allows (overlong, surrogate, > U+10FFFF)
  unexpected_end_of_data,     // the text ends inside a sequence
};

// The decoder's reason text: "invalid start byte", "invalid continuation byte",
// "unexpected end of data" (empty for none).
std::string_view utf8_fault_reason(Utf8Fault fault);

struct Utf8Sequence {
  char32_t code_point = REPLACEMENT_CHARACTER;  // U+FFFD when fault != none
  std::size_t length = 1;  // bytes taken: the whole sequence, or the maximal invalid subpart (>= 1)
  Utf8Fault fault = Utf8Fault::none;
};

// The sequence that starts at bytes[pos]; requires pos < bytes.size().
Utf8Sequence decode_utf8_sequence(std::string_view bytes, std::size_t pos);

// Code points of `bytes`; each maximal invalid subpart becomes one U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp`; requires cp <= U+10FFFF.
void append_utf8(std::string& out, char32_t cp);

// `bytes` as valid UTF-8, with the same replacements as decode_utf8.
std::string utf8_replace(std::string_view bytes);

// White space as the runtime's str.strip() knows it: ASCII blanks and the
// controls \t..\r, the separators \x1c..\x1f, and the Unicode spaces and line breaks.
bool is_white_space(char32_t cp);

// `text` without the white space (is_white_space) at either end. Bytes that are
// not valid UTF-8 are never taken for white space.
std::string strip_white(std::string_view text);

// Bytes read as Latin-1, written as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

struct Utf8Error {
  std::size_t position = 0;  // byte offset where the bad sequence starts
  Utf8Fault fault = Utf8Fault::none;
};

// The first invalid sequence of `bytes`, or none when they are valid UTF-8.
std::optional<Utf8Error> find_invalid_utf8(std::string_view bytes);

// Strict decoding's verdict: throws tb::ValueError in the runtime's words ("'utf-8'
// codec can't decode byte 0xff in position 11: invalid start byte") when `bytes`
// are not valid UTF-8.
void check_utf8(std::string_view bytes);

}  // namespace tb
