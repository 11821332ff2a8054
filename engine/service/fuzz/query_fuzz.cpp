// libFuzzer target: the engine's percent-decoding of paths, its reading of a
// query's job id and its reading of Content-Length, each on the whole input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "detail/http.h"
#include "fuzz_input.h"
#include "tb/engine_http.h"

namespace {

// Content-Length as a plain reading of the text: blanks around, one optional
// "+", then decimal digits whose value fits 64 bits.
std::optional<std::uint64_t> expected_length(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text.size() > 20 || (text.size() == 20 && text > "18446744073709551615")) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string path = tb::engine::unquote(input);
  tb::fuzz::check(tb::fuzz::valid_utf8(path));
  if (input.find('%') == std::string_view::npos) {
    // Without escapes every byte is one Latin-1 character.
    std::size_t high = 0;
    for (const char c : input) high += static_cast<unsigned char>(c) >= 0x80;
    tb::fuzz::check(path.size() == input.size() + high);
  }

  if (const auto job = tb::engine::query_value(input, "job_id")) {
    tb::fuzz::check(!job->empty() && tb::fuzz::valid_utf8(*job));
  }

  std::optional<std::uint64_t> length;
  try {
    length = tb::engine::content_length_value(input);
  } catch (const tb::ValueError&) {
  }
  tb::fuzz::check(length == expected_length(input));
  return 0;
}
