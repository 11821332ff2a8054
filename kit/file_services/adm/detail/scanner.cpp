/*
 * Reads numbers, booleans, literals and delimited runs from UTF-8 text held in views. One
 * classifier decides what counts as white space, and one integer reader serves
 * Scanner::scan_int64, integer_value and the exponent in float_value, so those share their sign
 * handling and saturation. The Scanner methods that return a result keep a byte position and a
 * UTF-16 count in step: they save both, skip white space, try the match, then advance both or
 * restore both. The free functions keep no state, ignore whatever follows the value and fall back
 * to 0, 0.0 or false.
 */
#include "kit/file_services/adm/detail/scanner.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kit::adm::detail {
namespace {

// Byte length of the white space or line end at `pos`, 0 when there is none.
std::size_t white_space_length(std::string_view s, std::size_t pos) {
  // Reading past the end gives 0, which matches no case below, so a sequence cut off by the end of
  // the text is simply not white space. The cast matters where char is signed: 0xC2 would
  // otherwise be negative.
  const auto at = [&](std::size_t i) -> unsigned { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  const unsigned c = at(pos);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (at(pos + 1) == 0x85 || at(pos + 1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (c == 0xE1 && at(pos + 1) == 0x9A && at(pos + 2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && at(pos + 1) == 0x80) {
    const unsigned d = at(pos + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;  // U+2000..200A, 2028, 2029, 202F
  }
  if (c == 0xE2 && at(pos + 1) == 0x81 && at(pos + 2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(pos + 1) == 0x80 && at(pos + 2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t skip_white_space_bytes(std::string_view s, std::size_t pos) {
  while (std::size_t n = white_space_length(s, pos)) pos += n;
  return pos;
}

// UTF-16 code units of a UTF-8 byte range: one per lead byte, two for the
// four-byte forms.
std::size_t utf16_units(std::string_view bytes) {
  std::size_t units = 0;
  for (unsigned char b : bytes) {
    // Continuation bytes (10xxxxxx) add nothing. C3 A9 counts 1; F0 9F 98 80 counts 2, its
    // surrogate pair.
    if ((b & 0xC0) != 0x80) ++units;
    if (b >= 0xF0) ++units;
  }
  return units;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign and decimal digits from `pos`; saturating. Sets `end` past the
// digits; nothing when there is no digit.
std::optional<std::int64_t> read_int64(std::string_view s, std::size_t pos, std::size_t& end) {
  bool negative = false;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    negative = s[pos] == '-';
    ++pos;
  }
  if (pos >= s.size() || !is_digit(s[pos])) return std::nullopt;
  // Accumulate the magnitude as unsigned so the most negative value fits.
  constexpr std::uint64_t max_positive = std::numeric_limits<std::int64_t>::max();
  // A negative number may reach 2^63, one more than a positive one.
  const std::uint64_t limit = negative ? max_positive + 1 : max_positive;
  std::uint64_t magnitude = 0;
  bool saturated = false;
  for (; pos < s.size() && is_digit(s[pos]); ++pos) {
    const unsigned d = static_cast<unsigned>(s[pos] - '0');
    // Tests before multiplying, so the product cannot wrap. For a positive number ending in 8,
    // (limit - 8) / 10 is 922337203685477579, so a magnitude of 922337203685477580 saturates; with
    // a final 7 it still fits.
    if (saturated || magnitude > (limit - d) / 10) {
      saturated = true;
      // The remaining digits are still consumed, so `end` lands after the whole number.
      continue;
    }
    magnitude = magnitude * 10 + d;
  }
  end = pos;
  if (saturated) magnitude = limit;
  // 2^63 has its own branch because negating it as a signed value would overflow.
  if (negative) return magnitude == max_positive + 1 ? std::numeric_limits<std::int64_t>::min()
                                                      : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

void Scanner::skip_white_space() {
  while (std::size_t n = white_space_length(text_, pos_)) {
    pos_ += n;
    ++units_;  // every separator is one UTF-16 unit
  }
}

std::optional<std::uint32_t> Scanner::scan_hex() {
  const std::size_t saved_pos = pos_, saved_units = units_;
  skip_white_space();
  std::size_t p = pos_;
  // "0x" counts as a prefix only when a digit follows; "0xg" reads the 0.
  if (p + 2 < text_.size() && text_[p] == '0' && (text_[p + 1] == 'x' || text_[p + 1] == 'X') &&
      hex_digit(text_[p + 2]) >= 0) {
    p += 2;
  }
  if (p >= text_.size() || hex_digit(text_[p]) < 0) {
    pos_ = saved_pos;
    units_ = saved_units;
    return std::nullopt;
  }
  std::uint64_t value = 0;
  // Taken before any "0x", so the prefix is counted in units_ too: "0x1F" gives 31 and adds 4.
  const std::size_t start = pos_;
  for (; p < text_.size(); ++p) {
    const int d = hex_digit(text_[p]);
    if (d < 0) break;
    // Clamping at each digit keeps the 64-bit product from overflowing, however many digits
    // follow.
    value = std::min<std::uint64_t>(value * 16 + static_cast<unsigned>(d), 0xFFFFFFFFu);
  }
  pos_ = p;
  // Bytes equal UTF-16 units here, since prefix and digits are ASCII.
  units_ += p - start;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::int64_t> Scanner::scan_int64() {
  const std::size_t saved_pos = pos_, saved_units = units_;
  skip_white_space();
  std::size_t end = 0;
  const auto value = read_int64(text_, pos_, end);
  if (!value) {
    pos_ = saved_pos;
    units_ = saved_units;
    return std::nullopt;
  }
  // Must come before pos_ moves, as it needs the old position.
  units_ += end - pos_;
  pos_ = end;
  return value;
}

bool Scanner::scan_literal(std::string_view literal) {
  const std::size_t saved_pos = pos_, saved_units = units_;
  skip_white_space();
  // White space is already skipped, so a literal that starts with it cannot match. substr shortens
  // at the end of the text, and a partial match compares unequal.
  if (text_.substr(pos_, literal.size()) != literal) {
    pos_ = saved_pos;
    units_ = saved_units;
    return false;
  }
  pos_ += literal.size();
  units_ += utf16_units(literal);
  return true;
}

std::optional<std::string> Scanner::scan_up_to(std::string_view stop) {
  const std::size_t saved_pos = pos_, saved_units = units_;
  skip_white_space();
  std::size_t end = text_.find(stop, pos_);
  if (end == std::string_view::npos) end = text_.size();
  // `stop` itself stays unread: "ab:c" up to ":" gives "ab" and leaves ":c". An empty `stop` is
  // found at once and so gives nothing.
  if (end == pos_) {
    pos_ = saved_pos;
    units_ = saved_units;
    return std::nullopt;
  }
  std::string collected(text_.substr(pos_, end - pos_));
  units_ += utf16_units(collected);
  pos_ = end;
  return collected;
}

std::int64_t integer_value(std::string_view text) {
  std::size_t end = 0;
  return read_int64(text, skip_white_space_bytes(text, 0), end).value_or(0);
}

float float_value(std::string_view text) {
  std::size_t p = skip_white_space_bytes(text, 0);
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
    negative = text[p] == '-';
    ++p;
  }
  const std::size_t mantissa = p;
  while (p < text.size() && is_digit(text[p])) ++p;
  const std::size_t int_end = p;
  std::size_t frac_end = p;
  if (p < text.size() && text[p] == '.') {
    frac_end = p + 1;
    while (frac_end < text.size() && is_digit(text[frac_end])) ++frac_end;
  }
  // A lone "." sets frac_end to int_end + 1, hence the strict test: "5." and ".5" count as
  // numbers, "." does not.
  const bool has_digits = int_end > mantissa || frac_end > int_end + 1;
  if (!has_digits) return 0.0f;
  p = frac_end;
  std::int64_t exponent = 0;
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    std::size_t end = 0;
    // An exponent without digits is dropped: "1e" reads as 1.
    if (const auto e = read_int64(text, p + 1, end)) {
      exponent = *e;
      p = end;
    }
  }
  // The sign is left out because from_chars rejects a leading "+"; it is applied on return.
  const std::string_view number = text.substr(mantissa, p - mantissa);
  float value = 0.0f;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a float: the decimal magnitude of the first
    // significant digit decides which.
    std::int64_t magnitude = 0;
    bool found = false;
    for (std::size_t i = mantissa; i < int_end && !found; ++i) {
      if (text[i] != '0') {
        // The power of ten of the first non-zero digit: 3 for "1234", and -3 for "0.001" in the
        // loop below.
        magnitude = static_cast<std::int64_t>(int_end - i) - 1;
        found = true;
      }
    }
    for (std::size_t i = int_end + 1; i < frac_end && !found; ++i) {
      if (text[i] != '0') {
        magnitude = -static_cast<std::int64_t>(i - int_end);
        found = true;
      }
    }
    // Compares against -exponent because adding could overflow with a saturated exponent; the
    // minimum is excluded since it cannot be negated. "1234e40" has 3 > -40 and overflows;
    // "0.001e-50" has -3 > 50 false and becomes zero.
    const bool overflow =
        found && exponent != std::numeric_limits<std::int64_t>::min() && magnitude > -exponent;
    value = overflow ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc{}) {
    value = 0.0f;
  }
  return negative ? -value : value;
}

bool bool_value(std::string_view text) {
  std::size_t p = skip_white_space_bytes(text, 0);
  // "-1" and "007" are true; "0.5" is false, because the zero is skipped and "." decides.
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) ++p;
  while (p < text.size() && text[p] == '0') ++p;
  if (p >= text.size()) return false;
  const char c = text[p];
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

}  // namespace kit::adm::detail
