// Data chunks: which match is found, removal by renaming or cutting, odd
// sizes, the RIFF/RF64 switch on sparse files near 4 GiB, size limits, and
// after every edit the audio as libsndfile reads it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_access/testing/files.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Ref;
using kit::file_testing::Audio;
using kit::file_testing::be;
using kit::file_testing::Bytes;
using kit::file_testing::fmt_payload;
using kit::file_testing::le;
using kit::file_testing::read_bytes;
using kit::file_testing::read_sndfile;
using kit::file_testing::read_sndfile_range;
using kit::file_testing::Scratch;
using kit::file_testing::wave_file;
using kit::file_testing::write_sndfile;

constexpr std::uint32_t kResU = FourCC("ResU");

std::string Payload(CAudioFileIO& f, std::uint32_t id) {
  CChunkData chunk;
  if (f.FindChunk(id, chunk) != 1) return "<none>";
  std::string s(chunk.data ? chunk.data : "", static_cast<std::size_t>(chunk.size));
  chunk.ReleaseData();
  return s;
}

// libsndfile reads the same frames and samples as before the edits.
void ExpectSameAudio(const fs::path& p, const Audio& before) {
  // The file is opened afresh by an independent reader, so a wrong container or data size on disk
  // shows up even if the edited object still agrees with itself.
  const Audio after = read_sndfile(p);
  EXPECT_EQ(after.frames, before.frames);
  EXPECT_EQ(after.samples, before.samples);
}

TEST(Chunks, IffFindsTheLastMatchAndRemovesThemAll) {
  Scratch s;
  const fs::path p = s / "a.aif";
  write_sndfile(p, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, 500);
  const Audio before = read_sndfile(p);
  const auto length = fs::file_size(p);
  CAudioFileIO f(Ref(p), kCFileIOReadWrite);
  ASSERT_EQ(f.AddChunk(kResU, "first", 5, false), 1);
  ASSERT_EQ(f.AddChunk(kResU, "second!", 7, false), 1);
  // Both chunks are in the file; the walk runs to the end and keeps overwriting its match, so the
  // later one is returned.
  EXPECT_EQ(Payload(f, kResU), "second!");
  ExpectSameAudio(p, before);

  long size = 0;
  long long offset = 0, next = 0;
  // A null payload pointer asks for the position and size without loading the bytes.
  ASSERT_EQ(f.FindChunk(kResU, nullptr, &size, &offset, &next), 1);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(next, offset + 8 + 7 + 1) << "the pad byte belongs to the chunk";
  EXPECT_EQ(next, static_cast<long long>(fs::file_size(p)));

  EXPECT_EQ(f.RemoveChunk(kResU), 0);
  EXPECT_EQ(Payload(f, kResU), "<none>");
  // One call cuts both chunks, 8 + 7 + 1 and 8 + 5 + 1 bytes, as they lie after the audio data.
  // The file is back at its first length, 30 bytes shorter.
  EXPECT_EQ(fs::file_size(p), length);
  ExpectSameAudio(p, before);
}

TEST(Chunks, CafFindsTheFirstMatchAndRemovesOnePerCall) {
  Scratch s;
  const fs::path p = s / "a.caf";
  write_sndfile(p, SF_FORMAT_CAF | SF_FORMAT_PCM_24, 1, 48000, 300);
  const Audio before = read_sndfile(p);
  CAudioFileIO f(Ref(p), kCFileIOReadWrite);
  ASSERT_EQ(f.AddChunk(kResU, "one", 3, false), 1);
  ASSERT_EQ(f.AddChunk(kResU, "two", 3, false), 1);
  EXPECT_EQ(Payload(f, kResU), "one");
  // The two chunks take 12 + 3 bytes each, with no pad. Cutting the first moves the second down,
  // and the next search finds it in that place.
  EXPECT_EQ(f.RemoveChunk(kResU), 0);
  EXPECT_EQ(Payload(f, kResU), "two");
  EXPECT_EQ(f.RemoveChunk(kResU), 0);
  EXPECT_EQ(Payload(f, kResU), "<none>");
  ExpectSameAudio(p, before);
}

// fmt, a "ResU" chunk before the audio data, data of known samples.
std::string WaveWithChunkBeforeData() {
  Bytes samples = le();
  // The highest sample is 99 * 300 = 29700, which fits a signed 16-bit value.
  for (int i = 0; i < 100; ++i) samples.u16(static_cast<std::uint16_t>(i * 300));
  Bytes chunks = le();
  // The container header takes 12 bytes and fmt 24, so "ResU" starts at 36. Its 8 + 5 + 1 bytes
  // put the data chunk at 50 and the first sample at 58.
  chunks.chunk("fmt ", fmt_payload(1, 1, 44100, 16)).chunk("ResU", le().raw("early")).chunk("data", samples);
  return wave_file(chunks);
}

TEST(Chunks, ChunksBeforeTheDataAreRenamedAndFreeChunksCutWithTheDataFollowing) {
  Scratch s;
  const fs::path p = s.write("a.wav", WaveWithChunkBeforeData());
  const Audio before = read_sndfile(p);
  const auto length = fs::file_size(p);
  CAudioFileIO f(Ref(p), kCFileIOReadWrite);
  const std::int64_t dataOffset = f.mInfo.dataOffset;

  EXPECT_EQ(f.RemoveChunk(kResU), 0);
  EXPECT_EQ(fs::file_size(p), length) << "nothing moves";
  // Only the four id bytes at 36 change; size and payload stay, so the walk still steps over the
  // chunk to the data.
  EXPECT_EQ(read_bytes(p).substr(36, 4), "free");
  EXPECT_EQ(f.mInfo.dataOffset, dataOffset);

  // A chunk that is already "free" cannot be disposed of by renaming, so this call takes the
  // cutting path and the data chunk moves from 50 to 36.
  EXPECT_EQ(f.RemoveChunk(FourCC("free")), 0);
  EXPECT_EQ(fs::file_size(p), length - 14) << "header, five bytes and the pad";
  // The open object follows the data it moved.
  EXPECT_EQ(f.mInfo.dataOffset, dataOffset - 14);
  std::vector<float> got(100);
  // This reads through the object that did the edit. It would return shifted samples if the object
  // kept its old data offset.
  ASSERT_EQ(f.Read(got.data(), 0, 100L), 0);
  EXPECT_EQ(got, before.samples);
  ExpectSameAudio(p, before);
}

TEST(Chunks, OddSizesWithAndWithoutTheirPadByte) {
  Scratch s;
  Bytes samples = le();
  for (int i = 0; i < 10; ++i) samples.u16(static_cast<std::uint16_t>(1000 * i));
  // "odd " has no pad byte: the walk goes on right after it.
  Bytes chunks = le();
  chunks.chunk("fmt ", fmt_payload(1, 1, 8000, 16)).chunk("data", samples).chunk("odd ", le().raw("abc"), false);
  // "odd " starts at 64 and its payload ends at 75. The byte there is the 'n' of "next", not zero,
  // so the walk takes 75 as the next header.
  chunks.chunk("next", le().raw("xy"));
  const fs::path p = s.write("a.wav", wave_file(chunks));
  const Audio before = read_sndfile(p);
  {
    CAudioFileIO f(Ref(p), 0);
    EXPECT_EQ(Payload(f, FourCC("odd ")), "abc");
    EXPECT_EQ(Payload(f, FourCC("next")), "xy");
  }

  // A last chunk of odd size followed by two stray bytes inside the container:
  // adding after it stretches it to the end, then appends.
  Bytes tail = le();
  // "last" starts at 64 with a payload of 3, and the stray bytes bring the end to 77. The room is
  // 77 - 64 - 8 = 5, so AddChunk rewrites the size field from 3 to 5.
  tail.chunk("fmt ", fmt_payload(1, 1, 8000, 16)).chunk("data", samples).chunk("last", le().raw("abc"), false);
  tail.raw("zz");
  const fs::path q = s.write("b.wav", wave_file(tail));
  const std::string original = read_bytes(q);
  {
    CAudioFileIO f(Ref(q), kCFileIOReadWrite);
    ASSERT_EQ(f.AddChunk(kResU, "new", 3, false), 1);
    EXPECT_EQ(Payload(f, FourCC("last")), "abczz");
    EXPECT_EQ(Payload(f, kResU), "new");
  }
  const std::string edited = read_bytes(q);
  // The stretch itself adds no bytes; the growth is the new chunk's header, payload and pad.
  EXPECT_EQ(edited.size(), original.size() + 8 + 3 + 1);
  // The container field at byte 4 must hold the file size less 8, here 89 - 8 = 81.
  EXPECT_EQ(le().u32(static_cast<std::uint32_t>(edited.size() - 8)).str(), edited.substr(4, 4));
  ExpectSameAudio(q, before);
}

TEST(Chunks, ReplacingFindingTheLastChunkAndStatuses) {
  Scratch s;
  const fs::path p = s / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  const Audio before = read_sndfile(p);
  CAudioFileIO f(Ref(p), kCFileIOReadWrite);
  EXPECT_EQ(f.AddChunk(kResU, "a", 1, true), 1) << "replacing nothing adds";
  EXPECT_EQ(f.AddChunk(kResU, "bb", 2, true), 1);
  EXPECT_EQ(Payload(f, kResU), "bb");
  CChunkData last;
  // The return value is 0 although the chunk was found; for identifier 0 the filled offsets are
  // the answer.
  EXPECT_EQ(f.FindChunk(0, last), 0);
  // (Copies: a packed field cannot bind to a reference.)
  const std::int64_t lastOffset = last.chunkOffset, lastNext = last.nextOffset;
  EXPECT_EQ(lastNext, static_cast<std::int64_t>(fs::file_size(p)));
  // Ten bytes are the 8-byte header and the payload "bb", which is even and needs no pad.
  EXPECT_EQ(lastOffset, lastNext - 10) << "the last chunk is the one just added";
  long size = 0;
  long long offset = 0;
  // The payload pointer may be null, but the three other outputs are required.
  EXPECT_EQ(f.FindChunk(kResU, nullptr, &size, &offset, nullptr), kCWParamErr);
  ExpectSameAudio(p, before);

  CAudioFileIO closed;
  EXPECT_EQ(closed.FindChunk(kResU, last), kCWNotOpen);
  const fs::path text = s.write("a.mp3", "not audio at all, but long enough to read");
  CAudioFileIO other(Ref(text), kCFileIOReadWrite);
  EXPECT_EQ(other.FindChunk(kResU, last), kCWNotChunkBased);
  // Adding to a file without chunks gives 0 rather than an error status, unlike the search just
  // above.
  EXPECT_EQ(other.AddChunk(kResU, "x", 1, false), 0);
  CAudioFileIO readOnly(Ref(p), 0);
  EXPECT_EQ(readOnly.AddChunk(kResU, "x", 1, false), kCWNotWritable);
}

TEST(Chunks, SizesTheirFieldsCannotHoldAreRefusedBeforeAnythingIsWritten) {
  Scratch s;
  const fs::path aiff = s / "a.aif";
  write_sndfile(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 44100, 100);
  const fs::path wave = s / "a.wav";
  write_sndfile(wave, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  // Only the size is told: a payload read would run outside this byte.
  const char one = 'x';
  // Each size is one more than its format's field can hold: 0x7FFFFFFF for AIFF and 0xFFFFFFFF for
  // WAVE. AddChunk must refuse before it touches the payload pointer.
  for (const auto& [p, size] : {std::pair{aiff, 0x80000000L}, std::pair{wave, 0x100000000L}}) {
    SCOPED_TRACE(p.filename().string());
    const std::string original = read_bytes(p);
    CAudioFileIO f(Ref(p), kCFileIOReadWrite);
    EXPECT_EQ(f.AddChunk(kResU, &one, size, false), kCWSizeTooLarge);
    // Closed before the comparison, so that anything written on closing would be noticed too.
    f.Close();
    EXPECT_EQ(read_bytes(p), original);
  }
}

// A writable memory-backed audio file holding `bytes` in `block`.
std::unique_ptr<CAudioFileIO> MemoryAudioFile(const std::string& bytes, std::shared_ptr<CWMem>& block) {
  // The block is shared with the caller, who can then inspect the bytes after an edit without
  // going through the file object.
  block = std::make_shared<CWMem>();
  block->Enter();
  block->AllocInit(static_cast<std::int64_t>(bytes.size()));
  std::memcpy(block->mData, bytes.data(), bytes.size());
  auto file = std::make_unique<CAudioFileIO>();
  file->SetCache(block);
  EXPECT_EQ(file->Open(CFileRef(), kCFileIOReadWrite | kCFileIOMemoryBacked), 0);
  return file;
}

TEST(Chunks, ALastChunkClaimingTheImpossibleIsStretchedToTheEnd) {
  // RF64 whose size table gives the last chunk 2^63 - 1 bytes.
  Bytes ds64 = le();
  // The fields are the container size, data size, frame count, entry count and one entry. That
  // makes 28 + 12 = 40 bytes, enough for one usable slot.
  ds64.u64(200).u64(4).u64(2).u32(1).tag("ResU").u64(0x7FFFFFFFFFFFFFFFull);
  Bytes chunks = le();
  chunks.chunk("ds64", ds64).chunk("fmt ", fmt_payload(1, 1, 44100, 16)).chunk("data", le().u16(1).u16(2));
  // The marker in the size field sends the lookup to the table. This chunk starts at 96 in a
  // 108-byte file, so the room is 4 bytes and its size becomes 4, the length of "tail".
  chunks.tag("ResU").u32(0xFFFFFFFFu).raw("tail");
  std::shared_ptr<CWMem> block;
  auto file = MemoryAudioFile(wave_file(chunks, "RF64", 0xFFFFFFFFu), block);
  EXPECT_EQ(file->AddChunk(FourCC("next"), "x", 1, false), 1);
  EXPECT_EQ(Payload(*file, FourCC("next")), "x");
  EXPECT_EQ(Payload(*file, kResU), "tail");
}

TEST(Chunks, LoopTransientsAreRewritten) {
  Scratch s;
  const fs::path p = s / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  CAudioFileIO f(Ref(p), kCFileIOReadWrite);
  const std::int64_t positions[2] = {0, 22050};
  EXPECT_FALSE(f.ReplaceVorelLoopTransients(positions, 2)) << "no trns chunk";
  // The filler also covers the old count at bytes 72 to 75, so the checks below show that 72 bytes
  // survive and the count is replaced.
  const std::string head(76, '\x11');
  ASSERT_EQ(f.AddChunk(FourCC("trns"), head.data(), 76, false), 1);
  EXPECT_TRUE(f.ReplaceVorelLoopTransients(positions, 2));
  const std::string payload = Payload(f, FourCC("trns"));
  ASSERT_EQ(payload.size(), 76u + 48u);
  EXPECT_EQ(payload.substr(0, 72), std::string(72, '\x11'));
  Bytes expected = be();
  // After the count of 2, each record is a 16-bit 1, two zero bytes, the 32-bit position and 16
  // zero bytes, 24 in all.
  expected.u32(2).u16(1).u16(0).u32(0).zeros(16).u16(1).u16(0).u32(22050).zeros(16);
  EXPECT_EQ(payload.substr(72), expected.str());
}

TEST(Chunks, MemoryBackedFilesTakeChunksToo) {
  const std::string bytes = WaveWithChunkBeforeData();
  std::shared_ptr<CWMem> block;
  auto file = MemoryAudioFile(bytes, block);
  EXPECT_EQ(file->AddChunk(FourCC("late"), "payload", 7, false), 1);
  EXPECT_EQ(Payload(*file, FourCC("late")), "payload");
  EXPECT_EQ(file->RemoveChunk(FourCC("late")), 0);
  EXPECT_EQ(block->mSize, static_cast<std::int64_t>(bytes.size()));
  // Comparing the whole block shows that the container size was restored too, not just the chunk
  // taken away.
  EXPECT_EQ(std::string(block->mData, bytes.size()), bytes);
}

std::string Head(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  return head;
}

// A WAVE file of `dataBytes` zero-valued sample bytes, sparse on disk, with a
// few known samples at both ends; `junk` bytes of reserved ds64 space.
fs::path SparseWave(const Scratch& s, const std::string& name, std::uint32_t dataBytes, std::uint32_t junk) {
  Bytes head = le();
  // The size is built from the form type (4), the JUNK chunk, fmt (8 + 16) and the data chunk. The
  // sum must stay below 2^32: with 64 reserved bytes and 0xFFFF0000 data bytes it is 0xFFFF006C.
  head.tag("RIFF").u32(4 + 8 + junk + 8 + 16 + 8 + dataBytes).tag("WAVE");
  head.chunk("JUNK", le().zeros(junk)).chunk("fmt ", fmt_payload(1, 1, 44100, 16));
  head.tag("data").u32(dataBytes);
  const fs::path p = s.write(name, head.str());
  const int fd = ::open(p.c_str(), O_RDWR);
  // Extending the file past the header leaves a hole that reads as zeros, so nearly 4 GiB of audio
  // takes little disk space.
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(head.size()) + dataBytes), 0);
  const std::int16_t marks[4] = {1000, -1000, 2000, -2000};
  EXPECT_EQ(::pwrite(fd, marks, sizeof marks, static_cast<off_t>(head.size())), 8);
  EXPECT_EQ(::pwrite(fd, marks, sizeof marks, static_cast<off_t>(head.size() + dataBytes - 8)), 8);
  ::close(fd);
  return p;
}

TEST(Chunks, RiffTurnsRf64PastFourGigabytesAndBackBelow) {
  Scratch s;
  // 28 bytes is the smallest reserve that can become a ds64 chunk and has no entry slots; 64 bytes
  // has room for three.
  for (const std::uint32_t junk : {28u, 64u}) {
    SCOPED_TRACE(junk);
    // This leaves 0x10000 bytes below 4 GiB. The 0x20000-byte payload added below carries the
    // container over the limit, and removing it brings the size back under.
    const std::uint32_t dataBytes = 0xFFFF0000u;
    const fs::path p = SparseWave(s, "big" + std::to_string(junk) + ".wav", dataBytes, junk);
    const long frames = dataBytes / 2;
    const std::vector<float> start = read_sndfile_range(p, 0, 4);
    const std::vector<float> end = read_sndfile_range(p, frames - 4, 4);
    ASSERT_EQ(start.size(), 4u);

    const std::string payload(128 * 1024, 'r');
    {
      CAudioFileIO f(Ref(p), kCFileIOReadWrite);
      ASSERT_EQ(f.AddChunk(kResU, payload.data(), static_cast<long>(payload.size()), false), 1);
      // Finding the chunk now depends on the ds64 table, since the data chunk's own field holds
      // the marker.
      EXPECT_EQ(Payload(f, kResU), payload);
    }
    std::string head = Head(p);
    EXPECT_EQ(head.substr(0, 4), "RF64");
    EXPECT_EQ(head.substr(4, 4), std::string(4, '\xFF'));
    EXPECT_EQ(head.substr(12, 4), "ds64");
    SF_INFO info{};
    SNDFILE* sf = sf_open(p.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
    sf_close(sf);
    // The frame count must survive the switch: 4294901760 bytes at 2 bytes per frame are
    // 2147450880 frames.
    EXPECT_EQ(info.frames, frames);
    EXPECT_EQ(read_sndfile_range(p, 0, 4), start);
    EXPECT_EQ(read_sndfile_range(p, frames - 4, 4), end);

    {
      CAudioFileIO f(Ref(p), kCFileIOReadWrite);
      EXPECT_EQ(f.RemoveChunk(kResU), 0);
    }
    head = Head(p);
    EXPECT_EQ(head.substr(0, 4), "RIFF");
    EXPECT_EQ(head.substr(12, 4), "JUNK");
    // The first chunk keeps its size through both switches, so the file ends at its original
    // length.
    EXPECT_EQ(fs::file_size(p), 8u + 4 + 8 + junk + 8 + 16 + 8 + dataBytes);
    EXPECT_EQ(read_sndfile_range(p, frames - 4, 4), end);
    fs::remove(p);
  }
}

}  // namespace
