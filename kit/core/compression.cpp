// Stored-result compression on zstd.
#include "kit/core/compression.h"

#include <algorithm>

#include <zstd.h>

namespace {

// Fast and still small for JSON; results are written once per analysis.
constexpr int kLevel = 3;

}  // namespace

std::optional<kit::Data> compressedData(const void* bytes, std::size_t size) {
  kit::Data out;
  out.bytes.resize(ZSTD_compressBound(size));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  if (context == nullptr) return std::nullopt;
  // The content size lets the reader size its buffer once; the checksum makes
  // a damaged frame fail instead of giving other bytes.
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, kLevel);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
  const std::size_t written = ZSTD_compress2(context, out.bytes.data(), out.bytes.size(), bytes, size);
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(written)) return std::nullopt;
  out.bytes.resize(written);
  return out;
}

std::optional<kit::Data> compressedData(const kit::Data& data) {
  return compressedData(data.bytes.data(), data.bytes.size());
}

std::optional<kit::Data> decompressedData(const void* bytes, std::size_t size) {
  if (bytes == nullptr || size < 4) return std::nullopt;
  const std::size_t frame = ZSTD_findFrameCompressedSize(bytes, size);
  if (ZSTD_isError(frame) || frame > size) return std::nullopt;
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  // A chunk may carry pad bytes after the frame; anything else is not ours.
  if (!std::all_of(begin + frame, begin + size, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  const unsigned long long content = ZSTD_getFrameContentSize(bytes, frame);
  if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > kMaxDecompressedBytes) {
    return std::nullopt;
  }
  kit::Data out;
  out.bytes.resize(static_cast<std::size_t>(content));
  const std::size_t got = ZSTD_decompress(out.bytes.data(), out.bytes.size(), bytes, frame);
  if (ZSTD_isError(got) || got != content) return std::nullopt;
  return out;
}

std::optional<kit::Data> decompressedData(const kit::Data& data) {
  return decompressedData(data.bytes.data(), data.bytes.size());
}
