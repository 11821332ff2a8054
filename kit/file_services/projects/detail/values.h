#pragma once
// How the project documents' values read as numbers, the way the platform's
// number and string objects answer integer, real and boolean questions.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "kit/platform/value.h"

namespace kit::projects::detail {

// The leading decimal integer of a text (blanks and a sign allowed, held to
// the 64-bit range); 0 when there is none.
inline std::int64_t integer_value_of_text(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude > (limit - static_cast<unsigned>(text[i] - '0')) / 10 ? limit
                                                                               : magnitude * 10 + (text[i] - '0');
  }
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Numbers, booleans and texts as an integer (reals cut toward zero and held
// to the range); 0 for anything else and for none.
inline std::int64_t integer_value(const Value* value) {
  if (!value) return 0;
  if (const auto b = value->as_bool()) return *b ? 1 : 0;
  if (value->kind() == Kind::integer) return *value->as_int();
  if (value->kind() == Kind::real) {
    const double d = *value->as_double();
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (const std::string* text = value->as_string()) return integer_value_of_text(*text);
  return 0;
}

inline double real_value(const Value* value) {
  if (!value) return 0.0;
  if (const auto d = value->as_double()) return *d;
  return static_cast<double>(integer_value(value));
}

inline bool bool_value(const Value* value) {
  if (!value) return false;
  if (const auto b = value->as_bool()) return *b;
  if (value->kind() == Kind::real) return *value->as_double() != 0.0;
  return integer_value(value) != 0;
}

}  // namespace kit::projects::detail
