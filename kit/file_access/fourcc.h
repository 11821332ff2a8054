#pragma once
// Four-character codes: 32-bit numbers with the first character in the most
// significant byte ('WAVE' is 0x57415645). File types, compression codes, chunk
// ids and property ids are compared as such codes, whatever the byte order of
// the file they come from.
#include <cstdint>
#include <string>

// The code of a four-character literal: FourCC("WAVE").
constexpr std::uint32_t FourCC(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// The same four characters in the opposite order ('lpcm' becomes 0x6D63706C).
constexpr std::uint32_t FourCCReversed(std::uint32_t code) {
  return (code >> 24) | ((code >> 8) & 0xFF00u) | ((code << 8) & 0xFF0000u) | (code << 24);
}

// The code of four bytes as they stand in a file.
inline std::uint32_t FourCCFromBytes(const void* bytes) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

// The four characters for logs and messages; bytes outside printable ASCII as '?'.
inline std::string FourCCText(std::uint32_t code) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<unsigned char>(code >> (24 - 8 * i));
    text[static_cast<std::size_t>(i)] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  }
  return text;
}
