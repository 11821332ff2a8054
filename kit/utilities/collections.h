#pragma once
// General operations on standard containers: safe element access, neighbour
// stepping, prefix tests, a sole element, dictionary entries with a default
// value (also as a two-way binding), text ranges as closed integer ranges and a
// weighted random choice by softmax. No state, no locks, nothing logged; none
// of them throws. "Nothing to return" is an empty optional.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <ranges>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/utilities/hasher.h"

namespace kit::utilities {

template <std::ranges::forward_range C>
using ElementOf = std::ranges::range_value_t<C>;

// The element when the collection holds exactly one.
template <std::ranges::forward_range C>
std::optional<ElementOf<C>> only(const C& collection) {
  auto it = std::ranges::begin(collection);
  if (it == std::ranges::end(collection) || std::next(it) != std::ranges::end(collection)) return std::nullopt;
  return *it;
}

// True when `collection` starts with every element of `prefix`, in order.
template <std::ranges::forward_range C, std::ranges::forward_range P>
  requires std::equality_comparable_with<ElementOf<C>, ElementOf<P>>
bool hasPrefix(const C& collection, const P& prefix) {
  auto it = std::ranges::begin(collection);
  for (const auto& wanted : prefix) {
    if (it == std::ranges::end(collection) || !(*it == wanted)) return false;
    ++it;
  }
  return true;
}

// The element at `index` (counted from the start) when it lies inside the
// collection.
template <std::ranges::random_access_range C>
std::optional<ElementOf<C>> checked(const C& collection, std::ptrdiff_t index) {
  if (index < 0 || index >= std::ranges::distance(collection)) return std::nullopt;
  return std::ranges::begin(collection)[index];
}

// The element after the first occurrence of `element`; past the last one,
// the first element when `cycle` is set. None when `element` is absent.
template <std::ranges::forward_range C>
  requires std::equality_comparable<ElementOf<C>>
std::optional<ElementOf<C>> itemAfter(const C& collection, const ElementOf<C>& element, bool cycle) {
  const auto begin = std::ranges::begin(collection);
  const auto end = std::ranges::end(collection);
  auto found = std::ranges::find(collection, element);
  if (found == end) return std::nullopt;
  if (++found != end) return *found;
  if (cycle) return *begin;
  return std::nullopt;
}

// The element before the first occurrence of `element`; before the first one,
// the last element when `cycle` is set. None when `element` is absent.
template <std::ranges::bidirectional_range C>
  requires std::equality_comparable<ElementOf<C>>
std::optional<ElementOf<C>> itemBefore(const C& collection, const ElementOf<C>& element, bool cycle) {
  const auto begin = std::ranges::begin(collection);
  const auto end = std::ranges::end(collection);
  auto found = std::ranges::find(collection, element);
  if (found == end) return std::nullopt;
  if (found != begin) return *std::prev(found);
  if (cycle) return *std::prev(end);
  return std::nullopt;
}

// --- Dictionary entries with a default value ---

// The value under `key`, or `defaultValue` when the key is absent. Reading
// never adds the key.
template <class Map>
typename Map::mapped_type valueOr(const Map& map, const typename Map::key_type& key,
                                  const typename Map::mapped_type& defaultValue) {
  const auto it = map.find(key);
  return it == map.end() ? defaultValue : it->second;
}

// One entry of a dictionary seen through a default value: get() reads as
// valueOr, set() stores (also a value equal to the default), modify() reads,
// lets the caller change the value and stores it, so the key is present
// afterwards even when the value was left unchanged.
template <class Map>
class DefaultEntry {
 public:
  using Key = typename Map::key_type;
  using Value = typename Map::mapped_type;

  DefaultEntry(Map& map, Key key, Value defaultValue)
      : map_(&map), key_(std::move(key)), default_(std::move(defaultValue)) {}

  Value get() const { return valueOr(*map_, key_, default_); }
  void set(Value value) const { (*map_)[key_] = std::move(value); }
  template <class Body>
  void modify(Body&& body) const {
    Value value = get();
    std::forward<Body>(body)(value);
    set(std::move(value));
  }

 private:
  Map* map_;
  Key key_;
  Value default_;
};

template <class Map>
DefaultEntry<Map> withDefault(Map& map, typename Map::key_type key, typename Map::mapped_type defaultValue) {
  return DefaultEntry<Map>(map, std::move(key), std::move(defaultValue));
}

// A two-way binding: a getter and a setter of one value that lives elsewhere.
template <class V>
class Binding {
 public:
  Binding(std::function<V()> get, std::function<void(V)> set) : get_(std::move(get)), set_(std::move(set)) {}
  V get() const { return get_(); }
  void set(V value) const { set_(std::move(value)); }

 private:
  std::function<V()> get_;
  std::function<void(V)> set_;
};

// The path from a dictionary to one of its entries through a default value.
// Its identity is the key and the default: equal paths lead to the same entry
// with the same fallback.
template <class Map>
struct DefaultEntryPath {
  typename Map::key_type key;
  typename Map::mapped_type defaultValue;

  typename Map::mapped_type get(const Map& map) const { return valueOr(map, key, defaultValue); }
  void set(Map& map, typename Map::mapped_type value) const { map[key] = std::move(value); }

  friend bool operator==(const DefaultEntryPath&, const DefaultEntryPath&) = default;
  void hashInto(Hasher& h) const {
    h.combine(key);
    h.combine(defaultValue);
  }
};

// A binding to the entry `key` of the dictionary that `source` binds, read
// through `defaultValue`. Writing it writes the entry into the source's
// dictionary.
template <class Map>
Binding<typename Map::mapped_type> entryBinding(const Binding<Map>& source, typename Map::key_type key,
                                                typename Map::mapped_type defaultValue) {
  using V = typename Map::mapped_type;
  const DefaultEntryPath<Map> path{std::move(key), std::move(defaultValue)};
  return Binding<V>([source, path] { return path.get(source.get()); },
                    [source, path](V value) {
                      Map map = source.get();
                      path.set(map, std::move(value));
                      source.set(std::move(map));
                    });
}

// --- Text ranges ---

// A text range: a start position and a length, both unsigned.
struct TextRange {
  std::uint64_t location = 0;
  std::uint64_t length = 0;
};

// Integers from lower to upper, both included.
struct ClosedRange {
  std::int64_t lower = 0;
  std::int64_t upper = 0;
  friend bool operator==(const ClosedRange&, const ClosedRange&) = default;
};

// [location, location + length]: the upper bound is one past the last position
// the text range covers. None when either bound does not fit a signed 64-bit
// integer.
inline std::optional<ClosedRange> closedRange(TextRange range) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (range.location > kMax || range.length > kMax - range.location) return std::nullopt;
  return ClosedRange{static_cast<std::int64_t>(range.location), static_cast<std::int64_t>(range.location + range.length)};
}

// --- Softmax choice ---

// Random bits from the operating system (getrandom), for draws that need no
// reproducibility.
struct SystemRandom {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() const {
    result_type bits = 0;
    auto* out = reinterpret_cast<unsigned char*>(&bits);
    std::size_t filled = 0;
    while (filled < sizeof bits) {
      const ssize_t n = getrandom(out + filled, sizeof bits - filled, 0);
      if (n > 0) filled += static_cast<std::size_t>(n);
      else if (errno != EINTR) throw std::runtime_error("getrandom failed");
    }
    return bits;
  }
};

namespace detail {
// The index the draw `r` in [0, 1) falls on. Scores are scaled by their maximum
// (a division, so a negative maximum reverses the order), then by the
// temperature, exponentiated and normalised. None when the largest score is 0,
// the temperature is not positive, or the weights do not sum to a finite
// positive number. When rounding leaves the draw past the last running total,
// the last index with a probability above 0 is taken.
inline std::optional<std::size_t> softmaxIndex(std::span<const double> scores, double temperature, double r) {
  if (scores.empty()) return std::nullopt;
  double m = scores[0];
  for (double s : scores.subspan(1)) {
    if (s > m) m = s;
  }
  if (m == 0.0 || !(temperature > 0.0)) return std::nullopt;
  std::vector<double> weights;
  weights.reserve(scores.size());
  double sum = 0.0;
  for (double s : scores) {
    double q = s / m;
    q = q / temperature;
    weights.push_back(std::exp(q));
    sum += weights.back();
  }
  if (!std::isfinite(sum) || !(sum > 0.0)) return std::nullopt;
  double total = 0.0;
  std::optional<std::size_t> lastPositive;
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const double p = weights[i] / sum;
    if (p > 0.0) lastPositive = i;
    if (total <= r && r < total + p) return i;
    total += p;
  }
  return lastPositive;
}
}  // namespace detail

template <class E>
struct ElementAndIndex {
  E element;
  std::size_t index;
};

// An element chosen at random with probabilities softmax(score / max / temperature).
// None when `scores` is empty or differs in length from `elements`, and in the
// cases detail::softmaxIndex names. `generator` must give 64 uniform bits per
// call; 53 of them make the draw.
template <class E, class Generator = SystemRandom>
  requires(std::remove_cvref_t<Generator>::min() == 0 &&
           std::remove_cvref_t<Generator>::max() == std::numeric_limits<std::uint64_t>::max())
std::optional<ElementAndIndex<E>> softmaxElement(const std::vector<E>& elements, std::span<const double> scores,
                                                 double temperature, Generator&& generator = {}) {
  if (scores.empty() || scores.size() != elements.size()) return std::nullopt;
  const double r = static_cast<double>(generator() >> 11) * 0x1.0p-53;
  const std::optional<std::size_t> index = detail::softmaxIndex(scores, temperature, r);
  if (!index) return std::nullopt;
  return ElementAndIndex<E>{elements[*index], *index};
}

}  // namespace kit::utilities
