#pragma once
// Property lists: Values written as binary property lists ("bplist00") and read
// back from the binary or the XML form (libplist).
//
// Kinds map one to one: bool, integer, real, string, data, date, array,
// dictionary. A dictionary whose only key is "CF$UID" with an integer value is
// a keyed archive's object reference (UID) on both sides. Negative integers
// are stored in the 64-bit two's complement form the reader turns back into
// the same value. Thread-safe.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/platform/value.h"

namespace kit::plist {

// The binary form of `value`; nothing when it holds a none value or an object
// handle anywhere, or when the writer fails.
CW_EXPORT std::optional<Data> write_binary(const Value& value);

// The XML form of `value`, on the same terms as write_binary.
CW_EXPORT std::optional<std::string> write_xml(const Value& value);

// The value of a binary or XML property list; nothing for anything else.
CW_EXPORT std::optional<Value> read(const std::uint8_t* bytes, std::size_t size);

}  // namespace kit::plist
