#pragma once
// Audio format records in the platform's layout: a stream description (40
// bytes), a channel layout with one description (32 bytes) and the packet
// table information (16 bytes). They travel through the conversion streams'
// properties and the header writers byte for byte.
#include <cstdint>

struct AudioStreamBasicDescription {
  double mSampleRate;
  std::uint32_t mFormatID;  // 'lpcm', 'aac ', '.mp3', 'alac', ...
  std::uint32_t mFormatFlags;
  std::uint32_t mBytesPerPacket;
  std::uint32_t mFramesPerPacket;
  std::uint32_t mBytesPerFrame;
  std::uint32_t mChannelsPerFrame;
  std::uint32_t mBitsPerChannel;
  std::uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

// Linear PCM format flags.
inline constexpr std::uint32_t kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr std::uint32_t kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr std::uint32_t kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr std::uint32_t kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr std::uint32_t kAudioFormatFlagIsNonInterleaved = 1u << 5;
// Lossless (ALAC) flags: the source's bit depth.
inline constexpr std::uint32_t kLosslessFlag16Bit = 1;
inline constexpr std::uint32_t kLosslessFlag20Bit = 2;
inline constexpr std::uint32_t kLosslessFlag24Bit = 3;
inline constexpr std::uint32_t kLosslessFlag32Bit = 4;

struct AudioChannelDescription {
  std::uint32_t mChannelLabel;
  std::uint32_t mChannelFlags;
  float mCoordinates[3];
};

struct AudioChannelLayout {
  std::uint32_t mChannelLayoutTag;  // 0x10000: the bitmap says which channels
  std::uint32_t mChannelBitmap;
  std::uint32_t mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];
};
static_assert(sizeof(AudioChannelLayout) == 32);

inline constexpr std::uint32_t kAudioChannelLayoutTagUseChannelBitmap = 0x00010000;

struct AudioFilePacketTableInfo {
  std::int64_t mNumberValidFrames;
  std::int32_t mPrimingFrames;
  std::int32_t mRemainderFrames;
};
static_assert(sizeof(AudioFilePacketTableInfo) == 16);
