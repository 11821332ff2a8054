// Header writing: golden bytes of the examples, libsndfile reading written
// files back, in-place updates (RIFF to RF64 on a sparse file) and limits.
#include "kit/file_access/audio_file_header.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_access/testing/files.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::le;
using kit::file_testing::Scratch;

// Calls the writer twice, first with a null buffer for the size alone and then with a real one,
// and checks that both calls return the same size. With the default arguments the bus format
// follows from the channel count.
std::string header(unsigned type, long frames, long rate, int channels, int bits, TAudioBusFormat bus = kAudioBusFormatNone,
                   bool use_default = true) {
  const long size = BuildAudioFileHeader(nullptr, type, frames, rate, channels, bits, bus, use_default);
  // The 0x5A filler makes a byte the writer skips show up in the comparisons. At least 4096 bytes
  // are allocated because an unknown file type zeroes that many, even though it returns 0.
  std::string b(static_cast<std::size_t>(std::max<long>(size, 4096)), '\x5A');
  EXPECT_EQ(BuildAudioFileHeader(b.data(), type, frames, rate, channels, bits, bus, use_default), size);
  b.resize(static_cast<std::size_t>(size));
  return b;
}

TEST(AudioFileHeaders, StereoWaveGoldenBytes) {
  // The 116 bytes are 12 for RIFF, 72 for JUNK, 24 for fmt and 8 for the data chunk's header, so
  // the RIFF size is 116 + 4000 - 8 = 4108. JUNK already holds the RIFF size, data size and frame
  // count as 64-bit values, laid out like a ds64 chunk, so an update can turn it into one without
  // moving samples.
  const std::string expected = le()
                                   .tag("RIFF").u32(4108).tag("WAVE")
                                   .tag("JUNK").u32(64).u64(4108).u64(4000).u64(1000).u32(0).zeros(36)
                                   .tag("fmt ").u32(16).u16(1).u16(2).u32(44100).u32(176400).u16(4).u16(16)
                                   .tag("data").u32(4000)
                                   .str();
  EXPECT_EQ(header(FourCC("WAVE"), 1000, 44100, 2, 16), expected);
}

TEST(AudioFileHeaders, ExtensibleRf64AiffAndCafShapes) {
  // Six channels without a bus format take a default above 2, which selects the extensible header:
  // its fmt chunk has 40 bytes instead of 16, and 116 + 24 = 140.
  const std::string six = header(FourCC("WAVE"), 10, 48000, 6, 24);
  ASSERT_EQ(six.size(), 140u);
  // The fmt chunk starts at 12 + 72 = 84. A frame is 6 × 3 = 18 bytes, so 10 frames make 180 bytes
  // of data. The mask 0x3F has one bit for each of the six channels, and the value 1 for integer
  // PCM together with the 12 raw bytes forms the 16-byte subformat.
  const std::string ext_fmt = le()
                                  .tag("fmt ").u32(40).u16(0xFFFE).u16(6).u32(48000).u32(48000 * 18).u16(18).u16(24)
                                  .u16(22).u16(24).u32(0x3F).u32(1)
                                  .raw(std::string("\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 12))
                                  .tag("data").u32(180)
                                  .str();
  EXPECT_EQ(six.substr(84), ext_fmt);

  // 2^31 stereo 16-bit frames: 8 GiB of data needs RF64.
  const std::string big = header(FourCC("WAVE"), 2147483648L, 44100, 2, 16);
  EXPECT_EQ(big.substr(0, 4), "RF64");
  // The 32-bit RIFF size here and the data size at offset 112 are all ones, which sends an RF64
  // reader to the 64-bit sizes in ds64.
  EXPECT_EQ(big.substr(4, 4), std::string(4, '\xFF'));
  EXPECT_EQ(big.substr(12, 4), "ds64");
  EXPECT_EQ(big.substr(112, 4), std::string(4, '\xFF'));

  // Mono 8-bit AIFF with an odd frame count: the pad byte counts.
  const std::string aiff = header(FourCC("AIFF"), 1001, 44100, 1, 8);
  ASSERT_EQ(aiff.size(), 512u);
  // AIFF numbers are big-endian. The cast to unsigned char comes before widening so that a byte of
  // 0x80 or more does not spread its sign into the higher bits.
  const auto be32 = [](const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 | static_cast<unsigned char>(s[at + 3]);
  };
  // The FORM size leaves out its own 8 bytes: 512 - 8 = 504, plus 1001 samples and the pad byte.
  EXPECT_EQ(be32(aiff, 4), 504u + 1002u);
  // The sound chunk's size also counts the 8 bytes of offset and block size that stand before the
  // samples.
  EXPECT_EQ(be32(aiff, 500), 1002u + 8u);
  EXPECT_EQ(aiff.substr(30, 15), " Creator: Kadro");
  // The rate is an 80-bit float: the exponent 0x400E is the bias 16383 plus 15, and the mantissa
  // starts with 0xAC44 = 44100. For 96000 the exponent is one higher and the mantissa starts with
  // 0xBB80 = 48000, which is doubled.
  EXPECT_EQ(aiff.substr(446, 4), std::string("\x40\x0E\xAC\x44", 4));
  EXPECT_EQ(header(FourCC("AIFF"), 1, 96000, 1, 16).substr(446, 4), std::string("\x40\x0F\xBB\x80", 4));
  const std::string aifc = header(FourCC("AIFF"), 10, 44100, 2, -32);
  EXPECT_EQ(aifc.substr(8, 4), "AIFC");
  EXPECT_EQ(aifc.substr(38, 4), "fl32");
  // Offset 42 holds the length byte of a Pascal string, so the compression name's text starts at
  // 43.
  EXPECT_EQ(aifc.substr(43, 21), "32-bit Floating Point");
  std::string plain_aifc(512, '\0');
  EXPECT_EQ(BuildAIFCFileHeader(plain_aifc.data(), 10, 44100, 2, 16, kAudioBusFormatNone), 512);
  EXPECT_EQ(plain_aifc.substr(38, 4), "NONE");
  EXPECT_EQ(plain_aifc.substr(43, 14), "not compressed");

  const std::string caf = header(FourCC("caff"), 100, 44100, 2, 16);
  ASSERT_EQ(caf.size(), 4096u);
  // Four bytes of type, eight of size and four of edit count follow from 4080, so the samples
  // start exactly at 4096.
  EXPECT_EQ(caf.substr(4080, 4), "data");
  EXPECT_EQ(caf.substr(96, 4), "free");

  // Sizes alone, and types the writer does not know.
  EXPECT_EQ(BuildAudioFileHeader(nullptr, FourCC("caff"), 0, 44100, 1, 16, kAudioBusFormatMono, false), 4096);
  EXPECT_EQ(BuildAudioFileHeader(nullptr, FourCC("AIFF"), 0, 44100, 1, 16, kAudioBusFormatMono, false), 512);
  // Without `useDefaultBus` the eight channels keep no bus format, which counts as "up to 2" and
  // gives the plain header.
  EXPECT_EQ(BuildAudioFileHeader(nullptr, FourCC("WAVE"), 0, 44100, 8, 16, kAudioBusFormatNone, false), 116);
  std::string junk(4096, 'j');
  EXPECT_EQ(BuildAudioFileHeader(junk.data(), FourCC("MPG3"), 0, 44100, 1, 16, kAudioBusFormatMono, false), 0);
  EXPECT_EQ(junk, std::string(4096, '\0'));
}

TEST(AudioFileHeaders, LimitsAndLayouts) {
  // 0x7F000000 bytes divided by 4 bytes per stereo frame.
  EXPECT_EQ(MaxNumberOfFramesInAudioFile(FourCC("AIFF"), 16, kAudioBusFormatStereo), 532676608);
  // The count is capped at the largest 32-bit integer. The plain RIFF limit would give 0xFE000000
  // / 2 = 2130706432, so the larger RF64 limit is the one in force here.
  EXPECT_EQ(MaxNumberOfFramesInAudioFile(FourCC("WAVE"), 16, kAudioBusFormatMono), 2147483647);
  EXPECT_EQ(MaxNumberOfFramesInAudioFile(FourCC("WAVE"), 4, kAudioBusFormatMono), 0);
  EXPECT_EQ(MaxNumberOfFramesInAudioFile(FourCC("WAVE"), 16, static_cast<TAudioBusFormat>(16)), 0);
  EXPECT_EQ(MaxAudioFileSize(FourCC("AIFF"), true), 0x7F000000LL);
  EXPECT_EQ(MaxAudioFileSize(FourCC("WAVE"), false), 0xFE000000LL);
  EXPECT_EQ(MaxAudioFileSize(FourCC("WAVE"), true), 0x7F00000000LL);
  EXPECT_EQ(MaxAudioFileSize(FourCC("caff"), false), 0x7F00000000LL);

  AudioChannelLayout layout;
  // The filler proves that the call clears the fields itself, even for a bus format it has no
  // layout for.
  std::memset(&layout, 0xAB, sizeof layout);
  BuildAudioChannelLayoutForFormat(&layout, static_cast<TAudioBusFormat>(16));
  EXPECT_EQ(layout.mChannelLayoutTag, 0u);
  EXPECT_EQ(layout.mChannelBitmap, 0u);
  EXPECT_EQ(layout.mNumberChannelDescriptions, 0u);
  EXPECT_EQ(layout.mChannelDescriptions[0].mChannelLabel, 0u);
  BuildAudioChannelLayoutForFormat(&layout, kAudioBusFormat5_1);
  // The low 16 bits of a layout tag are its channel count, here 6, matching the six bits set in
  // 0x3F.
  EXPECT_EQ(layout.mChannelLayoutTag, 0x00790006u);
  EXPECT_EQ(layout.mChannelBitmap, 0x3Fu);
  BuildAudioChannelLayoutForFormat(&layout, kAudioBusFormat7_1Bitmap);
  EXPECT_EQ(layout.mChannelLayoutTag, 0x00010000u);
}

// Writes a header and frames × channels × bytes of samples.
fs::path write_audio(const Scratch& s, const std::string& name, unsigned type, long frames, long rate, int channels,
                     int bits, TAudioBusFormat bus = kAudioBusFormatNone) {
  std::string bytes = header(type, frames, rate, channels, bits, bus);
  const std::size_t data = static_cast<std::size_t>(frames) * channels * ((bits == -32 ? 32 : bits) + 7) / 8;
  bytes += std::string(data, '\x01');
  if ((type == FourCC("WAVE") || type == FourCC("AIFF")) && data % 2) bytes += '\0';
  return s.write(name, bytes);
}

struct SfInfo {
  bool opened;
  sf_count_t frames;
  int rate, channels;
};
// libsndfile expects a zeroed SF_INFO when it opens a file for reading. A failed open is passed
// back in `opened`, so the caller can print the library's own message.
SfInfo sndfile(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (f) sf_close(f);
  return SfInfo{f != nullptr, info.frames, info.samplerate, info.channels};
}

TEST(AudioFileHeaders, LibsndfileReadsWhatIsWrittenAndSoDoesTheParser) {
  Scratch s;
  struct Case {
    const char* name;
    unsigned type;
    long frames;
    long rate;
    int channels, bits;
    long frames_read;  // the pad byte of an odd 8-bit mono file is counted in the sizes, so it reads as a frame
  };
  const Case cases[] = {
      {"plain.wav", FourCC("WAVE"), 1000, 44100, 2, 16, 1000}, {"float.wav", FourCC("WAVE"), 777, 48000, 1, -32, 777},
      {"six.wav", FourCC("WAVE"), 500, 48000, 6, 24, 500},     {"mono8.aif", FourCC("AIFF"), 1001, 22050, 1, 8, 1002},
      {"odd24.wav", FourCC("WAVE"), 1001, 44100, 1, 24, 1001}, {"float.aif", FourCC("AIFF"), 300, 96000, 2, 32, 300},
      {"pcm.caf", FourCC("caff"), 640, 44100, 2, 16, 640},     {"float.caf", FourCC("caff"), 333, 32000, 1, 32, 333},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write_audio(s, c.name, c.type, c.frames, c.rate, c.channels, c.bits);
    const SfInfo sf = sndfile(p);
    ASSERT_TRUE(sf.opened) << sf_strerror(nullptr);
    // A pad byte reads as a frame only if a frame is one byte: odd24.wav stores 3003 + 1 bytes,
    // and 3004 / 3 still gives 1001.
    EXPECT_EQ(sf.frames, c.frames_read);
    EXPECT_EQ(sf.rate, c.rate);
    EXPECT_EQ(sf.channels, c.channels);
    AudioFileInfo info;
    ASSERT_EQ(GetAudioFileInfo(CFileRef(p.c_str(), false), &info, nullptr, 0, eGetNone), 0);
    EXPECT_EQ(info.numFrames, c.frames_read);
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.numChannels, c.channels);
    EXPECT_EQ(info.isFloat, c.bits == 32 || c.bits == -32 ? 1 : 0);
  }
}

TEST(AudioFileHeaders, UpdatesGrowDataAndChangeRatesInPlace) {
  Scratch s;
  struct Case {
    const char* name;
    unsigned type;
    int bits;
    long rate_after;
  };
  const Case cases[] = {
      {"u.wav", FourCC("WAVE"), 16, 48000}, {"u.aif", FourCC("AIFF"), 16, 96000}, {"u.caf", FourCC("caff"), 16, 32000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = write_audio(s, c.name, c.type, 1000, 44100, 2, c.bits);
    // Append 500 more frames, then tell the header.
    std::ofstream(p, std::ios::app | std::ios::binary) << std::string(2000, '\x02');
    AudioFileInfo info;
    // The 2000 appended bytes are 500 frames of 4 bytes, and the channel count 0 keeps the stored
    // 2.
    UpdateAudioFileHeader(CFileRef(p.c_str(), false), 2000, 0, c.rate_after, &info);
    EXPECT_EQ(info.numFrames, 1500);
    EXPECT_EQ(info.sampleRate, c.rate_after);
    EXPECT_EQ(info.numChannels, 2);
    const SfInfo sf = sndfile(p);
    ASSERT_TRUE(sf.opened);
    EXPECT_EQ(sf.frames, 1500);
    EXPECT_EQ(sf.rate, c.rate_after);
  }
  // A missing file stays missing and the record comes back zeroed.
  AudioFileInfo info;
  // A value other than 0, so that the check below can tell a zeroed record from an untouched one.
  info.numFrames = 99;
  UpdateAudioFileHeader(CFileRef((s / "absent.wav").c_str(), false), 100, 0, 0, &info);
  EXPECT_FALSE(fs::exists(s / "absent.wav"));
  EXPECT_EQ(info.numFrames, 0);
}

TEST(AudioFileHeaders, RiffBecomesRf64WhenAnUpdatePassesFourGigabytes) {
  Scratch s;
  const fs::path p = s / "big.wav";
  // A sparse stereo 16-bit file just under the RIFF limit.
  const long frames = (0xFFFFFFFFL - 116 - 1000) / 4;
  {
    // The data takes 1073741544 × 4 = 4294966176 bytes, which still fits a 32-bit size field, so
    // the file starts out as RIFF.
    std::string h = header(FourCC("WAVE"), frames, 44100, 2, 16);
    ASSERT_EQ(h.substr(0, 4), "RIFF");
    std::ofstream(p, std::ios::binary).write(h.data(), static_cast<std::streamsize>(h.size()));
  }
  const std::uintmax_t before = 116 + static_cast<std::uintmax_t>(frames) * 4;
  // Growing the file by resizing leaves a hole on file systems that support it, so no 4 GB of
  // samples are written.
  fs::resize_file(p, before);
  fs::resize_file(p, before + 40000);  // 10000 more frames
  AudioFileInfo info;
  // 4294966176 + 40000 passes 0xFFFFFFFF, so the sizes must move into the ds64 chunk at offset 12.
  UpdateAudioFileHeader(CFileRef(p.c_str(), false), 40000, 0, 0, &info);
  std::ifstream in(p, std::ios::binary);
  char head[16];
  in.read(head, 16);
  EXPECT_EQ(std::string(head, 4), "RF64");
  EXPECT_EQ(std::string(head + 12, 4), "ds64");
  // The sum is 1073751544, so the cap has no effect with these numbers.
  EXPECT_EQ(info.numFrames, std::min<std::int64_t>(frames + 10000, 2147483647));
  const SfInfo sf = sndfile(p);
  ASSERT_TRUE(sf.opened) << sf_strerror(nullptr);
  EXPECT_EQ(sf.frames, frames + 10000);
  EXPECT_EQ(sf.channels, 2);
}

}  // namespace
