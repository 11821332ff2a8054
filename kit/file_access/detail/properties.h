#pragma once
// Answers of the platform stand-ins' property getters.
#include <cstdint>
#include <cstring>

#include "kit/file_access/os_status.h"

namespace cwfiles::detail {

// Copies `value` to `data` when `*size` has room; `*size` becomes its size.
// -50 for a missing size or buffer, '!siz' for too little room.
template <typename T>
OSStatus AnswerProperty(const T& value, std::uint32_t* size, void* data) {
  if (!size || !data) return kCWParamErr;
  if (*size < sizeof(T)) return kCWBadPropertySize;
  std::memcpy(data, &value, sizeof(T));
  *size = sizeof(T);
  return kCWNoErr;
}

}  // namespace cwfiles::detail
