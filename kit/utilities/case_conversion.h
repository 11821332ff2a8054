#pragma once
// Identifiers to words and back, on UTF-8 text (Unicode rules through ICU):
//   camelCaseToWords("breakIntoWords") == "break Into Words"
//   upperCamelCase("snake_case_name") == "SnakeCaseName"
//   lowerCamelCase("Hello World") == "helloWorld"
// A space goes before a capital (general category Lu or Lt) only when the
// character before it is a letter that is not uppercase, so runs of capitals
// stay together. Pieces are split at every character that is not a letter,
// mark or number. Invalid UTF-8 reads as U+FFFD. Pure functions.
#include <string>
#include <string_view>

#include "kit/export.h"

namespace kit::utilities {

CW_EXPORT std::string camelCaseToWords(std::string_view text);
// The words of camelCaseToWords, split at non-alphanumerics, each with its
// first character in title case and the rest in lower case, joined.
CW_EXPORT std::string upperCamelCase(std::string_view text);
// upperCamelCase with its first character in lower case.
CW_EXPORT std::string lowerCamelCase(std::string_view text);

}  // namespace kit::utilities
