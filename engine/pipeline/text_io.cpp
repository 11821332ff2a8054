/*
 * Turns outside text into what the pipeline works with: JSON bytes in UTF-8, UTF-16 or UTF-32
 * become UTF-8, line ends become single line feeds, and JSON values become doubles. The JSON path
 * looks at byte order marks first, then at where zero bytes fall at the start, and picks a
 * decoder; both decoders share one reader for code units. Malformed UTF-16 or UTF-32 and values
 * that are not numbers raise tb::ValueError.
 */
#include "detail/text_io.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tb/error.h"
#include "tb/utf8.h"

namespace tb::pipeline::detail {
namespace {

// Reads from the most significant byte down, so little-endian input is indexed backwards: bytes 34
// 12 give 0x1234. Callers must keep pos + width inside b.
std::uint32_t load(std::string_view b, std::size_t pos, int width, bool big) {
  std::uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    const auto byte = static_cast<unsigned char>(b[pos + (big ? i : width - 1 - i)]);
    v = (v << 8) | byte;
  }
  return v;
}

std::string from_utf16(std::string_view b, bool big) {
  if (b.size() % 2 != 0) throw tb::ValueError("'utf-16' codec can't decode: truncated data");
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    std::uint32_t unit = load(b, i, 2, big);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The low half takes bytes i + 2 and i + 3, so both must exist before they are read.
      if (i + 3 >= b.size()) throw tb::ValueError("'utf-16' codec can't decode: unpaired surrogate");
      const std::uint32_t low = load(b, i + 2, 2, big);
      if (low < 0xDC00 || low > 0xDFFF)
        throw tb::ValueError("'utf-16' codec can't decode: illegal UTF-16 surrogate");
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      throw tb::ValueError("'utf-16' codec can't decode: illegal encoding");
    }
    tb::append_utf8(out, unit);
  }
  return out;
}

std::string from_utf32(std::string_view b, bool big) {
  if (b.size() % 4 != 0) throw tb::ValueError("'utf-32' codec can't decode: truncated data");
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 4) {
    const std::uint32_t cp = load(b, i, 4, big);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw tb::ValueError("'utf-32' codec can't decode: code point not in range");
    tb::append_utf8(out, cp);
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Continuation bytes (10xxxxxx) stay with their lead byte, so valid UTF-8 is never cut inside a
// code point. Shorter text comes back whole.
std::string first_code_points(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size() && seen < count; ++seen) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

std::string json_bytes_to_utf8(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  // The UTF-32 marks go first, because FF FE 00 00 also starts with the UTF-16 mark FF FE.
  if (starts("\x00\x00\xFE\xFF"sv)) return from_utf32(b.substr(4), true);
  if (starts("\xFF\xFE\x00\x00"sv)) return from_utf32(b.substr(4), false);
  if (starts("\xFE\xFF"sv)) return from_utf16(b.substr(2), true);
  if (starts("\xFF\xFE"sv)) return from_utf16(b.substr(2), false);
  std::string_view body = b;
  if (starts("\xEF\xBB\xBF"sv)) body.remove_prefix(3);
  if (b.size() >= 4) {
    // JSON starts with an ASCII character, so zeros reveal the width: 00 7B 00 22 is big-endian
    // UTF-16, 00 00 00 7B is big-endian UTF-32.
    if (b[0] == 0) return b[1] != 0 ? from_utf16(b, true) : from_utf32(b, true);
    if (b[1] == 0) return (b[2] != 0 || b[3] != 0) ? from_utf16(b, false) : from_utf32(b, false);
  } else if (b.size() == 2) {
    if (b[0] == 0) return from_utf16(b, true);
    if (b[1] == 0) return from_utf16(b, false);
  }
  check_utf8(body);
  return std::string(body);
}

}  // namespace tb::pipeline::detail

namespace tb::pipeline {

// A carriage return counts as a line end with or without a line feed after it: "a\r\n\rb" becomes
// "a\n\nb".
std::string normalise_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

double to_double(const Json& value, std::string_view what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::size_t a = 0, e = text.size();
    while (a < e && detail::is_space(text[a])) ++a;
    while (e > a && detail::is_space(text[e - 1])) --e;
    text = text.substr(a, e - a);
    // strtod also takes hexadecimal forms, which are not decimal numbers.
    const bool hex = text.find_first_of("xX") != std::string::npos;
    if (!text.empty() && !hex) {
      char* end = nullptr;
      errno = 0;
      const double parsed = std::strtod(text.c_str(), &end);
      // The number must fill the whole trimmed text, so "1.5 s" is refused.
      if (end == text.c_str() + text.size()) return parsed;
    }
    throw tb::ValueError("could not convert string to float: " + tb::json_quote(value.get<std::string>()) +
                         " (" + std::string(what) + ")");
  }
  throw tb::ValueError(std::string(what) + " must be a number, not " + value.type_name());
}

}  // namespace tb::pipeline
