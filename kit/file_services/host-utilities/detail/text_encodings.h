#pragma once
// The platform's text encoding numbers and their conversion to UTF-8 (hidden
// in the framework).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit::host::detail {

inline constexpr std::uint32_t kEncodingMacRoman = 0;
inline constexpr std::uint32_t kEncodingUTF8 = 0x08000100;

struct TextEncoding {
  std::uint32_t code;   // the platform's number
  const char* icuName;  // the converter that reads it
};

// The encodings this system can read, in the order the searches try them.
const std::vector<TextEncoding>& text_encodings();

// `bytes` read in the platform encoding, as UTF-8; none when the encoding is
// unknown here or the bytes are not valid in it.
std::optional<std::string> to_utf8(std::string_view bytes, std::uint32_t encoding);

}  // namespace kit::host::detail
