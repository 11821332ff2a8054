#pragma once
// The parameter texts of the spectral modules and the reading of their
// parameter dictionaries, in one place so the layouts cannot drift apart.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "kit/platform/value.h"

namespace metro_modules {

// With I = indent blanks: I "{", then one line per entry indented by I twice
// ("key" : value), entries separated by commas, then I "}" without a line
// feed. Booleans print as 0 or 1, floats as a stream prints them by default.
class ParamsText {
 public:
  explicit ParamsText(int indent) : pad_(static_cast<std::size_t>(std::max(indent, 0)), ' ') {
    text_ << pad_ << "{\n";
  }

  template <class T>
  ParamsText& Add(std::string_view key, T value) {
    if (entries_++ > 0) text_ << ",\n";
    text_ << pad_ << pad_ << '"' << key << "\" : ";
    if constexpr (std::is_same_v<T, bool>) {
      text_ << (value ? 1 : 0);
    } else {
      text_ << value;
    }
    return *this;
  }

  std::string Finish() {
    if (entries_ > 0) text_ << "\n";
    text_ << pad_ << "}";
    return text_.str();
  }

 private:
  std::string pad_;
  std::ostringstream text_;
  int entries_ = 0;
};

// A dictionary's number read the way the parameter readers read it: a missing
// key or a value that is not a number (booleans count as 0 or 1) reads as 0.
inline double DictNumber(const kit::Dict& dictionary, std::string_view key) {
  const kit::Value* value = dictionary.find(key);
  if (value == nullptr) return 0.0;
  if (std::optional<bool> b = value->as_bool()) return *b ? 1.0 : 0.0;
  return value->as_double().value_or(0.0);
}

inline bool DictBool(const kit::Dict& dictionary, std::string_view key) { return DictNumber(dictionary, key) != 0.0; }

// Truncated towards zero and held to the 32-bit range.
inline std::int32_t DictInt(const kit::Dict& dictionary, std::string_view key) {
  const double v = std::trunc(DictNumber(dictionary, key));
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, double(std::numeric_limits<std::int32_t>::min()),
                                              double(std::numeric_limits<std::int32_t>::max())));
}

}  // namespace metro_modules
