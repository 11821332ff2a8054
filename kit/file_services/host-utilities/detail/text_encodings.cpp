/*
 * Converts bytes in a numbered platform encoding to UTF-8 through ICU converters. The candidate
 * table pairs each number with a converter name; on first use it is filtered down to the names ICU
 * can open, and to_utf8 looks numbers up in that filtered list. Conversion goes from bytes to
 * UTF-16 and then to UTF-8, and any failing step gives no result instead of partial text.
 */
#include "kit/file_services/host-utilities/detail/text_encodings.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

namespace kit::host::detail {
namespace {

// The order matters: text_encodings keeps it, and searches try encodings in that order. The codes
// are unique, so a lookup has at most one match.
constexpr TextEncoding kCandidates[] = {
    {0x00000000, "macintosh"},     {0x0000001D, "x-mac-centraleurroman"}, {0x00000007, "x-mac-cyrillic"},
    {0x00000006, "x-mac-greek"},   {0x00000023, "x-mac-turkish"},         {0x00000500, "windows-1252"},
    {0x00000501, "windows-1250"},  {0x00000502, "windows-1251"},          {0x00000503, "windows-1253"},
    {0x00000504, "windows-1254"},  {0x00000201, "ISO-8859-1"},            {0x00000202, "ISO-8859-2"},
    {0x0000020F, "ISO-8859-15"},   {0x00000400, "ibm-437"},               {0x00000410, "ibm-850"},
    {0x00000A01, "Shift_JIS"},     {0x00000920, "EUC-JP"},                {0x00000940, "EUC-KR"},
    {0x00000A03, "Big5"},          {0x00000632, "GB18030"},               {0x00000A02, "KOI8-R"},
    {0x00000600, "US-ASCII"},      {0x08000100, "UTF-8"},                 {0x00000100, "UTF-16"},
    {0x10000100, "UTF-16BE"},      {0x14000100, "UTF-16LE"},              {0x0C000100, "UTF-32"},
    {0x18000100, "UTF-32BE"},      {0x1C000100, "UTF-32LE"},
};

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::unique_ptr<UConverter, ConverterCloser> open(const char* name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> c(ucnv_open(name, &status));
  if (U_FAILURE(status)) return nullptr;
  return c;
}

}  // namespace

const std::vector<TextEncoding>& text_encodings() {
  // Built once, and the language makes that first initialisation thread-safe. Callers can hold the
  // reference for the life of the process.
  static const std::vector<TextEncoding> available = [] {
    std::vector<TextEncoding> out;
    for (const TextEncoding& e : kCandidates) {
      if (open(e.icuName)) out.push_back(e);
    }
    return out;
  }();
  return available;
}

std::optional<std::string> to_utf8(std::string_view bytes, std::uint32_t encoding) {
  const char* name = nullptr;
  for (const TextEncoding& e : text_encodings()) {
    if (e.code == encoding) name = e.icuName;
  }
  if (!name) return std::nullopt;
  // Each call opens its own converter because a converter carries conversion state and must not be
  // shared between threads at the same time.
  auto converter = open(name);
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Bytes that have no meaning in the encoding fail the conversion.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  std::u16string units(bytes.size() * 2 + 2, u'\0');
  // ICU calls return at once when status already holds a failure, so the check below also covers
  // setting the callback. A result too long for the buffer is reported as a failure too.
  const std::int32_t n = ucnv_toUChars(converter.get(), units.data(), static_cast<std::int32_t>(units.size()),
                                       bytes.data(), static_cast<std::int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  // A UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its two
  // units. Five units therefore get 16 bytes, including one for the terminator.
  std::string out(static_cast<std::size_t>(n) * 3 + 1, '\0');
  std::int32_t written = 0;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &written, units.data(), n, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace kit::host::detail
