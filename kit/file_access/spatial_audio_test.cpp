// Spatial-audio asset streams on a system without spatial audio.
#include "kit/file_access/spatial_audio.h"

#include <gtest/gtest.h>

#include "kit/file_access/fourcc.h"

namespace {

// Both the argument checks and the missing platform support end in the same status, so the loop
// checks the status and the cleared pointer for each case.
TEST(SpatialAudio, NoStreamIsMadeAndNothingIsRead) {
  const CFURLRef url = kit::Url::from_path("/tmp/movie.mov", false);
  AudioFileInfo wave{};
  wave.fileType = FourCC("WAVE");
  wave.numFrames = 1000;
  AudioFileInfo empty{};
  empty.fileType = FourCC("foa ");
  AudioFileInfo foa = empty;
  foa.numFrames = 48000;
  // The first three entries fail the argument checks: no information, wrong type, no frames. The
  // last one passes them and reaches the final refusal.
  const AudioFileInfo* infos[] = {nullptr, &wave, &empty, &foa};
  for (const AudioFileInfo* info : infos) {
    CWFOAAssetFileStream* stream = reinterpret_cast<CWFOAAssetFileStream*>(&foa);  // any non-null value
    EXPECT_EQ(CreateCWFOAAssetFileStream(url, info, &stream, true), kCWParamErr);
    EXPECT_EQ(stream, nullptr);
  }
  float buffer[512];
  // Starts nonzero, so the later check proves that the call itself stored 0.
  std::uint32_t read = 7;
  const SpatialAudioMixSettings settings{0, 1, 2, 0.5f};
  EXPECT_EQ(AudioFileReadCWFOAAssetFileStream(buffer, 0, 512, &read, nullptr, &settings, nullptr, nullptr), kCWParamErr);
  EXPECT_EQ(read, 0u);
  EXPECT_FALSE(IsCinematicSupported());
  EXPECT_FALSE(CWFOAAssetHasSpatialAudioTrack(url));
  EXPECT_EQ(DestroyCWFOAAssetFileStream(nullptr), 0);
}

}  // namespace
