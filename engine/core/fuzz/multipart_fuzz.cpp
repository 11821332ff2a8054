// libFuzzer target for the multipart form parser. Input: the Content-Type value
// on the first line, the request body after it.
#include <cstdint>
#include <string_view>

#include "fuzz_input.h"
#include "tb/engine.h"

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
  tb::fuzz::check(delimiter.starts_with("--"));
  try {
    const tb::engine::MultipartForm form = tb::engine::split_multipart(body, delimiter);
    for (const auto& [name, value] : form.fields) {
      tb::fuzz::check(!name.empty());
      tb::fuzz::check(tb::fuzz::valid_utf8(value));
    }
    for (const auto& [name, file] : form.files) {
      tb::fuzz::check(!name.empty());
      const std::string& base = file.filename;
      // A file name must be usable as one entry of a folder, nothing more.
      tb::fuzz::check(!base.empty() && base != "." && base != "..");
      tb::fuzz::check(base.find('/') == std::string::npos && base.find('\\') == std::string::npos);
      tb::fuzz::check(base.find('\0') == std::string::npos);
      tb::fuzz::check(file.content.size() <= body.size());
    }
  } catch (const tb::ValueError&) {
  }
  return 0;
}
