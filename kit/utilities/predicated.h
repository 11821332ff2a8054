#pragma once
// Values that carry their own proof, and non-empty sequences.
//
// A predicate type P (PredicateProtocol) tests a P::Value and, when the value
// meets the condition, yields a P::Proof taken from it. Predicated<P> pairs a
// value with such a proof, so code holding one never tests again.
//
// Inhabited<S> wraps a sequence known to hold at least one element and keeps
// that first element (its head) at hand as the proof. Invariant: the sequence
// is not empty and the head equals the first element iteration yields. Every
// operation keeps it; none removes elements. S must be multi-pass (a forward
// range whose iteration yields the same elements each time).
//
// Exceptions thrown by callables given to sorted() and map() pass through
// unchanged and nothing is built. Value types; not thread-safe.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/utilities/collections.h"
#include "kit/utilities/hasher.h"

namespace kit::utilities {

namespace detail {
// Stops the process after writing "<source>: Fatal error: <message>" to
// standard error (only the title when `message` is empty).
[[noreturn]] CW_EXPORT void fatalError(const char* source, const std::string& message);
}  // namespace detail

template <class P>
concept PredicateProtocol = requires(const typename P::Value& value) {
  typename P::Proof;
  { P::isSatisfied(value) } -> std::same_as<std::optional<typename P::Proof>>;
};

template <std::ranges::forward_range S>
class Inhabited;

template <PredicateProtocol P>
class Predicated {
 public:
  using Predicate = P;
  using Value = typename P::Value;
  using Proof = typename P::Proof;

  // Trusts the caller, who has established the condition.
  static Predicated unverified(Value value, Proof proof) { return Predicated(std::move(value), std::move(proof)); }

  // Asks the predicate once; empty when the value does not meet it.
  static std::optional<Predicated> checked(Value value) {
    std::optional<Proof> proof = P::isSatisfied(value);
    if (!proof) return std::nullopt;
    return Predicated(std::move(value), std::move(*proof));
  }

  const Value& value() const { return value_; }
  const Proof& proof() const { return proof_; }

 private:
  template <std::ranges::forward_range S>
  friend class Inhabited;
  Predicated(Value value, Proof proof) : value_(std::move(value)), proof_(std::move(proof)) {}
  Value value_;
  Proof proof_;
};

// A type built from, and giving back, a Predicated over its Predicate.
template <class W>
concept PredicatedWrapper =
    PredicateProtocol<typename W::Predicate> && std::constructible_from<W, Predicated<typename W::Predicate>> &&
    requires(const W& w) {
      { w.predicated() } -> std::convertible_to<Predicated<typename W::Predicate>>;
    };

// The checked construction of a wrapper: empty when the value fails W's predicate.
template <PredicatedWrapper W>
std::optional<W> checkedWrap(typename W::Predicate::Value value) {
  auto predicated = Predicated<typename W::Predicate>::checked(std::move(value));
  if (!predicated) return std::nullopt;
  return W(std::move(*predicated));
}

// The predicate "has a first element"; the proof is that element.
template <std::ranges::forward_range S>
struct HasHead {
  using Value = S;
  using Proof = std::ranges::range_value_t<S>;
  static std::optional<Proof> isSatisfied(const S& sequence) {
    auto it = std::ranges::begin(sequence);
    if (it == std::ranges::end(sequence)) return std::nullopt;
    return *it;
  }
};

// A reversed view that owns its base collection (copied like any value).
template <std::ranges::bidirectional_range S>
  requires std::ranges::common_range<const S>
class ReversedCollection {
 public:
  explicit ReversedCollection(S base) : base_(std::move(base)) {}
  auto begin() const { return std::make_reverse_iterator(std::ranges::end(base_)); }
  auto end() const { return std::make_reverse_iterator(std::ranges::begin(base_)); }
  std::size_t size() const
    requires std::ranges::sized_range<const S>
  {
    return std::ranges::size(base_);
  }
  const S& base() const { return base_; }
  friend bool operator==(const ReversedCollection& a, const ReversedCollection& b) { return a.base_ == b.base_; }

 private:
  S base_;
};

// One element of an enumerated sequence.
template <class E>
struct Enumerated {
  std::size_t offset;
  E element;
  friend bool operator==(const Enumerated&, const Enumerated&) = default;
};

template <class S>
concept RangeReplaceable = requires(S s, std::ranges::range_value_t<S> e) {
  s.push_back(e);
  s.insert(s.begin(), e);
};

template <class S>
concept HashSetLike = requires(S s, std::ranges::range_value_t<S> e) {
  typename S::key_type;
  s.insert(e);
} && !RangeReplaceable<S>;

template <std::ranges::forward_range S>
class Inhabited {
 public:
  using Predicate = HasHead<S>;
  using Element = std::ranges::range_value_t<S>;

  explicit Inhabited(Predicated<Predicate> predicated) : predicated_(std::move(predicated)) {}

  // Empty for an empty sequence; otherwise the head is its first element.
  static std::optional<Inhabited> make(S sequence) { return checkedWrap<Inhabited>(std::move(sequence)); }

  // A collection of `first` followed by `otherElements` (a set: `first`
  // inserted, then the union with the others).
  template <std::ranges::input_range R>
    requires(RangeReplaceable<S> || HashSetLike<S>) && std::convertible_to<std::ranges::range_reference_t<R>, Element>
  Inhabited(Element first, const R& otherElements) : predicated_(build(std::move(first), otherElements)) {}

  template <class... Rest>
    requires(RangeReplaceable<S> || HashSetLike<S>) && (std::convertible_to<Rest, Element> && ...)
  static Inhabited of(Element first, Rest&&... rest) {
    const std::vector<Element> others{Element(std::forward<Rest>(rest))...};
    return Inhabited(std::move(first), others);
  }

  const Predicated<Predicate>& predicated() const { return predicated_; }
  void setPredicated(Predicated<Predicate> predicated) { predicated_ = std::move(predicated); }
  const S& value() const { return predicated_.value_; }
  const Element& proof() const { return predicated_.proof_; }

  // --- Reading ---
  const Element& first() const { return predicated_.proof_; }
  auto begin() const { return std::ranges::begin(value()); }
  auto end() const { return std::ranges::end(value()); }
  std::size_t size() const
    requires std::ranges::sized_range<const S>
  {
    return std::ranges::size(value());
  }
  decltype(auto) operator[](std::ptrdiff_t position) const
    requires std::ranges::random_access_range<const S>
  {
    return std::ranges::begin(value())[position];
  }
  Element last() const
    requires std::ranges::bidirectional_range<const S> && std::ranges::common_range<const S>
  {
    return *std::prev(std::ranges::end(value()));
  }
  std::optional<Element> checked(std::ptrdiff_t position) const
    requires std::ranges::random_access_range<const S>
  {
    return utilities::checked(value(), position);
  }

  // Compares the sequences; heads are not compared on their own.
  friend bool operator==(const Inhabited& a, const Inhabited& b)
    requires std::equality_comparable<S>
  {
    return a.value() == b.value();
  }
  // Feeds only the sequence.
  void hashInto(Hasher& h) const { h.combine(value()); }

  // --- Deriving a new non-empty sequence ---
  template <class By>
  Inhabited<std::vector<Element>> sorted(By&& areInIncreasingOrder) const {
    std::vector<Element> out(begin(), end());
    std::stable_sort(out.begin(), out.end(), std::forward<By>(areInIncreasingOrder));
    if (out.empty()) detail::fatalError("Inhabited", "");
    Element head = out.front();
    return Inhabited<std::vector<Element>>(Predicated<HasHead<std::vector<Element>>>::unverified(std::move(out), std::move(head)));
  }

  // The head is transformed first, then every following element in order.
  template <class Transform>
  auto map(Transform&& transform) const {
    using U = std::remove_cvref_t<std::invoke_result_t<Transform&, const Element&>>;
    std::vector<U> out;
    if constexpr (std::ranges::sized_range<const S>) out.reserve(size());
    out.push_back(transform(first()));
    for (auto it = std::next(begin()); it != end(); ++it) out.push_back(transform(*it));
    U head = out.front();
    return Inhabited<std::vector<U>>(Predicated<HasHead<std::vector<U>>>::unverified(std::move(out), std::move(head)));
  }

  // A bidirectional collection reverses lazily; any other sequence into an array.
  auto reversed() const {
    if constexpr (std::ranges::bidirectional_range<const S> && std::ranges::common_range<const S>) {
      using R = ReversedCollection<S>;
      return Inhabited<R>(Predicated<HasHead<R>>::unverified(R(value()), last()));
    } else {
      std::vector<Element> out(begin(), end());
      std::reverse(out.begin(), out.end());
      if (out.empty()) {
        std::size_t count = 0;
        if constexpr (std::ranges::sized_range<const S>) count = size();
        detail::fatalError("Inhabited", "Calling reversed on a non-empty sequence with " + std::to_string(count) +
                                            " elements resulted in an empty array.");
      }
      Element head = out.front();
      return Inhabited<std::vector<Element>>(
          Predicated<HasHead<std::vector<Element>>>::unverified(std::move(out), std::move(head)));
    }
  }

  Inhabited<std::vector<Enumerated<Element>>> enumerated() const {
    using Pair = Enumerated<Element>;
    std::vector<Pair> out;
    std::size_t offset = 0;
    for (const auto& element : value()) out.push_back(Pair{offset++, element});
    Pair head{0, first()};
    return Inhabited<std::vector<Pair>>(Predicated<HasHead<std::vector<Pair>>>::unverified(std::move(out), std::move(head)));
  }

  // --- Changing the sequence in place (a range-replaceable collection) ---
  void append(Element element)
    requires RangeReplaceable<S>
  {
    sequence().push_back(std::move(element));
  }
  template <std::ranges::input_range R>
    requires RangeReplaceable<S>
  void appendContentsOf(const R& elements) {
    for (const auto& e : elements) sequence().push_back(e);
  }
  // Inserts before the element at `position` (0 = the start); the head is then
  // the element at the start.
  void insert(Element element, std::size_t position)
    requires RangeReplaceable<S>
  {
    sequence().insert(std::next(sequence().begin(), static_cast<std::ptrdiff_t>(position)), std::move(element));
    refreshHead();
  }
  template <std::ranges::forward_range R>
    requires RangeReplaceable<S>
  void insertContentsOf(const R& elements, std::size_t position) {
    sequence().insert(std::next(sequence().begin(), static_cast<std::ptrdiff_t>(position)), std::ranges::begin(elements),
                      std::ranges::end(elements));
    refreshHead();
  }
  Inhabited appending(Element element) const
    requires RangeReplaceable<S>
  {
    Inhabited copy = *this;
    copy.append(std::move(element));
    return copy;
  }
  template <std::ranges::input_range R>
    requires RangeReplaceable<S>
  Inhabited appendingContentsOf(const R& elements) const {
    Inhabited copy = *this;
    copy.appendContentsOf(elements);
    return copy;
  }
  Inhabited inserting(Element element, std::size_t position) const
    requires RangeReplaceable<S>
  {
    Inhabited copy = *this;
    copy.insert(std::move(element), position);
    return copy;
  }
  template <std::ranges::forward_range R>
    requires RangeReplaceable<S>
  Inhabited insertingContentsOf(const R& elements, std::size_t position) const {
    Inhabited copy = *this;
    copy.insertContentsOf(elements, position);
    return copy;
  }

  // Replaces the element at `position`; writing the first one changes the head.
  void set(std::size_t position, Element element)
    requires std::ranges::random_access_range<S>
  {
    if (position == 0) predicated_.proof_ = element;
    std::ranges::begin(sequence())[static_cast<std::ptrdiff_t>(position)] = std::move(element);
  }
  void swapAt(std::size_t i, std::size_t j)
    requires std::ranges::random_access_range<S>
  {
    if (i == j) return;
    Element a = (*this)[static_cast<std::ptrdiff_t>(i)];
    set(i, (*this)[static_cast<std::ptrdiff_t>(j)]);
    set(j, std::move(a));
  }

  // --- A hash set ---
  // Inserts the element (nothing when present); the head is the element the
  // set now starts with.
  void insert(Element element)
    requires HashSetLike<S>
  {
    sequence().insert(std::move(element));
    refreshHead();
  }
  template <std::ranges::input_range R>
    requires HashSetLike<S>
  void formUnion(const R& elements) {
    for (const auto& e : elements) sequence().insert(e);
    refreshHead();
  }

 private:
  template <class R>
  static Predicated<Predicate> build(Element first, const R& others) {
    S sequence;
    if constexpr (RangeReplaceable<S>) {
      sequence.push_back(std::move(first));
      for (const auto& e : others) sequence.push_back(e);
    } else {
      sequence.insert(std::move(first));
      for (const auto& e : others) sequence.insert(e);
    }
    Element head = *std::ranges::begin(sequence);
    return Predicated<Predicate>::unverified(std::move(sequence), std::move(head));
  }
  S& sequence() { return predicated_.value_; }
  void refreshHead() { predicated_.proof_ = *std::ranges::begin(value()); }

  Predicated<Predicate> predicated_;
};

}  // namespace kit::utilities
