// libFuzzer target: one ARA audio-source text per input.
#include <cstddef>
#include <cstdint>

#include "kit/file_services/projects/ara_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<kit::Dict> fields = kit::projects::ARA_ParseXML(data, size);
  std::size_t n = 0;
  if (fields) {
    for (const auto& [key, value] : *fields) n += key.size();
  }
  // The decoder on its own, on the raw bytes.
  if (auto decoded = kit::projects::decode_base64_skipping_unknown(
          std::string_view(reinterpret_cast<const char*>(data), size))) {
    n += decoded->bytes.size();
  }
  return n == static_cast<std::size_t>(-1) ? 1 : 0;
}
