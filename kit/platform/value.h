#pragma once
// Values of the kit: the property-list kinds (bool, integer, real, string, data,
// date, array, dictionary), sets (which keyed archives hold) and handles of
// exported objects. Analysis options,
// preferences, stored metadata and the arguments that cross the binding by name
// are Values.
//
// A Value is a plain value type: copying copies the tree (object handles are
// shared, retained once more). Not thread-safe for concurrent writes; const use
// from several threads is fine.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kit/export.h"
#include "kit/runtime/cwrt.h"

namespace kit {

class Value;

// Raw bytes (a property list's data).
struct Data {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const Data&, const Data&) = default;
};

// A point in time, seconds since 1970-01-01 00:00 UTC.
struct Date {
  double unix_seconds = 0.0;
  friend bool operator==(const Date&, const Date&) = default;
};

// Text keys to values, in insertion order; each key appears once.
class CW_EXPORT Dict {
 public:
  using Entry = std::pair<std::string, Value>;

  // The value under `key`, or null.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Sets `key`; an existing key keeps its place and gets the new value.
  void set(std::string key, Value value);
  // Removes `key`; false when it was not there.
  bool erase(std::string_view key);

  std::size_t size() const;
  bool empty() const;
  const Entry* begin() const;
  const Entry* end() const;

  // Same keys with equal values; order does not count.
  friend CW_EXPORT bool operator==(const Dict& a, const Dict& b);

 private:
  std::vector<Entry> entries_;
};

// Distinct values in no particular order (a keyed archive's set).
class CW_EXPORT Set {
 public:
  // Adds `value` unless an equal one is present; false when it was.
  bool insert(Value value);
  bool contains(const Value& value) const;

  std::size_t size() const;
  bool empty() const;
  // Members in insertion order (callers must not rely on any order).
  const Value* begin() const;
  const Value* end() const;

  // Same members; order does not count.
  friend CW_EXPORT bool operator==(const Set& a, const Set& b);

 private:
  std::vector<Value> members_;
};

enum class Kind { none, boolean, integer, real, string, data, date, array, dict, object, set };

class CW_EXPORT Value {
 public:
  using Array = std::vector<Value>;

  Value() = default;
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Data d) : v_(std::move(d)) {}
  Value(Date d) : v_(d) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Dict d) : v_(std::move(d)) {}
  Value(Set s) : v_(std::move(s)) {}
  // A handle of an exported object; a null handle makes a none value.
  Value(cwrt::Object o);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_none() const { return kind() == Kind::none; }

  // "Exists and valid" accessors: nothing (or null) unless the value has the
  // kind asked for, with these widenings: as_int takes a real with an integral
  // value in range, as_double takes an integer.
  std::optional<bool> as_bool() const;
  std::optional<std::int64_t> as_int() const;
  std::optional<double> as_double() const;
  std::optional<Date> as_date() const;
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const Data* as_data() const { return std::get_if<Data>(&v_); }
  const Array* as_array() const { return std::get_if<Array>(&v_); }
  Array* as_array() { return std::get_if<Array>(&v_); }
  const Dict* as_dict() const { return std::get_if<Dict>(&v_); }
  Dict* as_dict() { return std::get_if<Dict>(&v_); }
  const cwrt::Object* as_object() const { return std::get_if<cwrt::Object>(&v_); }
  const Set* as_set() const { return std::get_if<Set>(&v_); }
  Set* as_set() { return std::get_if<Set>(&v_); }

  // Equal kinds and equal contents; objects are equal when they are the same object.
  friend CW_EXPORT bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array, Dict, cwrt::Object, Set> v_;
};

// The binding form of a value: data, dates and sets have none and become none.
CW_EXPORT cwrt::Value to_cwrt(const Value& value);
// A value from its binding form: a URL becomes its path text; errors and blocks
// become none.
CW_EXPORT Value from_cwrt(const cwrt_value& value);

}  // namespace kit
