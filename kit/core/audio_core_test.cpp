// The core services the file layer stands on: CRC, converters, byte order,
// bus formats, memory blocks.
#include "kit/core/audio_core.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(CoreCRC, MatchesZlibInOneGoAndInPieces) {
  const std::string check = "123456789";
  // 0xCBF43926 is the well-known check value of this CRC for these nine digits.
  EXPECT_EQ(ECCRC32(0, check.data(), check.size()), 0xCBF43926u);

  std::vector<unsigned char> bytes(100000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 13);
  const auto whole = static_cast<std::uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
  std::uint32_t running = 0;
  // Ten calls: nine of 10240 bytes and a last one of 7840, each starting from the previous result.
  for (std::size_t at = 0; at < bytes.size(); at += 10240) {
    running = ECCRC32(running, bytes.data() + at, std::min<std::size_t>(10240, bytes.size() - at));
  }
  EXPECT_EQ(running, whole);
  // No bytes leave the starting value as it is, and the null pointer is never read.
  EXPECT_EQ(ECCRC32(0, nullptr, 0), 0u);
}

// Stored bytes of one sample, in the file's byte order.
std::vector<unsigned char> stored(std::int64_t v, int bytes, bool big_endian) {
  std::vector<unsigned char> out(static_cast<std::size_t>(bytes));
  for (int i = 0; i < bytes; ++i) {
    // The unsigned cast makes shifting a negative sample well defined: -4194304 in three bytes
    // gives 00 00 C0, low byte first.
    const auto b = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
    out[static_cast<std::size_t>(big_endian ? bytes - 1 - i : i)] = b;
  }
  return out;
}

// Reads each sample in place, then writes it back to a separate buffer, which must reproduce the
// stored bytes.
TEST(CoreConverters, IntegerSamplesReadAtFullScaleInBothByteOrdersInPlace) {
  struct Case {
    int width;
    std::int64_t sample;
    float expected;
  };
  // The four-byte values are powers of two in magnitude and the 24-bit ones fit a float's 24
  // significant bits, so the way back is exact.
  const Case cases[] = {
      {2, 16384, 0.5f},       {2, -32768, -1.0f},       {2, 32767, 32767.0f / 32768.0f},
      {3, -4194304, -0.5f},   {3, 8388607, 8388607.0f / 8388608.0f},
      {4, 1073741824, 0.5f},  {4, INT32_MIN, -1.0f},    {1, -64, -0.5f},
  };
  for (const Case& c : cases) {
    for (const bool swap : {false, true}) {
      SCOPED_TRACE("width " + std::to_string(c.width) + (swap ? " swapped" : ""));
      // Three samples so that in-place widening has neighbours to overwrite.
      std::vector<unsigned char> raw;
      for (int k = 0; k < 3; ++k) {
        // Width 1 never gets the flag here, since there it means unsigned; that form has its own
        // test.
        const auto s = stored(c.sample, c.width, swap && c.width > 1);
        raw.insert(raw.end(), s.begin(), s.end());
      }
      std::vector<float> room(3);
      std::memcpy(room.data(), raw.data(), raw.size());
      auto to_float = GetConvertNToFloat(c.width, swap && c.width > 1);
      ASSERT_NE(to_float, nullptr);
      to_float(room.data(), room.data(), 3);
      for (float f : room) EXPECT_FLOAT_EQ(f, c.expected);

      // And back: the same bytes.
      std::vector<unsigned char> again(raw.size() + 4, 0xAB);  // guard bytes past the end
      GetConvertFloatToN(c.width, swap && c.width > 1)(room.data(), again.data(), 3);
      EXPECT_TRUE(std::equal(raw.begin(), raw.end(), again.begin()));
      // A changed guard byte would show a write past the third sample.
      EXPECT_EQ(again[raw.size()], 0xAB);
    }
  }
}

TEST(CoreConverters, UnsignedEightBitFloatsAndClamping) {
  const unsigned char u8[] = {0, 128, 255};
  float f[3];
  GetConvertNToFloat(1, true)(u8, f, 3);
  EXPECT_FLOAT_EQ(f[0], -1.0f);
  EXPECT_FLOAT_EQ(f[1], 0.0f);
  EXPECT_FLOAT_EQ(f[2], 127.0f / 128.0f);

  const float loud[] = {2.0f, -3.0f, 0.5f};
  std::int16_t s16[3];
  GetConvertFloatToN(2, false)(loud, s16, 3);
  // 2.0 scales to 65536 and stops at the upper limit, -3.0 stops at the lower, while 0.5 scales to
  // 16384 unclamped.
  EXPECT_EQ(s16[0], 32767);
  EXPECT_EQ(s16[1], -32768);
  EXPECT_EQ(s16[2], 16384);
  unsigned char back[3];
  GetConvertFloatToN(1, true)(loud, back, 3);
  EXPECT_EQ(back[0], 255);
  EXPECT_EQ(back[1], 0);
  // 0.5 scales to 64, and the offset of 128 makes 192.
  EXPECT_EQ(back[2], 192);

  // Floats: big-endian 32-bit and 64-bit.
  const float x = 0.375f;
  // The swapped bits stay in an integer, so the test never holds the reversed pattern in a float.
  std::uint32_t bits;
  std::memcpy(&bits, &x, 4);
  bits = __builtin_bswap32(bits);
  float y = 0;
  GetConvertNToFloat(-4, true)(&bits, &y, 1);
  EXPECT_EQ(y, x);
  // Both values are exact in single precision, so plain equality holds after narrowing.
  double d[2] = {0.25, -0.125};
  float narrowed[2];
  GetConvertNToFloat(-8, false)(d, narrowed, 2);
  EXPECT_EQ(narrowed[0], 0.25f);
  EXPECT_EQ(narrowed[1], -0.125f);
  EXPECT_EQ(GetConvertNToFloat(5, false), nullptr);
  EXPECT_EQ(GetConvertFloatToN(0, false), nullptr);
}

TEST(CoreByteOrder, SwapsSamplesIntegersAndTransientRecords) {
  unsigned char s24[] = {1, 2, 3, 4, 5, 6};
  ProcessSwapIntel(s24, 2, 0, 24);
  // Bytes turn within each sample; the two samples keep their places.
  EXPECT_EQ(std::vector<unsigned char>(s24, s24 + 6), (std::vector<unsigned char>{3, 2, 1, 6, 5, 4}));
  std::uint32_t v = 0x11223344;
  SwapInt32(&v);
  EXPECT_EQ(v, 0x44332211u);

  // Header, one whole record, a partial record.
  std::vector<unsigned char> block(1024 + 36 + 10);
  // A counting pattern makes a stray change visible when compared with the copy.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i);
  const auto original = block;
  std::int64_t position = 44100;
  float strength = 0.5f;
  const std::uint64_t be_position = __builtin_bswap64(static_cast<std::uint64_t>(position));
  std::uint32_t strength_bits;
  std::memcpy(&strength_bits, &strength, 4);
  strength_bits = __builtin_bswap32(strength_bits);
  std::memcpy(block.data() + 1024, &be_position, 8);
  std::memcpy(block.data() + 1032, &strength_bits, 4);
  // The 1070 bytes hold the header, one record and 10 bytes that are too few for another.
  SwapTransientCallback(block.data(), static_cast<long>(block.size()), 1);
  std::int64_t read_position;
  float read_strength;
  std::memcpy(&read_position, block.data() + 1024, 8);
  std::memcpy(&read_strength, block.data() + 1032, 4);
  EXPECT_EQ(read_position, position);
  EXPECT_EQ(read_strength, strength);
  EXPECT_TRUE(std::equal(original.begin(), original.begin() + 1024, block.begin()));  // header untouched
  // Offset 1044 is 20 bytes into the record, past its four numbers, so both the record's
  // unconverted tail and the partial record are compared.
  EXPECT_TRUE(std::equal(original.begin() + 1044, original.end(), block.begin() + 1044));
  // Swapping twice gives the stored form back, so the position reads as its byte-reversed value
  // again.
  SwapTransientCallback(block.data(), static_cast<long>(block.size()), 0);
  std::memcpy(&read_position, block.data() + 1024, 8);
  EXPECT_EQ(read_position, static_cast<std::int64_t>(be_position));
}

TEST(CoreBusFormats, MasksFitTheChannelCountsAndTagsRoundTrip) {
  const int counts[16] = {0, 1, 2, 4, 4, 6, 7, 8, 8, 8, 8, 10, 10, 12, 14, 16};
  for (int f = 0; f <= 15; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(GetNumChannelsForFormat(f), counts[f]);
    // The bit count equals the channel count only if a format lists no identifier twice.
    EXPECT_EQ(std::popcount(GetChannelIDBitMask(f)), counts[f]);
    // Distinct masks mean that a mask alone identifies its format.
    for (int g = 1; g < f; ++g) EXPECT_NE(GetChannelIDBitMask(f), GetChannelIDBitMask(g));
  }
  EXPECT_EQ(GetChannelIDBitMask(16), 0u);
  EXPECT_EQ(GetChannelIDBitMask(-1), 0u);
  // 13 and 14 share their tag: it reads as 13.
  for (int f = 1; f <= 14; ++f) {
    SCOPED_TRACE(f);
    const std::uint32_t tag = GetAudioChannelLayoutTagForFormat(f);
    // Format 7 uses the bitmap tag and cannot be found by it.
    if (tag == 0x10000) continue;
    int ids[16];
    std::fill(std::begin(ids), std::end(ids), -1);
    const int found = FindFormatForAudioChannelLayoutTag(tag, ids, 0);
    EXPECT_EQ(found, f == 14 ? 13 : f);
    // Rebuilding the mask from the written identifiers ties the tag's channel order to the
    // format's set.
    std::uint64_t mask = 0;
    for (int i = 0; i < GetNumChannelsForFormat(found); ++i) mask |= std::uint64_t{1} << ids[i];
    EXPECT_EQ(mask, GetChannelIDBitMask(found));
  }
  EXPECT_EQ(FindFormatForAudioChannelLayoutTag(0x10000, nullptr, 0), kAudioBusFormatNone);
  EXPECT_EQ(FindFormatForAudioChannelLayoutTag(0x12345678, nullptr, 0), kAudioBusFormatNone);
}

TEST(CoreMemory, BlocksAllocateZeroedAndKeepLeadingBytesOnResize) {
  CWMem m;
  m.Enter();
  EXPECT_EQ(m.mData, nullptr);
  ASSERT_TRUE(m.AllocInit(16));
  EXPECT_EQ(m.mSize, 16);
  EXPECT_EQ(std::count(m.mData, m.mData + 16, 0), 16);
  std::memcpy(m.mData, "abcdefgh", 8);
  ASSERT_TRUE(m.Realloc(4));
  EXPECT_EQ(std::string(m.mData, 4), "abcd");
  ASSERT_TRUE(m.Realloc(10));
  // Bytes 4 to 7 once held efgh, so zeros there show that growing clears them.
  EXPECT_EQ(std::string(m.mData, 10), std::string("abcd") + std::string(6, '\0'));
  // A negative size fails but still frees the ten bytes held.
  EXPECT_FALSE(m.AllocInit(-1));
  EXPECT_EQ(m.mSize, 0);
}

}  // namespace
