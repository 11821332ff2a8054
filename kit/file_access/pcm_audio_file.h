#pragma once
// The file layer's stand-in for the platform's audio-file interface on linear
// PCM files: open (for reading, or reading and writing), the data format and
// sizes, packet reads and writes, byte writes, creation of new files, and user
// data. It stands on the kit's own header parse, header writers and chunk
// operations (one CAudioFileIO inside).
//
// User data of an identifier are the file's chunks with that identifier, in
// file order: index k is the k-th such chunk. Setting an index below the count
// replaces that chunk (the new one goes to the end of the file); setting the
// index equal to the count adds one; removing cuts the chunk out. In CAF files
// the "uuid" chunks are the user-data entries that carry a 16-byte UUID first.
//
// Files that are not linear PCM (MP3, AAC, Apple Lossless, ...) open and report
// their data format, so that callers can tell and refuse them, but refuse
// packet reads and writes ('typ?'). Growth: a created file grows as packets are
// written (its header is written on close); a file opened for writing takes
// writes inside its data only (-61 beyond).
//
// Statuses: 0; -39 nothing left to read; -48 the file exists (create without
// the erase flag); -50 bad parameter; -54 not opened for writing; -61 write
// beyond the data; 'pty?' unknown property or user-data entry; 'typ?' a file
// nothing reads, or packets of a file that is not PCM; 'fmt?' a format the
// writers cannot make. One thread at a time per object. Nothing throws.
#include <cstdint>
#include <memory>
#include <string>

#include "kit/export.h"
#include "kit/file_access/audio_converter.h"
#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/audio_format.h"

// Properties (beside those of platform_audio.h).
inline constexpr std::uint32_t kAudioFilePropertyAudioDataByteCount = FourCC("bcnt");  // u64

// Open permissions.
inline constexpr std::int8_t kAudioFileReadPermission = 1;
inline constexpr std::int8_t kAudioFileReadWritePermission = 3;
// Creation flag: erase a file that exists.
inline constexpr std::uint32_t kAudioFileFlagsEraseFile = 1;

namespace kit::pal {

// The user-data identifier of CAF "uuid" chunks.
inline constexpr std::uint32_t kUUIDUserData = FourCC("uuid");

class CW_EXPORT PcmAudioFile {
 public:
  static OSStatus open(const std::string& path, std::int8_t permission, std::unique_ptr<PcmAudioFile>& out);
  // A new file of type 'WAVE', 'AIFF' or 'caff' in the given linear PCM format:
  // 8, 16, 24-bit signed integers (8-bit WAVE: unsigned) or 32-bit floats,
  // little-endian in WAVE, big-endian otherwise, packed, interleaved.
  static OSStatus create(const std::string& path, std::uint32_t type, const AudioStreamBasicDescription& format,
                         std::uint32_t flags, std::unique_ptr<PcmAudioFile>& out);
  ~PcmAudioFile();
  PcmAudioFile(const PcmAudioFile&) = delete;
  PcmAudioFile& operator=(const PcmAudioFile&) = delete;

  // Writes a created file's header and closes; further calls fail with -50.
  OSStatus close();

  // 'dfmt' (AudioStreamBasicDescription), 'ffmt' (u32 file type), 'bcnt'
  // (u64 audio data bytes), 'pcnt' (u64 packets).
  OSStatus get_property(std::uint32_t id, std::uint32_t* size, void* data) const;

  // Reads up to *packets packets (frames) from `start`, no more bytes than
  // *bytes; both become what was read. The cache flag is accepted and ignored.
  OSStatus read_packets(bool useCache, std::uint32_t* bytes, std::int64_t start, std::uint32_t* packets, void* buffer);
  OSStatus write_packets(bool useCache, std::uint32_t bytes, std::int64_t start, std::uint32_t* packets,
                         const void* buffer);
  // Writes *bytes bytes at byte `start` of the audio data.
  OSStatus write_bytes(bool useCache, std::int64_t start, std::uint32_t* bytes, const void* buffer);

  OSStatus count_user_data(std::uint32_t id, std::uint32_t* count);
  OSStatus get_user_data_size(std::uint32_t id, std::uint32_t index, std::uint32_t* size);
  // Copies at most *size bytes; *size becomes the bytes copied.
  OSStatus get_user_data(std::uint32_t id, std::uint32_t index, std::uint32_t* size, void* data);
  OSStatus set_user_data(std::uint32_t id, std::uint32_t index, std::uint32_t size, const void* data);
  OSStatus remove_user_data(std::uint32_t id, std::uint32_t index);

  const AudioStreamBasicDescription& data_format() const { return format_; }
  std::uint32_t file_type() const { return type_; }

 private:
  PcmAudioFile() = default;
  bool IsPcm() const { return format_.mFormatID == FourCC("lpcm"); }
  OSStatus Entry(std::uint32_t id, std::uint32_t index, CAudioFileIO::ChunkLocation& where);

  CAudioFileIO file_;
  AudioStreamBasicDescription format_{};
  std::uint32_t type_ = 0;
  bool writable_ = false;
  bool open_ = false;
};

}  // namespace kit::pal

using PcmAudioFileID = kit::pal::PcmAudioFile*;
