#pragma once
// Observer registries that hold their observers weakly: registering never
// keeps an observer alive, and one that goes away drops out.
//
// A pass (enumerate) works on a snapshot of the live observers, holding them
// for its length: observers added or removed from inside the callable change
// the registry but not the pass under way. The prioritized registry runs the
// standard group to its end before it takes the low group's snapshot.
//
// No locking: use a registry from one thread, or under the caller's own lock.
#include <functional>
#include <map>
#include <memory>

#include "kit/utilities/weak.h"

namespace kit::utilities {

template <class T>
class WeakObserverRegistry {
 public:
  // Adds the observer unless it is registered already.
  virtual void add(const std::shared_ptr<T>& observer) { observers_.add(observer); }
  // Removes the observer; nothing happens when it is not registered.
  virtual void remove(const std::shared_ptr<T>& observer) { observers_.remove(observer); }
  // Calls `body` once for each live observer, in the registry's own order
  // (not the order of adding).
  virtual void enumerate(const std::function<void(T&)>& body) {
    for (const std::shared_ptr<T>& observer : observers_.allObjects()) body(*observer);
  }
  virtual ~WeakObserverRegistry() = default;

 private:
  WeakHashTable<T> observers_;
};

template <class T>
class PrioritizedWeakObserverRegistry {
 public:
  enum class Priority { standard, low };
  static constexpr Priority allCases[] = {Priority::standard, Priority::low};

  // The observer moves to the group of `priority`: it is in at most one group,
  // the one of its latest add.
  virtual void add(const std::shared_ptr<T>& observer, Priority withPriority) {
    remove(observer);
    subregistry(withPriority).add(observer);
  }
  virtual void remove(const std::shared_ptr<T>& observer) {
    for (Priority p : allCases) subregistry(p).remove(observer);
  }
  // The standard group, then the low group, each from its own snapshot.
  virtual void enumerate(const std::function<void(T&)>& body) {
    for (Priority p : allCases) subregistry(p).enumerate(body);
  }
  // Whether the group of `priority` exists yet (groups are made on first use).
  bool hasGroup(Priority priority) const { return groups_.count(priority) != 0; }
  virtual ~PrioritizedWeakObserverRegistry() = default;

 private:
  WeakObserverRegistry<T>& subregistry(Priority priority) {
    auto& group = groups_[priority];
    if (!group) group = std::make_shared<WeakObserverRegistry<T>>();
    return *group;
  }
  std::map<Priority, std::shared_ptr<WeakObserverRegistry<T>>> groups_;
};

}  // namespace kit::utilities
