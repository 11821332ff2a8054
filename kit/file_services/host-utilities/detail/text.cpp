/*
 * Compares, searches and measures UTF-8 text. The ASCII helpers work byte by byte and fold just A
 * to Z, so bytes of 0x80 and above must match exactly. The Unicode functions decode through ICU
 * first, with malformed input turned into U+FFFD rather than reported as an error. Both
 * whole-string Unicode comparisons drop to a plain byte comparison when the two sides are pure
 * ASCII. Nothing here keeps state, and the functions that return a view point into the caller's
 * text, which must outlive the result.
 */
#include "kit/file_services/host-utilities/detail/text.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

namespace kit::host::detail {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code points of UTF-8 text; each byte that starts no valid sequence becomes U+FFFD.
std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  // Each code point uses up at least one byte, so the byte count is an upper bound and the vector
  // does not grow again.
  out.reserve(s.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    out.push_back(c);
  }
  return out;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  for (UChar32 c : code_points(s)) {
    if (c > 0xFFFF) {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

}  // namespace

bool ends_with_ascii_ci(std::string_view text, std::string_view tail) {
  // The size test comes first because the subtraction would wrap around for a tail longer than the
  // text.
  return tail.size() <= text.size() && equal_ascii_ci(text.substr(text.size() - tail.size()), tail);
}

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::size_t find_ascii_ci(std::string_view text, std::string_view needle) {
  // Adding on the left avoids an unsigned underflow when the needle is longer than the text. An
  // empty needle matches at 0, even in empty text.
  for (std::size_t at = 0; at + needle.size() <= text.size(); ++at) {
    if (equal_ascii_ci(text.substr(at, needle.size()), needle)) return at;
  }
  return std::string_view::npos;
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (UChar32 c : code_points(utf8)) units += c > 0xFFFF ? 2 : 1;
  return units;
}

std::string_view utf16_prefix(std::string_view utf8, std::size_t units) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  std::int32_t i = 0;
  std::size_t used = 0;
  while (i < length) {
    std::int32_t next = i;
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, next, length, c);
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    // A character above U+FFFF needs two units and is never split. With units = 2, "a" followed by
    // an emoji stops here (1 + 2 > 2) and yields just "a"; with units = 3 both fit, which is five
    // bytes of UTF-8.
    if (used + width > units) break;
    used += width;
    i = next;
  }
  return utf8.substr(0, static_cast<std::size_t>(i));
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) return equal_ascii_ci(a, b);
  const std::u16string x = to_utf16(a), y = to_utf16(b);
  return u_strCaseCompare(x.data(), static_cast<std::int32_t>(x.size()), y.data(), static_cast<std::int32_t>(y.size()),
                          U_FOLD_CASE_DEFAULT, nullptr) == 0;
}

bool equal_ignoring_width(std::string_view a, std::string_view b) {
  if (is_ascii(a) && is_ascii(b)) return a == b;
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkd = unorm2_getNFKDInstance(&status);
  auto folded = [&](std::string_view s) {
    std::vector<UChar32> out;
    for (UChar32 c : code_points(s)) {
      const auto type = u_getIntPropertyValue(c, UCHAR_DECOMPOSITION_TYPE);
      UChar mapped[8];
      UErrorCode e = U_ZERO_ERROR;
      // Decomposition is limited to wide and narrow forms, so full-width U+FF21 becomes "A" while
      // accented letters and ligatures stay as they are. A negative count means no mapping, and
      // the character is then kept unchanged.
      const std::int32_t n = (type == U_DT_WIDE || type == U_DT_NARROW) && U_SUCCESS(status)
                                 ? unorm2_getDecomposition(nfkd, c, mapped, 8, &e)
                                 : -1;
      if (n <= 0 || U_FAILURE(e)) {
        out.push_back(c);
        continue;
      }
      for (std::int32_t i = 0; i < n;) {
        UChar32 m;
        U16_NEXT(mapped, i, n, m);
        out.push_back(m);
      }
    }
    return out;
  };
  return folded(a) == folded(b);
}

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace kit::host::detail
