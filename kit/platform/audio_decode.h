#pragma once
// Audio files read as interleaved 32-bit floats, at their own rate and channel
// count.
//
// Two decoders sit behind one class: libsndfile (WAVE, AIFF, CAF, FLAC, Ogg,
// MP3 and the other formats it knows) and, for what it does not open, libav*
// (MP4/M4A with AAC or ALAC, and the rest of what ffmpeg reads). Samples come
// out as the decoder gives them: integer PCM scaled to [-1, 1), float PCM as
// stored (may exceed 1).
//
// Frame counts: `Format::frames` is what the file states: exact for PCM and
// FLAC, and for MP3 and AAC files that carry their encoder delay and padding
// (ffmpeg and LAME write them); otherwise the container's estimate, and reading
// may then end a little before or after it. A Decoder reads until the stream
// ends, whatever the stated count.
//
// A Decoder is used by one thread at a time; different Decoders are independent.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "kit/export.h"

namespace kit::audio {

// A file that cannot be opened or decoded; the text names the file and the reason.
class CW_EXPORT AudioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Backend {
  any,      // libsndfile, then libav*
  sndfile,  // libsndfile only
  av,       // libav* only
};

struct Format {
  double sample_rate_hz = 0.0;  // > 0
  int channels = 0;             // > 0
  std::int64_t frames = 0;      // frames the file states (see above); >= 0
};

// What the container and the codec say about the stored data, as four-character
// codes (first character in the most significant byte).
struct StreamInfo {
  // 'WAVE', 'RF64', 'W64f', 'AIFF', 'caff', 'NeXT', 'flac', 'Oggf', 'MPG3',
  // 'adts', 'ac-3', 'm4af' (MPEG-4 audio brand), 'mp4f' (other MPEG-4 and
  // QuickTime files); 0 when unknown.
  std::uint32_t container = 0;
  // 'lpcm', '.mp1', '.mp2', '.mp3', 'aac ', 'alac', 'flac', 'ac-3', 'ec-3',
  // 'vorb', 'opus', 'ulaw', 'alaw'; 0 when unknown.
  std::uint32_t codec = 0;
  bool is_float = false;    // 'lpcm': floating-point samples
  bool big_endian = false;  // 'lpcm': stored big-endian
  bool is_signed = true;    // 'lpcm': integer samples are signed
  int bits_per_sample = 0;  // 'lpcm', 'alac', 'flac': stored bits; 0 for lossy codecs
  int frames_per_packet = 0;     // 1 for PCM, 1152 for MPEG-1 layer III, 1024 for AAC ...; 0 unknown
  std::int64_t packets = 0;      // packets of the stream (stated, or estimated from the length); 0 unknown
  std::int64_t priming_frames = 0;    // encoder delay the decoder drops at the start; 0 when the
                                      // file carries none (an MP3 without gapless header)
  std::int64_t remainder_frames = 0;  // padding after the last frame (packets × frames per packet
                                      // less priming and stated frames, when known)
};

class CW_EXPORT Decoder {
 public:
  // Opens `path` for reading. Throws AudioError ("cannot open '<path>': <reason>")
  // when no decoder of `backend` reads it or it has no audio stream, and
  // ("...: not a regular file") for a folder, pipe, socket or device, which is
  // never opened (a pipe without a writer would be waited for forever).
  static std::unique_ptr<Decoder> open(const std::filesystem::path& path, Backend backend = Backend::any);

  virtual ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  const Format& format() const { return format_; }
  // The decoder that opened the file: Backend::sndfile or Backend::av.
  Backend backend() const { return backend_; }
  // The frame the next read starts at.
  std::int64_t position() const { return position_; }
  // Container and codec details; worked out at the first call (for compressed
  // data this opens the file once more to read the demuxer's priming). Never
  // throws: what cannot be found stays 0.
  const StreamInfo& stream_info() const;

  // Reads up to `frames` frames into `out`, which has room for frames × channels
  // floats. Returns the frames read; fewer only at the end of the stream, 0 once
  // it is over. Throws AudioError on a decoding failure.
  virtual std::size_t read(float* out, std::size_t frames) = 0;

  // Moves to `frame` (0 <= frame <= format().frames): the next read returns the
  // samples a read from the start would have returned there. Throws AudioError
  // for a frame out of range or a file that cannot be positioned.
  virtual void seek(std::int64_t frame) = 0;

 protected:
  Decoder(Format format, Backend backend) : format_(format), backend_(backend) {}
  virtual StreamInfo describe() const = 0;
  Format format_;
  Backend backend_;
  std::int64_t position_ = 0;

 private:
  mutable std::unique_ptr<StreamInfo> info_;
};

// The file's length in seconds (stated frames / rate), or NaN when it cannot be
// opened as audio. Never throws.
CW_EXPORT double duration_seconds(const std::filesystem::path& path) noexcept;

}  // namespace kit::audio
