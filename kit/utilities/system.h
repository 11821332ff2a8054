#pragma once
// Small independent utilities: a last-in first-out stack, machine queries, a
// file's creation date, the two 16-byte UUID forms and a count of distinct
// elements. None of them locks; a Stack is for one thread at a time.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/export.h"

namespace kit::utilities {

template <class T>
class Stack {
 public:
  virtual ~Stack() = default;
  virtual void push(T element) { elements_.push_back(std::move(element)); }
  // The top element, left in place; none when empty.
  virtual std::optional<T> peek() const {
    if (elements_.empty()) return std::nullopt;
    return elements_.back();
  }
  // Removes and returns the top element; none (and no change) when empty.
  virtual std::optional<T> pop() {
    if (elements_.empty()) return std::nullopt;
    T top = std::move(elements_.back());
    elements_.pop_back();
    return top;
  }
  virtual bool isEmpty() const { return elements_.empty(); }

 private:
  std::vector<T> elements_;
};

// True when the processor architecture uname reports is exactly "x86_64" or "i386".
CW_EXPORT bool isIntelMac();
// The processor architecture uname reports (its `machine` field), e.g. "x86_64"
// or "aarch64"; not the operating system's name.
CW_EXPORT std::string getSystemName();

// The creation (birth) time of the file a "file://" URL names; none for other
// URLs, a missing file, or a file system that keeps no birth time.
CW_EXPORT std::optional<std::chrono::system_clock::time_point> creationDate(std::string_view url);

using Uuid = std::array<std::uint8_t, 16>;

// A UUID as a record of sixteen named bytes, byte0 first.
struct UuidBytes {
  std::uint8_t byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
  std::uint8_t byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
  friend bool operator==(const UuidBytes&, const UuidBytes&) = default;
};

inline Uuid uuidFromCfUuidBytes(const UuidBytes& b) {
  return {b.byte0, b.byte1, b.byte2,  b.byte3,  b.byte4,  b.byte5,  b.byte6,  b.byte7,
          b.byte8, b.byte9, b.byte10, b.byte11, b.byte12, b.byte13, b.byte14, b.byte15};
}
inline UuidBytes cfUuidBytes(const Uuid& u) {
  return {u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]};
}

// The number of distinct elements.
template <std::ranges::input_range R>
std::size_t uniqueCount(const R& sequence) {
  return std::unordered_set<std::ranges::range_value_t<R>>(std::ranges::begin(sequence), std::ranges::end(sequence))
      .size();
}

}  // namespace kit::utilities
