/*
 * Provides zero-filled memory blocks, a running checksum, sample conversion, byte swapping and
 * channel layout lookup. The two converter getters turn a width code and a flag into a function
 * pointer; signed integer samples go through load_int on reading, and through to_int and then
 * store_int on writing. The layout queries all read one constexpr table, kFormats, so counts,
 * masks and tags come from the same row. Apart from the bytes a CWMem owns, no state lasts between
 * calls.
 */
#include "kit/core/audio_core.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

// ---- CWMem --------------------------------------------------------------------

CWMem::~CWMem() { std::free(mData); }

void CWMem::Enter() { entered_ = true; }

bool CWMem::AllocInit(std::int64_t size) {
  // The old block is gone before the size is checked, so a failed call also loses the previous
  // content.
  std::free(mData);
  mData = nullptr;
  mSize = 0;
  if (size < 0) return false;
  if (size == 0) return true;
  mData = static_cast<char*>(std::calloc(static_cast<std::size_t>(size), 1));
  if (!mData) return false;
  mSize = size;
  return true;
}

bool CWMem::Realloc(std::int64_t size) {
  if (size < 0) return false;
  // Handled apart because realloc with size 0 may return null, which would read as a failure.
  if (size == 0) {
    std::free(mData);
    mData = nullptr;
    mSize = 0;
    return true;
  }
  // The result stays in its own variable until checked, since a failed realloc leaves the old
  // block alive and mData must still own it.
  char* grown = static_cast<char*>(std::realloc(mData, static_cast<std::size_t>(size)));
  if (!grown) return false;
  // Growing from 4 to 10 bytes clears bytes 4 to 9; mSize must still hold the old size here.
  if (size > mSize) std::memset(grown + mSize, 0, static_cast<std::size_t>(size - mSize));
  mData = grown;
  mSize = size;
  return true;
}

// ---- CRC ------------------------------------------------------------------------

std::uint32_t ECCRC32(std::uint32_t crc, const void* data, std::uint64_t length) {
  auto* p = static_cast<const Bytef*>(data);
  // With length 0 the loop is skipped and the incoming value comes back unchanged, even for null
  // data.
  uLong c = crc;
  // zlib takes 32-bit lengths.
  while (length > 0) {
    const auto piece = static_cast<uInt>(std::min<std::uint64_t>(length, 1u << 30));
    c = crc32(c, p, piece);
    p += piece;
    length -= piece;
  }
  return static_cast<std::uint32_t>(c);
}

// ---- Converters -----------------------------------------------------------------

namespace {

// Assembles the value from its least significant byte up, so `at` picks the stored position of
// byte i in either order.
template <int Bytes>
inline std::int32_t load_int(const unsigned char* p, bool swap) {
  // Stored bytes in host order unless `swap`; the host is little-endian.
  std::uint32_t v = 0;
  for (int i = 0; i < Bytes; ++i) {
    const int at = swap ? Bytes - 1 - i : i;
    v |= static_cast<std::uint32_t>(p[at]) << (8 * i);
  }
  // Moves the sample's sign bit to bit 31 and back: the 24-bit 0xC00000 becomes 0xC0000000, then
  // -4194304.
  const int shift = 32 - 8 * Bytes;
  return static_cast<std::int32_t>(v << shift) >> shift;  // sign-extend
}

// Keeps only the low bytes of the value, so callers pass numbers that already fit; to_int sees to
// that.
template <int Bytes>
inline void store_int(unsigned char* p, std::int32_t value, bool swap) {
  const auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < Bytes; ++i) {
    const int at = swap ? Bytes - 1 - i : i;
    p[at] = static_cast<unsigned char>(v >> (8 * i));
  }
}

template <int Bytes>
inline std::int32_t to_int(float f) {
  // Double holds 2^31 - 1 exactly, which float cannot, so the upper limit is right for 32-bit
  // samples too.
  constexpr double scale = static_cast<double>(1u << (8 * Bytes - 1));
  constexpr double lo = -scale, hi = scale - 1.0;
  const double v = std::nearbyint(static_cast<double>(f) * scale);
  // The limits apply before the cast because casting an out-of-range double to an integer is
  // undefined. At 16 bits, 1.0 scales to 32768 and becomes 32767.
  if (!(v >= lo)) return static_cast<std::int32_t>(lo);  // also NaN
  if (v > hi) return static_cast<std::int32_t>(hi);
  return static_cast<std::int32_t>(v);
}

// Widening conversions go from the last sample back, so that in place each
// source sample is read before a wider result covers it.
template <int Bytes, bool Swap>
void int_to_float(const void* src, float* dst, long count) {
  const auto* in = static_cast<const unsigned char*>(src);
  // A power of two, so multiplying by it is exact; four-byte samples can still round in the float
  // cast, which keeps 24 significant bits.
  constexpr float scale = 1.0f / static_cast<float>(1u << (8 * Bytes - 1));
  for (long i = count - 1; i >= 0; --i) dst[i] = static_cast<float>(load_int<Bytes>(in + i * Bytes, Swap)) * scale;
}

void unsigned8_to_float(const void* src, float* dst, long count) {
  const auto* in = static_cast<const unsigned char*>(src);
  // Unsigned silence is 128: stored 0 reads as -1.0 and 255 as 127/128.
  for (long i = count - 1; i >= 0; --i) dst[i] = static_cast<float>(static_cast<int>(in[i]) - 128) * (1.0f / 128.0f);
}

template <bool Swap>
void float32_to_float(const void* src, float* dst, long count) {
  const auto* in = static_cast<const unsigned char*>(src);
  for (long i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, in + i * 4, 4);
    if (Swap) bits = __builtin_bswap32(bits);
    std::memcpy(dst + i, &bits, 4);
  }
}

template <bool Swap>
void float64_to_float(const void* src, float* dst, long count) {
  const auto* in = static_cast<const unsigned char*>(src);
  // Narrowing: front to back is safe in place.
  for (long i = 0; i < count; ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, in + i * 8, 8);
    if (Swap) bits = __builtin_bswap64(bits);
    double d;
    std::memcpy(&d, &bits, 8);
    dst[i] = static_cast<float>(d);
  }
}

template <int Bytes, bool Swap>
void float_to_int(const float* src, void* dst, long count) {
  auto* out = static_cast<unsigned char*>(dst);
  // Front to back works in place: no result is wider than four bytes, so sample i ends before
  // source i + 1 begins.
  for (long i = 0; i < count; ++i) store_int<Bytes>(out + i * Bytes, to_int<Bytes>(src[i]), Swap);
}

void float_to_unsigned8(const float* src, void* dst, long count) {
  auto* out = static_cast<unsigned char*>(dst);
  // Shifts -128..127 to 0..255; 0.5 gives 64 and is stored as 192.
  for (long i = 0; i < count; ++i) out[i] = static_cast<unsigned char>(to_int<1>(src[i]) + 128);
}

template <bool Swap>
void float_to_float32(const float* src, void* dst, long count) {
  auto* out = static_cast<unsigned char*>(dst);
  for (long i = 0; i < count; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, src + i, 4);
    if (Swap) bits = __builtin_bswap32(bits);
    std::memcpy(out + i * 4, &bits, 4);
  }
}

template <bool Swap>
void float_to_float64(const float* src, void* dst, long count) {
  auto* out = static_cast<unsigned char*>(dst);
  // Back to front for in-place use: sample 1 fills bytes 8 to 15 while sample 0 still waits in
  // bytes 0 to 3.
  for (long i = count - 1; i >= 0; --i) {
    const double d = src[i];
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    if (Swap) bits = __builtin_bswap64(bits);
    std::memcpy(out + i * 8, &bits, 8);
  }
}

}  // namespace

TConvertNToFloat GetConvertNToFloat(int widthCode, bool flag) {
  switch (widthCode) {
    case 1:
      return flag ? unsigned8_to_float : int_to_float<1, false>;
    case 2:
      return flag ? int_to_float<2, true> : int_to_float<2, false>;
    case 3:
      return flag ? int_to_float<3, true> : int_to_float<3, false>;
    case 4:
      return flag ? int_to_float<4, true> : int_to_float<4, false>;
    case -4:
      return flag ? float32_to_float<true> : float32_to_float<false>;
    case -8:
      return flag ? float64_to_float<true> : float64_to_float<false>;
    default:
      return nullptr;
  }
}

TConvertFloatToN GetConvertFloatToN(int widthCode, bool flag) {
  switch (widthCode) {
    case 1:
      return flag ? float_to_unsigned8 : float_to_int<1, false>;
    case 2:
      return flag ? float_to_int<2, true> : float_to_int<2, false>;
    case 3:
      return flag ? float_to_int<3, true> : float_to_int<3, false>;
    case 4:
      return flag ? float_to_int<4, true> : float_to_int<4, false>;
    case -4:
      return flag ? float_to_float32<true> : float_to_float32<false>;
    case -8:
      return flag ? float_to_float64<true> : float_to_float64<false>;
    default:
      return nullptr;
  }
}

// ---- Byte order -----------------------------------------------------------------

void ProcessSwapIntel(void* data, long count, int /*unused*/, int bits) {
  auto* p = static_cast<unsigned char*>(data);
  if (bits != 16 && bits != 24 && bits != 32 && bits != 64) return;
  const int bytes = bits / 8;
  for (long i = 0; i < count; ++i, p += bytes) std::reverse(p, p + bytes);
}

void SwapInt32(void* value) {
  auto* p = static_cast<unsigned char*>(value);
  std::reverse(p, p + 4);
}

void SwapTransientCallback(void* data, long size, unsigned char /*direction*/) {
  // Big-endian storage on a little-endian host: both directions are the same swap.
  static_assert(std::endian::native == std::endian::little);
  constexpr long kHeader = 1024, kRecord = 36;
  if (!data || size <= kHeader) return;
  auto* p = static_cast<unsigned char*>(data) + kHeader;
  // Integer division drops a partial record: 1070 bytes hold (1070 - 1024) / 36 = 1 record.
  for (long n = (size - kHeader) / kRecord; n > 0; --n, p += kRecord) {
    // Offsets 0, 8, 12 and 16 start the four numbers; bytes 20 to 35 stay as stored.
    std::reverse(p, p + 8);
    std::reverse(p + 8, p + 12);
    std::reverse(p + 12, p + 16);
    std::reverse(p + 16, p + 20);
  }
}

// ---- Bus formats ----------------------------------------------------------------

namespace {

constexpr std::uint64_t ids(std::initializer_list<int> list) {
  std::uint64_t m = 0;
  for (int id : list) m |= std::uint64_t{1} << id;
  return m;
}

struct BusFormat {
  int channels;
  std::uint32_t tag;  // 0x10000: written as a bitmap
  int order[16];      // identifiers in the tag's channel order
};

// Loops must stop after `channels` entries instead of looking for this mark: rows 13 to 15 have
// none, and unused slots hold 0, a valid identifier.
constexpr int kEnd = -1;
// Index = format. Masks follow from `order`.
constexpr BusFormat kFormats[16] = {
    {0, 0x00010000, {kEnd}},
    {1, 0x00640001, {7, kEnd}},
    {2, 0x00650002, {0, 1, kEnd}},
    {4, 0x006C0004, {0, 1, 4, 5, kEnd}},
    {4, 0x00730004, {0, 1, 7, 6, kEnd}},
    {6, 0x00790006, {0, 1, 7, 8, 4, 5, kEnd}},
    {7, 0x007D0007, {0, 1, 7, 8, 4, 5, 6, kEnd}},
    {8, 0x00010000, {0, 1, 7, 8, 4, 5, 11, 12, kEnd}},
    {8, 0x007E0008, {0, 1, 7, 8, 4, 5, 9, 10, kEnd}},
    {8, 0x00800008, {0, 1, 7, 8, 4, 5, 2, 3, kEnd}},
    {8, 0x00C20008, {0, 1, 7, 8, 4, 5, 13, 14, kEnd}},
    {10, 0x00C3000A, {0, 1, 7, 8, 4, 5, 11, 12, 15, 16, kEnd}},
    {10, 0x00C4000A, {0, 1, 7, 8, 4, 5, 2, 3, 13, 14, kEnd}},
    {12, 0x00C0000C, {0, 1, 7, 8, 4, 5, 2, 3, 11, 12, 15, 16}},
    {14, 0x00C0000C, {0, 1, 7, 8, 4, 5, 2, 3, 11, 12, 15, 16, 13, 14}},
    {16, 0x00010000, {0, 1, 7, 8, 4, 5, 2, 3, 9, 10, 11, 12, 13, 14, 15, 16}},
};

// Stereo, identifiers 0 and 1, gives 3; mono, identifier 7, gives 0x80.
constexpr std::uint64_t mask_of(const BusFormat& f) {
  std::uint64_t m = 0;
  for (int i = 0; i < f.channels; ++i) m |= std::uint64_t{1} << f.order[i];
  return m;
}

// A slip in either of these two long rows stops the build.
static_assert(mask_of(kFormats[13]) == ids({0, 1, 2, 3, 4, 5, 7, 8, 11, 12, 15, 16}));
static_assert(mask_of(kFormats[15]) == ids({0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));

}  // namespace

int GetNumChannelsForFormat(int format) { return format >= 1 && format <= 15 ? kFormats[format].channels : 0; }

std::uint64_t GetChannelIDBitMask(int format) { return format >= 1 && format <= 15 ? mask_of(kFormats[format]) : 0; }

std::uint32_t GetAudioChannelLayoutTagForFormat(int format) {
  return format >= 1 && format <= 15 ? kFormats[format].tag : 0x00010000;
}

TAudioBusFormat FindFormatForAudioChannelLayoutTag(std::uint32_t tag, int* ids, unsigned /*flags*/) {
  // Rows 7 and 15 carry the bitmap tag as well, so without this exit the search would answer 7.
  if (tag == 0x00010000) return kAudioBusFormatNone;
  // The lowest match wins: 13 and 14 share a tag, so it reads as 13.
  for (int f = 1; f <= 15; ++f) {
    if (kFormats[f].tag != tag) continue;
    if (ids) {
      // Only `channels` entries are written; the rest of the caller's array keeps its values.
      for (int i = 0; i < kFormats[f].channels && i < 16; ++i) ids[i] = kFormats[f].order[i];
    }
    return static_cast<TAudioBusFormat>(f);
  }
  return kAudioBusFormatNone;
}
