#pragma once
// Helpers shared by the libFuzzer targets (built only by scripts/fuzz).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tb::fuzz {

// The input as text, with runs written short: the byte 0x1E followed by a byte
// c and a count byte k stands for c repeated (k + 1) * 256 times (256 to
// 65,536). A few bytes then reach nesting far beyond any bound, which a 4 KB
// input could not by bytes alone. 0x1E is no valid byte of JSON text outside
// strings, so nothing a reader accepts is hidden by it.
inline std::string expand_runs(const std::uint8_t* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0x1E && i + 2 < size) {
      out.append((static_cast<std::size_t>(data[i + 2]) + 1) * 256, static_cast<char>(data[i + 1]));
      i += 2;
    } else {
      out += static_cast<char>(data[i]);
    }
  }
  return out;
}

// Ends the run with a report when an expectation fails.
inline void check(bool ok) {
  if (!ok) std::abort();
}

// True for well-formed UTF-8 (no overlong forms, surrogates or values beyond U+10FFFF).
inline bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

}  // namespace tb::fuzz
