#pragma once
// Properties bound to one key of the kit's preference store.
//
// UserDefaults is the store as CWUtilities sees it: typed reads in the
// platform's way (a number read as text gives its decimal text; a value that
// does not read as a number gives 0 or false), writes, removal and per-key
// change callbacks. Writes last for the life of the process; the preferences
// file and the TB_KIT_PREF_<key> environment variables are only read.
//
// UserDefault<T> serves reads from a cached copy; writes go to the store, and
// the cache follows the store's change callbacks, so a change made anywhere in
// the process (another wrapper on the key, a direct write) shows up in every
// wrapper on that key. A change that leaves the key unreadable as T keeps the
// last cached value and logs "User default <key> updated to value not
// convertible to <type>" (subsystem "CWUtilities", category "UserDefaults").
//
// T is double, std::int64_t, bool, float, std::string or std::optional of one
// of them (UserDefaultRepresentable). The wrapper does not lock: use it from
// one thread; callbacks run on the thread that changed the store.
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kit/export.h"
#include "kit/utilities/assert.h"

namespace kit::utilities {

class CW_EXPORT UserDefaults {
 public:
  UserDefaults() = delete;

  static bool objectExists(std::string_view key);
  static double doubleForKey(std::string_view key);
  static std::int64_t integerForKey(std::string_view key);
  static bool boolForKey(std::string_view key);
  static float floatForKey(std::string_view key);
  // Text, or a number's decimal text; none for anything else or no value.
  static std::optional<std::string> stringForKey(std::string_view key);

  static void setDouble(std::string_view key, double value);
  static void setInteger(std::string_view key, std::int64_t value);
  static void setBool(std::string_view key, bool value);
  static void setFloat(std::string_view key, float value);
  static void setString(std::string_view key, std::string value);
  // The key reads as absent afterwards.
  static void removeObject(std::string_view key);

  // Calls `callback` after every change of the key's value; the token ends it.
  static std::uint64_t addObserver(std::string key, std::function<void()> callback);
  static void removeObserver(std::uint64_t token);
};

// How a type reads itself from a key and writes itself to it.
template <class T>
struct UserDefaultTraits;

template <class T>
concept UserDefaultRepresentable = requires(std::string_view key, const T& value) {
  { UserDefaultTraits<T>::fromUserDefaultsKey(key) } -> std::same_as<std::optional<T>>;
  UserDefaultTraits<T>::write(key, value);
};

namespace detail {
CW_EXPORT void userDefaultNotConvertible(std::string_view key, const std::string& typeName);

// A number read the platform's way when the store holds something for the key.
template <class T, T (*read)(std::string_view), void (*store)(std::string_view, T)>
struct NumberTraits {
  static std::optional<T> fromUserDefaultsKey(std::string_view key) {
    if (!UserDefaults::objectExists(key)) return std::nullopt;
    return read(key);
  }
  static void write(std::string_view key, T v) { store(key, v); }
};
}  // namespace detail

template <>
struct UserDefaultTraits<double> : detail::NumberTraits<double, UserDefaults::doubleForKey, UserDefaults::setDouble> {};
template <>
struct UserDefaultTraits<std::int64_t>
    : detail::NumberTraits<std::int64_t, UserDefaults::integerForKey, UserDefaults::setInteger> {};
template <>
struct UserDefaultTraits<bool> : detail::NumberTraits<bool, UserDefaults::boolForKey, UserDefaults::setBool> {};
template <>
struct UserDefaultTraits<float> : detail::NumberTraits<float, UserDefaults::floatForKey, UserDefaults::setFloat> {};
template <>
struct UserDefaultTraits<std::string> {
  static std::optional<std::string> fromUserDefaultsKey(std::string_view key) {
    return UserDefaults::stringForKey(key);
  }
  static void write(std::string_view key, const std::string& v) { UserDefaults::setString(key, v); }
};
// Always reads (empty when the wrapped type reads nothing); writing empty
// removes the key, so it reads empty again.
template <UserDefaultRepresentable U>
struct UserDefaultTraits<std::optional<U>> {
  static std::optional<std::optional<U>> fromUserDefaultsKey(std::string_view key) {
    return UserDefaultTraits<U>::fromUserDefaultsKey(key);
  }
  static void write(std::string_view key, const std::optional<U>& v) {
    if (v) {
      UserDefaultTraits<U>::write(key, *v);
    } else {
      UserDefaults::removeObject(key);
    }
  }
};

template <UserDefaultRepresentable T>
class UserDefault {
 public:
  using Traits = UserDefaultTraits<T>;

  // Caches what the key reads as T, or `defaultValue()` when it reads nothing
  // (the default is never written to the store), then follows the key.
  template <class Default>
    requires std::convertible_to<std::invoke_result_t<Default&>, T>
  UserDefault(std::string key, Default&& defaultValue) : state_(std::make_shared<State>()) {
    state_->key = std::move(key);
    if (std::optional<T> stored = Traits::fromUserDefaultsKey(state_->key)) {
      state_->cached = std::move(*stored);
    } else {
      state_->cached = T(defaultValue());
    }
    const std::weak_ptr<State> weak = state_;
    token_ = UserDefaults::addObserver(state_->key, [weak, key = state_->key] {
      std::optional<T> value = Traits::fromUserDefaultsKey(key);
      if (!value) {
        detail::userDefaultNotConvertible(key, unqualifiedTypeName<T>());
        return;
      }
      if (const std::shared_ptr<State> state = weak.lock()) state->cached = std::move(*value);
    });
  }
  ~UserDefault() { UserDefaults::removeObserver(token_); }
  UserDefault(const UserDefault&) = delete;
  UserDefault& operator=(const UserDefault&) = delete;

  const std::string& key() const { return state_->key; }

  // The cached value; the store is not asked.
  const T& wrappedValue() const { return state_->cached; }
  // Stores the value; the cache follows when the store reports the change.
  void setWrappedValue(const T& value) { Traits::write(state_->key, value); }
  // Lets `body` change a copy of the cached value, then stores it.
  template <class Body>
  void modifyWrappedValue(Body&& body) {
    T value = state_->cached;
    std::forward<Body>(body)(value);
    setWrappedValue(value);
  }

 private:
  struct State {
    std::string key;
    T cached{};
  };
  std::shared_ptr<State> state_;
  std::uint64_t token_ = 0;
};

}  // namespace kit::utilities
