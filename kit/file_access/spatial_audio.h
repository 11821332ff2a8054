#pragma once
// Spatial-audio asset streams: the first-order ambisonic track of a movie with
// spatial audio, rendered per region and settings through the system's audio
// mix unit. That needs a platform this system does not run on (its cinematic
// audio services arrived with macOS 26): here every support test is false, no
// stream can be made, and creating or reading one answers -50.
#include <cstdint>
#include <set>
#include <string>

#include "kit/export.h"
#include "kit/file_access/audio_file_info.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/os_status.h"

// The host's settings for one read.
struct SpatialAudioMixSettings {
  std::uint8_t voiceIsolationEnabled;
  std::uint8_t style;         // 1 to 4
  std::uint8_t outputFormat;  // 1 to 15; 0 is refused
  float mixAmount;
};

// A stream over one asset; none can be made on this system.
class CWFOAAssetFileStream;
// A timeline region's identifier (core framework).
class CUUIDBase;

// -50: the information must say 'foa ' with frames and a URL, and the system
// must support spatial audio (it does not here). `stream` stays null.
CW_EXPORT OSStatus CreateCWFOAAssetFileStream(CFURLRef url, const AudioFileInfo* info, CWFOAAssetFileStream** stream,
                                              bool waitForMetadata);
// Releases the caller's reference; 0.
CW_EXPORT OSStatus DestroyCWFOAAssetFileStream(CWFOAAssetFileStream* stream);
// -50 without a stream, or when no frame was read.
CW_EXPORT OSStatus AudioFileReadCWFOAAssetFileStream(float* buffer, std::int64_t position, std::uint32_t frames,
                                                     std::uint32_t* framesRead, CWFOAAssetFileStream* stream,
                                                     const SpatialAudioMixSettings* settings, const CUUIDBase* region,
                                                     void* channelMapping);
CW_EXPORT bool CWFOAAssetHasSpatialAudioTrack(CFURLRef url);
// Drops the mixes of regions not in `keep`; nothing to drop here.
CW_EXPORT void CWFOAReleaseUnusedAudioUnits(CWFOAAssetFileStream* stream, const std::set<std::string>& keep);
CW_EXPORT bool IsCinematicSupported();
