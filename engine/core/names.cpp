// Song slugs, output folder names and chart titles.
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <vector>

#include "tb/engine.h"
#include "tb/utf8.h"

namespace tb::engine {
namespace {

// Final path component, as a path of `platform` reads it; "" and "." components do not count.
std::string_view final_component(std::string_view name, std::string_view platform) {
  const bool windows = platform == PLATFORM_WINDOWS;
  if (windows && name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);  // drive prefix
  }
  auto is_sep = [windows](char c) { return c == '/' || (windows && c == '\\'); };
  std::string_view last;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || is_sep(name[i])) {
      const std::string_view part = name.substr(start, i - start);
      if (!part.empty() && part != ".") last = part;
      start = i + 1;
    }
  }
  return last;
}

// Alphabetic or numeric in the Unicode sense: letters of every kind, and any
// character with a numeric value (digits, fractions, Roman numerals...).
bool is_alnum(char32_t cp) {
  const UChar32 c = static_cast<UChar32>(cp);
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
  }
}

// Full lower-case mapping of one code point (may give several), root locale.
void append_lower(std::string& out, char32_t cp) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(cp));
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status)) {
    tb::append_utf8(out, cp);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT_UNSAFE(dst, i, c);
    tb::append_utf8(out, static_cast<char32_t>(c));
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return std::string(dot != std::string_view::npos && dot > 0 && dot + 1 < name.size() ? name.substr(0, dot) : name);
}

std::string safe_name(std::string_view name, std::string_view platform) {
  std::string mapped;
  for (char32_t cp : tb::decode_utf8(file_stem(final_component(name, platform)))) {
    if (is_alnum(cp)) {
      append_lower(mapped, cp);
    } else if (mapped.empty() || mapped.back() != '_') {
      mapped += '_';  // runs of underscores collapse to one
    }
  }
  const std::size_t first = mapped.find_first_not_of('_');
  if (first == std::string::npos) return "song";
  const std::size_t last = mapped.find_last_not_of('_');
  return mapped.substr(first, last - first + 1);
}

std::string output_slug(std::string_view name, bool portable, std::string_view platform) {
  std::string slug = safe_name(name, platform);
  if (portable) slug += "_portable";
  return slug;
}

std::filesystem::path song_folder(const std::filesystem::path& work, std::string_view name, bool portable) {
  return work / "outputs" / output_slug(name, portable);
}

std::string clean_job_id(std::string_view raw) {
  std::string id;
  for (const char c : raw) {
    if (id.size() == 64) break;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') id += c;
  }
  return id;
}

std::string clean_title(std::string_view title) {
  // Markers that test runs append to titles; each tried once, in this order.
  static constexpr std::string_view suffixes[] = {" Fast Parallel", " Fast Cold", " Smoke Test", " No Drums Smoke",
                                                  " Cached"};
  for (std::string_view suffix : suffixes) {
    if (title.ends_with(suffix)) title.remove_suffix(suffix.size());
  }
  const std::vector<char32_t> cps = tb::decode_utf8(title);
  std::size_t begin = 0, end = cps.size();
  while (begin < end && is_space(cps[begin])) ++begin;
  while (end > begin && is_space(cps[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) tb::append_utf8(out, cps[i]);
  return out;
}

}  // namespace tb::engine
