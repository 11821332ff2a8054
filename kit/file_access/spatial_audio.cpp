#include "kit/file_access/spatial_audio.h"

#include "kit/file_access/fourcc.h"

namespace {

// The spatial-audio information service of the platform; absent here.
bool SystemSupportsCinematicAudio() { return false; }

}  // namespace

OSStatus CreateCWFOAAssetFileStream(CFURLRef url, const AudioFileInfo* info, CWFOAAssetFileStream** stream, bool) {
  if (stream) *stream = nullptr;
  if (!info || info->fileType != FourCC("foa ") || info->numFrames == 0 || !url || !stream) return kCWParamErr;
  // A stream needs the platform's spatial audio: no stream, as on systems before it.
  return kCWParamErr;
}

OSStatus DestroyCWFOAAssetFileStream(CWFOAAssetFileStream*) { return kCWNoErr; }

OSStatus AudioFileReadCWFOAAssetFileStream(float*, std::int64_t, std::uint32_t, std::uint32_t* framesRead,
                                           CWFOAAssetFileStream*, const SpatialAudioMixSettings*, const CUUIDBase*,
                                           void*) {
  // No stream exists on this system, so no frame is ever read.
  if (framesRead) *framesRead = 0;
  return kCWParamErr;
}

bool CWFOAAssetHasSpatialAudioTrack(CFURLRef) { return SystemSupportsCinematicAudio(); }

void CWFOAReleaseUnusedAudioUnits(CWFOAAssetFileStream*, const std::set<std::string>&) {}

bool IsCinematicSupported() { return SystemSupportsCinematicAudio(); }
