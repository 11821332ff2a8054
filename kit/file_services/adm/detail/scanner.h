#pragma once
// The text rules every ADM element reads with: a small scanner over identifier
// and time texts, and the integer, float and boolean readings of attribute and
// child texts. Exported for the tests only.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/export.h"

namespace kit::adm::detail {

// Reads from the front of a text. Before each read, white space and line ends
// (the Unicode separators, tab to carriage return and U+0085) are skipped. A
// failed read leaves the position where it was, skipped white space included.
// location() counts what was consumed in UTF-16 code units, as the documents'
// producers count characters.
class CW_EXPORT Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t location() const { return units_; }

  // Optional "0x"/"0X", then every hexadecimal digit that follows; saturates at
  // 0xFFFFFFFF. Nothing when no digit follows.
  std::optional<std::uint32_t> scan_hex();
  // Optional sign, then decimal digits; saturates at the 64-bit limits.
  std::optional<std::int64_t> scan_int64();
  // True (and consumed) when `literal` follows, compared exactly.
  bool scan_literal(std::string_view literal);
  // The characters before `stop` (or to the end); nothing when there are none.
  std::optional<std::string> scan_up_to(std::string_view stop);

 private:
  void skip_white_space();

  std::string_view text_;
  std::size_t pos_ = 0;    // bytes
  std::size_t units_ = 0;  // UTF-16 code units
};

// Leading white space, optional sign, decimal digits; 0 when there are none.
// Saturates at the 64-bit limits.
CW_EXPORT std::int64_t integer_value(std::string_view text);
// Leading white space, then a decimal number with optional fraction and
// exponent; 0.0 when there is none. Too large gives an infinity.
CW_EXPORT float float_value(std::string_view text);
// True when, after white space, an optional sign and leading zeros, the text
// begins with Y, y, T, t or a digit 1 to 9.
CW_EXPORT bool bool_value(std::string_view text);

}  // namespace kit::adm::detail
