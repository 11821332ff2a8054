// Transients and loop information: the CAF transient list round trip, the
// other places a transient list is stored, and loop beat counts and tempi.
#include "kit/file_access/loop_info.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/chunk_data.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_access/testing/files.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Ref;
using kit::file_testing::be;
using kit::file_testing::Bytes;
using kit::file_testing::read_bytes;
using kit::file_testing::Scratch;
using kit::file_testing::write_sndfile;

// A CAF loop: PCM with the loop metadata "uuid" chunk (8 beats in 4/4).
fs::path CafLoop(const Scratch& s, const std::string& name, bool withBeats) {
  const fs::path p = s / name;
  write_sndfile(p, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 44100, 88200);
  if (withBeats) {
    Bytes meta = be();
    // The payload is 16 identifying bytes, a big-endian count of pairs, then each key and value as
    // a string. The count of 2 has to match the two pairs appended on the next line.
    meta.raw(std::string("\x29\x81\x92\x73\xb5\xbf\x4a\xef\xb7\x8d\x62\xd1\xef\x90\xbb\x2c", 16)).u32(2);
    meta.cstr("beat count").cstr("8").cstr("time signature").cstr("4/4");
    CAudioFileIO f(Ref(p), kCFileIOReadWrite);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so compiles
    // only in a void function.
    EXPECT_EQ(f.AddChunk(FourCC("uuid"), meta.str().data(), static_cast<long>(meta.size()), false), 1);
  }
  return p;
}

std::vector<std::int64_t> Positions(const CTransients& list) {
  std::vector<std::int64_t> out;
  for (const CTransient& t : list) out.push_back(t.start);
  return out;
}

TEST(Transients, CafTransientListsRoundTripAndLeaveTheLoopMetadata) {
  Scratch s;
  const fs::path loop = CafLoop(s, "loop.caf", true);
  // Positions 5 and 6 appear nowhere in the second list, so an entry left over from the first
  // write would show up in the comparisons below.
  const long first[2] = {5, 6};
  WriteCAFTransientChunk(Ref(loop), first, 2);
  const long positions[3] = {0, 22050, 44100};
  WriteCAFTransientChunk(Ref(loop), positions, 3);

  // Filling with -1 makes a slot the parser leaves alone differ from each expected position, 0
  // included. The 24 passed below is the buffer's size in bytes, three times 8.
  std::vector<std::int64_t> parsed(3, -1);
  AudioFileInfo info;
  ASSERT_EQ(GetAudioFileInfo(Ref(loop), &info, parsed.data(), 24, eGetTransients), 0);
  EXPECT_EQ(parsed, (std::vector<std::int64_t>{0, 22050, 44100}));
  // The metadata stores 8 beats while the field counts eighth notes, hence 16.
  EXPECT_EQ(info.beatCount, 16.0f) << "the loop metadata survived the replacement";
  CTransients list;
  ASSERT_TRUE(LoadTransientsFromFilePath(&list, loop.c_str()));
  EXPECT_EQ(Positions(list), (std::vector<std::int64_t>{0, 22050, 44100}));
  EXPECT_EQ(list[1].weight, 0.000001f);
  EXPECT_EQ(list[1].secondWeight, 0.000001f);
  EXPECT_EQ(kit::file_testing::read_sndfile(loop).frames, 88200);

  // Without a beat count the header reports no transients.
  const fs::path plain = CafLoop(s, "plain.caf", false);
  WriteCAFTransientChunk(Ref(plain), positions, 3);
  ASSERT_EQ(GetAudioFileInfo(Ref(plain), &info, nullptr, 0, eGetNone), 0);
  EXPECT_EQ(info.numTransients, 0);
  // The list still holds three entries from the earlier load, so the emptiness check proves that a
  // failed load clears it too.
  EXPECT_FALSE(LoadTransientsFromFilePath(&list, plain.c_str()));
  EXPECT_TRUE(list.empty());

  // Other files are left as they were.
  const fs::path wav = s / "a.wav";
  write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  const std::string before = read_bytes(wav);
  WriteCAFTransientChunk(Ref(wav), positions, 3);
  EXPECT_EQ(read_bytes(wav), before);
}

// A stored transient data block: 1024 header bytes, then 36-byte records.
std::string TransientBlock(const std::vector<std::pair<std::int64_t, float>>& records) {
  Bytes b = be();
  b.zeros(1024);
  // Each record is 8 bytes of position, 4 of strength and 24 of zeros, 36 in total.
  for (const auto& [position, strength] : records) b.u64(static_cast<std::uint64_t>(position)).f32(strength).zeros(24);
  return b.str();
}

TEST(Transients, DataBlocksFromTheCompanionFilesAndTheFile) {
  Scratch s;
  const fs::path wav = s / "song.wav";
  write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  CTransients list;
  EXPECT_FALSE(LoadTransientsFromFilePath(&list, wav.c_str()));

  // The file's own 'KDBM' chunk.
  const std::string own = TransientBlock({{10, 0.5f}, {20, 0.25f}});
  {
    // The inner scope ends the writing handle before the loader opens the same file.
    CAudioFileIO f(Ref(wav), kCFileIOReadWrite);
    ASSERT_EQ(f.AddChunk(FourCC("KDBM"), own.data(), static_cast<long>(own.size()), false), 1);
  }
  ASSERT_TRUE(LoadTransientsFromFilePath(&list, wav.c_str()));
  EXPECT_EQ(Positions(list), (std::vector<std::int64_t>{10, 20}));
  EXPECT_EQ(list[0].weight, 0.5f);
  EXPECT_EQ(list[0].secondWeight, 0.000001f);

  // The companion metadata file comes before it.
  const std::string companion = TransientBlock({{30, 1.0f}});
  CChunkData chunk;
  chunk.id = FourCC("KDBM");
  // The chunk only borrows the string's bytes, so the string has to outlive the AddChunk call; the
  // cast is there because the field is a non-const pointer.
  chunk.data = const_cast<char*>(companion.data());
  chunk.size = static_cast<std::int64_t>(companion.size());
  {
    CAudioFileIO mamd;
    ASSERT_EQ(mamd.CreateAndOpenCommon(Ref(s / "song.mamd"), 0, kAudioBusFormatMono, 0, 16, 44100, FourCC("AIFF"), true), 0);
    ASSERT_EQ(mamd.AddChunk(chunk, false), 1);
  }
  ASSERT_TRUE(LoadTransientsFromFilePath(&list, wav.c_str()));
  // One entry instead of three shows that the first source found supplies the whole list; sources
  // are not merged.
  EXPECT_EQ(Positions(list), (std::vector<std::int64_t>{30}));

  // The ".mlb" file before both; an empty one is deleted and passed over.
  s.write("song.mlb", "");
  ASSERT_TRUE(LoadTransientsFromFilePath(&list, wav.c_str()));
  EXPECT_FALSE(fs::exists(s / "song.mlb"));
  // The 7 bytes of trailing text are too short for a 36-byte record, so the list ends after three.
  s.write("song.mlb", TransientBlock({{40, 0.75f}, {50, 0.5f}, {60, 0.25f}}) + "partial");
  ASSERT_TRUE(LoadTransientsFromFilePath(&list, wav.c_str()));
  EXPECT_EQ(Positions(list), (std::vector<std::int64_t>{40, 50, 60}));
  // A block of only its header holds nothing.
  s.write("song.mlb", TransientBlock({}));
  // The .mamd file and the wav's own chunk still hold transients here, so false means that a block
  // with no records ends the search.
  EXPECT_FALSE(LoadTransientsFromFilePath(&list, wav.c_str()));

  EXPECT_FALSE(LoadTransientsFromFilePath(nullptr, wav.c_str()));
  EXPECT_FALSE(LoadTransientsFromFilePath(&list, (s / "missing.wav").c_str()));
}

TEST(LoopInfo, BeatCountsAndTempi) {
  struct Case {
    const char* name;
    std::int64_t frames;
    int beats;
    float beatCount;  // already in the header
    bool oneShot;
    float expected;
  };
  // Eight eighths over 4 s are 60 BPM, doubled once to 120, giving 16; over 8 s they are 30 BPM,
  // doubled twice, giving 32. The limits at 44100 Hz are 75600 frames (240/140 s) and 2646000
  // frames (60 s), and the two length cases lie one frame outside them.
  const Case cases[] = {
      {"4 s at 120 BPM", 176400, 1, 0, false, 16},       {"2 s halves to 120 BPM", 88200, 1, 0, false, 8},
      {"8 s doubles to 120 BPM", 352800, 1, 0, false, 32}, {"a beat count already", 176400, 1, 16, false, 0},
      {"a one-shot", 176400, 1, 0, true, 0},              {"shorter than four beats", 75599, 1, 0, false, 0},
      {"longer than a minute", 2646001, 1, 0, false, 0},  {"no beats asked", 176400, 0, 0, false, 0},
      {"negative beats", 176400, -3, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioFileInfo info{};
    info.sampleRate = 44100;
    info.numFrames = c.frames;
    info.beatCount = c.beatCount;
    info.isOneShot = c.oneShot ? 1 : 0;
    EXPECT_EQ(CalculateBeatCountForFile(&info, c.beats, 0), c.expected);
  }
  AudioFileInfo loop{};
  loop.sampleRate = 44100;
  loop.numFrames = 176400;
  loop.beatCount = 16;
  // 16 eighths are 8 beats in 4 s, or 120 BPM, so the tempo is returned in units of 1/10000 BPM.
  EXPECT_EQ(loop.VorelLoopTempo(), 1200000);
  loop.numFrames = 0;
  EXPECT_EQ(loop.VorelLoopTempo(), 0);
}

}  // namespace
