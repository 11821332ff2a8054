/*
 * Screens text against a set of MD5 digests and searches text for whole-word expressions. For
 * screening, containsOffensive splits the text into words, joins short runs of them and passes
 * each phrase to isOffensive, which hashes it and looks it up. For searching, findOccurrences
 * compiles each word into a bounded pattern, collects its matches with all_matches and deletes
 * them from a working copy before trying the next word. Both paths decode UTF-8 through
 * next_code_point, which tolerates invalid bytes.
 */
#include "kit/machine_learning/periphery/text_screening.h"

// Must precede the pcre2.h include: it makes the generic pcre2_ names stand for the 8-bit library,
// which fits the UTF-8 byte strings used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <openssl/evp.h>
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>

#include "kit/machine_learning/generated_models.h"
#include "kit/platform/log.h"

namespace CWMachineLearning {
namespace {

// Backtracking bounds: words are expressions by design, so one of them must
// not be able to stall the caller.
constexpr std::uint32_t kMatchLimit = 1'000'000;
// Bounds nested backtracking and with it the memory a match may take. Exceeding either limit makes
// pcre2_match return a negative code, which all_matches reports as a failed search.
constexpr std::uint32_t kDepthLimit = 10'000;

// Decodes one UTF-8 sequence at `i`; an invalid byte counts as one code point
// of its own (it is never white space).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // Plain char may be signed, which would upset the comparisons and shifts on bytes from 0x80 up.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  int length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > s.size()) {
    ++i;
    // Advancing by a single byte resynchronizes at the next one and keeps every caller's loop
    // moving.
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the lead byte. For "é" (C3 A9), length 2 gives the mask
  // 0x1F, so 0xC3 becomes 3, and (3 << 6) | 0x29 is 0xE9.
  char32_t cp = length == 1 ? b0 : b0 & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return cp;
}

// White space and line breaks: the separators (Zs, Zl, Zp), the C0 controls
// from tab to carriage return and the next-line control.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The returned views point into `text`, which must outlive them.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    if (is_white_space(next_code_point(text, i))) {
      // `at` is where the separator begins, so its own bytes stay out of the word. The test drops
      // the empty pieces between adjacent separators.
      if (at > start) words.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) words.push_back(text.substr(start));
  return words;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_code_point(s, i);
  return n;
}

void remove_all(std::string& text, std::string_view piece) {
  // An empty piece would be found at the same position forever.
  if (piece.empty()) return;
  std::string kept;
  std::size_t from = 0;
  // Only the original text is scanned, so pieces that form when the remainders join stay: removing
  // "ab" from "aabb" leaves "ab".
  for (std::size_t at; (at = text.find(piece, from)) != std::string::npos; from = at + piece.size()) {
    kept.append(text, from, at - from);
  }
  kept.append(text, from);
  text = std::move(kept);
}

const kit::log::Logger& utilities_log() {
  static const kit::log::Logger logger("com.vorel.music.apps.CWMachineLearning", "Utilities");
  return logger;
}

// These deleters let unique_ptr release the PCRE2 objects on early returns too.
struct CodeFree {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* d) const { pcre2_match_data_free(d); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};

// All matches of `code` in `text`, in order; nothing when the search fails.
std::optional<std::vector<std::string>> all_matches(pcre2_code* code, std::string_view text) {
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create_from_pattern(code, nullptr));
  std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
  if (!data || !context) return std::nullopt;
  pcre2_set_match_limit(context.get(), kMatchLimit);
  pcre2_set_depth_limit(context.get(), kDepthLimit);
  std::vector<std::string> found;
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t offset = 0;
  std::uint32_t options = 0;
  // An offset equal to the size is still tried, because an expression may match the empty string
  // at the end.
  while (offset <= text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), offset, options, data.get(), context.get());
    if (rc == PCRE2_ERROR_NOMATCH) {
      // With no options set the whole rest was searched, so there are no more matches. Otherwise
      // only a non-empty match at this very offset was ruled out.
      if (options == 0) break;
      // No non-empty match where an empty one was: step over one code point.
      std::size_t next = offset;
      next_code_point(text, next);
      offset = next;
      options = 0;
      continue;
    }
    // A limit was exceeded or the subject was refused, for instance as invalid UTF-8. Matches
    // found so far are dropped.
    if (rc < 0) return std::nullopt;
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
    found.emplace_back(text.substr(span[0], span[1] - span[0]));
    offset = span[1];
    // After an empty match the same offset is tried again, but only for a non-empty match starting
    // right there; a plain retry would return the same empty match endlessly.
    options = span[0] == span[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
  return found;
}

}  // namespace

std::string md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw TextScreeningError("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) {
    // High half first, so the byte 0x9F becomes "9f".
    hex += kHex[digest[k] >> 4];
    hex += kHex[digest[k] & 0xF];
  }
  return hex;
}

OVSHandling::OVSHandling(const std::vector<std::string>& digests) : offensive(digests.begin(), digests.end()) {}

OVSHandling::~OVSHandling() = default;

OVSHandling OVSHandling::loadBlockList(const std::filesystem::path& url) {
  std::ifstream in(url, std::ios::binary);
  if (!in) throw TextScreeningError("cannot read the block list " + url.string());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw TextScreeningError("cannot read the block list " + url.string());
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  const std::string bad = "the block list " + url.string() + " is not a JSON object of arrays of strings";
  if (!document.is_object()) throw TextScreeningError(bad);
  std::vector<std::string> digests;
  // Arrays under all keys are merged into one list. A single malformed entry rejects the whole
  // file, so a list is never loaded in part.
  for (const auto& [key, list] : document.items()) {
    if (!list.is_array()) throw TextScreeningError(bad);
    for (const auto& digest : list) {
      if (!digest.is_string()) throw TextScreeningError(bad);
      digests.push_back(digest.get<std::string>());
    }
  }
  return OVSHandling(digests);
}

OVSHandling OVSHandling::loadDefaultBlockList() {
  const auto bundle = frameworkBundle();
  const auto url = bundle ? bundle->resource_path("md5_ovs_blocklist", "json") : std::nullopt;
  if (!url) throw TextScreeningError("the block list md5_ovs_blocklist.json is not among the framework's resources");
  return loadBlockList(*url);
}

// The lookup compares exact strings and md5Hex yields lower case, so a listed digest in upper-case
// hex would never match.
bool OVSHandling::isOffensive(std::string_view text) const { return offensive.contains(md5Hex(text)); }

bool OVSHandling::containsOffensive(std::string_view text) const {
  const std::vector<std::string_view> words = split_words(text);
  const std::size_t longest = std::min<std::size_t>(6, words.size());
  std::string phrase;
  // Each phrase costs one digest, so the work grows linearly with the text: eight words give at
  // most 8 + 7 + 6 + 5 + 4 + 3 = 33 checks.
  for (std::size_t n = 1; n <= longest; ++n) {
    for (std::size_t start = 0; start + n <= words.size(); ++start) {
      phrase.assign(words[start]);
      for (std::size_t k = 1; k < n; ++k) (phrase += ' ') += words[start + k];
      if (isOffensive(phrase)) return true;
    }
  }
  return false;
}

std::vector<std::string> StringSearchHelpers::findOccurrences(const std::vector<std::string>& words,
                                                               std::string_view text) {
  std::vector<std::string> ordered = words;
  std::stable_sort(ordered.begin(), ordered.end(), [](const std::string& a, const std::string& b) {
    const std::size_t la = code_point_count(a), lb = code_point_count(b);
    return la != lb ? la > lb : a < b;
  });
  std::string working(text);
  std::vector<std::string> result;
  for (const std::string& word : ordered) {
    // The lookarounds inspect the neighbouring characters without consuming them, so the one space
    // in "cat cat" bounds both matches. PCRE2_UCP extends \w to letters beyond ASCII.
    const std::string pattern = "(?<![-\\w])" + word + "(?![-\\w])";
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                                             pattern.size(), PCRE2_UTF | PCRE2_UCP, &error,
                                                             &error_offset, nullptr));
    if (!code) {
      utilities_log().error("Could not create regex for '" + word + "' from '" + pattern + "'.");
      // Results already gathered from longer words are given up as well.
      return {};
    }
    const auto matches = all_matches(code.get(), working);
    if (!matches) {
      utilities_log().error("Search for '" + word + "' stopped: too much backtracking");
      return {};
    }
    // All matches were collected before the removal starts, so repeated ones remain in the result,
    // while removing the same text a second time changes nothing.
    for (const std::string& match : *matches) remove_all(working, match);
    result.insert(result.end(), matches->begin(), matches->end());
  }
  return result;
}

}  // namespace CWMachineLearning
