#pragma once
// A value of one of two types, left or right; both sides are equal partners
// (neither means success or failure). Works when both types are the same: the
// case is kept apart from the type. Value type.
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "kit/utilities/hasher.h"
#include "kit/utilities/identifiable_enumeration.h"

namespace kit::utilities {

template <class L, class R>
class Either {
 public:
  static Either fromLeft(L value) { return Either(std::in_place_index<0>, std::move(value)); }
  static Either fromRight(R value) { return Either(std::in_place_index<1>, std::move(value)); }

  bool isLeft() const { return value_.index() == 0; }
  std::optional<L> left() const {
    if (!isLeft()) return std::nullopt;
    return std::get<0>(value_);
  }
  std::optional<R> right() const {
    if (isLeft()) return std::nullopt;
    return std::get<1>(value_);
  }

  // The same case, holding the result of that case's function; only that
  // function is called, once.
  template <class LeftMap, class RightMap>
  auto map(LeftMap&& leftMap, RightMap&& rightMap) const {
    using L2 = std::remove_cvref_t<std::invoke_result_t<LeftMap&, const L&>>;
    using R2 = std::remove_cvref_t<std::invoke_result_t<RightMap&, const R&>>;
    if (isLeft()) return Either<L2, R2>::fromLeft(leftMap(std::get<0>(value_)));
    return Either<L2, R2>::fromRight(rightMap(std::get<1>(value_)));
  }

  // Same case and equal held values; different cases are unequal without
  // comparing anything.
  friend bool operator==(const Either& a, const Either& b) { return a.value_ == b.value_; }

  // The case number (0 left, 1 right) first, then the held value.
  void hashInto(Hasher& h) const {
    h.combineBits(static_cast<std::uint64_t>(value_.index()));
    if (isLeft()) {
      h.combine(std::get<0>(value_));
    } else {
      h.combine(std::get<1>(value_));
    }
  }

  // The identities of the held value, in the same case.
  auto id() const
    requires Identifiable<L> && Identifiable<R>
  {
    return map([](const L& l) { return l.id; }, [](const R& r) { return r.id; });
  }

 private:
  template <std::size_t I, class V>
  Either(std::in_place_index_t<I> index, V&& value) : value_(index, std::forward<V>(value)) {}
  std::variant<L, R> value_;
};

}  // namespace kit::utilities
