/*
 * Recognises, cuts, swaps and numbers the endings of audio file names, working from one constant
 * table whose row order also defines the stereo codes. The CFileRef forms of the extension edits
 * copy a path or name into a local buffer, run the char buffer form on it and write the result
 * back. Numbering has two steps: take_apart splits a name into base, number and extension, and
 * candidate joins them again, one number further at each call, until the caller finds a free name.
 * Nothing is kept between calls, so the only state is the caller's buffer or reference.
 */
#include "kit/file_services/host-utilities/file_names.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "kit/file_access/fourcc.h"
#include "kit/file_services/host-utilities/detail/text.h"
#include "kit/core/core_services.h"
#include "kit/core/path_utils.h"

namespace {

using kit::host::detail::ends_with_ascii_ci;
using kit::host::detail::equal_ascii_ci;

constexpr std::size_t kNameBuffer = 1024;

// Row order matters twice: a stereo code is row × 2 plus the side, so moving a row changes the
// codes, and a lookup by file type stops at the first match, which makes row 0 the answer for
// "AIFF" and row 3 the one for "WAVE". Texts hold at most 6 characters, because the arrays have 7
// bytes with the NUL.
constexpr AudioFileTypeEntry kTable[] = {
    {FourCC("AIFF"), 6, ".aif", ".L.aif", ".R.aif", "AIFF File"},
    {FourCC("AIFF"), 4, ".aif", ".ail", ".air", "AIFF File"},
    {FourCC("AIFF"), 5, ".aiff", "", "", "AIFF File"},
    {FourCC("WAVE"), 6, ".wav", ".L.wav", ".R.wav", "Wave File PC"},
    {FourCC("WAVE"), 4, ".wav", ".wal", ".war", "Wave File PC"},
    {FourCC(".WAV"), 6, ".wav", ".L.wav", ".R.wav", "Wave File PC"},
    {FourCC(".WAV"), 4, ".wav", ".wal", ".war", "Wave File PC"},
    {FourCC("caff"), 6, ".caf", ".L.caf", ".R.caf", "CAF File"},
    {FourCC("MPG3"), 6, ".mp3", ".L.mp3", ".R.mp3", "MP3 File"},
    {FourCC("mpg4"), 4, ".mp4", "", "", "MP4 File"},
    {FourCC("M4A "), 6, ".m4a", ".L.m4a", ".R.m4a", "AAC File"},
    {0, 0, "", "", "", nullptr},
};
// Leaves out the zero row, so index kRows is still a valid element and serves as the "not found"
// answer. A new row has to be counted here too, or the loops will not reach it.
constexpr int kRows = 11;

// Copies `text` into a buffer of kNameBuffer bytes; false when it does not fit.
bool to_buffer(const std::string& text, char* buffer) {
  // A text of exactly kNameBuffer bytes is refused as well, since its NUL needs one more byte.
  if (text.size() >= kNameBuffer) return false;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

// The stereo test on a bounded copy of `name`.
int stereo_on_copy(const char* name, int options) {
  if (!name) return -1;
  char copy[256];
  // strncpy writes no NUL when the name has 255 bytes or more, so the last byte is set by hand.
  // Cutting options would change only this copy.
  std::strncpy(copy, name, 255);
  copy[255] = '\0';
  return CFileUtilHasStereoExtension(copy, options);
}

// ---- Unique names ------------------------------------------------------------------------------

// A name taken apart for numbering.
struct NameParts {
  std::string base;
  std::string extension;  // without its leading dot
  long long number = 0;
  // Length of the number's text, sign and leading zeros included: "007" gives 3. Zero means the
  // name had no number, which a number of 0 alone could not tell.
  int digits = 0;
};

// Whole text as one decimal integer with an optional sign.
bool read_integer(std::string_view text, long long& value) {
  if (text.empty()) return false;
  const std::string s(text);
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // Refuses overflow, leftovers such as the "x" of "2x", and leading blanks, which strtoll would
  // skip silently. A refused text stays part of the base name.
  if (errno != 0 || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  value = v;
  return true;
}

// The code points of `text` with the offset where each starts.
struct Char {
  std::size_t at;
  UChar32 c;
};
std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const auto at = static_cast<std::size_t>(i);
    UChar32 c;
    // Moves i past the character it reads; malformed bytes come out as U+FFFD, so the loop also
    // ends on broken UTF-8.
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    out.push_back({at, c});
  }
  return out;
}

// Works from the end inwards: audio endings, bundle extensions, number, then suffix. Each step
// sees only what the one before left over, so the order decides what counts as the base.
NameParts take_apart(const std::string& given, const std::string& separator, const std::string& suffix) {
  static constexpr std::string_view kBundleExtensions[] = {"kadrox", "kadro", "brim", "gala", "mwand", "aaz", "zip",
                                                           "tpn"};
  NameParts parts;
  const std::string_view name = kit::host::detail::last_component(given);
  char buffer[kNameBuffer];
  std::string stem = name.size() < kNameBuffer ? std::string(name) : std::string();
  if (to_buffer(stem, buffer)) {
    CFileUtilCutKnownAudioFileExtension(buffer);
    stem = buffer;
  }
  // Repeats because bundle extensions can be stacked: "Song.kadrox.zip" loses "zip", then
  // "kadrox", and leaves "Song". The extra 1 in the resize is the dot.
  for (bool cut = true; cut;) {
    cut = false;
    const std::string_view extension = CWPathUtils::filenameExtension(stem);
    for (std::string_view known : kBundleExtensions) {
      if (!extension.empty() && equal_ascii_ci(extension, known)) {
        stem.resize(stem.size() - extension.size() - 1);
        cut = true;
        break;
      }
    }
  }
  parts.base = stem;
  // Takes everything behind the stem as one extension, without the first dot: "Loop_12.L.aif" has
  // the stem "Loop_12" and the extension "L.aif", so the side marker survives numbering.
  if (name.size() > stem.size() + 1) parts.extension = std::string(name.substr(stem.size() + 1));

  // The last separator character and a whole number after it.
  const std::vector<Char> separators = decode(separator);
  const std::vector<Char> chars = decode(parts.base);
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) {
    // The separator acts as a set of characters here; one match is enough, even if the text has
    // several.
    const bool is_separator =
        std::any_of(separators.begin(), separators.end(), [&](const Char& s) { return s.c == it->c; });
    if (!is_separator) continue;
    // In a reverse walk, it - 1 is the character that follows the separator, so its offset is
    // where the number would start. This stays right for separators of more than one byte.
    const std::size_t after = it == chars.rbegin() ? parts.base.size() : (it - 1)->at;
    const std::string_view tail = std::string_view(parts.base).substr(after);
    long long value = 0;
    if (read_integer(tail, value)) {
      parts.number = value;
      parts.digits = static_cast<int>(tail.size());
      parts.base.resize(it->at);
    }
    // Only the last separator counts. In "Take 2 x" the tail "x" is no number, and the earlier 2
    // stays in the base.
    break;
  }
  // Removed with an exact, case-sensitive match so that candidate can add it again without
  // doubling it: "Take copy" with " copy" becomes "Take", later "Take copy 1".
  if (!suffix.empty() && parts.base.size() >= suffix.size() &&
      parts.base.compare(parts.base.size() - suffix.size(), suffix.size(), suffix) == 0) {
    parts.base.resize(parts.base.size() - suffix.size());
  }
  return parts;
}

// One candidate; moves the numbering on.
std::string candidate(const NameParts& parts, int limit, const std::string& suffix, const std::string& separator,
                      bool& numbered, long long& number) {
  std::string number_text;
  if (numbered) {
    char digits[64];
    // Pads with zeros to the old width: 8 at width 3 gives "008". A longer number simply grows, so
    // 9 at width 1 is followed by 10.
    if (parts.digits != 0) {
      std::snprintf(digits, sizeof digits, "%0*lld", parts.digits, number);
    } else {
      std::snprintf(digits, sizeof digits, "%lld", number);
    }
    number_text = separator + digits;
  }
  using kit::host::detail::utf16_length;
  // Signed on purpose: a limit of 2 with " 1" and "aif" gives -3, which would wrap to a huge value
  // in an unsigned type.
  const long long available = static_cast<long long>(limit) -
                              static_cast<long long>(utf16_length(number_text) + utf16_length(parts.extension) +
                                                     utf16_length(suffix));
  std::string base = parts.base;
  // One unit is held back for the dot. "LongName.aif" with limit 10 and " 1" has 10 - 5 = 5
  // available, so the base shrinks to 4 units and the result "Long 1.aif" is 10 long.
  if (static_cast<long long>(utf16_length(base)) >= available) {
    // A limit the other parts already use up leaves no base at all.
    base = std::string(kit::host::detail::utf16_prefix(base, available > 1 ? static_cast<std::size_t>(available - 1) : 0));
  }
  std::string out = base + suffix + number_text;
  if (!parts.extension.empty()) out += "." + parts.extension;
  // After a first try without a number, counting starts at 1; otherwise it goes up by one.
  if (numbered) {
    ++number;
  } else {
    numbered = true;
    number = 1;
  }
  return out;
}

}  // namespace

const AudioFileTypeEntry* CFileUtilAudioFileType(int index) {
  return index >= 0 && index < kRows ? &kTable[index] : nullptr;
}

const AudioFileTypeEntry* CFileUtilGetPointAudioFileType(std::uint32_t fileType) {
  int row = 0;
  while (row < kRows && kTable[row].fileType != fileType) ++row;
  // When nothing matches, row equals kRows and this is the address of the zero row, so the result
  // is not null.
  return &kTable[row];
}

bool CFileUtilCutKnownAudioFileExtension(char* name) {
  if (!name) return false;
  bool any = false;
  // Each cut restarts from the first row with the new length, since the shorter name may end in
  // another known text.
  for (bool cut = true; cut;) {
    cut = false;
    const std::size_t length = std::strlen(name);
    for (int row = 0; row < kRows && !cut; ++row) {
      // Stereo suffixes come before the plain extension: cutting ".aif" first would turn
      // "Take.L.aif" into "Take.L", which no row matches any more.
      for (const char* text : {kTable[row].leftSuffix, kTable[row].rightSuffix, kTable[row].extension}) {
        // An empty text would match every name and cut nothing, so the outer loop would not end.
        // Requiring n < length keeps at least one character.
        const std::size_t n = std::strlen(text);
        if (n != 0 && n < length && ends_with_ascii_ci(std::string_view(name, length), text)) {
          name[length - n] = '\0';
          cut = any = true;
          break;
        }
      }
    }
  }
  return any;
}

bool CFileUtilCutKnownAudioFileExtension(CFileRef& ref) {
  char buffer[kNameBuffer];
  if (!ref.IsValid() || !ref.GetPath(buffer, kNameBuffer)) return false;
  if (!CFileUtilCutKnownAudioFileExtension(buffer)) return false;
  ref.Set(buffer, false);
  return true;
}

bool CFileUtilHasKnownAudioFileExtension(const CFileRef& ref) {
  if (!ref.IsValid()) return false;
  char buffer[kNameBuffer];
  if (!ref.GetFileName(buffer, kNameBuffer) || buffer[0] == '\0') return false;
  const std::size_t before = std::strlen(buffer);
  CFileUtilCutKnownAudioFileExtension(buffer);
  return std::strlen(buffer) != before;
}

int CFileUtilHasStereoExtension(char* name, int options) {
  if (!name) return -1;
  const std::size_t length = std::strlen(name);
  if (length < 3) return -1;
  const std::string_view text(name, length);
  for (int row = 0; row < kRows; ++row) {
    const std::size_t n = kTable[row].stereoSuffixLength;
    for (int side = 0; side < 2; ++side) {
      const char* suffix = side ? kTable[row].rightSuffix : kTable[row].leftSuffix;
      // Skips rows without stereo names, and makes sure the stored length agrees with the text
      // before it is used as an offset.
      if (suffix[0] == '\0' || std::strlen(suffix) != n || length < n) continue;
      if (!equal_ascii_ci(text.substr(length - n), suffix)) continue;
      if (options & kCFileUtilStereoCutSuffix) name[length - n] = '\0';
      // row * 2 + side: "x.war" matches row 4 on the right side, so the code is 9. Of rows with
      // the same suffixes the earlier one answers, so ".L.wav" gives 6, not 10.
      return (options & kCFileUtilStereoReturnOffset) ? static_cast<int>(length - n) : row * 2 + side;
    }
  }
  if (options & kCFileUtilStereoCutExtension) {
    for (int row = 0; row < kRows; ++row) {
      if (ends_with_ascii_ci(text, kTable[row].extension)) {
        name[length - std::strlen(kTable[row].extension)] = '\0';
        return -2;
      }
    }
  }
  return -1;
}

int CFileUtilHasStereoExtension(const char* name) { return stereo_on_copy(name, 0); }

int CFileUtilGetPointExt(const char* name) { return stereo_on_copy(name, kCFileUtilStereoReturnOffset); }

const char* CFileUtilGetStereoExtension(char* buffer, int code) {
  // Emptied before the range check, so a bad code leaves an empty text instead of the old
  // contents.
  if (buffer) buffer[0] = '\0';
  if (code < 0 || code >= 2 * kRows) return nullptr;
  // Even codes are left, odd ones right. Codes of rows without stereo names (4, 5, 18 and 19) give
  // an empty text, not null.
  const char* suffix = (code & 1) ? kTable[code / 2].rightSuffix : kTable[code / 2].leftSuffix;
  if (!buffer) return suffix;
  std::strcpy(buffer, suffix);
  return buffer;
}

bool CFileUtilGetStereoPartner(const CFileRef& ref, CFileRef* partner) {
  char buffer[kNameBuffer];
  if (!ref.IsValid() || !ref.GetPath(buffer, kNameBuffer)) return false;
  // Cuts the suffix and keeps its code in one step. Flipping the lowest bit of the code then
  // selects the other side of the same row: 9 (".war") becomes 8 (".wal").
  const int code = CFileUtilHasStereoExtension(buffer, kCFileUtilStereoCutSuffix);
  if (code < 0) return false;
  // Both suffixes of a row have the same length, so the path still fits.
  std::strcat(buffer, CFileUtilGetStereoExtension(nullptr, code ^ 1));
  if (partner) partner->Set(buffer, false);
  return true;
}

void CFileUtilSetNewExtension(char* name, const char* extension, long size) {
  if (!name || !extension || extension[0] == '\0') return;
  if (extension[0] == '.') ++extension;
  const long n = static_cast<long>(std::strlen(extension));
  const long length = static_cast<long>(std::strlen(name));
  // The result needs length + 1 + n + 1 bytes, for the dot and the NUL. The values are signed
  // because size - n - 1 can be negative for a small buffer.
  if (length < size - n - 1) {
    name[length] = '.';
    std::memcpy(name + length + 1, extension, static_cast<std::size_t>(n) + 1);
    return;
  }
  // With size 16 and "wav", 16 - 3 - 2 keeps 11 bytes, followed by ".wav" and the NUL. Here length
  // is greater than keep, so no gap opens before the dot.
  const long keep = size - n - 2;
  // The extension alone does not fit the buffer: leave the name as it is.
  if (keep < 0) return;
  name[keep] = '.';
  std::memcpy(name + keep + 1, extension, static_cast<std::size_t>(n) + 1);
}

bool CFileUtilEnsureExtension(char* name, const char* extension, long size) {
  if (!name || !extension) return false;
  // Adding the dot makes the test stricter than in CFileUtilSetExtension: "Mixwav" does not count
  // as ending in "wav".
  const std::string wanted = extension[0] == '.' ? std::string(extension) : "." + std::string(extension);
  const std::size_t length = std::strlen(name);
  if (length >= wanted.size() && name[length - wanted.size()] == '.' &&
      ends_with_ascii_ci(std::string_view(name, length), wanted)) {
    return false;
  }
  CFileUtilCutKnownAudioFileExtension(name);
  CFileUtilSetNewExtension(name, wanted.c_str(), size);
  return true;
}

bool CFileUtilEnsureExtension(CFileRef& ref, const char* extension) {
  char buffer[kNameBuffer];
  if (!ref.GetFileName(buffer, kNameBuffer)) return false;
  if (!CFileUtilEnsureExtension(buffer, extension, kNameBuffer)) return false;
  ref.ReplaceName(buffer, false);
  return true;
}

int CFileUtilSetExtension(char* name, const char* extension, long size) {
  if (!name) return 0;
  const std::size_t length = std::strlen(name);
  if (extension) {
    const std::size_t n = std::strlen(extension);
    // An exact comparison, so "Mix.WAV" set to ".wav" is rewritten as "Mix.wav". An empty
    // extension matches every non-empty name and returns here without a cut; callers who want only
    // the cut pass null.
    if (n < length && std::strcmp(name + length - n, extension) == 0) return 0;
  }
  const bool cut = CFileUtilCutKnownAudioFileExtension(name);
  if (!extension || extension[0] == '\0') return cut ? 1 : 0;
  CFileUtilSetNewExtension(name, extension, size);
  return 1;
}

void CFileUtilSetExtension(CFileRef& ref, const char* extension) {
  char buffer[kNameBuffer];
  if (!ref.GetFileName(buffer, kNameBuffer)) return;
  CFileUtilSetExtension(buffer, extension, kNameBuffer);
  ref.ReplaceName(buffer, false);
}

bool CFileUtilCutExtension(char* name, const char* extension) {
  if (!name) return false;
  const std::size_t length = std::strlen(name);
  if (extension) {
    const std::size_t n = std::strlen(extension);
    if (length <= n || !ends_with_ascii_ci(std::string_view(name, length), extension)) return false;
    name[length - n] = '\0';
    return true;
  }
  const char* dot = std::strrchr(name, '.');
  if (!dot) return false;
  const std::string_view tail(dot, static_cast<std::size_t>(name + length - dot));  // with the dot
  bool digits = true;
  // Starts as true, so a bare trailing dot counts as digits and is kept, as is the ".2" of "Take
  // 1.2", which is part of the name.
  for (char c : tail.substr(1)) digits = digits && c >= '0' && c <= '9';
  if (digits) return false;
  // Six characters with the dot still admits ".aiff" but not ".backup".
  if (tail.size() > 6 && !equal_ascii_ci(tail, ".aupreset")) return false;
  name[dot - name] = '\0';
  return true;
}

std::string CFileUtilCreateNextUniqueFileName(const std::string& name, const std::string& separator,
                                              const std::string& suffix, int lengthLimit) {
  const NameParts parts = take_apart(name, separator, suffix);
  bool numbered = true;
  // A name without a number has 0 here and so gets 1.
  long long number = parts.number + 1;
  return candidate(parts, lengthLimit, suffix, separator, numbered, number);
}

CFileRef CFileUtilCreateUniqueFileName(const CFileRef& ref, const std::string& separator, const std::string& suffix,
                                       int lengthLimit, const CFileRef& ignore) {
  if (!ref.IsValid() || !ref.Exists()) return ref;
  const NameParts parts = take_apart(ref.GetFileName(), separator, suffix);
  // A numbered name first yields its own number again. That is normally the taken name itself, so
  // the second pass brings the next number.
  bool numbered = parts.digits != 0;
  long long number = parts.number;
  CFileRef working(ref);
  for (;;) {
    const std::string name = candidate(parts, lengthLimit, suffix, separator, numbered, number);
    // Without this exit a name that cannot be set would keep the loop running.
    if (!working.ReplaceName(name, false)) return working;
    CFileRef partner;
    // The partner is checked before the candidate itself: a free "Gtr 1.L.aif" is no use when "Gtr
    // 1.R.aif" belongs to another recording.
    if (CFileUtilGetStereoPartner(working, &partner) && partner.Exists() &&
        (!ignore.IsValid() || partner != ignore)) {
      continue;
    }
    if (!working.Exists()) return working;
  }
}

std::string CFileUtilCreateUniqueFileName(const std::string& path, const std::string& separator) {
  const std::string_view extension = CWPathUtils::filenameExtension(path);
  // The stem stays fixed during the loop, so numbers replace one another instead of piling up. A
  // number already in the name is not read: "Take 1.aif" with "_" leads to "Take 1_1.aif".
  const std::string stem = extension.empty() ? path : path.substr(0, path.size() - extension.size() - 1);
  std::string current = path;
  for (long n = 1; CFileRefPathExists(current.c_str()); ++n) {
    current = stem + separator + std::to_string(n);
    if (!extension.empty()) current += "." + std::string(extension);
  }
  return current;
}

void CFileUtilBuildTempFileRef(CFileRef* ref, const char* prefix, const char* suffix) {
  if (!ref) return;
  // The reference changes only if the parent really is a folder; otherwise it stays for the
  // validity test below.
  if (!ref->IsFolder()) {
    CFileRef parent(*ref);
    parent.SetToParent();
    if (parent.IsFolder()) *ref = parent;
  }
  if (!ref->IsValid()) {
    const char* tmp = std::getenv("TMPDIR");
    ref->Set(tmp && tmp[0] ? tmp : "/tmp", true);
  }
  // Seconds since 2001-01-01 00:00:00 UTC, the platform's absolute time.
  constexpr long kEpoch2001 = 978307200;
  const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count()) -
                       kEpoch2001;
  char name[256];
  std::snprintf(name, sizeof name, "%s-Temp-%lX%s", prefix ? prefix : "", static_cast<unsigned long>(seconds * 100),
                suffix ? suffix : "");
  // Calls within one second build the same text, so the unique name step below tells them apart
  // when the first file exists already.
  ref->AddToPath(name, false);
  *ref = CFileUtilCreateUniqueFileName(*ref, "_", "", 1024, CFileRef());
}

int SanitizeFileName(char* name, std::uint8_t option) {
  if (!name) return 0;
  char* p = name;
  while (*p) {
    if (*p == ':') {
      if (option == kSanitizeCheckOnly) return 0;
      if (option == kSanitizeRemoveColon) {
        // The length includes the NUL, so the text stays terminated.
        std::memmove(p, p + 1, std::strlen(p + 1) + 1);
        continue;  // the character that moved here is examined next
      }
      *p = option == kSanitizeColonToUnderscore ? '_' : static_cast<char>(option);
      ++p;
      continue;
    }
    if (*p == '/') {
      *p = ':';
      // Steps past the new ":" so that the colon rule does not see it; otherwise "AC/DC" would end
      // as "AC_DC" under option 0. This happens under the check option too.
      ++p;
      continue;
    }
    p = const_cast<char*>(utf8_next(p));
    if (!p) return 0;
  }
  auto trimmed = [](char c) { return c == ' ' || c == '.'; };
  const std::size_t length = std::strlen(name);
  if (option == kSanitizeCheckOnly) {
    return (length == 0 || trimmed(name[0]) || trimmed(name[length - 1])) ? 0 : 1;
  }
  while (trimmed(name[0])) std::memmove(name, name + 1, std::strlen(name + 1) + 1);
  // Runs after the leading trim and walks backwards, so "..." is already empty here and the answer
  // is 0.
  for (std::size_t n = std::strlen(name); n > 0 && trimmed(name[n - 1]); --n) name[n - 1] = '\0';
  return name[0] != '\0' ? 1 : 0;
}

std::optional<std::string> SanitizeFileNameNSString(const std::string& name, std::uint8_t option) {
  if (name.empty()) return std::nullopt;
  char buffer[kNameBuffer];
  const std::size_t n = std::min(name.size(), kNameBuffer - 1);
  std::memcpy(buffer, name.data(), n);
  // The buffer is read as C text from here on, so a NUL inside the name ends it.
  buffer[n] = '\0';
  if (SanitizeFileName(buffer, option) != 1) return std::nullopt;
  return std::string(buffer);
}
