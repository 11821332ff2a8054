#pragma once
// The core framework's audio and memory services that the file layer stands on:
// memory blocks, CRC-32, sample converters, byte swaps, the transient block's
// byte order and the bus formats with their channel identifiers.
//
// Kit channel identifiers: 0 left, 1 right, 2 left surround direct, 3 right
// surround direct, 4 left surround, 5 right surround, 6 centre surround,
// 7 centre, 8 low-frequency effects, 9 left centre, 10 right centre,
// 11 vertical height left, 12 vertical height right, 13 left top middle,
// 14 right top middle, 15 top back left, 16 top back right; 17 is unknown.
//
// Everything here is thread-safe except a CWMem, which belongs to its holder.
#include <cstdint>

#include "kit/export.h"

// A block of memory owned by its holder. `mData` and `mSize` are 0 until a
// successful AllocInit; the destructor frees the bytes.
class CW_EXPORT CWMem {
 public:
  CWMem() = default;
  ~CWMem();
  CWMem(const CWMem&) = delete;
  CWMem& operator=(const CWMem&) = delete;

  // Called once before the block is used.
  void Enter();
  // Replaces the content by `size` zeroed bytes (size >= 0). False, with the
  // block left empty, when the memory cannot be had.
  bool AllocInit(std::int64_t size);
  // Resizes to `size` bytes, keeping the leading ones; new bytes are zero.
  // False, with the block unchanged, when the memory cannot be had.
  bool Realloc(std::int64_t size);

  char* mData = nullptr;
  std::int64_t mSize = 0;

 private:
  bool entered_ = false;
};

// Running CRC-32 (the zlib polynomial): start from 0 and pass each result into
// the next call.
CW_EXPORT std::uint32_t ECCRC32(std::uint32_t crc, const void* data, std::uint64_t length);

// Sample converters. A width code is the bytes per integer sample (1 to 4), or
// -4 / -8 for 32 / 64-bit floating-point samples. The flag says the stored
// samples are not in this host's form: the other byte order for widths 2 to 8,
// unsigned (as WAVE stores them) for width 1; it is the `needsSwap` of a parsed
// header. Integer full scale maps to 1.0: a sample v of b bits reads as
// v / 2^(b-1); floats write back rounded to nearest and clamped to the range.
// Both directions work in place (src and dst at the same address). Null for a
// code without converter.
using TConvertNToFloat = void (*)(const void* src, float* dst, long count);
using TConvertFloatToN = void (*)(const float* src, void* dst, long count);
CW_EXPORT TConvertNToFloat GetConvertNToFloat(int widthCode, bool flag);
CW_EXPORT TConvertFloatToN GetConvertFloatToN(int widthCode, bool flag);

// Reverses the byte order of `count` samples of `bits` bits (16, 24, 32 or 64;
// others are left alone) in place. The third argument is not used.
CW_EXPORT void ProcessSwapIntel(void* data, long count, int unused, int bits);
// Reverses the byte order of one 32-bit integer in place.
CW_EXPORT void SwapInt32(void* value);

// A transient data block is stored big-endian: a 1024-byte header that is not
// converted, then 36-byte records {i64 frame position, f32 strength, i32, f32,
// 16 bytes} whose four numbers are. Direction 1 converts after reading (stored
// to host), 0 before writing (host to stored). A partial record at the end is
// left as it is.
CW_EXPORT void SwapTransientCallback(void* data, long size, unsigned char direction);

// Bus formats: 0 none, 1 to 15 with these channel counts.
enum TAudioBusFormat : std::int8_t {
  kAudioBusFormatNone = 0,
  kAudioBusFormatMono = 1,           // 1: C
  kAudioBusFormatStereo = 2,         // 2: L R
  kAudioBusFormatQuad = 3,           // 4: L R Ls Rs
  kAudioBusFormatLCRS = 4,           // 4: L R C Cs
  kAudioBusFormat5_1 = 5,            // 6: L R C LFE Ls Rs
  kAudioBusFormat6_1 = 6,            // 7: 5.1 + Cs
  kAudioBusFormat7_1Bitmap = 7,      // 8: 5.1 + Vhl Vhr (written as a channel bitmap)
  kAudioBusFormat7_1Wide = 8,        // 8: 5.1 + Lc Rc
  kAudioBusFormat7_1 = 9,            // 8: 5.1 + Lsd Rsd
  kAudioBusFormat5_1_2 = 10,         // 8: 5.1 + Ltm Rtm
  kAudioBusFormat5_1_4 = 11,         // 10: 5.1 + Vhl Vhr Tbl Tbr
  kAudioBusFormat7_1_2 = 12,         // 10: 7.1 + Ltm Rtm
  kAudioBusFormat7_1_4 = 13,         // 12: 7.1 + Vhl Vhr Tbl Tbr
  kAudioBusFormat9_1_4 = 14,         // 14: 7.1.4 + Ltm Rtm
  kAudioBusFormat16Channels = 15,    // 16: every identifier but Cs
};

inline constexpr int kChannelIDUnknown = 17;

// Channels of a bus format; 0 outside 1 to 15.
CW_EXPORT int GetNumChannelsForFormat(int format);
// Bit n set for each kit channel identifier n of the format; 0 outside 1 to 15.
CW_EXPORT std::uint64_t GetChannelIDBitMask(int format);
// The bus format of a platform channel-layout tag (0 when none; the bitmap tag
// 0x10000 has none). With `ids`, writes the format's channel identifiers in the
// tag's channel order, at most 16. The flags are not used.
CW_EXPORT TAudioBusFormat FindFormatForAudioChannelLayoutTag(std::uint32_t tag, int* ids, unsigned flags);
// The platform layout tag of a bus format: 0x10000 (use the bitmap) for 0, 7,
// 15 and anything else without a tag.
CW_EXPORT std::uint32_t GetAudioChannelLayoutTagForFormat(int format);
