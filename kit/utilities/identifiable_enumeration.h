#pragma once
// A read-only view over a random-access collection of identifiable elements
// (each with a member `id`): at each position it yields the element's identity
// paired with that position. Reading one position reads only that element.
// The view keeps a copy of the collection; value type, not thread-safe.
#include <compare>
#include <cstddef>
#include <iterator>
#include <ranges>
#include <type_traits>
#include <utility>

namespace kit::utilities {

template <class E>
concept Identifiable = requires(const E& e) { e.id; };

template <std::ranges::random_access_range C>
  requires Identifiable<std::ranges::range_value_t<C>>
class IdentifiableEnumeration {
 public:
  using Id = std::remove_cvref_t<decltype(std::declval<std::ranges::range_value_t<C>>().id)>;

  // Identifiable too: its identity is the collection element's.
  struct Element {
    Id id;
    std::size_t index;
    friend bool operator==(const Element&, const Element&) = default;
  };

  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Element;
    using difference_type = std::ptrdiff_t;
    using reference = Element;

    Iterator() = default;
    Iterator(const IdentifiableEnumeration* view, std::size_t index) : view_(view), index_(index) {}
    Element operator*() const { return (*view_)[index_]; }
    Element operator[](difference_type n) const { return (*view_)[index_ + n]; }
    Iterator& operator++() { ++index_; return *this; }
    Iterator operator++(int) { Iterator old = *this; ++index_; return old; }
    Iterator& operator--() { --index_; return *this; }
    Iterator operator--(int) { Iterator old = *this; --index_; return old; }
    Iterator& operator+=(difference_type n) { index_ += n; return *this; }
    Iterator& operator-=(difference_type n) { index_ -= n; return *this; }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

   private:
    const IdentifiableEnumeration* view_ = nullptr;
    std::size_t index_ = 0;
  };

  explicit IdentifiableEnumeration(C base) : base_(std::move(base)) {}

  const C& base() const { return base_; }
  std::size_t size() const { return static_cast<std::size_t>(std::ranges::distance(base_)); }
  bool empty() const { return size() == 0; }
  Element operator[](std::size_t position) const {
    return Element{std::ranges::begin(base_)[static_cast<std::ptrdiff_t>(position)].id, position};
  }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

 private:
  C base_;
};

}  // namespace kit::utilities
