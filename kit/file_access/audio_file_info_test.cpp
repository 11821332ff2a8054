// GetAudioFileInfo: container recognition, defaults, the derived flags and
// the platform path with its cache, on files made by ffmpeg.
#include "kit/file_access/audio_file_info.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_access/testing/files.h"
#include "tb/process.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::memory_file;
using kit::file_testing::Scratch;

TEST(AudioFileInfoBasics, Rex2NotOpenAndDefaults) {
  std::string rex = "CAT ";
  // The length is passed explicitly because a plain literal would end at its first NUL. The
  // big-endian size 8 covers `REX2` and the four zero bytes after it, and the whole makes up the
  // sixteen bytes that recognition looks at.
  rex += std::string("\0\0\0\x08", 4) + "REX2" + std::string(4, '\0');
  auto file = memory_file(rex);
  AudioFileInfo info;
  ASSERT_EQ(GetAudioFileInfo(file.get(), 0, &info, nullptr, 0, eGetNone), 0);
  EXPECT_EQ(info.fileType, FourCC("REX2"));
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.bitsPerSample, 16);
  EXPECT_EQ(info.numChannels, 1);
  EXPECT_EQ(info.numFrames, 8);
  EXPECT_EQ(info.isREX, 1);
  EXPECT_EQ(info.busFormat, 1);
  EXPECT_EQ(info.unityNote, 255);
  EXPECT_EQ(info.highNote, 127);
  EXPECT_EQ(info.lowVelocity, 1);
  EXPECT_EQ(info.highVelocity, 127);

  // A file object that was never opened parses with result 0 and gives the mono 44100 Hz defaults,
  // while a missing record is a parameter error.
  CFileIO closed;
  ASSERT_EQ(GetAudioFileInfo(&closed, 0, &info, nullptr, 0, eGetNone), 0);
  EXPECT_EQ(info.busFormat, 1);
  EXPECT_EQ(info.numChannels, 1);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(GetAudioFileInfo(&closed, 0, nullptr, nullptr, 0, eGetNone), -50);

  // The reference form reports the open error.
  EXPECT_EQ(GetAudioFileInfo(CFileRef("/no/such/file.wav", false), &info, nullptr, 0, eGetNone), -43);
}

TEST(AudioFileInfoBasics, DataNeedsSwapTable) {
  struct Case {
    const char* type;
    int bits;
    std::uint32_t compression;
    bool swap;
  };
  // For CAF the compression code carries the byte order: the code as it stands asks for a swap,
  // its reversed form does not. The 8-bit WAVE rows answer true because there the result means
  // unsigned samples.
  const Case cases[] = {
      {"WAVE", 8, 0, true},
      {"WAVE", 16, 0, false},
      {".WAV", 8, 0, true},
      {"AIFF", 8, FourCC("NONE"), false},
      {"AIFF", 16, FourCC("sowt"), false},
      {"AIFF", 16, FourCC("NONE"), true},
      {"caff", 16, FourCC("lpcm"), true},
      {"caff", 16, FourCCReversed(FourCC("lpcm")), false},
      {"caff", 32, FourCCReversed(FourCC("fl32")), false},
      {"caff", 32, FourCC("fl32"), true},
      {"WAVE", 16, FourCC("COMP"), false},
      {"MPG3", 16, 0, true},
  };
  for (const Case& c : cases) {
    // `FourCC` takes an array of five characters by reference, but the table stores pointers, so
    // the cast views each literal as that array. Every type in the table therefore has to be four
    // characters long, plus its NUL.
    EXPECT_EQ(AudioFileDataNeedsSwap(FourCC(reinterpret_cast<const char(&)[5]>(*c.type)), c.bits, c.compression), c.swap)
        << c.type << " " << c.bits << " " << FourCCText(c.compression);
  }
}

TEST(AudioFileInfoBasics, ChannelBitsAndDefaultLayouts) {
  for (int id = 0; id <= 16; ++id) EXPECT_EQ(ChannelBitToChannelID(ChannelIDToChannelBit(id)), id);
  EXPECT_EQ(ChannelBitToChannelID(0x10000000), 17);
  EXPECT_EQ(ChannelIDToChannelBit(17), 0u);
  std::int32_t ids[16];
  // 7.1.4 with the height pair: 10 channels match 7.1.2 after renaming.
  const std::uint32_t heights = ChannelBitmapForBusFormat(13) & ~(ChannelIDToChannelBit(15) | ChannelIDToChannelBit(16));
  EXPECT_EQ(MatchChannelBitmapToBusFormat(heights, 10, ids), 12);
  EXPECT_EQ(ids[8], 13);
  EXPECT_EQ(ids[9], 14);
  EXPECT_EQ(MatchChannelBitmapToBusFormat(0x3, 3, ids), 2);  // the known set decides, not the count
  // Two set bits for three channels leave the third entry to be filled with 17.
  EXPECT_EQ(ids[2], 17);
  // Indexed by channel count: 6 channels give format 5, 8 give 9, and counts without a default
  // layout, such as 3, give 0.
  const int defaults[17] = {0, 1, 2, 0, 3, 0, 5, 6, 9, 0, 12, 0, 13, 0, 14, 0, 15};
  for (int n = 0; n <= 16; ++n) EXPECT_EQ(DefaultBusFormatForChannelCount(n), defaults[n]);
  EXPECT_EQ(DefaultBusFormatForChannelCount(17), 0);
}

// Files made by ffmpeg once for the suite.
class PlatformPath : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch;
    make("tone.mp3", {"-c:a", "libmp3lame"});
    // Leaving out the Xing header removes the encoder delay and padding counts, which gives the
    // MP3 that the parse refuses by default.
    make("bare.mp3", {"-c:a", "libmp3lame", "-write_xing", "0"});
    make("tone.m4a", {"-c:a", "aac"});
    make("tone.flac", {"-c:a", "flac"});
    // Big-endian 64-bit floats make an AIFC file in a sample format that the kit's AIFF walker
    // does not read.
    make("tone.aifc", {"-c:a", "pcm_f64be", "-f", "aiff"});
    scratch_->write("text.wav", "this is not audio, only text that is long enough\n");
  }
  static void TearDownTestSuite() { delete scratch_; }

  // The source is 1.5 s at 44100 Hz, so a decoder that trims the priming delivers 1.5 × 44100 =
  // 66150 frames. The `codec` arguments go in just before the path because ffmpeg applies output
  // options to the output file that follows them.
  static void make(const std::string& name, std::vector<std::string> codec) {
    tb::process::Params p;
    p.argv = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1.5",
              "-ac", "2"};
    p.argv.insert(p.argv.end(), codec.begin(), codec.end());
    p.argv.push_back((*scratch_ / name).string());
    p.stdout_mode = tb::process::Stdio::Null;
    p.stderr_mode = tb::process::Stdio::Capture;
    tb::process::check_run(p);
  }
  static CFileRef ref(const std::string& name) { return CFileRef((*scratch_ / name).c_str(), false); }

  static Scratch* scratch_;
};
Scratch* PlatformPath::scratch_ = nullptr;

TEST_F(PlatformPath, CompressedFilesThroughTheDecoder) {
  struct Case {
    const char* name;
    unsigned flags;
    OSStatus result;
    std::uint32_t type;
    std::int64_t frames;
  };
  // A frame count of -1 asks for an approximate check; the 0 of the refused files and of the FLAC
  // file is not compared, since those rows leave the loop body earlier.
  const Case cases[] = {
      {"tone.mp3", 0, 0, FourCC("MPG3"), 66150},
      {"tone.m4a", 0, 0, FourCC("M4A "), 66150},
      {"bare.mp3", 0, -50, FourCC("WAVE"), 0},  // no gapless header: refused ...
      {"bare.mp3", kAudioFileInfoAllowMP3WithoutPriming, 0, FourCC("MPG3"), -1},  // ... unless admitted
      {"tone.flac", 0, 0, FourCC("flac"), 0},  // a type the parse does not describe: defaults
      {"text.wav", 0, -50, FourCC("WAVE"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    AudioFileInfo info;
    EXPECT_EQ(GetAudioFileInfo(ref(c.name), c.flags, &info, nullptr, 0, eGetNone), c.result);
    EXPECT_EQ(info.fileType, c.type);
    if (c.result != 0) {
      EXPECT_EQ(info.status, -1);
      continue;
    }
    if (c.type == FourCC("flac")) {
      EXPECT_EQ(info.numChannels, 1);
      continue;
    }
    EXPECT_EQ(info.compressionType, FourCC("COMP"));
    EXPECT_EQ(info.isCompressed, 1u);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.numChannels, 2);
    EXPECT_EQ(info.bitsPerSample, 16);
    EXPECT_EQ(info.dataOffset, 0);
    // Without the gapless header the encoder's padding cannot be trimmed exactly, so the count may
    // miss 66150 by up to 3000 frames.
    if (c.frames >= 0) {
      EXPECT_EQ(info.numFrames, c.frames);
    } else {
      EXPECT_NEAR(static_cast<double>(info.numFrames), 66150.0, 3000.0);
    }
    // Two channels of two bytes each: 66150 frames give 264600 bytes, the size of the decoded
    // samples and not of the file on disk.
    EXPECT_EQ(info.fileSize, info.numFrames * 2 * 2);
    EXPECT_EQ(info.busFormat, 2);
  }
}

TEST_F(PlatformPath, LinearPcmTheWalkersDoNotReadFails) {
  // The failed parse still leaves the container and compression type in the record: it says AIFF
  // here, where the refused files of the table above say WAVE.
  AudioFileInfo info;
  EXPECT_EQ(GetAudioFileInfo(ref("tone.aifc"), &info, nullptr, 0, eGetNone), -50);
  EXPECT_EQ(info.status, -1);
  EXPECT_EQ(info.fileType, FourCC("AIFF"));
  EXPECT_EQ(info.compressionType, FourCC("fl32"));
}

TEST_F(PlatformPath, ASecondParseWithTheSameDateUsesTheCache) {
  const fs::path original = *scratch_ / "tone.mp3";
  const fs::path copy = *scratch_ / "cached.mp3";
  fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
  const CFileRef r(copy.c_str(), false);
  AudioFileInfo first;
  ASSERT_EQ(GetAudioFileInfo(r, &first, nullptr, 0, eGetNone), 0);

  // Same size, same modification time, content no decoder reads: only the
  // cache can still answer.
  struct stat st {};
  // Size and times are taken before the overwrite, because writing the file changes its
  // modification time.
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  scratch_->write("cached.mp3", std::string(static_cast<std::size_t>(st.st_size), 'x'));
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
  AudioFileInfo second;
  ASSERT_EQ(GetAudioFileInfo(r, &second, nullptr, 0, eGetNone), 0);
  EXPECT_EQ(second.fileType, first.fileType);
  EXPECT_EQ(second.sampleRate, first.sampleRate);
  EXPECT_EQ(second.bitsPerSample, first.bitsPerSample);
  EXPECT_EQ(second.numChannels, first.numChannels);
  EXPECT_EQ(second.dataOffset, first.dataOffset);
  EXPECT_EQ(second.numFrames, first.numFrames);
  EXPECT_EQ(second.fileSize, first.fileSize);

  // A new modification date sends it to the decoder again, which refuses it.
  timespec later[2] = {st.st_atim, st.st_mtim};
  // Only the modification time moves, by ten seconds; path, size and content are those of the
  // parse that just succeeded.
  later[1].tv_sec += 10;
  ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), later, 0), 0);
  AudioFileInfo third;
  EXPECT_EQ(GetAudioFileInfo(r, &third, nullptr, 0, eGetNone), -50);
}

}  // namespace
