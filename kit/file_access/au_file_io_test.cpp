// CAuFileIO over the platform audio-file stand-in, and the CAF "uuid" user
// data operations.
#include "kit/file_access/au_file_io.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/files.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Ref;
using kit::file_testing::Audio;
using kit::file_testing::read_sndfile;
using kit::file_testing::run_ffmpeg;
using kit::file_testing::Scratch;
using kit::file_testing::write_sndfile;

// Covers the three outcomes of opening: refused for its format, kept as it is, and opened again
// for another permission.
TEST(CAuFileIO, OpensLinearPcmOnlyAndKeepsAnOpenFileOfTheSamePermission) {
  Scratch s;
  const fs::path mp3 = s / "a.mp3";
  run_ffmpeg({"-f", "lavfi", "-i", "sine=duration=0.1", "-c:a", "libmp3lame", mp3.string()});
  OSStatus status = 0;
  CAuFileIO compressed(&status, Ref(mp3), false);
  EXPECT_EQ(status, kCWNotLinearPCM);
  // The compressed file does open, and is rejected only when its format is read. Permission 255
  // shows that the object was reset afterwards.
  EXPECT_EQ(compressed.Permission(), 255);
  EXPECT_FALSE(compressed.IsOpen());

  const fs::path wav = s / "a.wav";
  write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050, 500);
  CAuFileIO f(&status, Ref(wav), true);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(f.NumFrames(), 500);
  EXPECT_EQ(f.SampleRate(), 22050);
  EXPECT_EQ(f.FileType(), FourCC("WAVE"));
  // Deleting the path makes a second open detectable. The existing handle still works on a POSIX
  // system, so Open(true) succeeds only if it returns early, while Open(false) has to look up the
  // path and fails.
  fs::remove(wav);
  EXPECT_EQ(f.Open(true), 0) << "kept, not opened again";
  EXPECT_EQ(f.Open(false), kCWFileNotFound) << "another permission opens again";

  float buffer[4];
  long count = 2;
  CAuFileIO never;
  // The handle is checked before the arguments, so valid arguments still give the not-open status.
  EXPECT_EQ(never.ReadFloat(buffer, 0, &count), kCWNotOpenForWriting);
}

// Checks the computed format fields first, then reads the samples back with an independent
// library, so an error shared by the class's own reader and writer could not hide.
TEST(CAuFileIO, CreatedFilesCarryThePlatformFormatAndReadBack) {
  Scratch s;
  struct Case {
    const char* name;
    std::uint32_t type;
    int bits;
    std::uint32_t flags;
    std::uint32_t frameBytes;
  };
  // The last two columns are the format flags and the frame size. Frame sizes are 2 × 2, 2 × 4 and
  // 2 × 3 bytes; flags 14 mean packed, signed and big-endian, and 9 means packed and float.
  const Case cases[] = {{"a.aif", FourCC("AIFF"), 16, 14, 4}, {"a.wav", FourCC("WAVE"), 32, 9, 8},
                        {"a.caf", FourCC("caff"), 24, 14, 6}};
  std::vector<float> signal(2 * 300);
  // Samples are interleaved: index 5 is frame 2 of channel 1.
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = kit::file_testing::test_sample(static_cast<long>(i / 2), static_cast<int>(i % 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = s / c.name;
    {
      // The inner scope matters: the destructor closes the file before the other library opens it.
      CAuFileIO f;
      ASSERT_EQ(f.CreateAndOpen(Ref(p), 0, 2, c.bits, 44100, c.type, nullptr), 0);
      EXPECT_EQ(f.DataFormat().mFormatFlags, c.flags);
      EXPECT_EQ(f.DataFormat().mBytesPerFrame, c.frameBytes);
      EXPECT_EQ(f.WriteFloat(signal.data(), 0, 300), 0);
    }
    const Audio a = read_sndfile(p);
    ASSERT_EQ(a.frames, 300);
    // The tolerance is one step of a 16-bit sample, the coarsest width among the cases.
    for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(a.samples[i], signal[i], 1.0 / 32768) << i;
  }
  CAuFileIO f;
  // The first case left a.aif in the scratch directory, so creation must refuse rather than
  // overwrite it.
  EXPECT_EQ(f.CreateAndOpen(Ref(s / "a.aif"), 0, 2, 16, 44100, FourCC("AIFF"), nullptr), kCWFileExists);
}

// Uses 24-bit samples because they are narrower than a float and have no native integer type,
// which exposes mistakes in byte limits and swapping.
TEST(CAuFileIO, ReadsAreLimitedByTheFloatBufferAndWritesSwapTheCallersSamples) {
  Scratch s;
  const fs::path p = s / "a.aif";
  write_sndfile(p, SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 2, 44100, 1500);
  const Audio ref = read_sndfile(p);
  OSStatus status = 0;
  CAuFileIO f(&status, Ref(p), true);
  ASSERT_EQ(status, 0);
  EXPECT_TRUE(f.Swapped());
  // The four extra floats are guards. 1000 stereo frames need exactly 2000 floats, so a changed
  // buffer[2000] would mean the read ran past its limit.
  std::vector<float> buffer(2000 + 4, 42.0f);
  long count = 1000;
  ASSERT_EQ(f.ReadFloat(buffer.data(), 0, &count), 0);
  EXPECT_EQ(count, 1000) << "the byte limit is the float buffer's 8000 bytes, not 6000";
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 2000, ref.samples.begin()));
  EXPECT_EQ(buffer[2000], 42.0f);

  // Two 24-bit samples in host order (little-endian): 0x400000 and -0x400000.
  std::uint8_t samples[6] = {0x00, 0x00, 0x40, 0x00, 0x00, 0xC0};
  // One stereo frame at frame 10 covers interleaved samples 20 and 21, which are the ones checked
  // below.
  ASSERT_EQ(f.WriteData(samples, 10, 1), 0);
  EXPECT_EQ(samples[0], 0x40) << "converted in place to the file's byte order";
  // Closed before the other library reads the file, so the check sees the finished contents.
  f.CloseFileAndInit();
  const Audio after = read_sndfile(p);
  // Full scale for 24 bits is 0x800000, so 0x400000 reads back as exactly 0.5 and no tolerance is
  // needed.
  EXPECT_EQ(after.samples[20], 0.5f);
  EXPECT_EQ(after.samples[21], -0.5f);

  std::int32_t value = 0x01020304;
  // ByteOrder relies on the file type learned by opening, so a file is opened just for that. Read
  // permission is enough, as only the value in memory changes.
  CAuFileIO wave(&status, Ref(p), false);
  wave.ByteOrder(&value);
  EXPECT_EQ(value, 0x04030201) << "AIFF values are reversed";
}

// Follows one chunk through absence, refusal on a read-only file, adding, finding and removal,
// then confirms that the audio is unchanged.
TEST(CAuFileIO, UserDataChunksAtIndexZero) {
  Scratch s;
  const fs::path p = s / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  const Audio before = read_sndfile(p);
  CChunkData chunk;
  CAuFileIO never;
  // A never-opened object answers differently from an open file that lacks the chunk, which gives
  // kCWNotChunkBased below.
  EXPECT_EQ(never.FindChunk(FourCC("ResU"), chunk), kCWNotOpen);
  OSStatus status = 0;
  {
    CAuFileIO readOnly(&status, Ref(p), false);
    EXPECT_EQ(readOnly.FindChunk(FourCC("ResU"), chunk), kCWNotChunkBased) << "absent";
    chunk.id = FourCC("ResU");
    // The payload is a string literal and the cast only satisfies the field's type. This record
    // must not go through ReleaseData or another FindChunk, as both would try to free it. Adding
    // only reads from it.
    chunk.data = const_cast<char*>("payload");
    chunk.size = 7;
    EXPECT_EQ(readOnly.AddChunk(chunk, 0), kCWNotOpen);
    EXPECT_FALSE(readOnly.IsVorelLoop());
  }
  CAuFileIO f(&status, Ref(p), true);
  ASSERT_EQ(f.AddChunk(chunk, 0), 1);
  CChunkData basc{};
  basc.id = FourCC("basc");
  basc.data = const_cast<char*>("loop");
  // The size must not be 0, because FindChunk treats an empty chunk as absent.
  basc.size = 4;
  ASSERT_EQ(f.AddChunk(basc, 0), 1);
  EXPECT_TRUE(f.IsVorelLoop());
  // A fresh record receives the result, so the payload it owns is one FindChunk allocated and
  // ReleaseData may free.
  CChunkData found;
  ASSERT_EQ(f.FindChunk(FourCC("ResU"), found), 1);
  const std::int64_t offset = found.chunkOffset;
  EXPECT_EQ(offset, -1);
  EXPECT_EQ(std::string(found.data, 7), "payload");
  found.ReleaseData();
  EXPECT_EQ(f.RemoveChunk(FourCC("ResU")), 0);
  EXPECT_EQ(f.FindChunk(FourCC("ResU"), found), kCWNotChunkBased);
  f.CloseFileAndInit();
  EXPECT_EQ(read_sndfile(p).samples, before.samples);
}

// Builds a user-data entry as the raw 16 UUID bytes followed by the text, so "first" gives 21
// bytes. The explicit length is needed because the array has no terminator.
std::string Entry(const std::array<std::uint8_t, 16>& uuid, const std::string& text) {
  return std::string(reinterpret_cast<const char*>(uuid.data()), 16) + text;
}

// Works on two UUIDs at once, so that replacing or removing one also shows that the other is left
// alone.
TEST(CafUserData, UuidEntriesAreReplacedFoundAndRemovedByTheirUuid) {
  Scratch s;
  const fs::path p = s / "a.caf";
  write_sndfile(p, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 44100, 200);
  const Audio before = read_sndfile(p);
  const std::array<std::uint8_t, 16> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::array<std::uint8_t, 16> b = {16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  std::vector<std::string> seen;
  // A failing ASSERT inside this lambda leaves only the lambda; the checks after the call still
  // run.
  CAudioFileIO::PerformAudioFileOperations(Ref(p), [&](kit::pal::PcmAudioFile* file) {
    const std::string first = Entry(a, "first"), other = Entry(b, "other"), second = Entry(a, "second");
    ASSERT_EQ(CAudioFileIO::AddCAFChunkToUUIDChunk(file, a.data(), static_cast<std::uint32_t>(first.size()), first.data()), 0);
    ASSERT_EQ(CAudioFileIO::AddCAFChunkToUUIDChunk(file, b.data(), static_cast<std::uint32_t>(other.size()), other.data()), 0);
    // Has the same UUID as the first entry, so it must replace that one instead of standing beside
    // it.
    ASSERT_EQ(CAudioFileIO::AddCAFChunkToUUIDChunk(file, a.data(), static_cast<std::uint32_t>(second.size()), second.data()), 0);
    CAudioFileIO::ForAllUUIDChunksPerformBlock(file, [&](const std::array<std::uint8_t, 16>& uuid,
                                                         std::unique_ptr<std::uint8_t[]> bytes, std::uint32_t size,
                                                         int, bool&) {
      // The block receives the whole entry, so the 16 UUID bytes are skipped to get the text, and
      // the suffix records which UUID was passed along.
      seen.push_back(std::string(reinterpret_cast<const char*>(bytes.get()) + 16, size - 16) + (uuid == a ? "@a" : "@b"));
    });
    std::uint32_t size = 0;
    std::uint8_t* bytes = nullptr;
    ASSERT_EQ(CAudioFileIO::FindCAFChunkInUUIDChunk(file, a.data(), &size, &bytes), 0);
    // The lookup returns the UUID together with the text, in an array the caller has to delete.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), second);
    delete[] bytes;

    // Two entries with one UUID next to each other both go.
    ASSERT_EQ(file->set_user_data(kit::pal::kUUIDUserData, 2, static_cast<std::uint32_t>(first.size()), first.data()), 0);
    EXPECT_EQ(CAudioFileIO::RemoveCAFChunkFromUUIDChunk(file, a.data()), 0);
    EXPECT_EQ(CAudioFileIO::FindCAFChunkInUUIDChunk(file, a.data(), &size, &bytes), kCWNotOpen);
    // The entry with the other UUID must survive the removal of both duplicates.
    EXPECT_EQ(CAudioFileIO::FindCAFChunkInUUIDChunk(file, b.data(), &size, &bytes), 0);
    delete[] bytes;
    EXPECT_EQ(CAudioFileIO::RemoveCAFChunkFromUUIDChunk(file, nullptr), 0);
  });
  // Collected before the removals. "other" comes first because the replacement was placed at the
  // end, not in the old entry's position.
  EXPECT_EQ(seen, (std::vector<std::string>{"other@b", "second@a"}));
  EXPECT_EQ(read_sndfile(p).samples, before.samples);
}

}  // namespace
