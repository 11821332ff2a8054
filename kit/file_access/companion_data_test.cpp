// Companion data: where a stored chunk goes for chunk files and for other
// files, the legacy sidecar's precedence, the loop-file flag and replacement.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/chunk_data.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_access/testing/files.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Ref;
using kit::file_testing::Audio;
using kit::file_testing::fmt_payload;
using kit::file_testing::le;
using kit::file_testing::read_bytes;
using kit::file_testing::read_sndfile;
using kit::file_testing::run_ffmpeg;
using kit::file_testing::Scratch;
using kit::file_testing::wave_file;
using kit::file_testing::write_sndfile;

constexpr std::uint32_t kResU = FourCC("ResU");

// The chunk only borrows the string's bytes. Casting away const is sound because CFileUtilAddData
// reads them and lets the callback change a copy.
OSStatus Store(const fs::path& p, const std::string& payload, long flags = 0) {
  CChunkData chunk;
  chunk.id = kResU;
  chunk.data = const_cast<char*>(payload.data());
  chunk.size = static_cast<std::int64_t>(payload.size());
  return CFileUtilAddData(Ref(p), chunk, "mre", flags, nullptr);
}

// The stored payload, or "<status N>".
std::string Load(const fs::path& p) {
  CChunkData chunk;
  chunk.id = kResU;
  const OSStatus status = CFileUtilReadData(Ref(p), chunk, "mre", nullptr);
  if (status != 0) return "<status " + std::to_string(status) + ">";
  // The bytes are copied out before ReleaseData gives up the buffer they live in.
  std::string s(chunk.data, static_cast<std::size_t>(chunk.size));
  chunk.ReleaseData();
  return s;
}

// Removal looks only at the id, so the chunk carries no payload.
OSStatus Remove(const fs::path& p) {
  CChunkData chunk;
  chunk.id = kResU;
  return CFileUtilRemoveData(Ref(p), chunk, "mre");
}

// A real MP3 of 0.3 seconds, made by ffmpeg: a file that cannot hold chunks, which sends every
// store to the companion.
fs::path Mp3(const Scratch& s) {
  const fs::path p = s / "song.mp3";
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.3", "-c:a", "libmp3lame", p.string()});
  return p;
}

TEST(CompanionData, FilesWithoutChunksGetACompanionThatOutlivesItsLastChunk) {
  Scratch s;
  const fs::path mp3 = Mp3(s);
  const std::string original = read_bytes(mp3);
  ASSERT_EQ(Store(mp3, "result"), 0);
  // Byte equality shows that the store went elsewhere and left the audio file untouched.
  EXPECT_EQ(read_bytes(mp3), original);
  const fs::path companion = s / "song.mamd";
  ASSERT_TRUE(fs::exists(companion));
  // A header-only mono 16-bit AIFF at 44.1 kHz.
  const Audio header = read_sndfile(companion);
  EXPECT_EQ(header.frames, 0);
  EXPECT_EQ(header.channels, 1);
  EXPECT_EQ(header.rate, 44100);
  EXPECT_EQ(Load(mp3), "result");

  EXPECT_EQ(Remove(mp3), 0);
  // Removing the only chunk empties the companion but does not delete it, so the load that follows
  // opens it, finds nothing and ends in -1.
  EXPECT_TRUE(fs::exists(companion));
  EXPECT_EQ(Load(mp3), "<status -1>");
}

TEST(CompanionData, ChunkFilesKeepTheirDataInsideAndTheSecondStoreReplacesTheFirst) {
  Scratch s;
  const fs::path wav = s / "song.wav";
  write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 1000);
  const Audio before = read_sndfile(wav);
  ASSERT_EQ(Store(wav, "first"), 0);
  ASSERT_EQ(Store(wav, "second, longer"), 0);
  EXPECT_FALSE(fs::exists(s / "song.mamd"));
  EXPECT_EQ(Load(wav), "second, longer");
  {
    CAudioFileIO f(Ref(wav), 0);
    CChunkData last;
    // Id 0 yields the last chunk in the file. Finding ResU at that same offset shows that the
    // longer second payload did not leave the first one behind.
    f.FindChunk(0, last);
    const std::int64_t lastOffset = last.chunkOffset;
    long size = 0;
    long long offset = 0, next = 0;
    ASSERT_EQ(f.FindChunk(kResU, nullptr, &size, &offset, &next), 1);
    EXPECT_EQ(offset, lastOffset) << "one ResU chunk, the last one";
  }
  // Adding and replacing chunks rewrites parts of the file, so the decoded samples are compared
  // with those taken before the first store.
  const Audio after = read_sndfile(wav);
  EXPECT_EQ(after.frames, before.frames);
  EXPECT_EQ(after.samples, before.samples);
  EXPECT_EQ(Remove(wav), 0);
  EXPECT_EQ(Load(wav), "<status -1>");
}

TEST(CompanionData, LegacySidecarIsReadFirstKeptUpToDateAndDroppedWhenEmpty) {
  Scratch s;
  const fs::path mp3 = Mp3(s);
  // The sidecar has to exist before the store; only then does CFileUtilAddData write it again
  // beside the companion.
  const fs::path sidecar = s.write("song.mre", "old sidecar");
  ASSERT_EQ(Store(mp3, "new result"), 0);
  EXPECT_EQ(read_bytes(sidecar), "new result");
  // Now the sidecar and the companion hold different text, so the next load reveals which of them
  // is read first.
  s.write("song.mre", "edited by hand");
  EXPECT_EQ(Load(mp3), "edited by hand");

  // An empty sidecar is deleted and the search goes on to the companion.
  s.write("song.mre", "");
  // This load both deletes the empty sidecar and returns what the first store left in the
  // companion.
  EXPECT_EQ(Load(mp3), "new result");
  EXPECT_FALSE(fs::exists(sidecar));
  // No sidecar is created anew.
  ASSERT_EQ(Store(mp3, "again"), 0);
  EXPECT_FALSE(fs::exists(sidecar));
  EXPECT_EQ(Load(mp3), "again");
}

// Flag 1 takes effect only when the file has both beats and transients, so the WAVE is built by
// hand with an acid and a strc chunk.
TEST(CompanionData, LoopFilesKeepNewDataOutWhenAsked) {
  Scratch s;
  const auto acid = le().u32(2).u8(57).zeros(7).u32(8).zeros(8);  // 8 beats
  auto strc = le();
  strc.zeros(28);
  // Each record takes 8 + 4 + 20 = 32 bytes, with positions 0, 1000 and 2000, giving a transient
  // count above zero.
  for (std::uint32_t k = 0; k < 3; ++k) strc.zeros(8).u32(1000 * k).zeros(20);
  auto chunks = le();
  chunks.chunk("fmt ", fmt_payload(1, 1, 44100, 16)).chunk("acid", acid).chunk("strc", strc);
  chunks.chunk("data", le().zeros(2000));
  const fs::path loop = s.write("loop.wav", wave_file(chunks));
  ASSERT_EQ(Store(loop, "old"), 0);
  // Status 0 does not mean stored here: the old chunk is removed first, then the flag ends the
  // call early.
  EXPECT_EQ(Store(loop, "new", 1), 0);
  EXPECT_EQ(Load(loop), "<status -1>") << "the old data is gone and nothing new stored";
  EXPECT_EQ(Store(loop, "new", 0), 0);
  EXPECT_EQ(Load(loop), "new");
}

// A folder gets the same -43 as a missing path, since both fail the regular entry test before
// anything is removed or created.
TEST(CompanionData, MissingFilesAndFolders) {
  Scratch s;
  EXPECT_EQ(Store(s / "missing.wav", "x"), kCWFileNotFound);
  EXPECT_EQ(Load(s / "missing.wav"), "<status -43>");
  EXPECT_EQ(Store(s.path(), "x"), kCWFileNotFound);
  EXPECT_EQ(Load(s.path()), "<status -43>");
  EXPECT_FALSE(fs::exists(s / "missing.mamd"));
}

TEST(CompanionData, TheByteOrderCallbackSeesTheCopyBothWays) {
  Scratch s;
  const fs::path wav = s / "song.wav";
  write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 10);
  // Reverses the payload on the way in and back on the way out.
  auto reverse = [](void* payload, long size, unsigned char) {
    auto* p = static_cast<char*>(payload);
    std::reverse(p, p + size);
  };
  std::string payload = "abc";
  CChunkData chunk;
  chunk.id = kResU;
  chunk.data = payload.data();
  chunk.size = 3;
  ASSERT_EQ(CFileUtilAddData(Ref(wav), chunk, "mre", 0, reverse), 0);
  EXPECT_EQ(payload, "abc") << "the caller's payload is not touched";
  // Load passes no callback, so it shows the bytes as they lie in the file.
  EXPECT_EQ(Load(wav), "cba") << "stored reversed";
  CChunkData read;
  read.id = kResU;
  ASSERT_EQ(CFileUtilReadData(Ref(wav), read, "mre", reverse), 0);
  EXPECT_EQ(std::string(read.data, 3), "abc");
  read.ReleaseData();
}

}  // namespace
