#pragma once
// Number and JSON text in the exact forms the system's files and answers use:
// shortest round-trip floats ("2.0", "0.0001", "1e-06"), rounding half to even
// on the exact binary value, floor modulo, a JSON writer with ", " / ": "
// separators, keys in insertion order and non-ASCII escaped as \uXXXX, and the
// one JSON reader for documents that come from outside.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tb {

// JSON value type that keeps object keys in insertion order.
using Json = nlohmann::ordered_json;

// Shortest text that reads back as the same double, in the runtime's repr form:
// fixed notation for decimal exponents -4..15 with at least one fractional digit
// ("2.0", "0.0001", "123456789012345.0"), otherwise "d.ddde±XX" ("1e-06", "1e+16").
// Infinities and NaN give "inf", "-inf" and "nan".
std::string float_repr(double value);

// printf("%.*f") form, e.g. format_fixed(5.25, 2) == "5.25". Exact decimal
// expansion of the binary value, ties to even.
std::string format_fixed(double value, int decimals);

// round(value, ndigits): the double nearest to the exact binary value rounded
// half to even at `ndigits` decimals (negative ndigits round to tens, hundreds...).
// Non-finite values come back unchanged.
double round_half_even(double value, int ndigits);

// round(value) with no digits: nearest integer, ties to even.
// Throws ValueError for non-finite values or values outside int64.
std::int64_t round_half_even_int(double value);

// int(text) in base 10 as the runtime reads it: white space around it (what
// strip_white removes), an optional sign, then decimal digits of any script
// ("\u0661\u0662" is 12), a single "_" allowed between two digits. Throws
// ValueError "invalid literal for int() with base 10: '<text>'" otherwise, and
// ValueError for a value outside int64.
std::int64_t int_literal(std::string_view text);

// Floor modulo: the result has the sign of the divisor (floor_mod(-1, 12) == 11).
// Throws ValueError for a zero divisor.
std::int64_t floor_mod(std::int64_t a, std::int64_t b);
double floor_mod(double a, double b);
// Floor division matching floor_mod: a == floor_div(a, b) * b + floor_mod(a, b).
std::int64_t floor_div(std::int64_t a, std::int64_t b);

struct JsonStyle {
  int indent = -1;          // < 0: one line with ", " and ": "; >= 0: that many blanks per level, "," and ": "
  bool ensure_ascii = true; // escape every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF)
  bool no_blanks = false;   // "," and ":" with no blank after them (files only programs read)
};

// Serialise like the runtime's json.dumps. Floats use float_repr (non-finite as
// Infinity/-Infinity/NaN); invalid UTF-8 in strings is replaced by U+FFFD, one
// per maximal invalid subpart (as tb::utf8_replace does). Throws ValueError for
// a value nested deeper than JSON_MAX_DEPTH.
std::string json_text(const Json& value, const JsonStyle& style = {});
std::string json_text(const nlohmann::json& value, const JsonStyle& style = {});

// Deepest nesting of arrays and objects that parse_json accepts and json_text
// writes. Real documents nest a few levels; the bound keeps hostile ones from
// exhausting the stack in code that walks or copies a value recursively.
inline constexpr int JSON_MAX_DEPTH = 256;

// Parses JSON text. Throws ValueError for text that is not JSON ("parse error at
// line 1, column 9: ..."), for a number beyond the double range ("JSON number
// 1e400 at byte 9 is out of range") and for nesting deeper than JSON_MAX_DEPTH.
// Never recurses on the input's structure.
Json parse_json(std::string_view text);

// A JSON string literal (with quotes) in the same escaping.
std::string json_quote(std::string_view text, bool ensure_ascii = true);

}  // namespace tb
