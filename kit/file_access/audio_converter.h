#pragma once
// The file layer's stand-in for the platform's packet decoder ("audio
// converter"), on libavcodec: Apple Lossless and AAC packets in, interleaved
// signed integer PCM out (16, 24 or 32 bits, host order, packed).
//
// The caller hands packets through an input callback, one or more per call,
// with a packet description each. The decoder's set-up comes from the stream's
// magic cookie: the lossless configuration (24 bytes, optionally inside
// "frma"/"alac" atoms) or an MPEG-4 elementary stream descriptor. The prime
// information says how many frames the encoder put before the audio (dropped
// after creation and after every reset) and after it (dropped at the end of the
// input). A reset forgets everything decoded and pending, as for a seek.
//
// Statuses: 0; -50 for a bad argument; 'fmt?' for formats it cannot convert;
// 'dta!' for packets that fail to decode; -108 without memory; a non-zero
// status of the input callback ends the fill and is returned. One thread at a
// time per converter. Nothing throws.
#include <cstdint>
#include <memory>
#include <vector>

#include "kit/export.h"
#include "kit/file_access/audio_format.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/os_status.h"

struct AudioStreamPacketDescription {
  std::int64_t mStartOffset;
  std::uint32_t mVariableFramesInPacket;
  std::uint32_t mDataByteSize;
};
static_assert(sizeof(AudioStreamPacketDescription) == 16);

struct AudioBuffer {
  std::uint32_t mNumberChannels;
  std::uint32_t mDataByteSize;
  void* mData;
};

// One buffer: this layer's data is always interleaved.
struct AudioBufferList {
  std::uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

struct AudioConverterPrimeInfo {
  std::uint32_t leadingFrames;
  std::uint32_t trailingFrames;
};

inline constexpr std::uint32_t kAudioConverterDecompressionMagicCookie = FourCC("dmgc");
inline constexpr std::uint32_t kAudioConverterPrimeInfo = FourCC("prim");

namespace kit::pal {

class AudioConverter;

// Asked for packets: set *packets (at most the number asked for, 0 at the end
// of the data), point `data`'s buffer at their bytes and, when `descriptions`
// is not null, *descriptions at one description per packet. The bytes must
// stay valid until the callback is called again or the fill returns.
using AudioConverterInputProc = OSStatus (*)(AudioConverter* converter, std::uint32_t* packets,
                                             AudioBufferList* data, AudioStreamPacketDescription** descriptions,
                                             void* user);

class CW_EXPORT AudioConverter {
 public:
  // `source`: 'alac' or 'aac ' with its rate, channels and frames per packet;
  // `destination`: linear PCM, signed integer, packed, 16/24/32 bits, the
  // source's rate and channels, 1 frame per packet.
  static OSStatus create(const AudioStreamBasicDescription& source, const AudioStreamBasicDescription& destination,
                         std::unique_ptr<AudioConverter>& out);
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // kAudioConverterDecompressionMagicCookie (the cookie bytes) opens the
  // decoder; kAudioConverterPrimeInfo (an AudioConverterPrimeInfo).
  OSStatus set_property(std::uint32_t id, std::uint32_t size, const void* data);
  // Forgets decoded and pending frames; the next packet starts a new stream.
  OSStatus reset();
  // Fills up to *frames frames into the first buffer of `out` (its byte size
  // caps them); *frames becomes the frames delivered, fewer only at the end of
  // the data or on a failure.
  OSStatus fill(AudioConverterInputProc input, void* user, std::uint32_t* frames, AudioBufferList* out);

  // Resets since creation: a seek costs one.
  std::uint64_t reset_count() const { return resets_; }

 private:
  AudioConverter() = default;
  OSStatus open_decoder(const std::uint8_t* extradata, std::size_t size);
  OSStatus decode(const std::uint8_t* packet, std::uint32_t size);
  OSStatus drain();

  AudioStreamBasicDescription source_{};
  AudioStreamBasicDescription destination_{};
  int out_bytes_ = 0;  // bytes per output sample
  void* codec_ = nullptr;   // AVCodecContext*
  void* frame_ = nullptr;   // AVFrame*
  void* packet_ = nullptr;  // AVPacket*
  AudioConverterPrimeInfo prime_{};
  std::uint32_t skip_ = 0;            // leading frames still to drop
  bool input_ended_ = false;
  std::vector<std::uint8_t> pending_;  // decoded frames, output format
  std::size_t pending_start_ = 0;      // bytes of `pending_` already handed out
  std::vector<std::uint8_t> packet_bytes_;  // the packet being decoded, padded
  std::uint64_t resets_ = 0;
};

}  // namespace kit::pal

using AudioConverterRef = kit::pal::AudioConverter*;
