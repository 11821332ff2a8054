#pragma once
// Lossless compression of stored results (zstd frames). Decompression only
// accepts what compressedData made: a zstd frame that states its content size,
// at most kMaxDecompressedBytes, followed by nothing but zero bytes; anything
// else (plain JSON text included) answers none, so callers can try it first
// on bytes of unknown kind. Thread-safe; nothing throws but allocation.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "kit/export.h"
#include "kit/platform/value.h"

inline constexpr std::uint64_t kMaxDecompressedBytes = std::uint64_t{64} << 20;

// The bytes as one zstd frame with its content size and checksum; none only
// when the compressor fails.
CW_EXPORT std::optional<kit::Data> compressedData(const void* bytes, std::size_t size);
CW_EXPORT std::optional<kit::Data> compressedData(const kit::Data& data);
// The original bytes of such a frame; none for anything else (see above).
CW_EXPORT std::optional<kit::Data> decompressedData(const void* bytes, std::size_t size);
CW_EXPORT std::optional<kit::Data> decompressedData(const kit::Data& data);
