#pragma once
// Reading values out of parsed JSON the way the kit's documents expect: a
// member is taken as the wanted type whatever kind it holds, so stored
// documents from older or foreign writers read without errors.
//
// Conversion of one value (null pointer = missing member):
//   number -> the number (a float truncated towards 0 and held to the
//             integer type's range; NaN gives 0)
//   bool   -> 0 or 1
//   text   -> its leading number ("12.5s" -> 12.5, "x" -> 0), C locale
//   missing, null, array, object -> 0
// Header-only; nothing throws.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kit::json {

// The member `key` of an object; null when `object` is no object or lacks it.
inline const nlohmann::json* Member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member `key`, else the member `fallback`.
inline const nlohmann::json* MemberOr(const nlohmann::json& object, const std::string& key,
                                      const std::string& fallback) {
  const nlohmann::json* value = Member(object, key);
  return value != nullptr ? value : Member(object, fallback);
}

inline double ToDouble(const nlohmann::json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case nlohmann::json::value_t::number_float: return value->get_ref<const double&>();
    case nlohmann::json::value_t::number_integer:
      return static_cast<double>(value->get_ref<const std::int64_t&>());
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<double>(value->get_ref<const std::uint64_t&>());
    case nlohmann::json::value_t::boolean: return value->get_ref<const bool&>() ? 1 : 0;
    case nlohmann::json::value_t::string: {
      const std::string& text = value->get_ref<const std::string&>();
      return std::strtod(text.c_str(), nullptr);
    }
    default: return 0;
  }
}

// A double held to [lo, hi] and truncated; NaN gives 0.
template <class Int>
Int ClampedInteger(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
  if (value <= lo) return std::numeric_limits<Int>::min();
  if (value >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

inline std::int64_t ToInt64(const nlohmann::json* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case nlohmann::json::value_t::number_integer: return value->get_ref<const std::int64_t&>();
    case nlohmann::json::value_t::number_unsigned: {
      const std::uint64_t u = value->get_ref<const std::uint64_t&>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::string: {
      const std::string& text = value->get_ref<const std::string&>();
      const long long parsed = std::strtoll(text.c_str(), nullptr, 10);
      return static_cast<std::int64_t>(parsed);
    }
    default: return ClampedInteger<std::int64_t>(ToDouble(value));
  }
}

inline std::int32_t ToInt32(const nlohmann::json* value) {
  const std::int64_t wide = ToInt64(value);
  if (wide < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (wide > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(wide);
}

inline std::uint32_t ToUInt32(const nlohmann::json* value) {
  const std::int64_t wide = ToInt64(value);
  if (wide < 0) return 0;
  if (wide > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(wide);
}

inline bool ToBool(const nlohmann::json* value) { return ToDouble(value) != 0; }

// The member's text; none unless it is a string.
inline std::optional<std::string_view> ToText(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// The deepest nesting of arrays and objects in JSON text, counted without
// parsing (brackets inside strings do not count); stops early once `limit`
// is passed, answering a value above it.
inline int JsonNestingDepth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace kit::json
