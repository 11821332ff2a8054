/*
 * Answers property queries and decodes audio over one file held by a Decoder. AudioFile::open
 * copies the decoder's stream information into a platform-style format, packet count and packet
 * table, and later queries read those copies. ExtAudioFile::open wraps such a file and picks a
 * client format; each read then brings the decoder to the stream's own position, decodes floats
 * into a scratch buffer and converts them to that format. Client formats pass client_format_ok or
 * come from float_client, so read can rely on a converter width and a matching channel count.
 * AudioFile::create is a separate path that writes a header and leaves the object without a
 * decoder.
 */
#include "kit/file_access/platform_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "kit/file_access/audio_file_header.h"
#include "kit/file_access/detail/properties.h"
#include "kit/core/audio_core.h"
#include "kit/platform/audio_decode.h"

namespace kit::pal {
namespace {

// Zero for any other depth, so an Apple Lossless description then carries no source-depth flag.
std::uint32_t lossless_flags(int bits) {
  switch (bits) {
    case 16: return kLosslessFlag16Bit;
    case 20: return kLosslessFlag20Bit;
    case 24: return kLosslessFlag24Bit;
    case 32: return kLosslessFlag32Bit;
    default: return 0;
  }
}

// Fields left untouched stay zero. For a compressed codec that includes the byte sizes and bits
// per channel, and only linear PCM gets a computed frame layout.
AudioStreamBasicDescription describe(const kit::audio::Decoder& d) {
  const kit::audio::StreamInfo& s = d.stream_info();
  AudioStreamBasicDescription f{};
  f.mSampleRate = d.format().sample_rate_hz;
  f.mFormatID = s.codec;
  f.mChannelsPerFrame = static_cast<std::uint32_t>(d.format().channels);
  // A negative count is clamped before the cast, which would otherwise turn -1 into 4294967295.
  f.mFramesPerPacket = static_cast<std::uint32_t>(std::max(s.frames_per_packet, 0));
  if (s.codec == FourCC("lpcm")) {
    f.mFormatFlags = (s.is_float ? kAudioFormatFlagIsFloat : s.is_signed ? kAudioFormatFlagIsSignedInteger : 0) |
                     (s.big_endian ? kAudioFormatFlagIsBigEndian : 0) | kAudioFormatFlagIsPacked;
    f.mBitsPerChannel = static_cast<std::uint32_t>(s.bits_per_sample);
    // Bits round up to whole bytes for each sample: 20-bit stereo gives (20 + 7) / 8 = 3 bytes,
    // times 2 channels, so 6 bytes per frame.
    f.mBytesPerFrame = static_cast<std::uint32_t>((s.bits_per_sample + 7) / 8) * f.mChannelsPerFrame;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
  } else if (s.codec == FourCC("alac")) {
    f.mFormatFlags = lossless_flags(s.bits_per_sample);
  }
  return f;
}

// Width code of the core converters for a client format; 0 when there is none.
int width_code(const AudioStreamBasicDescription& f) {
  if (f.mFormatFlags & kAudioFormatFlagIsFloat) {
    if (f.mBitsPerChannel == 32) return -4;
    if (f.mBitsPerChannel == 64) return -8;
    return 0;
  }
  switch (f.mBitsPerChannel) {
    case 8: return 1;
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
  }
}

int bytes_of(int code) { return code < 0 ? -code : code; }

TConvertFloatToN converter_for(const AudioStreamBasicDescription& f) {
  const int code = width_code(f);
  if (code == 0) return nullptr;
  // The flag's meaning depends on the width. One byte has no byte order, so there it selects
  // unsigned samples; for wider codes, floats included, it selects big-endian.
  const bool flag = code == 1 ? !(f.mFormatFlags & kAudioFormatFlagIsSignedInteger)
                              : (f.mFormatFlags & kAudioFormatFlagIsBigEndian) != 0;
  return GetConvertFloatToN(code, flag);
}

// A client format this stream can hand out for a file of `file` channels and rate.
bool client_format_ok(const AudioStreamBasicDescription& c, const AudioStreamBasicDescription& file) {
  if (c.mFormatID != FourCC("lpcm") || (c.mFormatFlags & kAudioFormatFlagIsNonInterleaved)) return false;
  if (c.mChannelsPerFrame != file.mChannelsPerFrame || c.mSampleRate != file.mSampleRate) return false;
  const int code = width_code(c);
  if (code == 0) return false;
  const std::uint32_t frame_bytes = static_cast<std::uint32_t>(bytes_of(code)) * c.mChannelsPerFrame;
  return c.mBytesPerFrame == frame_bytes && c.mFramesPerPacket == 1 && c.mBytesPerPacket == frame_bytes;
}

AudioStreamBasicDescription float_client(const AudioStreamBasicDescription& file) {
  AudioStreamBasicDescription c{};
  c.mSampleRate = file.mSampleRate;
  c.mFormatID = FourCC("lpcm");
  c.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  c.mChannelsPerFrame = file.mChannelsPerFrame;
  c.mBitsPerChannel = 32;
  c.mBytesPerFrame = c.mBytesPerPacket = 4 * file.mChannelsPerFrame;
  c.mFramesPerPacket = 1;
  return c;
}

using cwfiles::detail::AnswerProperty;

}  // namespace

// ---- AudioFile -----------------------------------------------------------------------

AudioFile::~AudioFile() = default;

// `out` is filled only at the end, so every failure leaves it null. Exceptions are turned into
// statuses here.
OSStatus AudioFile::open(const std::string& path, std::unique_ptr<AudioFile>& out) {
  out.reset();
  std::unique_ptr<AudioFile> f(new (std::nothrow) AudioFile);
  if (!f) return kCWMemFull;
  try {
    f->decoder_ = kit::audio::Decoder::open(path);
  } catch (const std::bad_alloc&) {
    return kCWMemFull;
  } catch (...) {
    return kCWUnsupportedFile;
  }
  try {
    const kit::audio::StreamInfo& s = f->decoder_->stream_info();
    f->path_ = path;
    f->type_ = s.container;
    f->format_ = describe(*f->decoder_);
    // A negative packet count becomes 0 before the unsigned cast, rather than a huge number.
    f->packets_ = static_cast<std::uint64_t>(std::max<std::int64_t>(s.packets, 0));
    f->table_.mNumberValidFrames = f->decoder_->format().frames;
    f->table_.mPrimingFrames = static_cast<std::int32_t>(s.priming_frames);
    f->table_.mRemainderFrames = static_cast<std::int32_t>(s.remainder_frames);
  } catch (...) {
    return kCWMemFull;
  }
  out = std::move(f);
  return kCWNoErr;
}

// Type and format are checked before the disk is touched, so a refused request leaves an existing
// file intact even with the erase flag. The descriptor is closed again once the header is written;
// the object keeps only the path, format and header size.
OSStatus AudioFile::create(const std::string& path, std::uint32_t type, const AudioStreamBasicDescription& format,
                           std::uint32_t flags, std::unique_ptr<AudioFile>& out) {
  out.reset();
  if (type != FourCC("WAVE") && type != FourCC("AIFF") && type != FourCC("caff")) return kCWUnsupportedFile;
  const bool is_float = (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0;
  const std::uint32_t bits = format.mBitsPerChannel;
  // 32 bits are accepted only as float. The header builder is given the width but not the float
  // flag, so a 32-bit integer format let through here would look the same to it.
  const bool pcm_ok = format.mFormatID == FourCC("lpcm") && format.mChannelsPerFrame >= 1 &&
                      format.mSampleRate >= 1 && (is_float ? bits == 32 : (bits == 8 || bits == 16 || bits == 24));
  if (!pcm_ok) return kCWFormatNotSupported;

  const int channels = static_cast<int>(format.mChannelsPerFrame);
  // The first call passes no buffer and serves to get the header's length; the second, with the
  // same arguments, fills the buffer. Keep the two argument lists equal, or the length written may
  // not fit the header.
  const long size = BuildAudioFileHeader(nullptr, type, 0, static_cast<long>(format.mSampleRate), channels,
                                         static_cast<int>(bits), kAudioBusFormatNone, true);
  std::vector<char> header(static_cast<std::size_t>(std::max<long>(size, 4096)));
  BuildAudioFileHeader(header.data(), type, 0, static_cast<long>(format.mSampleRate), channels,
                       static_cast<int>(bits), kAudioBusFormatNone, true);

  // Without flag bit 0, O_EXCL makes the check for an existing file and its creation one step, and
  // EEXIST becomes the file-exists status.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | ((flags & 1) ? O_TRUNC : O_EXCL), 0644);
  if (fd < 0) return errno == EEXIST ? kCWFileExists : kCWIOError;
  const bool written = ::write(fd, header.data(), static_cast<std::size_t>(size)) == size;
  ::close(fd);
  if (!written) return kCWIOError;

  std::unique_ptr<AudioFile> f(new (std::nothrow) AudioFile);
  if (!f) return kCWMemFull;
  f->path_ = path;
  f->type_ = type;
  f->format_ = format;
  f->header_size_ = size;
  out = std::move(f);
  return kCWNoErr;
}

// Also serves set_property as its test for known ids, so an id added to get_property belongs here
// too, with the size of the value answered there.
OSStatus AudioFile::get_property_info(std::uint32_t id, std::uint32_t* size, std::uint32_t* writable) const {
  std::uint32_t n = 0;
  switch (id) {
    case kAudioFilePropertyFileFormat: n = 4; break;
    case kAudioFilePropertyDataFormat: n = sizeof(AudioStreamBasicDescription); break;
    case kAudioFilePropertyAudioDataPacketCount:
    case kAudioFilePropertyPacketCountUpperBound: n = 8; break;
    case kAudioFilePropertyPacketTableInfo: n = sizeof(AudioFilePacketTableInfo); break;
    default: return kCWUnsupportedProperty;
  }
  if (size) *size = n;
  if (writable) *writable = 0;
  return kCWNoErr;
}

OSStatus AudioFile::get_property(std::uint32_t id, std::uint32_t* size, void* data) const {
  switch (id) {
    case kAudioFilePropertyFileFormat: return AnswerProperty(type_, size, data);
    case kAudioFilePropertyDataFormat: return AnswerProperty(format_, size, data);
    case kAudioFilePropertyAudioDataPacketCount:
    case kAudioFilePropertyPacketCountUpperBound: return AnswerProperty(packets_, size, data);
    case kAudioFilePropertyPacketTableInfo: return AnswerProperty(table_, size, data);
    default: return kCWUnsupportedProperty;
  }
}

OSStatus AudioFile::set_property(std::uint32_t id, std::uint32_t, const void*) {
  return get_property_info(id, nullptr, nullptr) == kCWNoErr ? kCWParamErr : kCWUnsupportedProperty;
}

// ---- ExtAudioFile ---------------------------------------------------------------------

ExtAudioFile::~ExtAudioFile() = default;

OSStatus ExtAudioFile::open(const std::string& path, std::unique_ptr<ExtAudioFile>& out) {
  out.reset();
  std::unique_ptr<ExtAudioFile> s(new (std::nothrow) ExtAudioFile);
  if (!s) return kCWMemFull;
  const OSStatus status = AudioFile::open(path, s->file_);
  if (status != kCWNoErr) return status;
  const AudioStreamBasicDescription& file = s->file_->data_format();
  // A PCM file whose layout has no converter, such as 20-bit samples, starts with float like a
  // compressed one. Passing the file as both arguments makes the rate and channel checks trivial
  // and leaves the layout tests.
  s->client_ = file.mFormatID == FourCC("lpcm") && client_format_ok(file, file) ? file : float_client(file);
  out = std::move(s);
  return kCWNoErr;
}

OSStatus ExtAudioFile::get_property(std::uint32_t id, std::uint32_t* size, void* data) const {
  switch (id) {
    case kExtAudioFilePropertyFileDataFormat: return AnswerProperty(file_->data_format(), size, data);
    case kExtAudioFilePropertyClientDataFormat: return AnswerProperty(client_, size, data);
    case kExtAudioFilePropertyClientChannelLayout:
      if (!has_client_layout_) return kCWPropertyUnknown;
      return AnswerProperty(client_layout_, size, data);
    // The decoder is present here because a stream is made only through AudioFile::open, never
    // from a created file.
    case kExtAudioFilePropertyFileLengthFrames: return AnswerProperty(file_->decoder()->format().frames, size, data);
    // Hands out the raw pointer; the stream keeps ownership, so the handle is valid only as long
    // as the stream lives.
    case kExtAudioFilePropertyAudioFile: return AnswerProperty(file_.get(), size, data);
    case kExtAudioFilePropertyPacketTable: return AnswerProperty(file_->packet_table(), size, data);
    default: return kCWPropertyUnknown;
  }
}

OSStatus ExtAudioFile::set_property(std::uint32_t id, std::uint32_t size, const void* data) {
  if (!data) return kCWParamErr;
  switch (id) {
    case kExtAudioFilePropertyClientDataFormat: {
      if (size < sizeof(AudioStreamBasicDescription)) return kCWBadPropertySize;
      AudioStreamBasicDescription c;
      // Copied to a local first: `data` need not be aligned, and a refused format leaves the
      // current one in force.
      std::memcpy(&c, data, sizeof c);
      // Rate and channel conversion are not done here.
      if (!client_format_ok(c, file_->data_format())) return kCWFormatNotSupported;
      client_ = c;
      return kCWNoErr;
    }
    case kExtAudioFilePropertyClientChannelLayout: {
      if (size < 12) return kCWBadPropertySize;
      // Cleared first, so a short layout leaves zeros instead of parts of an earlier one. Bytes
      // beyond the structure are dropped. The layout is only stored and returned; read does not
      // use it.
      client_layout_ = AudioChannelLayout{};
      std::memcpy(&client_layout_, data, std::min<std::size_t>(size, sizeof client_layout_));
      has_client_layout_ = true;
      return kCWNoErr;
    }
    case kExtAudioFilePropertyFileDataFormat:
    case kExtAudioFilePropertyFileLengthFrames:
    case kExtAudioFilePropertyAudioFile:
    case kExtAudioFilePropertyPacketTable:
      return kCWParamErr;
    default:
      return kCWPropertyUnknown;
  }
}

// Only records the position. The decoder moves at the next read, so a decoder's seek failure shows
// up there.
OSStatus ExtAudioFile::seek(std::int64_t frame) {
  if (frame < 0) return kCWParamErr;
  position_ = frame;
  return kCWNoErr;
}

OSStatus ExtAudioFile::read(std::uint32_t* frames, void* buffer, std::uint32_t bytes) {
  if (!frames || (!buffer && *frames > 0)) return kCWParamErr;
  const std::uint32_t frame_bytes = client_.mBytesPerFrame;
  // With 16-bit stereo, 4 bytes per frame, a 4098-byte buffer holds 1024 whole frames, and the 2
  // spare bytes stay unused.
  std::uint32_t want = std::min<std::uint32_t>(*frames, frame_bytes ? bytes / frame_bytes : 0);
  *frames = 0;
  kit::audio::Decoder& d = *file_->decoder();
  const auto channels = static_cast<std::size_t>(d.format().channels);
  try {
    if (d.position() != position_) {
      // Past the stated end there is nothing to seek to: nothing to read either.
      if (position_ > d.format().frames) return kCWNoErr;
      d.seek(position_);
    }
    // Counted in samples, not frames, and never shrunk, so repeated reads of one size allocate
    // once.
    if (scratch_.size() < static_cast<std::size_t>(want) * channels) scratch_.resize(static_cast<std::size_t>(want) * channels);
    std::size_t got = 0;
    // The decoder may return fewer frames than asked for, so reading goes on until the request is
    // filled or it returns 0 at the end.
    while (got < want) {
      const std::size_t n = d.read(scratch_.data() + got * channels, want - got);
      if (n == 0) break;
      got += n;
    }
    converter_for(client_)(scratch_.data(), buffer, static_cast<long>(got * channels));
    // Advanced only after decoding and conversion succeed. If the decoder throws midway, *frames
    // stays 0 and the next read seeks back to this position.
    position_ += static_cast<std::int64_t>(got);
    *frames = static_cast<std::uint32_t>(got);
    return kCWNoErr;
  } catch (const std::bad_alloc&) {
    return kCWMemFull;
  } catch (...) {
    return kCWInvalidFile;
  }
}

}  // namespace kit::pal
