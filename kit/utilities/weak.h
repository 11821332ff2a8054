#pragma once
// Objects (held by std::shared_ptr) kept by identity, with or without owning
// them.
//
// - Ref<T>: an owning reference that compares and hashes by the object's
//   address, so objects can be members of a hash set whatever equality their
//   type defines.
// - Weak<T>: one weak reference, compared and hashed by its referent's
//   identity; member access yields nothing once the referent is gone.
// - WeakArray<T>: an ordered list of weak slots with shared storage (copies
//   share the slots). A slot whose object died reads empty and keeps its place
//   (it still counts) until it is removed or compacted.
// - WeakHashTable<T>: an unordered set of weak references by identity; members
//   whose objects died drop out.
//
// Nothing here locks. Every read takes a strong reference first, so an object
// handed out stays alive while the caller holds it. Mutating one container
// from several threads at once is not allowed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kit/utilities/assert.h"
#include "kit/utilities/hasher.h"

namespace kit::utilities {

// Call sites the weak containers report to the assertion-failure hook.
inline constexpr CallSite kWeakMemberWriteCallSite{"Weak", 102, 47, "subscript(dynamicMember:)"};
inline constexpr CallSite kRemoveLastNegativeCallSite{"Weak", 135, 20, "removeLast(_:)"};
inline constexpr CallSite kRemoveLastTooManyCallSite{"Weak", 136, 20, "removeLast(_:)"};

template <class T>
class Ref {
 public:
  explicit Ref(std::shared_ptr<T> object) : wrapped_(std::move(object)) {}
  const std::shared_ptr<T>& wrapped() const { return wrapped_; }
  friend bool operator==(const Ref& a, const Ref& b) { return a.wrapped_.get() == b.wrapped_.get(); }
  void hashInto(Hasher& h) const { h.combine(static_cast<const void*>(wrapped_.get())); }

 private:
  std::shared_ptr<T> wrapped_;
};

template <class T>
using RefSet = std::unordered_set<Ref<T>, HashValue>;

// True when no member held the object before.
template <class T>
bool insertObject(RefSet<T>& set, std::shared_ptr<T> object) {
  return set.insert(Ref<T>(std::move(object))).second;
}
// The object its member held, or null when there was none.
template <class T>
std::shared_ptr<T> removeObject(RefSet<T>& set, const std::shared_ptr<T>& object) {
  const auto it = set.find(Ref<T>(object));
  if (it == set.end()) return nullptr;
  std::shared_ptr<T> held = it->wrapped();
  set.erase(it);
  return held;
}
template <class T>
bool containsObject(const RefSet<T>& set, const std::shared_ptr<T>& object) {
  return set.count(Ref<T>(object)) != 0;
}
template <class T, class Body>
void forEachObject(const RefSet<T>& set, Body&& body) {
  for (const Ref<T>& r : set) body(r.wrapped());
}
// The set of every object of `references`; repeats collapse into one member.
template <class T, class Range>
RefSet<T> refSet(const Range& references) {
  RefSet<T> set;
  for (const std::shared_ptr<T>& object : references) set.insert(Ref<T>(object));
  return set;
}

namespace detail {
template <class T>
struct OptionalValue {
  using type = void;
};
template <class U>
struct OptionalValue<std::optional<U>> {
  using type = U;
};
}  // namespace detail

template <class T>
class Weak {
 public:
  explicit Weak(const std::shared_ptr<T>& object) : wrapped_(object) {}

  // The referent while it lives, null afterwards.
  std::shared_ptr<T> wrapped() const { return wrapped_.lock(); }

  // Both gone: equal. One gone: not equal. Both alive: the same object.
  friend bool operator==(const Weak& a, const Weak& b) {
    const std::shared_ptr<T> x = a.wrapped();
    const std::shared_ptr<T> y = b.wrapped();
    return x.get() == y.get();
  }
  // The live referent's address, or 0 when it is gone.
  void hashInto(Hasher& h) const { h.combine(static_cast<const void*>(wrapped().get())); }

  // A member of the referent while it lives; a member that is itself optional
  // is handed out as it is.
  template <class M>
  auto get(M T::*member) const {
    using Inner = typename detail::OptionalValue<std::remove_cv_t<M>>::type;
    const std::shared_ptr<T> object = wrapped();
    if constexpr (std::is_void_v<Inner>) {
      return object ? std::optional<std::remove_cv_t<M>>((*object).*member) : std::nullopt;
    } else {
      return object ? (*object).*member : std::optional<Inner>();
    }
  }

  // Writes an optional member (empty included) while the referent lives.
  template <class U>
  void set(std::optional<U> T::*member, std::type_identity_t<std::optional<U>> value) const {
    if (const std::shared_ptr<T> object = wrapped()) (*object).*member = std::move(value);
  }
  // Writes a plain member while the referent lives. An empty value fails the
  // unwrap check and writes nothing.
  template <class M>
    requires(std::is_void_v<typename detail::OptionalValue<M>::type>)
  void set(M T::*member, std::type_identity_t<std::optional<M>> value) const {
    const std::optional<M> unwrapped = Assert::unwrap(value, kWeakMemberWriteCallSite);
    if (!unwrapped) return;
    if (const std::shared_ptr<T> object = wrapped()) (*object).*member = std::move(*unwrapped);
  }
  // Reads the member, lets `body` change the optional, writes it back.
  template <class M, class Body>
  void modify(M T::*member, Body&& body) const {
    auto value = get(member);
    std::forward<Body>(body)(value);
    set(member, std::move(value));
  }

 private:
  std::weak_ptr<T> wrapped_;
};

template <class T>
class WeakArray {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::shared_ptr<T>;
    using difference_type = std::ptrdiff_t;
    using reference = std::shared_ptr<T>;

    Iterator() = default;
    Iterator(const WeakArray* array, std::size_t index) : array_(array), index_(index) {}
    std::shared_ptr<T> operator*() const { return (*array_)[index_]; }
    Iterator& operator++() { ++index_; return *this; }
    Iterator operator++(int) { Iterator old = *this; ++index_; return old; }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    const WeakArray* array_ = nullptr;
    std::size_t index_ = 0;
  };

  WeakArray() : elements_(std::make_shared<std::vector<std::weak_ptr<T>>>()) {}

  // The slot's object, or null for an empty slot. Throws std::out_of_range
  // outside [0, count).
  std::shared_ptr<T> operator[](std::size_t position) const { return slots().at(position).lock(); }
  // Replaces the slot's pointer; null clears the slot without removing it.
  // Throws std::out_of_range outside [0, count).
  void set(std::size_t position, const std::shared_ptr<T>& object) const { slots().at(position) = object; }

  void append(const std::shared_ptr<T>& object) const { slots().emplace_back(object); }

  // Slots, empty ones included; with `compact` set, empty slots are dropped first.
  std::size_t count(bool compact = false) const {
    if (compact) std::erase_if(slots(), [](const std::weak_ptr<T>& w) { return w.expired(); });
    return slots().size();
  }

  // Removes the last `k` slots (all of them when k is larger than the count).
  // A negative k and a k beyond the count fail their checks; a negative k then
  // removes nothing.
  void removeLast(std::ptrdiff_t k) const {
    Assert::isTrue(k >= 0, [] { return std::string("Can't remove a negative number of elements"); },
                   kRemoveLastNegativeCallSite);
    const auto n = static_cast<std::ptrdiff_t>(count());
    Assert::isTrue(n >= k, [] { return std::string("Can't remove more elements than there are in the collection"); },
                   kRemoveLastTooManyCallSite);
    if (k >= 0) removeSubrange(n - k, n);
  }

  // Removes the slots in [lower, upper), both bounds first held to [0, count].
  void removeSubrange(std::ptrdiff_t lower, std::ptrdiff_t upper) const {
    const auto n = static_cast<std::ptrdiff_t>(count());
    lower = std::clamp<std::ptrdiff_t>(lower, 0, n);
    upper = std::clamp<std::ptrdiff_t>(upper, 0, n);
    if (upper > lower) slots().erase(slots().begin() + lower, slots().begin() + upper);
  }
  void removeAll() const { removeSubrange(0, static_cast<std::ptrdiff_t>(count())); }

  // True when a live slot holds that very object.
  bool contains(const std::shared_ptr<T>& object) const {
    const auto objects = allObjects();
    return std::any_of(objects.begin(), objects.end(), [&](const auto& o) { return o.get() == object.get(); });
  }

  // The live objects in slot order.
  std::vector<std::shared_ptr<T>> allObjects() const {
    std::vector<std::shared_ptr<T>> out;
    for (const std::weak_ptr<T>& w : slots()) {
      if (std::shared_ptr<T> o = w.lock()) out.push_back(std::move(o));
    }
    return out;
  }

  // Every slot in order, empty ones as null.
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, slots().size()); }

 private:
  std::vector<std::weak_ptr<T>>& slots() const { return *elements_; }
  std::shared_ptr<std::vector<std::weak_ptr<T>>> elements_;
};

template <class T>
class WeakHashTable {
 public:
  // Adds the object unless it is a member already.
  void add(const std::shared_ptr<T>& object) {
    purge();
    if (!contains(object)) members_.emplace_back(object);
  }
  void remove(const std::shared_ptr<T>& object) {
    std::erase_if(members_, [&](const std::weak_ptr<T>& w) {
      const std::shared_ptr<T> o = w.lock();
      return !o || o.get() == object.get();
    });
  }
  bool contains(const std::shared_ptr<T>& object) const {
    return std::any_of(members_.begin(), members_.end(),
                       [&](const std::weak_ptr<T>& w) { return !w.expired() && w.lock().get() == object.get(); });
  }
  // The live members, as strong references.
  std::vector<std::shared_ptr<T>> allObjects() const {
    std::vector<std::shared_ptr<T>> out;
    for (const std::weak_ptr<T>& w : members_) {
      if (std::shared_ptr<T> o = w.lock()) out.push_back(std::move(o));
    }
    return out;
  }
  std::size_t count() const { return allObjects().size(); }

 private:
  void purge() {
    std::erase_if(members_, [](const std::weak_ptr<T>& w) { return w.expired(); });
  }
  std::vector<std::weak_ptr<T>> members_;
};

// A new weak table holding every object of `objects`.
template <class T>
WeakHashTable<T> weakHashTable(const std::vector<std::shared_ptr<T>>& objects) {
  WeakHashTable<T> table;
  for (const auto& o : objects) table.add(o);
  return table;
}

// A new weak array with one slot per object, in order.
template <class T>
WeakArray<T> weakObjects(const std::vector<std::shared_ptr<T>>& objects) {
  WeakArray<T> array;
  for (const auto& o : objects) array.append(o);
  return array;
}

}  // namespace kit::utilities
