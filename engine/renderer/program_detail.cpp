/*
 * Turns files, JSON text and loosely typed JSON values into plain C++ values, and rewords failures
 * so that they name the input at fault. Member lookups find a key, extend the place name with it
 * and pass the value on to the number conversions. Those read JSON numbers directly and send
 * strings through the text parsers, which answer bad text with an empty optional, so that the
 * throw happens where the place name is known. The functions share no state and can be called in
 * any order.
 */
#include "program_detail.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "tb/error.h"
#include "tb/files.h"

namespace tb::renderer::detail {

namespace {

// The result is a view into the caller's text and must not outlive it; text of blanks alone gives
// an empty view.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal notation only: [sign] (digits [. digits] | . digits) [e [sign] digits],
// or inf / infinity / nan in any case. strtod alone would also take hex.
bool plain_decimal(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  std::string word;
  // std::tolower is undefined for negative values, so bytes above 127 have to go through unsigned
  // char first.
  for (std::size_t j = i; j < t.size(); ++j) word += static_cast<char>(std::tolower(static_cast<unsigned char>(t[j])));
  if (word == "inf" || word == "infinity" || word == "nan") return true;
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." and a lone
  // sign fail.
  std::size_t digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // An exponent needs a digit of its own: "1e+" is refused here, where strtod would stop early
    // and return 1.
    std::size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // The whole text must be used up; "1.5x" stops at the x and is refused, as is text with a NUL
  // inside.
  return i == t.size();
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  // The copy gives strtod the terminating NUL that a string_view does not promise.
  const std::string t(trim(text));
  if (!plain_decimal(t)) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

std::optional<long long> parse_integer(std::string_view text) {
  const std::string_view t = trim(text);
  const std::size_t first = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // Covers both empty text (0 == 0) and a sign with nothing after it (1 == 1).
  if (first == t.size()) return std::nullopt;
  for (std::size_t j = first; j < t.size(); ++j) {
    if (!is_digit(t[j])) return std::nullopt;
  }
  // strtoll saturates at the int64 limits with ERANGE, which is the answer.
  return std::strtoll(std::string(t).c_str(), nullptr, 10);
}

std::string read_file(const std::string& path, std::string_view what) {
  try {
    return files::read_file(path, files::MAX_DOCUMENT_BYTES);
  } catch (const files::FileError& e) {
    throw RuntimeError("cannot read " + std::string(what) + " " + path + ": " + e.reason());
  }
}

Json parse_json(std::string_view text, std::string_view what) {
  try {
    // The tb:: prefix is required: inside this namespace the bare name finds the two-argument
    // function being defined, and the call would not compile.
    return tb::parse_json(text);
  } catch (const ValueError& e) {
    throw ValueError(std::string(what) + " is not valid JSON: " + e.what());
  }
}

double to_float(const Json& value, std::string_view where) {
  // Integers pass here as well; booleans, null, lists and objects fall through to the throw.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (const auto v = parse_decimal(value.get_ref<const std::string&>())) return *v;
  }
  throw ValueError(std::string(where) + ": " + json_text(value) + " is not a number");
}

int to_int(const Json& value, std::string_view where) {
  // Never returns, but is declared to give an int so that it can stand as a branch of the
  // conditional expressions below.
  const auto fail = [&]() -> int { throw ValueError(std::string(where) + ": " + json_text(value) + " is not an integer"); };
  if (value.is_number_integer()) {
    // Unsigned values are compared as uint64, because those above the int64 maximum would turn
    // negative in the signed branch.
    if (value.is_number_unsigned()) {
      const auto v = value.get<std::uint64_t>();
      return v <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ? static_cast<int>(v) : fail();
    }
    const auto v = value.get<std::int64_t>();
    return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() ? static_cast<int>(v) : fail();
  }
  if (value.is_number_float()) {
    // Cutting comes before the range check, so 2147483647.9 is still accepted as 2147483647.
    const double t = std::trunc(value.get<double>());
    return std::isfinite(t) && t >= std::numeric_limits<int>::min() && t <= std::numeric_limits<int>::max()
               ? static_cast<int>(t)
               : fail();
  }
  if (value.is_string()) {
    const auto v = parse_integer(value.get_ref<const std::string&>());
    // Text beyond int64 arrives saturated at its limits, which lie outside int, so it is refused
    // here too.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return fail();
    return static_cast<int>(*v);
  }
  return fail();
}

std::string to_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  if (value.is_number_float()) return float_repr(value.get<double>());
  return json_text(value);
}

double member_float(const Json& object, const char* key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) throw ValueError(std::string(where) + " has no \"" + key + "\"");
  // The extended name makes messages such as: melody note 0 "s": "x" is not a number.
  return to_float(*it, std::string(where) + " \"" + key + "\"");
}

int member_int(const Json& object, const char* key, std::string_view where) {
  const auto it = object.find(key);
  if (it == object.end()) throw ValueError(std::string(where) + " has no \"" + key + "\"");
  return to_int(*it, std::string(where) + " \"" + key + "\"");
}

}  // namespace tb::renderer::detail
