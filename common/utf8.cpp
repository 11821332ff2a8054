/*
 * Converts between UTF-8 bytes and code points, and finds or replaces malformed bytes.
 * decode_utf8_sequence does the parsing for the rest: it reads one sequence at a position and
 * reports a code point, a length of at least 1 and a fault, so the loops built on it move forward
 * by that length and end on any input. The replacing and strict readings therefore agree on where
 * a fault starts and how many bytes it covers. append_utf8 goes the other way, and check_utf8
 * turns the first fault into a ValueError.
 */
#include "tb/utf8.h"

#include <cstdio>

#include "tb/error.h"

namespace tb {

std::string_view utf8_fault_reason(Utf8Fault fault) {
  switch (fault) {
    case Utf8Fault::invalid_start_byte: return "invalid start byte";
    case Utf8Fault::invalid_continuation_byte: return "invalid continuation byte";
    case Utf8Fault::unexpected_end_of_data: return "unexpected end of data";
    case Utf8Fault::none: break;
  }
  return {};
}

// Needs pos < s.size(), since the first byte is read before any length test. On a fault the length
// counts the bytes accepted before the breaking one, so the caller resumes at that byte: E2 82 41
// gives one replacement of length 2, then A.
Utf8Sequence decode_utf8_sequence(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, Utf8Fault::none};
  std::size_t need = 0;
  char32_t cp = 0;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only begin overlong two-byte forms, so they end in the invalid start byte
  // branch, as do 80 to BF and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {REPLACEMENT_CHARACTER, 1, Utf8Fault::invalid_start_byte};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (pos + k >= s.size()) return {REPLACEMENT_CHARACTER, k, Utf8Fault::unexpected_end_of_data};
    const auto b = static_cast<unsigned char>(s[pos + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF))
      return {REPLACEMENT_CHARACTER, k, Utf8Fault::invalid_continuation_byte};
    // Each continuation byte adds six bits: C3 B1 starts at 3 and becomes 3 * 64 + 0x31 = 0xF1.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, Utf8Fault::none};
}

std::vector<char32_t> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Sequence seq = decode_utf8_sequence(bytes, pos);
    out.push_back(seq.code_point);
    pos += seq.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_replace(std::string_view bytes) {
  std::string out;
  // A first estimate only: a one-byte fault turns into the three bytes of U+FFFD, so the result
  // can outgrow the input.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Sequence seq = decode_utf8_sequence(bytes, pos);
    if (seq.fault == Utf8Fault::none) out.append(bytes.substr(pos, seq.length));
    else append_utf8(out, REPLACEMENT_CHARACTER);
    pos += seq.length;
  }
  return out;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string strip_white(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto seq = decode_utf8_sequence(text, start);
    if (seq.fault != Utf8Fault::none || !is_white_space(seq.code_point)) break;
    start += seq.length;
  }
  // Moves past each character that is malformed or not white space, so inner spaces stay and only
  // the trailing run is cut. Blank text leaves end equal to start and gives an empty string.
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    const auto seq = decode_utf8_sequence(text, pos);
    pos += seq.length;
    if (seq.fault != Utf8Fault::none || !is_white_space(seq.code_point)) end = pos;
  }
  return std::string(text.substr(start, end - start));
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Without the cast, bytes above 0x7F would turn into huge code points where char is signed. E9
  // encodes as C3 A9.
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<Utf8Error> find_invalid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Sequence seq = decode_utf8_sequence(bytes, pos);
    if (seq.fault != Utf8Fault::none) return Utf8Error{pos, seq.fault};
    pos += seq.length;
  }
  return std::nullopt;
}

void check_utf8(std::string_view bytes) {
  const std::optional<Utf8Error> bad = find_invalid_utf8(bytes);
  if (!bad) return;
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(bytes[bad->position]));
  throw ValueError(std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
                   std::to_string(bad->position) + ": " + std::string(utf8_fault_reason(bad->fault)));
}

}  // namespace tb
