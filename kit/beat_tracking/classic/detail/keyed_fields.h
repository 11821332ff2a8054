#pragma once
// The one way the beat HMM's models take a named setting: a table of
// (name, member) rows; the value behind the pointer is read in the member's
// type (one byte for a flag).
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace beat_hmm_detail {

template <typename Object, typename Field>
struct KeyedField {
  const char* name;
  Field Object::*field;
};

// Stores the value into the member named `key`; false when no row names it.
template <typename Object, typename Field, std::size_t N>
bool SetKeyedField(Object& object, const KeyedField<Object, Field> (&fields)[N], const char* key, const void* value) {
  for (const auto& f : fields) {
    if (std::strcmp(key, f.name) != 0) continue;
    if constexpr (std::is_same_v<Field, bool>) {
      object.*f.field = *static_cast<const unsigned char*>(value) != 0;
    } else {
      object.*f.field = *static_cast<const Field*>(value);
    }
    return true;
  }
  return false;
}

}  // namespace beat_hmm_detail
