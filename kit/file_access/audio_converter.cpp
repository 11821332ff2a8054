/*
 * Runs a pull pipeline over libavcodec: fill() asks the callback for packets, decode() copies each
 * into a padded buffer and sends it, and drain() converts what comes out into `pending_`, from
 * which fill() copies to the caller. Creation only checks formats and allocates the frame and
 * packet; the decoder is opened later, by a cookie or by the first AAC fill. `skip_` trims the
 * front inside drain(), while trailing frames are withheld in fill(). Prime information therefore
 * has to be set before the first fill to trim the start of the stream.
 */
#include "kit/file_access/audio_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <mutex>

#include "kit/file_access/detail/bytes.h"

namespace kit::pal {
namespace {

AVCodecContext* ctx(void* p) { return static_cast<AVCodecContext*>(p); }

std::uint32_t be32_at(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// The lossless decoder wants the "alac" atom: size 36, "alac", version 0, then
// the 24-byte configuration. Cookies come bare, as that atom, or behind "frma".
std::vector<std::uint8_t> lossless_extradata(const std::uint8_t* cookie, std::size_t size) {
  // An atom is 4 bytes of size, 4 of tag, 4 of version and 24 of configuration. The zero fill
  // below supplies the version, so only the other three parts are written.
  constexpr std::size_t kAtom = 36;
  if (size == 24) {
    std::vector<std::uint8_t> out(kAtom, 0);
    cwfiles::detail::put_be32(out.data(), kAtom);
    cwfiles::detail::put_tag(out.data() + 4, "alac");
    std::memcpy(out.data() + 12, cookie, 24);
    return out;
  }
  std::size_t at = 0;
  // The "frma" atom's own size gives the offset of the next atom. The floor of 12 steps over at
  // least its header and format field, even when the stored size is smaller.
  if (size >= 12 && be32_at(cookie + 4) == FourCC("frma")) at = std::max<std::uint32_t>(be32_at(cookie), 12);
  // `at` comes from the cookie, so it is compared with `size` before the unsigned subtraction,
  // which would otherwise wrap. A 48-byte cookie with a 12-byte "frma" leaves exactly the 36
  // needed; bytes after those 36 are dropped.
  if (at <= size && size - at >= kAtom && be32_at(cookie + at + 4) == FourCC("alac")) {
    return std::vector<std::uint8_t>(cookie + at, cookie + at + kAtom);
  }
  return {};
}

// The AudioSpecificConfig inside an MPEG-4 elementary stream descriptor (tag 3
// holding tag 4 holding tag 5), optionally wrapped in an "esds" atom.
std::vector<std::uint8_t> aac_extradata(const std::uint8_t* cookie, std::size_t size) {
  std::size_t at = 0;
  if (size >= 12 && be32_at(cookie + 4) == FourCC("esds")) at = 12;
  // The nested descriptors are walked as one flat list: for tags 3 and 4 only their fixed fields
  // are stepped over, so the next turn lands on their first child. Unknown tags are skipped whole
  // by their length.
  while (at < size) {
    const std::uint8_t tag = cookie[at++];
    std::uint32_t length = 0;
    // Lengths take up to four bytes of 7 bits each, the high bit meaning that more follow: 80 80
    // 80 22 gives 34, and so does a lone 22.
    for (int i = 0; i < 4 && at < size; ++i) {
      const std::uint8_t b = cookie[at++];
      length = length << 7 | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    if (tag == 3) {  // ES descriptor: id, flags, optional fields, then its children
      if (size - at < 3) break;
      const std::uint8_t flags = cookie[at + 2];
      at += 3;
      // These optional fields can push `at` past the end of a short cookie. The loop condition
      // then stops the walk before another byte is read.
      if (flags & 0x80) at += 2;
      if ((flags & 0x40) && at < size) at += 1 + cookie[at];
      if (flags & 0x20) at += 2;
    } else if (tag == 4) {  // decoder configuration: 13 bytes, then its children
      at += 13;
    } else if (tag == 5) {
      if (length == 0 || at > size || size - at < length) break;
      return std::vector<std::uint8_t>(cookie + at, cookie + at + length);
    } else {
      if (at > size || size - at < length) break;
      at += length;
    }
  }
  // A bare AudioSpecificConfig.
  if (size >= 2 && size <= 5) return std::vector<std::uint8_t>(cookie, cookie + size);
  return {};
}

// One decoded sample as a 32-bit value with full scale at 2^31.
inline std::int64_t top_aligned(const AVFrame* f, int channel, int index, int channels) {
  const bool planar = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(f->format));
  const int plane = planar ? channel : 0;
  const int i = planar ? index : index * channels + channel;
  switch (f->format) {
    case AV_SAMPLE_FMT_S16:
    case AV_SAMPLE_FMT_S16P: return std::int64_t{reinterpret_cast<const std::int16_t*>(f->extended_data[plane])[i]} << 16;
    case AV_SAMPLE_FMT_S32:
    case AV_SAMPLE_FMT_S32P: return reinterpret_cast<const std::int32_t*>(f->extended_data[plane])[i];
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: {
      const float v = reinterpret_cast<const float*>(f->extended_data[plane])[i];
      const double scaled = std::nearbyint(static_cast<double>(v) * 2147483648.0);
      // Float full scale is 1.0, which maps to 2^31, one above the largest 32-bit value, so it is
      // held at 2147483647. An input of 0.5 gives 1073741824.
      return static_cast<std::int64_t>(std::clamp(scaled, -2147483648.0, 2147483647.0));
    }
    default: return 0;
  }
}

}  // namespace

// The free functions take the address of a pointer and accept a null one, so a converter that
// create() abandons halfway is destroyed the same way. The packet owns no data, because decode()
// clears its pointer after each send.
AudioConverter::~AudioConverter() {
  AVCodecContext* c = ctx(codec_);
  avcodec_free_context(&c);
  AVFrame* f = static_cast<AVFrame*>(frame_);
  av_frame_free(&f);
  AVPacket* p = static_cast<AVPacket*>(packet_);
  av_packet_free(&p);
}

OSStatus AudioConverter::create(const AudioStreamBasicDescription& source,
                                const AudioStreamBasicDescription& destination,
                                std::unique_ptr<AudioConverter>& out) {
  out.reset();
  if (source.mFormatID != FourCC("alac") && source.mFormatID != FourCC("aac ")) return kCWFormatNotSupported;
  const std::uint32_t channels = destination.mChannelsPerFrame;
  const bool pcm = destination.mFormatID == FourCC("lpcm") &&
                   (destination.mFormatFlags & kAudioFormatFlagIsSignedInteger) &&
                   !(destination.mFormatFlags & (kAudioFormatFlagIsFloat | kAudioFormatFlagIsBigEndian |
                                                 kAudioFormatFlagIsNonInterleaved));
  // The order matters: a channel count of zero is refused before it is used as a divisor. The rate
  // test is written as a negated range so that a NaN, which fails both comparisons, is refused
  // too.
  if (!pcm || channels < 1 || channels > 64 || channels != source.mChannelsPerFrame ||
      destination.mFramesPerPacket != 1 || destination.mBytesPerFrame % channels != 0 ||
      !(source.mSampleRate >= 1 && source.mSampleRate < 1e7)) {
    return kCWFormatNotSupported;
  }
  // The sample width comes from the frame size, not from the bits field: 6 bytes per frame in
  // stereo gives 3, that is 24 bits.
  const int bytes = static_cast<int>(destination.mBytesPerFrame / channels);
  if (bytes < 2 || bytes > 4) return kCWFormatNotSupported;
  // The kit reports decoding failures itself: libav's own log stays quiet.
  static std::once_flag quiet;
  // The log level is global to the process, so this also silences other users of libavcodec in it.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  std::unique_ptr<AudioConverter> c(new (std::nothrow) AudioConverter);
  if (!c) return kCWMemFull;
  c->source_ = source;
  c->destination_ = destination;
  c->out_bytes_ = bytes;
  c->frame_ = av_frame_alloc();
  c->packet_ = av_packet_alloc();
  if (!c->frame_ || !c->packet_) return kCWMemFull;
  out = std::move(c);
  return kCWNoErr;
}

// Replaces the current decoder. `codec_` is cleared first and set again only after a successful
// open, so a failure leaves no half-open decoder and fill() sees that none is present. Frames
// already in `pending_` are kept.
OSStatus AudioConverter::open_decoder(const std::uint8_t* extradata, std::size_t size) {
  AVCodecContext* old = ctx(codec_);
  avcodec_free_context(&old);
  codec_ = nullptr;
  const AVCodec* codec = avcodec_find_decoder(source_.mFormatID == FourCC("alac") ? AV_CODEC_ID_ALAC : AV_CODEC_ID_AAC);
  if (!codec) return kCWFormatNotSupported;
  AVCodecContext* c = avcodec_alloc_context3(codec);
  if (!c) return kCWMemFull;
  c->sample_rate = static_cast<int>(source_.mSampleRate);
  av_channel_layout_default(&c->ch_layout, static_cast<int>(source_.mChannelsPerFrame));
  if (size > 0) {
    // The context takes ownership and frees this block with itself, so it has to come from libav's
    // allocator. The zeroed padding is required because parsers may read past the declared size.
    c->extradata = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!c->extradata) {
      avcodec_free_context(&c);
      return kCWMemFull;
    }
    std::memcpy(c->extradata, extradata, size);
    c->extradata_size = static_cast<int>(size);
  }
  if (avcodec_open2(c, codec, nullptr) < 0) {
    avcodec_free_context(&c);
    return kCWFormatNotSupported;
  }
  codec_ = c;
  return kCWNoErr;
}

OSStatus AudioConverter::set_property(std::uint32_t id, std::uint32_t size, const void* data) {
  if (!data && size > 0) return kCWParamErr;
  switch (id) {
    case kAudioConverterDecompressionMagicCookie: {
      const auto* cookie = static_cast<const std::uint8_t*>(data);
      const std::vector<std::uint8_t> extra = source_.mFormatID == FourCC("alac") ? lossless_extradata(cookie, size)
                                                                                : aac_extradata(cookie, size);
      // A cookie that cannot be understood is refused before open_decoder(), so a decoder that is
      // already open stays in use.
      if (extra.empty()) return kCWFormatNotSupported;
      return open_decoder(extra.data(), extra.size());
    }
    case kAudioConverterPrimeInfo:
      if (size < sizeof(AudioConverterPrimeInfo)) return kCWBadPropertySize;
      std::memcpy(&prime_, data, sizeof prime_);
      // Arms the skip at once. Only frames decoded from now on are trimmed; anything already in
      // `pending_` is not.
      skip_ = prime_.leadingFrames;
      return kCWNoErr;
    default:
      return kCWUnsupportedProperty;
  }
}

OSStatus AudioConverter::reset() {
  // The flush keeps the decoder's configuration, so no new cookie is needed. It also takes the
  // decoder out of the draining state that the end of input puts it in, allowing packets to be
  // sent again.
  if (codec_) avcodec_flush_buffers(ctx(codec_));
  pending_.clear();
  pending_start_ = 0;
  skip_ = prime_.leadingFrames;
  input_ended_ = false;
  ++resets_;
  return kCWNoErr;
}

// Takes every frame the decoder has ready into `pending_`, dropping the
// leading frames still owed.
OSStatus AudioConverter::drain() {
  AVFrame* f = static_cast<AVFrame*>(frame_);
  const int channels = static_cast<int>(destination_.mChannelsPerFrame);
  for (;;) {
    const int got = avcodec_receive_frame(ctx(codec_), f);
    // EAGAIN means the decoder needs another packet, EOF that it has given up everything after the
    // closing null packet. Both are the normal way out.
    if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return kCWNoErr;
    if (got < 0) return kCWInvalidFile;
    // The copy below reads `channels` samples per frame, so a stream whose real channel count
    // differs would be read outside its planes.
    if (f->ch_layout.nb_channels != channels) {
      av_frame_unref(f);
      return kCWInvalidFile;
    }
    int first = 0;
    if (skip_ > 0) {
      // The skip can span several decoded frames: with 2112 to drop and 1024 samples per frame,
      // two frames vanish whole and the third loses 64, keeping 960.
      first = static_cast<int>(std::min<std::uint32_t>(skip_, static_cast<std::uint32_t>(f->nb_samples)));
      skip_ -= static_cast<std::uint32_t>(first);
    }
    const std::size_t frame_bytes = static_cast<std::size_t>(out_bytes_) * static_cast<std::size_t>(channels);
    const std::size_t old = pending_.size();
    try {
      pending_.resize(old + static_cast<std::size_t>(f->nb_samples - first) * frame_bytes);
    } catch (const std::bad_alloc&) {
      av_frame_unref(f);
      return kCWMemFull;
    }
    std::uint8_t* out = pending_.data() + old;
    // The number of low bits to discard: 16 for 16-bit output, 8 for 24-bit and 0 for 32-bit,
    // where the rounding term also has to be 0.
    const int shift = 32 - 8 * out_bytes_;
    for (int i = first; i < f->nb_samples; ++i) {
      for (int c = 0; c < channels; ++c) {
        const std::int64_t v = top_aligned(f, c, i, channels);
        // Rounded to the output width, held to its range.
        const std::int64_t half = shift > 0 ? std::int64_t{1} << (shift - 1) : 0;
        const std::int64_t limit = (std::int64_t{1} << (31 - shift)) - 1;
        // Rounding can carry a peak out of range. At 16 bits, 0x7FFFFFFF plus 0x8000, shifted
        // right by 16, is 32768, which is held at 32767.
        const std::int64_t s = std::clamp((v + half) >> shift, -limit - 1, limit);
        const auto u = static_cast<std::uint32_t>(s);
        // Bytes go out lowest first: -2 in 24 bits becomes FE FF FF.
        for (int b = 0; b < out_bytes_; ++b) *out++ = static_cast<std::uint8_t>(u >> (8 * b));
      }
    }
    av_frame_unref(f);
  }
}

OSStatus AudioConverter::decode(const std::uint8_t* packet, std::uint32_t size) {
  // libavcodec reads a little past a packet's end.
  try {
    packet_bytes_.assign(static_cast<std::size_t>(size) + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  } catch (const std::bad_alloc&) {
    return kCWMemFull;
  }
  std::memcpy(packet_bytes_.data(), packet, size);
  AVPacket* p = static_cast<AVPacket*>(packet_);
  p->data = packet_bytes_.data();
  p->size = static_cast<int>(size);
  const int sent = avcodec_send_packet(ctx(codec_), p);
  // The packet only borrows `packet_bytes_`, which the next call may reallocate, so no pointer to
  // it is left behind.
  p->data = nullptr;
  p->size = 0;
  if (sent < 0 && sent != AVERROR(EAGAIN)) return kCWInvalidFile;
  // Draining after each packet empties the decoder's output, which leaves it room to accept the
  // next one.
  return drain();
}

OSStatus AudioConverter::fill(AudioConverterInputProc input, void* user, std::uint32_t* frames,
                              AudioBufferList* out) {
  if (!frames || !out || out->mNumberBuffers < 1 || (!out->mBuffers[0].mData && *frames > 0) || !input) {
    return kCWParamErr;
  }
  if (!codec_) {
    // AAC can start without a cookie; lossless cannot.
    const OSStatus opened = source_.mFormatID == FourCC("aac ") ? open_decoder(nullptr, 0) : kCWFormatNotSupported;
    if (opened != kCWNoErr) {
      *frames = 0;
      return opened;
    }
  }
  const std::size_t frame_bytes = static_cast<std::size_t>(out_bytes_) * destination_.mChannelsPerFrame;
  // The buffer's byte size caps the request: 4096 bytes of 16-bit stereo hold 1024 frames.
  const std::size_t want = std::min<std::size_t>(*frames, out->mBuffers[0].mDataByteSize / frame_bytes);
  // The trailing frames are held back until the input ends, then dropped.
  const std::size_t hold = prime_.trailingFrames;
  auto available = [&] { return (pending_.size() - pending_start_) / frame_bytes; };

  OSStatus status = kCWNoErr;
  // Decoding runs ahead by `hold` frames, since only the end of input shows which frames are the
  // last: a request for 1024 with 576 trailing frames waits for 1600.
  while (available() < want + hold && !input_ended_) {
    std::uint32_t packets = 1;
    AudioBufferList in{};
    in.mNumberBuffers = 1;
    in.mBuffers[0].mNumberChannels = source_.mChannelsPerFrame;
    AudioStreamPacketDescription* descriptions = nullptr;
    status = input(this, &packets, &in, &descriptions, user);
    if (status != kCWNoErr) break;
    if (packets == 0) {
      // Stays set until reset(), so later fills serve what is left without calling the callback
      // again. The null packet makes the decoder release the frames it was still holding.
      input_ended_ = true;
      avcodec_send_packet(ctx(codec_), nullptr);
      status = drain();
      break;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(in.mBuffers[0].mData);
    std::uint32_t at = 0;
    for (std::uint32_t k = 0; k < packets && status == kCWNoErr; ++k) {
      // Without descriptions the whole buffer counts as one packet; a second packet from a
      // non-empty buffer then starts at its end and fails the bounds check below.
      const std::uint32_t size = descriptions ? descriptions[k].mDataByteSize : in.mBuffers[0].mDataByteSize;
      const std::uint32_t from = descriptions ? static_cast<std::uint32_t>(descriptions[k].mStartOffset) : at;
      // Subtracting from the buffer size, after `from` is known to lie within it, avoids the
      // overflow that from + size could have.
      if (!bytes || from > in.mBuffers[0].mDataByteSize || size > in.mBuffers[0].mDataByteSize - from) {
        status = kCWParamErr;
        break;
      }
      status = decode(bytes + from, size);
      at = from + size;
    }
    if (status != kCWNoErr) break;
  }

  // Reached after a failure as well, so frames decoded before it are still delivered along with
  // the status. Once the input has ended, what remains here is the trailing padding, and further
  // fills deliver 0 frames.
  const std::size_t ready = available() > hold ? available() - hold : 0;
  const std::size_t n = std::min(want, ready);
  if (n > 0) std::memcpy(out->mBuffers[0].mData, pending_.data() + pending_start_, n * frame_bytes);
  pending_start_ += n * frame_bytes;
  if (pending_start_ == pending_.size()) {
    pending_.clear();
    pending_start_ = 0;
  } else if (pending_start_ > (1u << 20)) {
    // Consumed bytes are removed only once they exceed 1 MiB, which spares moving the remainder on
    // every fill. Held-back frames can keep the buffer from ever emptying, so this is what bounds
    // its growth.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_start_));
    pending_start_ = 0;
  }
  *frames = static_cast<std::uint32_t>(n);
  return status;
}

}  // namespace kit::pal
