// libFuzzer target for the multipart form parser. Input: the Content-Type value
// on the first line, the request body after it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tb/engine.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (int k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view content_type = input.substr(0, newline);
  const std::string_view body = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  std::string delimiter;
  try {
    delimiter = tb::engine::multipart_delimiter(content_type);
  } catch (const tb::ValueError&) {
    return 0;
  }
  check(delimiter.starts_with("--"));
  try {
    const tb::engine::MultipartForm form = tb::engine::split_multipart(body, delimiter);
    for (const auto& [name, value] : form.fields) {
      check(!name.empty());
      check(valid_utf8(value));
    }
    for (const auto& [name, file] : form.files) {
      check(!name.empty());
      const std::string& base = file.filename;
      // A file name must be usable as one entry of a folder, nothing more.
      check(!base.empty() && base != "." && base != "..");
      check(base.find('/') == std::string::npos && base.find('\\') == std::string::npos);
      check(base.find('\0') == std::string::npos);
      check(file.content.size() <= body.size());
    }
  } catch (const tb::ValueError&) {
  }
  return 0;
}
