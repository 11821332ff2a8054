#pragma once
// A byte-level builder of chunked audio files for the walkers' tests: numbers
// in either byte order, chunks with 32-bit (RIFF, AIFF) or 64-bit (CAF) sizes,
// and memory-backed CFileIO objects over the result.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/file_io.h"

namespace kit::file_testing {

class Bytes {
 public:
  explicit Bytes(bool big) : big_(big) {}

  Bytes& raw(std::string_view b) {
    s_.append(b.data(), b.size());
    return *this;
  }
  Bytes& tag(std::string_view four) { return raw(four.substr(0, 4)); }
  Bytes& zeros(std::size_t n) { return raw(std::string(n, '\0')); }
  Bytes& u8(std::uint8_t v) { return raw(std::string(1, static_cast<char>(v))); }
  Bytes& u16(std::uint16_t v) { return number(v, 2); }
  Bytes& u32(std::uint32_t v) { return number(v, 4); }
  Bytes& u64(std::uint64_t v) { return number(v, 8); }
  Bytes& f32(float f) {
    std::uint32_t b;
    std::memcpy(&b, &f, 4);
    return u32(b);
  }
  Bytes& f64(double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, 8);
    return u64(b);
  }
  // A NUL-terminated string.
  Bytes& cstr(std::string_view text) { return raw(text).u8(0); }
  // A Pascal string (count byte, text) padded to an even length.
  Bytes& pstr(std::string_view text) {
    u8(static_cast<std::uint8_t>(text.size())).raw(text);
    if ((text.size() + 1) % 2) u8(0);
    return *this;
  }
  // A chunk with a 32-bit size in this builder's byte order, and its pad byte
  // after an odd payload unless `pad` is false.
  Bytes& chunk(std::string_view id, const Bytes& payload, bool pad = true) {
    tag(id).u32(static_cast<std::uint32_t>(payload.size())).raw(payload.str());
    if (pad && payload.size() % 2) u8(0);
    return *this;
  }
  // A chunk with an explicit (possibly lying) 32-bit size.
  Bytes& chunk_sized(std::string_view id, std::uint32_t size, const Bytes& payload) {
    return tag(id).u32(size).raw(payload.str());
  }
  // A CAF chunk: 64-bit big-endian size.
  Bytes& caf_chunk(std::string_view id, const Bytes& payload) {
    return tag(id).u64(payload.size()).raw(payload.str());
  }

  const std::string& str() const { return s_; }
  std::size_t size() const { return s_.size(); }

 private:
  Bytes& number(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) {
      const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
      s_.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
    return *this;
  }
  bool big_;
  std::string s_;
};

inline Bytes le() { return Bytes(false); }
inline Bytes be() { return Bytes(true); }

// "RIFF" (or `form`), size, "WAVE", chunks.
inline std::string wave_file(const Bytes& chunks, std::string_view form = "RIFF", std::uint32_t size = 0) {
  return le().tag(form).u32(size ? size : static_cast<std::uint32_t>(chunks.size() + 4)).tag("WAVE").raw(chunks.str()).str();
}
inline std::string aiff_file(const Bytes& chunks, std::string_view form = "AIFF") {
  return be().tag("FORM").u32(static_cast<std::uint32_t>(chunks.size() + 4)).tag(form).raw(chunks.str()).str();
}
inline std::string caf_file(const Bytes& chunks) { return be().tag("caff").u16(1).u16(0).raw(chunks.str()).str(); }

// A "fmt " payload for PCM (tag 1) or float (tag 3).
inline Bytes fmt_payload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits) {
  const std::uint16_t block = static_cast<std::uint16_t>(channels * ((bits + 7) / 8));
  return le().u16(tag).u16(channels).u32(rate).u32(rate * block).u16(block).u16(bits);
}

// An 80-bit AIFF sample rate with the kit's encoding.
inline Bytes aiff_rate(std::uint16_t exponent, std::uint16_t mantissa_top) {
  return be().u16(exponent).u16(mantissa_top).zeros(6);
}

// A memory-backed file holding `bytes`, open.
inline std::unique_ptr<CFileIO> memory_file(const std::string& bytes, std::uint32_t flags = 0) {
  auto block = std::make_shared<CWMem>();
  block->Enter();
  block->AllocInit(static_cast<std::int64_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(block->mData, bytes.data(), bytes.size());
  auto file = std::make_unique<CFileIO>();
  file->SetCache(block);
  file->Open(CFileRef(), flags | kCFileIOMemoryBacked);
  return file;
}

// The result and record of one parse of `bytes` as a memory-backed file.
struct Parsed {
  OSStatus result;
  AudioFileInfo info;
};
inline Parsed parse(const std::string& bytes, unsigned flags = 0, void* buffer = nullptr, long size = 0,
                    eGetDataType type = eGetNone) {
  auto file = memory_file(bytes);
  Parsed p{};
  p.result = GetAudioFileInfo(file.get(), flags, &p.info, buffer, size, type);
  return p;
}

}  // namespace kit::file_testing
