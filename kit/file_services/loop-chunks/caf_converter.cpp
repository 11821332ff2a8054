/*
 * Turns a sound file into a CAF file of AAC packets. convertToLocation() calls encode(), which
 * reads the source as float samples, draws them through a resampler to 44.1 kHz and feeds
 * AacEncoder, whose packets and sizes collect in an Encoded. caf_bytes() then lays these out
 * behind the format description, decoder configuration and packet table, and write_replacing()
 * stores the result. The whole file is built in memory and nothing is written until encoding has
 * succeeded, so a source that fails to encode leaves an existing target as it was.
 */
#include "kit/file_services/loop-chunks/caf_converter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kit/file_access/audio_format.h"
#include "kit/file_access/detail/bytes.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/platform_audio.h"
#include "kit/core/path_utils.h"
#include "kit/platform/resampler.h"
#include "tb/files.h"

namespace kit::loop_chunks {
namespace {

using cwfiles::detail::put_be16;
using cwfiles::detail::put_be32;
using cwfiles::detail::put_be64;
using cwfiles::detail::put_be_f64;

constexpr double kOutputRate = 44100.0;
// For the whole stream, whatever the channel count. The cookie states the same figure.
constexpr int kBitRate = 256000;
// The description chunk and the padding sum both rest on this value, so open() refuses an encoder
// with another frame size.
constexpr std::uint32_t kFramesPerPacket = 1024;
// Bytes of source audio read per pass.
constexpr std::uint32_t kCopyBufferBytes = 32768;

// The encoder's output: packets and what the packet table says of them.
struct Encoded {
  std::vector<std::uint8_t> bytes;  // every packet, back to back
  // One entry per packet, in order. The packets in `bytes` carry no lengths of their own, so these
  // are what separates them.
  std::vector<std::uint32_t> sizes;
  std::vector<std::uint8_t> config;  // AudioSpecificConfig
  // Frames given to the encoder, counted at the output rate, without priming or final padding.
  std::int64_t validFrames = 0;
  // Encoder delay at the start of the stream, which a player has to skip.
  std::int32_t primingFrames = 0;
};

// Call open() once, add() as often as needed, then finish() once; result() is complete only after
// finish() returned true. After a false from one of them the object should just be destroyed.
class AacEncoder {
 public:
  // These libav functions accept pointers that are still null, so this also works after an open()
  // that stopped halfway.
  ~AacEncoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }

  bool open(int channels) {
    // The converter reports failures itself: libav's own log stays quiet.
    static std::once_flag quiet;
    // The log level belongs to the process, so other users of libav in it are silenced too.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec || !(ctx_ = avcodec_alloc_context3(codec))) return false;
    ctx_->sample_rate = static_cast<int>(kOutputRate);
    ctx_->bit_rate = kBitRate;
    // Planar float: each channel has its own plane, so add() has to de-interleave.
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx_->ch_layout, channels);
    // The decoder configuration goes into the "kuki" chunk, not into the packets.
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(ctx_, codec, nullptr) < 0 || ctx_->frame_size != static_cast<int>(kFramesPerPacket)) return false;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!frame_ || !packet_) return false;
    // av_frame_get_buffer() sizes the planes from format, sample count and layout, so all three
    // must be set before it.
    frame_->format = ctx_->sample_fmt;
    frame_->nb_samples = ctx_->frame_size;
    if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
      return false;
    }
    channels_ = channels;
    // extradata and initial_padding are filled in by avcodec_open2(), so they cannot be read
    // earlier. Without a configuration a decoder could not be set up, hence the failure on an
    // empty one.
    out_.config.assign(ctx_->extradata, ctx_->extradata + ctx_->extradata_size);
    out_.primingFrames = ctx_->initial_padding;
    return !out_.config.empty();
  }

  // Takes interleaved frames; whole packets' worth go to the encoder.
  bool add(const float* frames, std::size_t count) {
    out_.validFrames += static_cast<std::int64_t>(count);
    for (std::size_t i = 0; i < count; ++i) {
      // The encoder may still refer to the samples of the frame sent before. This gives the frame
      // its own buffers again before the first new sample overwrites them.
      if (fill_ == 0 && av_frame_make_writable(frame_) < 0) return false;
      for (int c = 0; c < channels_; ++c) {
        // In stereo, frame 3 of channel 1 comes from frames[3 * 2 + 1], that is frames[7].
        reinterpret_cast<float*>(frame_->extended_data[c])[fill_] = frames[i * static_cast<std::size_t>(channels_) + c];
      }
      // `count` need not be a multiple of 1024: from an empty frame, 1500 frames send one full
      // frame and leave 476 waiting for the next call.
      if (++fill_ == kFramesPerPacket && !send(true)) return false;
    }
    return true;
  }

  // Sends the last, shorter frame and drains the encoder.
  bool finish() {
    // fill_ is 0 when the total was a multiple of 1024; then there is only the draining to do.
    if (fill_ > 0 && !send(true)) return false;
    return send(false);
  }

  Encoded& result() { return out_; }

 private:
  // Without a frame it passes null, which tells libav that the input has ended: the packets still
  // held back come out and no further frame is accepted.
  bool send(bool withFrame) {
    // Only the last frame may be shorter than the encoder's frame size, which is why add() sends
    // full ones only.
    if (withFrame) frame_->nb_samples = static_cast<int>(fill_);
    if (avcodec_send_frame(ctx_, withFrame ? frame_ : nullptr) < 0) return false;
    fill_ = 0;
    // Packets lag behind frames, so one send may yield none or several. Taking them until EAGAIN
    // also leaves the encoder ready for the next frame.
    for (;;) {
      const int got = avcodec_receive_packet(ctx_, packet_);
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
      if (got < 0) return false;
      out_.bytes.insert(out_.bytes.end(), packet_->data, packet_->data + packet_->size);
      out_.sizes.push_back(static_cast<std::uint32_t>(packet_->size));
      av_packet_unref(packet_);
    }
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int channels_ = 0;
  // Frames already in frame_, from 0 to 1023 between calls.
  std::uint32_t fill_ = 0;
  Encoded out_;
};

// Writes the low `width` bytes of `v`, highest first: 0x0102 with width 2 gives 01 02. The width
// must not exceed 8.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The 64-bit size counts the body only, not the 12 bytes of type and size before it.
void append_chunk(std::vector<std::uint8_t>& file, const char (&type)[5], const std::vector<std::uint8_t>& body) {
  append_be(file, FourCC(type), 4);
  append_be(file, body.size(), 8);
  file.insert(file.end(), body.begin(), body.end());
}

// An MPEG-4 descriptor: tag, length, body.
std::vector<std::uint8_t> descriptor(std::uint8_t tag, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> d{tag};
  // Lengths in four 7-bit groups, as the platform writes them.
  for (int shift = 21; shift > 0; shift -= 7) d.push_back(static_cast<std::uint8_t>(0x80 | ((body.size() >> shift) & 0x7F)));
  // The last group has its high bit clear, which ends the length. A body of 300 bytes (2 * 128 +
  // 44) gives 80 80 82 2C.
  d.push_back(static_cast<std::uint8_t>(body.size() & 0x7F));
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// The "kuki" body: an elementary stream descriptor holding the decoder
// configuration (AAC, audio stream, the bit rate) and the AudioSpecificConfig,
// after the 4 bytes of version and flags of an "esds" atom.
std::vector<std::uint8_t> magic_cookie(const std::vector<std::uint8_t>& config) {
  // Built from the inside out, because a descriptor's length needs its finished body: 0x05 goes
  // into 0x04, and that into 0x03.
  std::vector<std::uint8_t> decoder{0x40, 0x15, 0, 0, 0};  // MPEG-4 audio, audio stream, buffer size 0
  append_be(decoder, kBitRate, 4);                         // maximum bit rate
  append_be(decoder, kBitRate, 4);                         // average bit rate
  const auto specific = descriptor(0x05, config);
  decoder.insert(decoder.end(), specific.begin(), specific.end());
  std::vector<std::uint8_t> es{0, 0, 0};  // stream id 0, no flags
  const auto dcd = descriptor(0x04, decoder);
  es.insert(es.end(), dcd.begin(), dcd.end());
  const auto sl = descriptor(0x06, {0x02});
  es.insert(es.end(), sl.begin(), sl.end());
  std::vector<std::uint8_t> cookie(4, 0);
  const auto esd = descriptor(0x03, es);
  cookie.insert(cookie.end(), esd.begin(), esd.end());
  return cookie;
}

std::vector<std::uint8_t> caf_bytes(const Encoded& e, std::uint32_t channels) {
  std::vector<std::uint8_t> desc(32);
  put_be_f64(desc.data(), kOutputRate);
  put_be32(desc.data() + 8, FourCC("aac "));
  put_be32(desc.data() + 12, 0);                 // flags
  put_be32(desc.data() + 16, 0);                 // bytes per packet: variable
  put_be32(desc.data() + 20, kFramesPerPacket);  // frames per packet
  put_be32(desc.data() + 24, channels);
  put_be32(desc.data() + 28, 0);  // bits per channel

  const auto packets = static_cast<std::int64_t>(e.sizes.size());
  // What the packets hold beyond priming and real audio is padding at the end: 3 packets with 1024
  // priming and 1500 valid frames leave 3072 - 1024 - 1500 = 548. A negative result is written as
  // 0, since it would wrap to a huge unsigned count.
  const std::int64_t remainder = packets * kFramesPerPacket - e.primingFrames - e.validFrames;
  std::vector<std::uint8_t> pakt;
  append_be(pakt, static_cast<std::uint64_t>(packets), 8);
  append_be(pakt, static_cast<std::uint64_t>(e.validFrames), 8);
  append_be(pakt, static_cast<std::uint32_t>(e.primingFrames), 4);
  append_be(pakt, static_cast<std::uint32_t>(std::max<std::int64_t>(remainder, 0)), 4);
  for (std::uint32_t size : e.sizes) {
    // Variable-length sizes: 7 bits per byte, high bit set on all but the last.
    std::uint8_t groups[5];
    int n = 0;
    // Splits the size lowest group first; 32 bits need at most five groups, and a size of 0 still
    // gives one byte.
    do {
      groups[n++] = static_cast<std::uint8_t>(size & 0x7F);
      size >>= 7;
    } while (size != 0);
    while (n-- > 0) pakt.push_back(static_cast<std::uint8_t>(groups[n] | (n > 0 ? 0x80 : 0)));
  }

  std::vector<std::uint8_t> file;
  file.reserve(e.bytes.size() + pakt.size() + 256);
  append_be(file, FourCC("caff"), 4);
  append_be(file, 1, 2);  // version
  append_be(file, 0, 2);  // flags
  // CAF wants the description as the first chunk after the file header.
  append_chunk(file, "desc", desc);
  append_chunk(file, "kuki", magic_cookie(e.config));
  append_chunk(file, "pakt", pakt);
  append_be(file, FourCC("data"), 4);
  // The edit count is part of the chunk's body, so its 4 bytes are counted in the size.
  append_be(file, e.bytes.size() + 4, 8);
  append_be(file, 0, 4);  // edit count
  file.insert(file.end(), e.bytes.begin(), e.bytes.end());
  return file;
}

// Decodes, resamples and encodes the whole source; false on any failure.
bool encode(const std::string& source, Encoded& out, std::uint32_t& channels) {
  std::unique_ptr<kit::pal::ExtAudioFile> in;
  if (kit::pal::ExtAudioFile::open(source, in) != kCWNoErr) return false;
  AudioStreamBasicDescription format{};
  std::uint32_t size = sizeof format;
  if (in->get_property(kExtAudioFilePropertyFileDataFormat, &size, &format) != kCWNoErr) return false;
  channels = format.mChannelsPerFrame;
  // Written as a negated comparison so that a NaN rate is refused as well.
  if (channels < 1 || !(format.mSampleRate > 0)) return false;
  AudioStreamBasicDescription client{};
  // The client rate is the file's own, so the reader only converts samples to interleaved float
  // and the resampler alone changes the rate.
  client.mSampleRate = format.mSampleRate;
  client.mFormatID = FourCC("lpcm");
  client.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  client.mBytesPerPacket = client.mBytesPerFrame = 4 * channels;
  client.mFramesPerPacket = 1;
  client.mChannelsPerFrame = channels;
  client.mBitsPerChannel = 32;
  if (in->set_property(kExtAudioFilePropertyClientDataFormat, sizeof client, &client) != kCWNoErr) return false;

  AacEncoder encoder;
  if (!encoder.open(static_cast<int>(channels))) return false;
  try {
    kit::resample::Params params;
    params.source_rate_hz = format.mSampleRate;
    params.target_rate_hz = kOutputRate;
    params.channels = static_cast<int>(channels);
    params.quality = kit::resample::kQualityMax;
    kit::resample::StreamResampler resampler(params);
    // Frames read but not yet taken by the resampler: a fill hands them again
    // from the start, then what is read after them.
    std::vector<float> pending;
    // Frames of `pending` given out during the current fill.
    std::size_t handed = 0;
    bool ended = false, failed = false;
    // In stereo a frame is 8 bytes, so a pass reads 4096 frames.
    const std::uint32_t perPass = kCopyBufferBytes / client.mBytesPerFrame;
    const auto frames_in = [&] { return pending.size() / channels; };
    const kit::resample::InputFn pull = [&](std::size_t) {
      // Reads only when all pending frames have been handed out. The requested count is ignored; a
      // pass has a fixed size.
      if (handed == frames_in() && !ended) {
        const std::size_t old = pending.size();
        // Makes room for a full pass, then cuts back to what was read. Resizing may move the
        // buffer, so a block's pointer holds only until the next read.
        pending.resize(old + static_cast<std::size_t>(perPass) * channels);
        std::uint32_t frames = perPass;
        // A failed read looks like the end of the source, which lets the fill return; `failed`
        // then makes encode() give up.
        if (in->read(&frames, pending.data() + old, kCopyBufferBytes) != kCWNoErr) failed = true, frames = 0;
        pending.resize(old + static_cast<std::size_t>(frames) * channels);
        ended = frames == 0;
      }
      const kit::resample::InputBlock block{pending.data() + handed * channels, frames_in() - handed, ended};
      handed = frames_in();
      return block;
    };
    std::vector<float> output(static_cast<std::size_t>(kFramesPerPacket) * 4 * channels);
    for (;;) {
      handed = 0;
      const auto fill = resampler.fill(output.data(), output.size() / channels, pull);
      // Drops only what the resampler used: with 4096 frames handed and 4000 consumed, 96 stay in
      // front for the next fill.
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(fill.consumed * channels));
      if (failed || !encoder.add(output.data(), fill.produced)) return false;
      // Tested after add(), because the finishing fill can still bring output.
      if (fill.finished) break;
    }
  } catch (const std::exception&) {
    return false;
  }
  if (!encoder.finish()) return false;
  out = std::move(encoder.result());
  // A source that yields no packets counts as a failure, so no CAF file without audio is written.
  return !out.sizes.empty();
}

// Replaces `target` whole (through the project's one atomic write); false when
// the file system refuses it.
bool write_replacing(const std::string& target, const std::vector<std::uint8_t>& bytes) {
  // Only FileError becomes false; other exceptions pass through to the caller.
  try {
    tb::files::write_file_atomically(target,
                                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return true;
  } catch (const tb::files::FileError&) {
    return false;
  }
}

}  // namespace

std::unique_ptr<VorelLoopCafConverter> VorelLoopCafConverter::initWithFileURL(const kit::UrlRef& url) {
  if (!url || !url->is_file_url()) return nullptr;
  struct stat st {};
  // stat() follows symbolic links, so a link to a file is accepted. Whether the file holds
  // readable audio shows only in convertToLocation().
  if (::stat(url->file_system_path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
  std::unique_ptr<VorelLoopCafConverter> c(new VorelLoopCafConverter);
  c->source_ = url;
  return c;
}

bool VorelLoopCafConverter::convertToLocation(const kit::UrlRef& destinationFolder) const {
  if (!destinationFolder || !destinationFolder->is_file_url()) return false;
  const std::string folder = destinationFolder->file_system_path();
  const std::string name = std::string(CWPathUtils::deleteFilenameExtension(source_->last_component())) + ".caf";
  Encoded encoded;
  std::uint32_t channels = 0;
  if (!encode(source_->file_system_path(), encoded, channels)) return false;
  return write_replacing(CWPathUtils::addPathComponent(folder, name), caf_bytes(encoded, channels));
}

}  // namespace kit::loop_chunks
