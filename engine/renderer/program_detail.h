#pragma once
// Helpers shared by the program's units: file and JSON reading, and the
// lenient number and text conversions its input documents allow.
#include <optional>
#include <string>
#include <string_view>

#include "tb/text.h"

namespace tb::renderer::detail {

// Whole file as bytes. Throws RuntimeError "cannot read <what> <path>: <reason>".
std::string read_file(const std::string& path, std::string_view what);

// JSON document of an input file. Throws ValueError naming `what` on bad JSON
// or invalid UTF-8.
Json parse_json(std::string_view text, std::string_view what);

// Text that reads as a decimal number: [sign] digits [. digits] [e [sign] digits]
// or inf/infinity/nan, blanks around it allowed. Nothing for anything else.
std::optional<double> parse_decimal(std::string_view text);
// Text that reads as an integer: [sign] digits, blanks around it allowed;
// values beyond int64 saturate at its limits. Nothing for anything else.
std::optional<long long> parse_integer(std::string_view text);

// A JSON number, or text that reads as a decimal number (blanks around it
// allowed, also "inf" and "nan"). Throws ValueError naming `where` otherwise.
double to_float(const Json& value, std::string_view where);
// A JSON integer, a JSON float cut toward zero, or text of an integer.
// Throws ValueError naming `where` for anything else or values beyond int.
int to_int(const Json& value, std::string_view where);
// Text form of a value: strings as they are, numbers in their shortest form,
// true/false/null as "True"/"False"/"None".
std::string to_text(const Json& value);

// The member `key` of an object converted as above; a missing member is an
// error naming `where` and the key.
double member_float(const Json& object, const char* key, std::string_view where);
int member_int(const Json& object, const char* key, std::string_view where);

}  // namespace tb::renderer::detail
