/*
 * Implements the kit's value type, its dictionary and set, and the conversion to and from cwrt
 * values. Dictionary and set keep their members in insertion order and search them one by one, so
 * lookups take linear time and comparing two containers takes quadratic time. Equality is what
 * ties the types together: set membership rests on it, and containers compare their members
 * through it. The two conversions call themselves for nested arrays and dictionaries, and kinds
 * without a counterpart become none.
 */
#include "kit/platform/value.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace kit {

// The pointer leads into the entry storage, so a later set() or erase() can make it invalid.
const Value* Dict::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

Value* Dict::find(std::string_view key) {
  for (Entry& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

// An existing key keeps its place: setting a to 3 in {a: 1, b: 2} gives {a: 3, b: 2}. A new key
// goes to the end. Searching first is what keeps keys unique.
void Dict::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// Later entries move up, so the order of the rest is kept. The result tells whether the key was
// there.
bool Dict::erase(std::string_view key) {
  const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::size_t Dict::size() const { return entries_.size(); }
bool Dict::empty() const { return entries_.empty(); }
const Dict::Entry* Dict::begin() const { return entries_.data(); }
const Dict::Entry* Dict::end() const { return entries_.data() + entries_.size(); }

// Order does not matter. With equal sizes and unique keys, finding each entry of `a` in `b` is
// enough; no search the other way is needed.
bool operator==(const Dict& a, const Dict& b) {
  if (a.size() != b.size()) return false;
  for (const Dict::Entry& e : a) {
    const Value* other = b.find(e.first);
    if (!other || !(*other == e.second)) return false;
  }
  return true;
}

// Duplicates are judged by Value equality, which compares kinds too, so integer 1 and real 1.0 can
// both be members. False means the set is unchanged.
bool Set::insert(Value value) {
  if (contains(value)) return false;
  members_.push_back(std::move(value));
  return true;
}

bool Set::contains(const Value& value) const {
  return std::find(members_.begin(), members_.end(), value) != members_.end();
}

std::size_t Set::size() const { return members_.size(); }
bool Set::empty() const { return members_.empty(); }
const Value* Set::begin() const { return members_.data(); }
const Value* Set::end() const { return members_.data() + members_.size(); }

bool operator==(const Set& a, const Set& b) {
  if (a.size() != b.size()) return false;
  return std::all_of(a.begin(), a.end(), [&b](const Value& v) { return b.contains(v); });
}

// An empty handle is not stored; `v_` keeps its default instead, so this constructor makes no
// value with a null object inside.
Value::Value(cwrt::Object o) {
  if (o) v_ = std::move(o);
}

// Strict: a number or text gives nothing here, even 0 or 1.
std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

// Accepts a real only when no part of it is lost: 3.0 gives 3, 2.5 gives nothing. NaN, infinities
// and reals out of range are turned away before the cast, which would be undefined for them.
std::optional<std::int64_t> Value::as_int() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const double* d = std::get_if<double>(&v_)) {
    // 2^63 itself does not fit; every double below it that is integral does.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0) {
      return static_cast<std::int64_t>(*d);
    }
  }
  return std::nullopt;
}

// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
std::optional<double> Value::as_double() const {
  if (const double* d = std::get_if<double>(&v_)) return *d;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  return std::nullopt;
}

std::optional<Date> Value::as_date() const {
  if (const Date* d = std::get_if<Date>(&v_)) return *d;
  return std::nullopt;
}

bool operator==(const Value& a, const Value& b) {
  // Different kinds are never equal, so integer 1 differs from real 1.0. The std::get below also
  // relies on this test, since it throws when the kinds differ.
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        if constexpr (std::is_same_v<T, cwrt::Object>) {
          // Objects are equal only when they are the same object; their contents are not compared.
          return x.get() == y.get();
        } else {
          return x == y;
        }
      },
      a.v_);
}

// kind() picks the branch, and each getter is dereferenced unchecked on the strength of that.
cwrt::Value to_cwrt(const Value& value) {
  switch (value.kind()) {
    case Kind::boolean:
      return cwrt::Value::boolean(*value.as_bool());
    case Kind::integer:
      return cwrt::Value::integer(*value.as_int());
    case Kind::real:
      return cwrt::Value::number(*value.as_double());
    case Kind::string:
      return cwrt::Value::string(*value.as_string());
    case Kind::array: {
      std::vector<cwrt::Value> items;
      for (const Value& item : *value.as_array()) items.push_back(to_cwrt(item));
      return cwrt::Value::array(std::move(items));
    }
    case Kind::dict: {
      std::vector<std::pair<std::string, cwrt::Value>> entries;
      for (const Dict::Entry& e : *value.as_dict()) entries.emplace_back(e.first, to_cwrt(e.second));
      return cwrt::Value::dict(std::move(entries));
    }
    case Kind::object:
      return cwrt::Value::object(*value.as_object());
    // These have no cwrt form here and become none. Inside an array such an item keeps its place,
    // so the count and later positions stay the same.
    case Kind::none:
    case Kind::data:
    case Kind::date:
    case Kind::set:
      break;
  }
  return cwrt::Value::none();
}

Value from_cwrt(const cwrt_value& value) {
  switch (value.kind) {
    case CWRT_BOOL:
      return Value(value.as.boolean != 0);
    case CWRT_INT:
      return Value(static_cast<std::int64_t>(value.as.integer));
    case CWRT_DOUBLE:
      return Value(value.as.number);
    case CWRT_STRING:
    // A URL becomes plain text, so converting it back with to_cwrt() gives a string. A null text
    // gives a default Value rather than an empty string.
    case CWRT_URL:
      return value.as.text ? Value(std::string(value.as.text)) : Value();
    case CWRT_ARRAY: {
      Value::Array items;
      items.reserve(value.as.array.count);
      for (std::size_t i = 0; i < value.as.array.count; ++i) items.push_back(from_cwrt(value.as.array.items[i]));
      return Value(std::move(items));
    }
    case CWRT_DICT: {
      Dict dict;
      for (std::size_t i = 0; i < value.as.dict.count; ++i) {
        const cwrt_entry& e = value.as.dict.entries[i];
        // Entries with a null key are dropped. When a key comes twice, set() lets the later value
        // win at the earlier one's place.
        if (e.key) dict.set(e.key, from_cwrt(e.value));
      }
      return Value(std::move(dict));
    }
    case CWRT_OBJECT:
      return Value(cwrt::Object::retain(value.as.object));
    case CWRT_NONE:
    // Errors and blocks are not carried over; they come out the same as none.
    case CWRT_ERROR:
    case CWRT_BLOCK:
      break;
  }
  return Value();
}

}  // namespace kit
