/*
 * Decodes audio files to interleaved floats through libsndfile or libav. Decoder::open turns away
 * paths that are not regular files, then tries libsndfile and falls back to libav unless the
 * caller named one backend. SndfileDecoder passes reads and seeks straight to its library, while
 * AvDecoder pulls packets and frames through an AvStream, converts them into a buffer and serves
 * reads from that. Both keep position_ in frames, so a seek and the reads after it agree. Stream
 * details are worked out apart from decoding, on a separately opened stream where libav is needed,
 * so asking for them does not move the reader.
 */
#include "kit/platform/audio_decode.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/intreadwrite.h>
}

namespace kit::audio {
namespace {

std::string open_failure(const std::filesystem::path& path, const std::string& reason) {
  return "cannot open '" + path.string() + "': " + reason;
}

// ---- libsndfile -------------------------------------------------------------

class SndfileDecoder final : public Decoder {
 public:
  // Takes over `file`, which the destructor closes. A negative frame count becomes 0, which keeps
  // the promise that Format::frames >= 0.
  SndfileDecoder(SNDFILE* file, const SF_INFO& info, std::filesystem::path path)
      : Decoder(Format{static_cast<double>(info.samplerate), info.channels, std::max<sf_count_t>(info.frames, 0)},
                Backend::sndfile),
        file_(file),
        path_(std::move(path)),
        sf_format_(info.format) {}
  ~SndfileDecoder() override { sf_close(file_); }

  std::size_t read(float* out, std::size_t frames) override {
    const sf_count_t got = sf_readf_float(file_, out, static_cast<sf_count_t>(frames));
    // Zero frames is the normal end of the stream, so the library's error state has to tell that
    // apart from a failed read.
    if (got < 0 || (got == 0 && sf_error(file_) != SF_ERR_NO_ERROR)) {
      throw AudioError("cannot read '" + path_.string() + "': " + sf_strerror(file_));
    }
    position_ += got;
    return static_cast<std::size_t>(got);
  }

  void seek(std::int64_t frame) override {
    if (frame < 0 || frame > format_.frames) {
      throw AudioError("cannot seek '" + path_.string() + "' to frame " + std::to_string(frame) + ": out of range");
    }
    // sf_seek returns the frame it reached, or -1, so one comparison catches both a failure and a
    // wrong landing. position_ changes only after it succeeds.
    if (sf_seek(file_, frame, SEEK_SET) != frame) {
      throw AudioError("cannot seek '" + path_.string() + "': " + sf_strerror(file_));
    }
    position_ = frame;
  }

 protected:
  // Defined further down, because it needs describe_sndfile and the libav helpers that one calls.
  StreamInfo describe() const override;

 private:
  SNDFILE* file_;
  std::filesystem::path path_;
  // Kept from opening, since describe() runs only when stream_info() is first called.
  int sf_format_;
};

// nullptr with `reason` set when libsndfile does not read the file.
std::unique_ptr<Decoder> open_sndfile(const std::filesystem::path& path, std::string& reason) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    // With no handle to ask, a null argument makes libsndfile give the error of the last failed
    // open.
    reason = sf_strerror(nullptr);
    return nullptr;
  }
  // Rates and channel counts are later used as divisors and buffer sizes, so neither may be zero.
  // No SndfileDecoder owns the handle yet, hence the explicit close.
  if (info.channels <= 0 || info.samplerate <= 0) {
    sf_close(file);
    reason = "no audio";
    return nullptr;
  }
  return std::make_unique<SndfileDecoder>(file, info, path);
}

// ---- libav* -------------------------------------------------------------------

std::string av_reason(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

// The libav free functions take the address of a pointer and set it to null. Here and in the three
// deleters below that is the deleter's own parameter, which unique_ptr no longer needs.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// One opened stream; remade from scratch to go back in the file, so every read
// after a seek decodes exactly as a read from the start does.
struct AvStream {
  // Members are destroyed in reverse order, so the frame, packet and codec context go before the
  // container they were set up from.
  std::unique_ptr<AVFormatContext, FormatCloser> format;
  std::unique_ptr<AVCodecContext, CodecCloser> codec;
  std::unique_ptr<AVPacket, PacketCloser> packet{av_packet_alloc()};
  std::unique_ptr<AVFrame, FrameCloser> frame{av_frame_alloc()};
  int stream_index = -1;
  // Between flushed and ended the decoder may still hand out frames it was holding back, so the
  // two states must stay apart.
  bool flushed = false;  // end of input sent to the decoder
  bool ended = false;    // decoder drained
};

// Opens the container, picks the audio stream and readies its decoder. On failure it returns null
// with `reason` set, and the unique_ptr members release whatever had been opened by then.
std::unique_ptr<AvStream> open_av_stream(const std::filesystem::path& path, std::string& reason) {
  // The log level belongs to the whole process, so one call serves all streams, and call_once
  // keeps threads that open files together from racing on it.
  static std::once_flag quiet;
  // The kit reports failures itself; libav's own notes would clutter the tools' stderr.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  auto s = std::make_unique<AvStream>();
  // Both were allocated by the member initialisers, which leave null when memory runs out.
  if (!s->packet || !s->frame) {
    reason = "out of memory";
    return nullptr;
  }
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
  if (rc < 0) {
    reason = av_reason(rc);
    return nullptr;
  }
  // Owned only from here on: a failed avformat_open_input frees the context itself.
  s->format.reset(raw);
  // Some containers state too little in their header, so this reads ahead to fill in the stream
  // parameters. The packets it reads are buffered and still come out of av_read_frame.
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) {
    reason = av_reason(rc);
    return nullptr;
  }
  const AVCodec* codec = nullptr;
  // The two -1 arguments express no wish for a stream number or a related stream. A negative
  // result covers both a file without audio and one whose codec has no decoder.
  s->stream_index = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (s->stream_index < 0 || !codec) {
    reason = "no audio stream";
    return nullptr;
  }
  s->codec.reset(avcodec_alloc_context3(codec));
  if (!s->codec) {
    reason = "out of memory";
    return nullptr;
  }
  // The parameters must be in the context before avcodec_open2, as decoders such as AAC take their
  // setup data from them.
  rc = avcodec_parameters_to_context(s->codec.get(), raw->streams[s->stream_index]->codecpar);
  if (rc >= 0) rc = avcodec_open2(s->codec.get(), codec, nullptr);
  if (rc < 0) {
    reason = av_reason(rc);
    return nullptr;
  }
  return s;
}

// Frames the container states for the stream; 0 when it states no duration.
std::int64_t av_stated_frames(const AvStream& s) {
  const AVStream* st = s.format->streams[s.stream_index];
  // A rate of 0 would make an invalid time base, so 1 stands in; open_av refuses such a stream
  // afterwards.
  const AVRational per_sample{1, st->codecpar->sample_rate > 0 ? st->codecpar->sample_rate : 1};
  // The stream's own duration is preferred. A duration of 1500 in units of 1/1000 s at 44100 Hz
  // gives 66150 frames.
  if (st->duration != AV_NOPTS_VALUE && st->duration > 0) return av_rescale_q(st->duration, st->time_base, per_sample);
  // The container's overall duration is the fallback, counted in microseconds: 1500000 at 44100 Hz
  // is again 66150 frames.
  if (s.format->duration != AV_NOPTS_VALUE && s.format->duration > 0) {
    return av_rescale_q(s.format->duration, AVRational{1, AV_TIME_BASE}, per_sample);
  }
  return 0;
}

Format av_format(const AvStream& s) {
  const AVCodecParameters* p = s.format->streams[s.stream_index]->codecpar;
  return Format{static_cast<double>(p->sample_rate), p->ch_layout.nb_channels, av_stated_frames(s)};
}

// Appends samples [from, to) of one decoded frame to `out` as interleaved floats.
bool append_interleaved(const AVFrame& frame, int channels, int from, int to, std::vector<float>& out) {
  // Planar formats keep each channel in its own plane, packed ones interleave all channels in
  // plane 0. Frame 3 of channel 1 in stereo is therefore index 3 of plane 1, or index 3 * 2 + 1 =
  // 7 of plane 0.
  const auto format = static_cast<AVSampleFormat>(frame.format);
  const bool planar = av_sample_fmt_is_planar(format);
  const std::size_t base = out.size();
  // Sized up front because the loops fill one channel at a time and write by index, not in output
  // order.
  out.resize(base + static_cast<std::size_t>(to - from) * channels);
  for (int c = 0; c < channels; ++c) {
    const std::uint8_t* plane = frame.extended_data[planar ? c : 0];
    for (int i = from; i < to; ++i) {
      const int k = planar ? i : i * channels + c;
      float v;
      // Folding the planar variants onto their packed names lets each case serve both layouts;
      // only `plane` and `k` differ.
      switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8:
          // Unsigned 8-bit silence is 128, so 0 becomes -1, 128 becomes 0 and 255 becomes 127/128.
          v = (plane[k] - 128) / 128.0f;
          break;
        case AV_SAMPLE_FMT_S16:
          v = reinterpret_cast<const std::int16_t*>(plane)[k] / 32768.0f;
          break;
        case AV_SAMPLE_FMT_S32:
          // Divided as double, which holds every 32-bit integer exactly, so rounding happens once,
          // on the way to float.
          v = static_cast<float>(reinterpret_cast<const std::int32_t*>(plane)[k] / 2147483648.0);
          break;
        case AV_SAMPLE_FMT_S64:
          v = static_cast<float>(reinterpret_cast<const std::int64_t*>(plane)[k] / 9223372036854775808.0);
          break;
        case AV_SAMPLE_FMT_FLT:
          v = reinterpret_cast<const float*>(plane)[k];
          break;
        case AV_SAMPLE_FMT_DBL:
          v = static_cast<float>(reinterpret_cast<const double*>(plane)[k]);
          break;
        default:
          // The caller turns this into an AudioError.
          return false;
      }
      out[base + static_cast<std::size_t>(i - from) * channels + c] = v;
    }
  }
  return true;
}

// ---- Stream details ----------------------------------------------------------

constexpr std::uint32_t code(const char (&t)[5]) {
  // Goes through unsigned char so that a character above 0x7F cannot sign-extend into the other
  // bytes. "WAVE" gives 0x57415645; the array size of 5 is four characters and the terminator.
  return static_cast<std::uint32_t>(static_cast<unsigned char>(t[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(t[3]));
}

std::uint32_t container_of_av(const AVFormatContext& format) {
  const std::string name = format.iformat ? format.iformat->name : "";
  if (name == "mp3") return code("MPG3");
  // The demuxer for this family is named by a comma-separated list, so the name is searched, not
  // compared.
  if (name.find("mp4") != std::string::npos || name.find("mov") != std::string::npos) {
    const AVDictionaryEntry* brand = av_dict_get(format.metadata, "major_brand", nullptr, 0);
    // Only the start is compared, as brands are padded to four characters: "M4A " matches, while
    // "isom" gives 'mp4f'.
    return brand && std::string(brand->value).rfind("M4A", 0) == 0 ? code("m4af") : code("mp4f");
  }
  if (name == "aac") return code("adts");
  if (name == "caf") return code("caff");
  if (name == "wav") return code("WAVE");
  if (name == "aiff") return code("AIFF");
  if (name == "flac") return code("flac");
  // Both share one container code; the codec code tells them apart as 'ac-3' or 'ec-3'.
  if (name == "ac3" || name == "eac3") return code("ac-3");
  if (name == "au") return code("NeXT");
  if (name == "ogg") return code("Oggf");
  if (name == "w64") return code("W64f");
  return 0;
}

// Codec code and, for PCM, its sample layout.
void codec_of_av(const AVCodecParameters& p, StreamInfo& info) {
  // The mu-law and A-law cases have to come before the name test below, since libav names them
  // "pcm_mulaw" and "pcm_alaw" and they would pass for linear PCM.
  switch (p.codec_id) {
    case AV_CODEC_ID_MP1: info.codec = code(".mp1"); return;
    case AV_CODEC_ID_MP2: info.codec = code(".mp2"); return;
    case AV_CODEC_ID_MP3: info.codec = code(".mp3"); return;
    case AV_CODEC_ID_AAC: info.codec = code("aac "); return;
    case AV_CODEC_ID_ALAC: info.codec = code("alac"); info.bits_per_sample = p.bits_per_raw_sample; return;
    case AV_CODEC_ID_FLAC: info.codec = code("flac"); info.bits_per_sample = p.bits_per_raw_sample; return;
    case AV_CODEC_ID_AC3: info.codec = code("ac-3"); return;
    case AV_CODEC_ID_EAC3: info.codec = code("ec-3"); return;
    case AV_CODEC_ID_VORBIS: info.codec = code("vorb"); return;
    case AV_CODEC_ID_OPUS: info.codec = code("opus"); return;
    case AV_CODEC_ID_PCM_MULAW: info.codec = code("ulaw"); return;
    case AV_CODEC_ID_PCM_ALAW: info.codec = code("alaw"); return;
    default: break;
  }
  const AVCodecDescriptor* d = avcodec_descriptor_get(p.codec_id);
  const std::string name = d ? d->name : "";
  // Other codecs leave `codec` at 0, meaning unknown.
  if (name.rfind("pcm_", 0) != 0) return;
  info.codec = code("lpcm");
  info.bits_per_sample = av_get_bits_per_sample(p.codec_id);
  // The layout is read from libav's codec name: "pcm_s16be" is signed, big-endian integer,
  // "pcm_f32le" is float, and "pcm_u8" is unsigned with no byte order.
  info.is_float = name.rfind("pcm_f", 0) == 0;
  info.is_signed = name.rfind("pcm_u", 0) != 0;
  info.big_endian = name.size() > 2 && name.compare(name.size() - 2, 2, "be") == 0;
}

// Frames per packet, packets and priming as libav sees them; the priming is
// the start skip the demuxer marks on the stream's first packet (an MP3's
// gapless header, an MP4 edit list), 0 when it marks none.
void describe_with_av(const std::filesystem::path& path, StreamInfo& info, std::int64_t stated_frames,
                      bool take_codec) {
  std::string reason;
  auto s = open_av_stream(path, reason);
  // These details are optional, so the reason is dropped and the fields keep what they had.
  if (!s) return;
  const AVStream* st = s->format->streams[s->stream_index];
  // False when libsndfile has already named the container and codec; only the packet figures are
  // then added.
  if (take_codec) {
    info.container = container_of_av(*s->format);
    codec_of_av(*st->codecpar, info);
  }
  if (info.codec == code("lpcm")) {
    info.frames_per_packet = 1;
  } else if (st->codecpar->frame_size > 0) {
    info.frames_per_packet = st->codecpar->frame_size;
  }
  // Packets of other streams, such as video, may come first. The loop stops at the first packet of
  // this stream and gives up after 64.
  for (int i = 0; i < 64; ++i) {  // the stream's first packet comes early
    if (av_read_frame(s->format.get(), s->packet.get()) < 0) break;
    const bool ours = s->packet->stream_index == s->stream_index;
    if (ours) {
      std::size_t size = 0;
      const std::uint8_t* skip = av_packet_get_side_data(s->packet.get(), AV_PKT_DATA_SKIP_SAMPLES, &size);
      // The side data opens with a little-endian 32-bit count of samples to skip at the start, so
      // at least four bytes must be there.
      if (skip && size >= 4) info.priming_frames = AV_RL32(skip);
      // For codecs without a fixed frame size the first packet's duration stands in: 20 units of
      // 1/1000 s at 48000 Hz is 960 frames.
      if (info.frames_per_packet == 0 && s->packet->duration > 0 && st->time_base.num > 0 &&
          st->codecpar->sample_rate > 0) {
        info.frames_per_packet = static_cast<int>(
            av_rescale_q(s->packet->duration, st->time_base, AVRational{1, st->codecpar->sample_rate}));
      }
    }
    // Released before leaving the loop as well, since the same packet is reused for each read.
    av_packet_unref(s->packet.get());
    if (ours) break;
  }
  if (st->nb_frames > 0) {
    info.packets = st->nb_frames;
  } else if (info.frames_per_packet > 0) {
    // Rounds up to whole packets. With 66150 stated frames, 1105 of priming and 1152 per packet,
    // 67255 frames need 59 packets.
    info.packets = (stated_frames + info.priming_frames + info.frames_per_packet - 1) / info.frames_per_packet;
  }
  if (info.frames_per_packet > 0 && info.packets > 0) {
    // What the packets hold beyond priming and stated frames: 59 * 1152 - 1105 - 66150 = 713. Held
    // at 0 in case the stated figures do not add up.
    info.remainder_frames =
        std::max<std::int64_t>(0, info.packets * info.frames_per_packet - info.priming_frames - stated_frames);
  }
}

// Sets the container's usual byte order first, then lets an explicit one in the format word
// override it, as in a little-endian AIFF. The order of those two steps matters.
StreamInfo describe_sndfile(int format, const std::filesystem::path& path, std::int64_t frames) {
  StreamInfo info;
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: info.container = code("WAVE"); break;
    case SF_FORMAT_RF64: info.container = code("RF64"); break;
    case SF_FORMAT_W64: info.container = code("W64f"); break;
    case SF_FORMAT_AIFF: info.container = code("AIFF"); info.big_endian = true; break;
    case SF_FORMAT_CAF: info.container = code("caff"); info.big_endian = true; break;
    case SF_FORMAT_AU: info.container = code("NeXT"); info.big_endian = true; break;
    case SF_FORMAT_FLAC: info.container = code("flac"); break;
    case SF_FORMAT_OGG: info.container = code("Oggf"); break;
    case SF_FORMAT_MPEG: info.container = code("MPG3"); break;
    default: break;
  }
  if ((format & SF_FORMAT_ENDMASK) == SF_ENDIAN_LITTLE) info.big_endian = false;
  if ((format & SF_FORMAT_ENDMASK) == SF_ENDIAN_BIG) info.big_endian = true;
  const int sub = format & SF_FORMAT_SUBMASK;
  const bool flac = (format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC;
  // FLAC reports the same sample subtypes as plain PCM, so it is told apart here. Its packet
  // fields stay 0 for describe_with_av to fill, whereas a PCM packet is a single frame.
  auto pcm = [&](int bits, bool is_float, bool is_signed) {
    info.codec = flac ? code("flac") : code("lpcm");
    info.bits_per_sample = bits;
    info.is_float = is_float;
    info.is_signed = is_signed;
    if (!flac) {
      info.frames_per_packet = 1;
      info.packets = frames;
    }
  };
  switch (sub) {
    case SF_FORMAT_PCM_S8: pcm(8, false, true); break;
    case SF_FORMAT_PCM_U8: pcm(8, false, false); break;
    case SF_FORMAT_PCM_16: pcm(16, false, true); break;
    case SF_FORMAT_PCM_24: pcm(24, false, true); break;
    case SF_FORMAT_PCM_32: pcm(32, false, true); break;
    case SF_FORMAT_FLOAT: pcm(32, true, true); break;
    case SF_FORMAT_DOUBLE: pcm(64, true, true); break;
    case SF_FORMAT_ULAW: info.codec = code("ulaw"); break;
    case SF_FORMAT_ALAW: info.codec = code("alaw"); break;
    case SF_FORMAT_VORBIS: info.codec = code("vorb"); break;
    case SF_FORMAT_OPUS: info.codec = code("opus"); break;
    case SF_FORMAT_ALAC_16: info.codec = code("alac"); info.bits_per_sample = 16; break;
    case SF_FORMAT_ALAC_20: info.codec = code("alac"); info.bits_per_sample = 20; break;
    case SF_FORMAT_ALAC_24: info.codec = code("alac"); info.bits_per_sample = 24; break;
    case SF_FORMAT_ALAC_32: info.codec = code("alac"); info.bits_per_sample = 32; break;
    case SF_FORMAT_MPEG_LAYER_I: info.codec = code(".mp1"); break;
    case SF_FORMAT_MPEG_LAYER_II: info.codec = code(".mp2"); break;
    case SF_FORMAT_MPEG_LAYER_III: info.codec = code(".mp3"); break;
    default: break;
  }
  // libsndfile says nothing of packets or priming, so libav is asked for them. Linear PCM already
  // has its answers and avoids the second opening.
  if (info.codec != code("lpcm")) describe_with_av(path, info, frames, false);
  return info;
}

class AvDecoder final : public Decoder {
 public:
  // The base class is initialised before the members, so av_format reads the stream before it is
  // moved from.
  AvDecoder(std::unique_ptr<AvStream> stream, std::filesystem::path path)
      : Decoder(av_format(*stream), Backend::av), stream_(std::move(stream)), path_(std::move(path)) {}

  // Serves from pending_ and decodes more only once that is used up, so callers may ask for any
  // number of frames whatever the codec's frame size. A short count means decode_more reached the
  // end.
  std::size_t read(float* out, std::size_t frames) override {
    const std::size_t channels = static_cast<std::size_t>(format_.channels);
    std::size_t done = 0;
    while (done < frames) {
      if (offset_ == pending_.size()) {
        pending_.clear();
        offset_ = 0;
        if (!decode_more()) break;
        continue;
      }
      const std::size_t available = (pending_.size() - offset_) / channels;
      const std::size_t take = std::min(available, frames - done);
      std::copy_n(pending_.data() + offset_, take * channels, out + done * channels);
      offset_ += take * channels;
      done += take;
    }
    position_ += static_cast<std::int64_t>(done);
    return done;
  }

  void seek(std::int64_t frame) override {
    if (frame < 0 || frame > format_.frames) {
      throw AudioError("cannot seek '" + path_.string() + "' to frame " + std::to_string(frame) + ": out of range");
    }
    // Going forward just decodes on from the present position; only going back reopens the file.
    // After a read ending at 1734, a seek to 60000 decodes and drops 58266 frames.
    if (frame < position_) {
      std::string reason;
      auto fresh = open_av_stream(path_, reason);
      if (!fresh) throw AudioError("cannot seek '" + path_.string() + "': " + reason);
      // Replaced only once the new stream is open, so a failed reopening leaves the old one in
      // place. The buffer and both counters must restart with it.
      stream_ = std::move(fresh);
      pending_.clear();
      offset_ = 0;
      position_ = 0;
      decoded_ = 0;
    }
    std::vector<float> scratch(4096 * static_cast<std::size_t>(format_.channels));
    while (position_ < frame) {
      // read() advances position_, which ends the loop. Frame 10000 from the start takes blocks of
      // 4096, 4096 and 1808.
      const auto want = static_cast<std::size_t>(std::min<std::int64_t>(4096, frame - position_));
      if (read(scratch.data(), want) == 0) {
        throw AudioError("cannot seek '" + path_.string() + "' to frame " + std::to_string(frame) +
                         ": the stream ends at frame " + std::to_string(position_));
      }
    }
  }

 private:
  // Decodes the next frame into pending_; false at the end of the stream.
  bool decode_more() {
    // Follows libav's send and receive protocol: take frames until the decoder asks for input
    // (EAGAIN), then feed one packet. A true result means pending_ is not empty, which read()
    // relies on.
    AvStream& s = *stream_;
    while (!s.ended) {
      const int rc = avcodec_receive_frame(s.codec.get(), s.frame.get());
      if (rc == 0) {
        const bool ok = append_kept_samples(*s.frame);
        av_frame_unref(s.frame.get());
        if (!ok) throw AudioError("cannot read '" + path_.string() + "': unsupported sample format");
        if (!pending_.empty()) return true;
        // Nothing was kept of this frame, but the decoder must still be drained to its end.
        continue;
      }
      if (rc == AVERROR_EOF) {
        s.ended = true;
        break;
      }
      if (rc != AVERROR(EAGAIN)) throw AudioError("cannot read '" + path_.string() + "': " + av_reason(rc));
      feed();
    }
    return false;
  }

  // Appends a decoded frame, up to the frames the container states: the
  // decoder drops the encoder's priming itself (the demuxers mark it), but not
  // the padding after the last sample (AAC).
  bool append_kept_samples(const AVFrame& frame) {
    const int n = frame.nb_samples;
    std::int64_t keep = n;
    // With 66150 stated frames and 65536 decoded, a frame of 1024 keeps 614 samples and the next
    // one none. Without a stated length everything is kept.
    if (format_.frames > 0) keep = std::clamp<std::int64_t>(format_.frames - decoded_, 0, n);
    // Counts the dropped samples too, so that later frames also fall past the stated end.
    decoded_ += n;
    if (keep == 0) return true;
    return append_interleaved(frame, format_.channels, 0, static_cast<int>(keep), pending_);
  }

  // Sends the next packet of the stream (or the end of input) to the decoder.
  void feed() {
    AvStream& s = *stream_;
    // The decoder wants input after the last was sent, so nothing more can come; without this
    // decode_more would loop forever.
    if (s.flushed) {
      s.ended = true;
      return;
    }
    for (;;) {
      const int rc = av_read_frame(s.format.get(), s.packet.get());
      if (rc < 0) {
        // A null packet starts draining: frames the decoder still holds come out of later receive
        // calls.
        avcodec_send_packet(s.codec.get(), nullptr);
        s.flushed = true;
        return;
      }
      if (s.packet->stream_index != s.stream_index) {
        av_packet_unref(s.packet.get());
        continue;
      }
      const int sent = avcodec_send_packet(s.codec.get(), s.packet.get());
      // The decoder keeps its own reference to the data, so the packet can be released whatever
      // the result.
      av_packet_unref(s.packet.get());
      // A damaged packet is skipped, as players do; the stream goes on.
      if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN)) {
        throw AudioError("cannot read '" + path_.string() + "': " + av_reason(sent));
      }
      return;
    }
  }

  StreamInfo describe() const override {
    StreamInfo info;
    describe_with_av(path_, info, format_.frames, true);
    return info;
  }

  std::unique_ptr<AvStream> stream_;
  std::filesystem::path path_;
  // Runs ahead of position_, which counts only what read() has handed out.
  std::int64_t decoded_ = 0;    // frames the decoder has given so far
  std::vector<float> pending_;  // decoded, not yet read
  // Index into pending_ in floats, not frames.
  std::size_t offset_ = 0;
};

std::unique_ptr<Decoder> open_av(const std::filesystem::path& path, std::string& reason) {
  auto stream = open_av_stream(path, reason);
  if (!stream) return nullptr;
  auto decoder = std::make_unique<AvDecoder>(std::move(stream), path);
  const Format& f = decoder->format();
  // Checked before the first read, which divides by the channel count.
  if (f.sample_rate_hz <= 0 || f.channels <= 0) {
    reason = "no audio";
    return nullptr;
  }
  return decoder;
}

StreamInfo SndfileDecoder::describe() const { return describe_sndfile(sf_format_, path_, format_.frames); }

}  // namespace

Decoder::~Decoder() = default;

// The first call fills info_ even though the method is const. A failed describe() is stored as an
// empty StreamInfo, so it is not tried again.
const StreamInfo& Decoder::stream_info() const {
  if (!info_) {
    try {
      info_ = std::make_unique<StreamInfo>(describe());
    } catch (...) {
      info_ = std::make_unique<StreamInfo>();
    }
  }
  return *info_;
}

std::unique_ptr<Decoder> Decoder::open(const std::filesystem::path& path, Backend backend) {
  // Both libraries would open a pipe and wait for its writer: only a regular
  // file (or nothing, which they report themselves) goes on to them.
  std::error_code unknown;
  // status() follows symbolic links, so a link to a regular file is accepted. This overload
  // reports errors through `unknown` and not by throwing.
  const auto type = std::filesystem::status(path, unknown).type();
  if (!unknown && type != std::filesystem::file_type::regular && type != std::filesystem::file_type::not_found)
    throw AudioError(open_failure(path, "not a regular file"));
  std::string sndfile_reason, av_reason_text;
  // With Backend::any libsndfile's reason is dropped, and a file that neither library reads is
  // reported with libav's.
  if (backend != Backend::av) {
    if (auto d = open_sndfile(path, sndfile_reason)) return d;
    if (backend == Backend::sndfile) throw AudioError(open_failure(path, sndfile_reason));
  }
  if (auto d = open_av(path, av_reason_text)) return d;
  throw AudioError(open_failure(path, av_reason_text));
}

// Dividing is sound because both openers refuse a rate of 0. A file that states no length gives 0,
// not NaN.
double duration_seconds(const std::filesystem::path& path) noexcept {
  try {
    const auto decoder = Decoder::open(path);
    const Format& f = decoder->format();
    return static_cast<double>(f.frames) / f.sample_rate_hz;
  } catch (...) {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

}  // namespace kit::audio
