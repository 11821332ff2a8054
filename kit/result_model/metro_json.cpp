/*
 * Writes the small building blocks of JSON text, namely numbers, keys and string literals,
 * straight to a stream. Commas, braces and brackets are left to the caller, and of the stream's
 * formatting state just the precision is read.
 */
#include "kit/result_model/metro_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

void AppendJsonNumber(std::ostream& os, double value) {
  if (!std::isfinite(value)) {
    os << "null";
    return;
  }
  // %.100g of any double fits: 100 digits, sign, point and a 5-character exponent.
  char buffer[128];
  // to_chars ignores the stream's locale, so the decimal separator stays a point. The cap at 100
  // keeps the text within the buffer.
  const int precision = static_cast<int>(std::clamp<std::streamsize>(os.precision(), 0, 100));
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
  os.write(buffer, result.ptr - buffer);
}

void AppendJsonKey(std::ostream& os, std::string_view key) {
  os.put('"');
  os.write(key.data(), static_cast<std::streamsize>(key.size()));
  os.write("\":", 2);
}

void AppendJsonText(std::ostream& os, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  os.put('"');
  std::size_t plain = 0;  // start of the run of bytes written as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, UTF-8 bytes would be negative without this cast and be taken for
    // control characters.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flush the pending run before the escape: for a"b this writes a, and b follows after the
    // loop.
    os.write(text.data() + plain, static_cast<std::streamsize>(i - plain));
    plain = i + 1;
    switch (c) {
      case '"': os << "\\\""; break;
      case '\\': os << "\\\\"; break;
      case '\n': os << "\\n"; break;
      case '\t': os << "\\t"; break;
      case '\r': os << "\\r"; break;
      case '\b': os << "\\b"; break;
      case '\f': os << "\\f"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        os.write(escape, sizeof escape);
      }
    }
  }
  os.write(text.data() + plain, static_cast<std::streamsize>(text.size() - plain));
  os.put('"');
}
