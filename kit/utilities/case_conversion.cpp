/*
 * Converts identifiers by decoding UTF-8 into code points, classifying them by their ICU
 * properties and encoding the result again. lowerCamelCase builds on upperCamelCase, which builds
 * on camelCaseToWords, so a change to where spaces go can affect all three. Case mapping uses the
 * root locale, which keeps results independent of the process's default locale.
 */
#include "kit/utilities/case_conversion.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <vector>

namespace kit::utilities {
namespace {

std::vector<UChar32> code_points(std::string_view text) {
  std::vector<UChar32> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves i past what it read and makes c negative for ill-formed bytes.
    U8_NEXT(bytes, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

std::string to_utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

void append_utf8(std::string& out, UChar32 c) { icu::UnicodeString(c).toUTF8String(out); }

bool is_capital(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_UPPERCASE_LETTER || type == U_TITLECASE_LETTER;
}

// Continues the character before it (combining marks, joiners): a character's
// properties are those of its first code point.
bool extends_character(UChar32 c) {
  const auto gcb = u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
  return gcb == U_GCB_EXTEND || gcb == U_GCB_SPACING_MARK || gcb == U_GCB_ZWJ;
}

// Marks count, so a combining accent does not cut its word in two, while an underscore does.
bool is_alphanumeric(UChar32 c) {
  const auto mask = U_GET_GC_MASK(c);
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

}  // namespace

std::string camelCaseToWords(std::string_view text) {
  std::string out;
  bool have_last = false;
  UChar32 last_base = 0;  // first code point of the result's last character
  for (const UChar32 c : code_points(text)) {
    // In "aBC" a space goes before B, which follows a lowercase letter, but not before C, which
    // follows a capital.
    if (is_capital(c) && have_last && u_isalpha(last_base) && !u_hasBinaryProperty(last_base, UCHAR_UPPERCASE)) {
      out.push_back(' ');
      last_base = ' ';
    }
    append_utf8(out, c);
    // A combining accent leaves the base letter in place, so a capital after an accented lowercase
    // letter still gets its space.
    if (!have_last || !extends_character(c)) last_base = c;
    have_last = true;
  }
  return out;
}

std::string upperCamelCase(std::string_view text) {
  const std::vector<UChar32> words = code_points(camelCaseToWords(text));
  std::string out;
  icu::UnicodeString piece;
  const auto flush = [&] {
    // Adjacent separators, as in "a__b", add nothing.
    if (piece.isEmpty()) return;
    // Only the first character is titled, even if it is a digit: "1ABC" becomes "1abc".
    piece.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
    out += to_utf8(piece);
    piece.remove();
  };
  for (const UChar32 c : words) {
    if (is_alphanumeric(c)) {
      piece.append(c);
    } else {
      flush();
    }
  }
  // The last word has no separator after it to flush it.
  flush();
  return out;
}

std::string lowerCamelCase(std::string_view text) {
  const std::vector<UChar32> upper = code_points(upperCamelCase(text));
  if (upper.empty()) return {};
  // Marks on the first letter are lowered together with it.
  std::size_t first_end = 1;
  while (first_end < upper.size() && extends_character(upper[first_end])) ++first_end;
  icu::UnicodeString first;
  for (std::size_t i = 0; i < first_end; ++i) first.append(upper[i]);
  first.toLower(icu::Locale::getRoot());
  std::string out = to_utf8(first);
  for (std::size_t i = first_end; i < upper.size(); ++i) append_utf8(out, upper[i]);
  return out;
}

}  // namespace kit::utilities
