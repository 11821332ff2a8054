// libFuzzer target for the multipart form parser. Input: the Content-Type value
// on the first line, the request body after it. The body read in pieces (of a
// size the input chooses) must give the form the whole body gives.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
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
  const std::size_t step = 1 + size % 61;
  std::optional<tb::engine::MultipartForm> pieces;
  try {
    const std::string length = std::to_string(body.size());
    pieces = tb::engine::parse_multipart(content_type, length, [&](const std::function<bool(const char*, std::size_t)>& sink) {
      for (std::size_t at = 0; at < body.size(); at += step)
        if (!sink(body.data() + at, std::min(step, body.size() - at))) return;
    });
  } catch (const tb::ValueError&) {
  }
  try {
    const tb::engine::MultipartForm form = tb::engine::split_multipart(body, delimiter);
    tb::fuzz::check(pieces && pieces->fields == form.fields && pieces->files == form.files);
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
      tb::fuzz::check(std::none_of(base.begin(), base.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
      tb::fuzz::check(base.size() <= tb::engine::MAX_UPLOAD_NAME_BYTES);
      tb::fuzz::check(file.content.size() <= body.size() && file.size == file.content.size());
    }
  } catch (const tb::ValueError&) {
    tb::fuzz::check(!pieces);  // refused whole, refused in pieces
  }
  return 0;
}
