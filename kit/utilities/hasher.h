#pragma once
// A small streaming hasher for CWUtilities' value types: values are fed in a
// fixed order and mixed into one 64-bit state. Types hash by feeding their
// parts (`hashInto`), so a wrapper can decide exactly what enters the hash
// (a non-empty sequence feeds its elements and not its cached head; an Either
// feeds its case before its value).
//
// Feeding rules of combine(v):
//   - a type with a member `void hashInto(Hasher&) const`: that member;
//   - integers, enumerations, pointers: their bits;
//   - a sized range (not a string): its element count, then each element;
//   - anything else: std::hash<T>.
// Not thread-safe; one hasher per computation.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

namespace kit::utilities {

class Hasher {
 public:
  // A fresh hasher; a seeded one starts from `seed`, so the same values give a
  // different result for a different seed.
  Hasher() = default;
  explicit Hasher(std::uint64_t seed) : state_(mix(seed ^ kFresh)) {}

  void combineBits(std::uint64_t bits) { state_ = mix(state_ ^ (bits + kGolden + (state_ << 6) + (state_ >> 2))); }

  template <class T>
  void combine(const T& value);

  std::uint64_t finalize() const { return mix(state_ ^ kGolden); }

 private:
  static constexpr std::uint64_t kFresh = 0x243F6A8885A308D3ull;
  static constexpr std::uint64_t kGolden = 0x9E3779B97F4A7C15ull;
  // The finaliser of splitmix64: every input bit reaches every output bit.
  static std::uint64_t mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t state_ = kFresh;
};

template <class T>
concept SelfHashing = requires(const T& v, Hasher& h) { v.hashInto(h); };

template <class T>
void Hasher::combine(const T& value) {
  if constexpr (SelfHashing<T>) {
    value.hashInto(*this);
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    combineBits(static_cast<std::uint64_t>(value));
  } else if constexpr (std::is_pointer_v<T>) {
    combineBits(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(value)));
  } else if constexpr (std::ranges::sized_range<const T> && !std::is_convertible_v<const T&, std::string_view>) {
    combineBits(static_cast<std::uint64_t>(std::ranges::size(value)));
    for (const auto& element : value) combine(element);
  } else {
    combineBits(static_cast<std::uint64_t>(std::hash<T>{}(value)));
  }
}

// The hash of a value through a fresh hasher, or one seeded with `seed`.
template <class T>
std::uint64_t hashValue(const T& value) {
  Hasher h;
  h.combine(value);
  return h.finalize();
}
template <class T>
std::uint64_t hashValue(const T& value, std::uint64_t seed) {
  Hasher h(seed);
  h.combine(value);
  return h.finalize();
}

// The hash function object of standard containers for these types
// (std::unordered_set<Weak<T>, HashValue>).
struct HashValue {
  template <class T>
  std::size_t operator()(const T& value) const {
    return static_cast<std::size_t>(hashValue(value));
  }
};

}  // namespace kit::utilities
