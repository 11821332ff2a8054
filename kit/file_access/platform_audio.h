#pragma once
// The file layer's stand-in for the platform's audio file services, on the
// kit's decoder layer (libsndfile, then libav*):
//
// - AudioFile: one audio file as those services describe it: container type,
//   data format, packet count, packet table. Opened for reading, or created
//   as a new PCM file (WAVE, AIFF, CAF) with its header written.
// - ExtAudioFile: a decoding stream over an AudioFile that hands out frames in
//   a client format (linear PCM, interleaved, packed: 8 to 32-bit integers in
//   either byte order, or 32/64-bit floats) at the file's rate and channel
//   count, with sample-accurate seeks.
//
// Both answer properties by four-character id through get_property, with the
// platform's statuses: -66561 for an id the stream does not know, 'pty?' for
// one the file does not know, '!siz' for a wrong size, 'fmt?' for a client
// format it cannot produce, 'typ?' for a file nothing reads, 'dta!' for data
// that fails to decode. Nothing throws. One thread at a time per object.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/audio_format.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/os_status.h"

namespace kit::audio {
class Decoder;
}

// Stream properties.
inline constexpr std::uint32_t kExtAudioFilePropertyFileDataFormat = FourCC("ffmt");    // ASBD
inline constexpr std::uint32_t kExtAudioFilePropertyClientDataFormat = FourCC("cfmt");  // ASBD
inline constexpr std::uint32_t kExtAudioFilePropertyClientChannelLayout = FourCC("cclo");
inline constexpr std::uint32_t kExtAudioFilePropertyFileLengthFrames = FourCC("#frm");  // i64
inline constexpr std::uint32_t kExtAudioFilePropertyAudioFile = FourCC("afil");         // AudioFileID
inline constexpr std::uint32_t kExtAudioFilePropertyPacketTable = FourCC("xpti");       // AudioFilePacketTableInfo
// Audio file properties.
inline constexpr std::uint32_t kAudioFilePropertyFileFormat = FourCC("ffmt");            // u32 type
inline constexpr std::uint32_t kAudioFilePropertyDataFormat = FourCC("dfmt");            // ASBD
inline constexpr std::uint32_t kAudioFilePropertyAudioDataPacketCount = FourCC("pcnt");  // u64
inline constexpr std::uint32_t kAudioFilePropertyPacketCountUpperBound = FourCC("~pkt"); // u64
inline constexpr std::uint32_t kAudioFilePropertyPacketTableInfo = FourCC("pnfo");       // AudioFilePacketTableInfo

namespace kit::pal {

class CW_EXPORT AudioFile {
 public:
  // Opens `path` for reading; 'typ?' when no decoder reads it.
  static OSStatus open(const std::string& path, std::unique_ptr<AudioFile>& out);
  // Creates a PCM file of type 'WAVE', 'AIFF' or 'caff' holding no frames yet:
  // 8, 16 or 24-bit integers or 32-bit floats. Flag bit 0 replaces an existing
  // file; without it an existing file gives -48.
  static OSStatus create(const std::string& path, std::uint32_t type, const AudioStreamBasicDescription& format,
                         std::uint32_t flags, std::unique_ptr<AudioFile>& out);
  ~AudioFile();

  OSStatus get_property_info(std::uint32_t id, std::uint32_t* size, std::uint32_t* writable) const;
  OSStatus get_property(std::uint32_t id, std::uint32_t* size, void* data) const;
  // No property of a file is writable here: 'pty?' for unknown ids, -50 for
  // known ones.
  OSStatus set_property(std::uint32_t id, std::uint32_t size, const void* data);

  const std::string& path() const { return path_; }
  std::uint32_t file_type() const { return type_; }
  const AudioStreamBasicDescription& data_format() const { return format_; }
  std::uint64_t packet_count() const { return packets_; }
  const AudioFilePacketTableInfo& packet_table() const { return table_; }
  // The decoder of a file opened for reading; null for a created file.
  kit::audio::Decoder* decoder() const { return decoder_.get(); }
  // Bytes before the first sample of a created file.
  long header_size() const { return header_size_; }

 private:
  AudioFile() = default;
  std::string path_;
  std::uint32_t type_ = 0;
  AudioStreamBasicDescription format_{};
  std::uint64_t packets_ = 0;
  AudioFilePacketTableInfo table_{};
  std::unique_ptr<kit::audio::Decoder> decoder_;
  long header_size_ = 0;
};

class CW_EXPORT ExtAudioFile {
 public:
  // Opens a stream; the client format starts as the file's own for linear PCM,
  // 32-bit native floats otherwise.
  static OSStatus open(const std::string& path, std::unique_ptr<ExtAudioFile>& out);
  ~ExtAudioFile();

  OSStatus get_property(std::uint32_t id, std::uint32_t* size, void* data) const;
  OSStatus set_property(std::uint32_t id, std::uint32_t size, const void* data);
  // The next read starts at `frame` (>= 0; past the end reads nothing).
  OSStatus seek(std::int64_t frame);
  // Reads up to *frames frames (and no more than `bytes` hold) into `buffer`
  // in the client format; *frames becomes the frames read, 0 at the end.
  OSStatus read(std::uint32_t* frames, void* buffer, std::uint32_t bytes);

  AudioFile* audio_file() const { return file_.get(); }
  const AudioStreamBasicDescription& client_format() const { return client_; }

 private:
  ExtAudioFile() = default;
  std::unique_ptr<AudioFile> file_;
  AudioStreamBasicDescription client_{};
  AudioChannelLayout client_layout_{};
  bool has_client_layout_ = false;
  std::int64_t position_ = 0;  // next frame to hand out
  std::vector<float> scratch_;
};

}  // namespace kit::pal

using AudioFileID = kit::pal::AudioFile*;
using ExtAudioFileRef = kit::pal::ExtAudioFile*;
