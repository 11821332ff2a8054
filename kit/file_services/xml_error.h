#pragma once
// The error an XML reader of the file services keeps when the parser rejects a
// document (malformed XML, an undefined entity, an entity expansion past the
// parser's amplification limit).
#include <cstdint>
#include <string>

namespace kit {

struct XmlParseError {
  int code = 0;              // the parser's own error number
  std::string message;       // its text, e.g. "mismatched tag"
  std::uint64_t line = 0;    // 1-based
  std::uint64_t column = 0;  // 0-based, in bytes
};

}  // namespace kit
