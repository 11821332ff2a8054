#pragma once
// Internals of the header parse shared by the parse (audio_file_info.cpp), the
// container walkers and the header writer's update.
#include <cstdint>
#include <string>

#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/file_io.h"
#include "kit/file_access/file_ref.h"

namespace cwfiles::detail {

// The rewrite asked of a walk by UpdateAudioFileHeader.
struct UpdateRecord {
  std::int64_t sizeChange = 0;  // added to the data size, bytes
  std::int64_t sampleRate = 0;  // 0 keeps it
  std::int32_t channels = 0;    // 0 keeps it
};

enum class WalkResult { success, failure, platform };

// The one output buffer of a parse, by eGetDataType.
struct Bound {
  eGetDataType type = eGetNone;
  void* buffer = nullptr;
  long bytes = 0;
  // The buffer of `t`, or null.
  void* of(eGetDataType t) const { return t == type ? buffer : nullptr; }
  // Whole items of `item_size` bytes it holds for `t`; 0 when not bound.
  std::int64_t capacity(eGetDataType t, std::int64_t item_size) const {
    return t == type && buffer && bytes > 0 ? bytes / item_size : 0;
  }
};

struct Walk {
  CFileIO* file;
  unsigned flags;
  const CFileRef* ref;
  AudioFileInfo* info;
  const Bound* bound;
  const UpdateRecord* update;  // null in a plain parse
  std::int64_t file_size;
  // Set by a walker that found a declared size the kit will not take; the
  // parse then fails with this status.
  OSStatus refusal = kCWNoErr;
};

WalkResult WalkWAVE(Walk& w);
WalkResult WalkAIFF(Walk& w);
WalkResult WalkCAF(Walk& w);

// The whole parse, with an optional update record.
OSStatus Parse(CFileIO* file, unsigned flags, AudioFileInfo* info, void* buffer, long bytes, eGetDataType type,
               const UpdateRecord* update);
// Drops a file's entry from the platform path's cache.
void ForgetCachedInfo(const CFileRef& ref);

// Label values: a tempo (0 when above 999 or below 5) and a time signature.
double TempoFromLabel(const char* text);
void TimeSignatureFromLabel(const char* text, std::int32_t* numerator, std::int32_t* denominator);
// A stored channel layout (big-endian platform layout) into busFormat and channelIDs.
void ReadStoredChannelLayout(const std::uint8_t* payload, std::size_t size, AudioFileInfo* info);
// Copies a chunk payload into the caller's buffer: `bytes` from `offset`.
void CopyPayload(CFileIO* file, std::int64_t offset, void* buffer, long bytes);
// NUL-terminated text of at most `limit` bytes of `p` (fewer when `n` ends first).
std::string BoundedText(const std::uint8_t* p, std::size_t n, std::size_t limit);
// Copies `text` into a 256-byte name field, cut to 255 bytes.
void CopyName(char (&name)[256], const std::string& text);
// A double rounded to the nearest integer, 0 for NaN, held to the 64-bit range.
std::int64_t RoundFrames(double value);
// Reads `count` bytes at `position` into a new buffer; empty when `count` is
// not positive, exceeds `limit`, or the read fails (the bytes are all read or
// none are kept).
std::string ReadWhole(CFileIO* file, std::int64_t position, std::int64_t count, std::int64_t limit);

}  // namespace cwfiles::detail
