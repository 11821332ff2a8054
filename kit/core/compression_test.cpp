/*
 * Tests the stored-result compression and the shared memory manager. The compression test packs a
 * small JSON text, reads it back, and then feeds in altered and foreign inputs, each of which must
 * give none. The memory test swaps the shared manager for one with a fixed answer and restores the
 * default at the end, because later users of SharedInstance would otherwise see the swap.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zstd.h>

#include "kit/core/compression.h"
#include "kit/core/memory_availability.h"

namespace {

kit::Data Bytes(const std::string& text) { return kit::Data{{text.begin(), text.end()}}; }

TEST(Compression, RoundTripsAndRefusesWhatItDidNotMake) {
  const kit::Data json = Bytes(R"({"duration":12,"beats":[{"t":0.5}]})");
  const auto packed = compressedData(json);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(decompressedData(*packed), json);
  kit::Data padded = *packed;
  padded.bytes.push_back(0);
  EXPECT_EQ(decompressedData(padded), json);  // a chunk's pad byte

  const auto empty = compressedData(kit::Data{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(decompressedData(*empty), kit::Data{});

  // A frame that does not state its size (streamed), one that states more
  // than the limit, and damaged frames.
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  // The buffer starts at the worst-case size and is then cut to the bytes really written.
  std::vector<std::uint8_t> unsized(ZSTD_compressBound(json.bytes.size()));
  unsized.resize(ZSTD_compress2(cctx, unsized.data(), unsized.size(), json.bytes.data(), json.bytes.size()));
  ZSTD_freeCCtx(cctx);
  // One byte over the limit: 67108864 + 1. Compressing has no such limit, so the frame is made and
  // only reading it is refused.
  std::vector<std::uint8_t> big(kMaxDecompressedBytes + 1, 'a');
  const auto bigFrame = compressedData(big.data(), big.size());
  ASSERT_TRUE(bigFrame.has_value());
  kit::Data cut = *packed;
  // The frame ends in a four-byte checksum, so losing three bytes leaves it incomplete.
  cut.bytes.resize(cut.bytes.size() - 3);
  kit::Data trailing = *packed;
  trailing.bytes.push_back('x');
  kit::Data flipped = *packed;
  // XOR with a non-zero value is sure to change the byte.
  flipped.bytes[flipped.bytes.size() / 2] ^= 0x5a;

  const struct {
    const char* what;
    kit::Data bytes;
  } refused[] = {
      {"plain JSON", json},      {"empty", kit::Data{}},       {"no content size", kit::Data{unsized}},
      {"above the limit", *bigFrame}, {"cut short", cut},      {"trailing bytes", trailing},
      {"magic only", kit::Data{{0x28, 0xb5, 0x2f, 0xfd}}}, {"a byte changed", flipped},
  };
  for (const auto& c : refused) EXPECT_FALSE(decompressedData(c.bytes).has_value()) << c.what;
}

class FixedMemory : public MemoryAvailability::Manager {
 public:
  std::optional<std::uint64_t> AvailableBytes() const override { return 1000; }
};

TEST(MemoryAvailability, SharedManagerAndTestHooks) {
  MemoryAvailability::Manager* shared = MemoryAvailability::Manager::SharedInstance();
  ASSERT_NE(shared, nullptr);
  const auto available = shared->AvailableBytes();
  ASSERT_TRUE(available.has_value());  // Linux always has MemAvailable
  EXPECT_TRUE(shared->IsMemoryAvailable(1));
  // The extra 2^40 bytes keep the request too large even if some memory is freed between the two
  // calls.
  EXPECT_FALSE(shared->IsMemoryAvailable(*available + (std::uint64_t{1} << 40)));

  FixedMemory fixed;
  MemoryAvailability::Manager::InstallForTesting(&fixed);
  EXPECT_TRUE(MemoryAvailability::Manager::SharedInstance()->IsMemoryAvailable(1000));
  EXPECT_FALSE(MemoryAvailability::Manager::SharedInstance()->IsMemoryAvailable(1001));
  // The manager under test lives on this stack frame, so it must be uninstalled before the test
  // returns.
  MemoryAvailability::Manager::InstallForTesting(nullptr);
  EXPECT_EQ(MemoryAvailability::Manager::SharedInstance(), nullptr);
  MemoryAvailability::Manager::RestoreDefaultForTesting();
  EXPECT_EQ(MemoryAvailability::Manager::SharedInstance(), shared);
}

}  // namespace
