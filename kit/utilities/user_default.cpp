/*
 * Turns typed reads and writes of a key into calls on the prefs store. Reads convert whatever kind
 * the store holds and fall back to 0, false or no text; writes wrap the value in a Value and set
 * it as an override. No state is kept here, so a read reflects the store at that moment.
 */
#include "kit/utilities/user_default.h"

#include <charconv>
#include <cmath>

#include "kit/platform/log.h"
#include "kit/platform/prefs.h"

namespace kit::utilities {
namespace {

// A number as text, as the platform prints it: integers whole, reals in the
// shortest form that reads back.
std::string number_text(double value) {
  // The shortest form of a double takes at most 24 characters, so 32 are enough and the error code
  // needs no check.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

}  // namespace

// Tests presence, not kind: a text that is no number still counts, so a number wrapper reads 0 for
// it and not its default.
bool UserDefaults::objectExists(std::string_view key) { return prefs::value(key).has_value(); }

double UserDefaults::doubleForKey(std::string_view key) { return prefs::get_double(key).value_or(0.0); }

std::int64_t UserDefaults::integerForKey(std::string_view key) {
  // Asked first so that a large integer is not rounded by a trip through double.
  if (const auto i = prefs::get_int(key)) return *i;
  // A real is cut towards zero when it fits.
  if (const auto d = prefs::get_double(key); d && std::isfinite(*d) && std::fabs(*d) < 0x1p63) {
    return static_cast<std::int64_t>(*d);
  }
  return 0;
}

bool UserDefaults::boolForKey(std::string_view key) { return prefs::get_bool(key).value_or(false); }

float UserDefaults::floatForKey(std::string_view key) { return static_cast<float>(doubleForKey(key)); }

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) {
  const std::optional<Value> v = prefs::value(key);
  if (!v) return std::nullopt;
  if (const std::string* text = v->as_string()) return *text;
  if (const auto b = v->as_bool()) return std::string(*b ? "1" : "0");
  // Integers are handled before reals because number_text would print 100000 as 1e+05.
  if (v->kind() == Kind::integer) return std::to_string(*v->as_int());
  if (const auto d = v->as_double()) return number_text(*d);
  return std::nullopt;
}

void UserDefaults::setDouble(std::string_view key, double value) { prefs::set_override(std::string(key), Value(value)); }
void UserDefaults::setInteger(std::string_view key, std::int64_t value) {
  prefs::set_override(std::string(key), Value(value));
}
void UserDefaults::setBool(std::string_view key, bool value) { prefs::set_override(std::string(key), Value(value)); }
void UserDefaults::setFloat(std::string_view key, float value) {
  // Widening is exact, so the float survives, but its text shows the double: 0.1f reads as
  // 0.10000000149011612.
  prefs::set_override(std::string(key), Value(static_cast<double>(value)));
}
void UserDefaults::setString(std::string_view key, std::string value) {
  prefs::set_override(std::string(key), Value(std::move(value)));
}
void UserDefaults::removeObject(std::string_view key) { prefs::set_override(std::string(key), Value()); }

std::uint64_t UserDefaults::addObserver(std::string key, std::function<void()> callback) {
  // The changed key is dropped: a callback that needs the new value must read the store again.
  return prefs::observe(std::move(key), [callback = std::move(callback)](std::string_view) { callback(); });
}

void UserDefaults::removeObserver(std::uint64_t token) { prefs::unobserve(token); }

namespace detail {

void userDefaultNotConvertible(std::string_view key, const std::string& typeName) {
  static const log::Logger logger("CWUtilities", "UserDefaults");
  // The view need not end in a null character, which %s requires, so it is copied.
  const std::string k(key);
  logger.errorf("User default %s updated to value not convertible to %s", k.c_str(), typeName.c_str());
}

}  // namespace detail
}  // namespace kit::utilities
