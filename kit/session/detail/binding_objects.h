#pragma once
// Binding objects of the session classes: each holds a shared reference to
// its C++ object, so the framework's code and the binding's callers share it.
#include <memory>

#include "kit/runtime/cwrt.h"

namespace kit::binding {

// True when `object` is an instance of `cls` or of a class derived from it.
inline bool IsKindOf(const cwrt::Object& object, const cwrt_class* cls) {
  for (const cwrt_class* c = object.cls(); c != nullptr; c = c->superclass) {
    if (c == cls) return true;
  }
  return false;
}

// A new binding object of `cls` for `held`; an empty handle for null.
template <class T>
cwrt::Object Export(const cwrt_class* cls, std::shared_ptr<T> held) {
  if (!held) return {};
  return cwrt::Object::adopt(cwrt::make_object<std::shared_ptr<T>>(cls, std::move(held)));
}

// What a binding object of `cls` holds; null for objects of other classes.
template <class T>
std::shared_ptr<T> Held(const cwrt::Object& object, const cwrt_class* cls) {
  if (!IsKindOf(object, cls)) return nullptr;
  return cwrt::unbox<std::shared_ptr<T>>(object.get());
}

}  // namespace kit::binding
