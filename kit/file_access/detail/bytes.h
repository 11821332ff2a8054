#pragma once
// Byte-order helpers of the header walkers and writers. Reads through a View
// are bounded: a field that does not lie wholly inside the bytes reads as 0, so
// a size taken from a file can never move a read outside what was read.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace cwfiles::detail {

inline void put_tag(std::uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
inline void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_be_f64(std::uint8_t* p, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_be64(p, bits);
}

// An AIFF sample rate as 80-bit extended: the exponent and the top 16 bits of
// the normalised mantissa, the other six bytes zero (44100 Hz: 0x400E, 0xAC44).
inline void put_extended_rate(std::uint8_t* p, std::int64_t rate) {
  std::uint64_t m = rate > 0 ? static_cast<std::uint64_t>(rate) : 0;
  int exponent = 16398;
  while (m >= 65536) {
    m >>= 1;
    ++exponent;
  }
  while (m < 32768 && m != 0) {
    m <<= 1;
    --exponent;
  }
  put_be16(p, static_cast<std::uint16_t>(exponent));
  put_be16(p + 2, static_cast<std::uint16_t>(m));
  std::memset(p + 4, 0, 6);
}

// Bounded reads over bytes in memory; `big` picks the byte order of numbers.
class View {
 public:
  View(const void* data, std::size_t size, bool big) : p_(static_cast<const std::uint8_t*>(data)), n_(size), big_(big) {}

  std::size_t size() const { return n_; }
  const std::uint8_t* data() const { return p_; }
  bool has(std::size_t at, std::size_t count) const { return at <= n_ && count <= n_ - at; }

  std::uint8_t u8(std::size_t at) const { return has(at, 1) ? p_[at] : 0; }
  std::uint16_t u16(std::size_t at) const { return static_cast<std::uint16_t>(number(at, 2)); }
  std::uint32_t u32(std::size_t at) const { return static_cast<std::uint32_t>(number(at, 4)); }
  std::uint64_t u64(std::size_t at) const { return number(at, 8); }
  std::int64_t i64(std::size_t at) const { return static_cast<std::int64_t>(number(at, 8)); }
  float f32(std::size_t at) const {
    const std::uint32_t bits = u32(at);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  double f64(std::size_t at) const {
    const std::uint64_t bits = u64(at);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  // A four-character code as the bytes stand (first byte most significant).
  std::uint32_t code(std::size_t at) const {
    if (!has(at, 4)) return 0;
    return static_cast<std::uint32_t>(p_[at]) << 24 | static_cast<std::uint32_t>(p_[at + 1]) << 16 |
           static_cast<std::uint32_t>(p_[at + 2]) << 8 | p_[at + 3];
  }

 private:
  std::uint64_t number(std::size_t at, std::size_t width) const {
    if (!has(at, width)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::uint64_t b = p_[at + (big_ ? i : width - 1 - i)];
      v = (v << 8) | b;
    }
    return v;
  }
  const std::uint8_t* p_;
  std::size_t n_;
  bool big_;
};

}  // namespace cwfiles::detail
