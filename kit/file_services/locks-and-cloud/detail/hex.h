#pragma once
// Lower-case hexadecimal text of bytes, two characters per byte.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kit::locks_and_cloud::detail {

inline std::string lower_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace kit::locks_and_cloud::detail
