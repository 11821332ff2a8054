// libFuzzer target of the MIDI file writer: the counts, the tempo scale, the
// track names and every event come from the fuzz bytes; the file must come out
// as well-formed chunks (or not at all, for a delta too large).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "kit/file_services/services/midi_file.h"

namespace {

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  std::uint8_t u8() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t u64(int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | u8();
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

std::uint32_t read_be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  // Wrong counts in both directions, but no 16 MiB reservation per run, which
  // would slow the fuzzer down to a crawl.
  const auto announced = static_cast<std::int64_t>(in.u64(8)) % 100000;
  const std::int64_t tracks = static_cast<std::int8_t>(in.u8()) % 17;  // -16 to 16
  float scale = 0;
  const std::uint32_t scale_bits = static_cast<std::uint32_t>(in.u64(4));
  std::memcpy(&scale, &scale_bits, sizeof scale);

  const auto file = CWGetMIDIFileData(
      announced, tracks,
      [&](std::int64_t) -> std::optional<std::string> {
        const std::uint8_t length = in.u8();
        if (length == 0) return std::nullopt;
        std::string name;
        for (int i = 0; i < length && !in.empty(); ++i) name.push_back(static_cast<char>(in.u8()));
        return name;
      },
      [&](std::int64_t, std::uint64_t* time, std::uint8_t* status, std::uint8_t* a, std::uint8_t* b) {
        if (in.empty() || in.u8() == 0) return 0;
        *time = in.u64(in.u8() % 9);
        *status = in.u8();
        *a = in.u8();
        *b = in.u8();
        return 1;
      },
      scale);
  if (!file) return 0;
  const auto& out = file->bytes;
  if (out.size() < 14 || std::memcmp(out.data(), "MThd", 4) != 0) std::abort();
  std::size_t at = 14, chunks = 0;
  while (at < out.size()) {
    if (out.size() - at < 8 || std::memcmp(out.data() + at, "MTrk", 4) != 0) std::abort();
    const std::size_t length = read_be32(out.data() + at + 4);
    if (length < 4 || out.size() - at - 8 < length) std::abort();
    if (std::memcmp(out.data() + at + 8 + length - 4, "\x00\xFF\x2F\x00", 4) != 0) std::abort();
    at += 8 + length;
    ++chunks;
  }
  if (tracks >= 0 && chunks != static_cast<std::size_t>(tracks) + 1) std::abort();
  return 0;
}
