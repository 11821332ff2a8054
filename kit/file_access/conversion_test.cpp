// Conversion to AIFF and to linear PCM (with rate conversion), raw samples
// wrapped as AIFF, the merger and the in-memory representation, checked with
// libsndfile.
#include "kit/file_access/conversion.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/file_access/audio_file_io.h"
#include "kit/file_access/fourcc.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/chunks.h"
#include "kit/file_access/testing/files.h"
#include "kit/platform/log.h"
#include "kit/platform/testing/signals.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Ref;
using kit::file_testing::Audio;
using kit::file_testing::be;
using kit::file_testing::read_bytes;
using kit::file_testing::read_sndfile;
using kit::file_testing::run_ffmpeg;
using kit::file_testing::Scratch;
using kit::file_testing::write_sndfile;

// A sine of `hz` on every channel, written with libsndfile as 16-bit WAVE.
fs::path Sine(const Scratch& s, const std::string& name, int rate, long frames, int channels, double hz) {
  const fs::path p = s / name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
  // Samples are interleaved, so sample c of frame i sits at i * channels + c. In stereo, frame 3
  // fills slots 6 and 7. The peak of 0.5 leaves room to add two such sines without passing full
  // scale, which the merger tests rely on.
  std::vector<float> v(static_cast<std::size_t>(frames) * channels);
  for (long i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) v[static_cast<std::size_t>(i) * channels + c] = 0.5f * std::sin(2 * M_PI * hz * i / rate);
  }
  sf_writef_float(f, v.data(), frames);
  sf_close(f);
  return p;
}

// The audio data bytes of a file the kit parses.
std::string DataBytes(const fs::path& p, std::size_t count) {
  // The parsed header tells where the samples start, so the same helper serves WAVE and AIFF.
  // Fewer than `count` bytes come back when the file ends first.
  CAudioFileIO f(Ref(p), 0);
  return read_bytes(p).substr(static_cast<std::size_t>(f.mInfo.dataOffset), count);
}

// Two seconds at 48000 Hz are 96000 frames, and the same two seconds at 44100 Hz are 88200.
// Checking the pitch as well as the length catches a conversion that only relabels the rate or
// drops frames.
TEST(Conversion, ToAiffConvertsTheRateAndKeepsThePitch) {
  Scratch s;
  const fs::path source = Sine(s, "a.wav", 48000, 96000, 2, 1000.0);
  const fs::path aiff = s / "a.aif";
  ASSERT_EQ(ConvertAudioFileToAIFF(Ref(aiff), Ref(source), 0, 16), 0);
  const Audio a = read_sndfile(aiff);
  EXPECT_EQ(a.rate, 44100);
  EXPECT_EQ(a.frames, 88200);
  EXPECT_EQ(a.channels, 2);
  // The measurement begins 2000 samples, or 1000 stereo frames, into the output, so whatever the
  // rate converter does at its start does not disturb the count of crossings.
  EXPECT_NEAR(kit::testing::zero_crossing_hz(a.samples.data() + 2000, 80000, 2, 44100), 1000.0, 0.1);
  // An existing destination is refused here, unlike in ConvertAudioFileToLPCM, which replaces it.
  EXPECT_EQ(ConvertAudioFileToAIFF(Ref(aiff), Ref(source), 0, 16), kCWFileExists);
  const fs::path three = Sine(s, "three.wav", 44100, 1000, 3, 440.0);
  EXPECT_EQ(ConvertAudioFileToAIFF(Ref(s / "three.aif"), Ref(three), 0, 16), kCWParamErr) << "no bus format for three";
}

TEST(Conversion, ToLinearPcmWritesEachContainersSamplesAndReportsProgress) {
  Scratch s;
  // Mono 16-bit samples 0, 16384, -16384, 32767.
  const fs::path source = s / "a.wav";
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(source.c_str(), SFM_WRITE, &info);
    // Both signs, zero and the positive limit are covered, so a wrong offset, sign or byte order
    // shows up in at least one of the expected bytes below.
    const short values[4] = {0, 16384, -16384, 32767};
    sf_writef_short(f, values, 4);
    sf_close(f);
  }
  ASSERT_EQ(ConvertAudioFileToLPCM(Ref(s / "8.wav"), Ref(source), FourCC("WAVE"), 44100, 8, nullptr, nullptr), 0);
  // Unsigned 8-bit keeps the top byte and adds 128: 16384 is 0x4000, giving 0x40 + 0x80 = 0xC0,
  // and -16384 is 0xC000, giving 0xC0 + 0x80 = 0x40 after the carry is dropped.
  EXPECT_EQ(DataBytes(s / "8.wav", 4), std::string("\x80\xC0\x40\xFF", 4)) << "unsigned 8-bit";
  ASSERT_EQ(ConvertAudioFileToLPCM(Ref(s / "16.aif"), Ref(source), FourCC("AIFF"), 44100, 16, nullptr, nullptr), 0);
  // The explicit length is needed because the expected bytes contain zeros; without it the string
  // would end at the first one and be empty.
  EXPECT_EQ(DataBytes(s / "16.aif", 8), std::string("\x00\x00\x40\x00\xC0\x00\x7F\xFF", 8)) << "big-endian signed";
  EXPECT_EQ(read_sndfile(s / "16.aif").frames, 4);
  // The destination is replaced.
  ASSERT_EQ(ConvertAudioFileToLPCM(Ref(s / "16.aif"), Ref(source), FourCC("AIFF"), 44100, 16, nullptr, nullptr), 0);

  const fs::path long48 = Sine(s, "b.wav", 48000, 96000, 1, 500.0);
  // Being static, the vector can be used by a lambda that captures nothing. It also outlives a run
  // of the test, so it is cleared before use.
  static std::vector<float> heard;
  heard.clear();
  auto progress = [](float fraction, CProgressBar*) {
    heard.push_back(fraction);
    return 0;
  };
  ASSERT_EQ(ConvertAudioFileToLPCM(Ref(s / "b.caf"), Ref(long48), FourCC("caff"), 0, 24, progress, nullptr), 0);
  const Audio b = read_sndfile(s / "b.caf");
  EXPECT_EQ(b.rate, 44100);
  // This check allows two frames either way, where the AIFF test above demands the exact length.
  EXPECT_NEAR(static_cast<double>(b.frames), 88200.0, 2.0);
  ASSERT_GE(heard.size(), 2u);
  EXPECT_EQ(heard.front(), 0.0f);
  // Equal neighbours pass, so a fraction may be repeated but may never go back. The last report
  // stays below 1, so a caller learns of completion from the return value and not from the
  // callback.
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()));
  EXPECT_LT(heard.back(), 1.0f);

  EXPECT_EQ(ConvertAudioFileToLPCM(Ref(s / "c.mp3"), Ref(source), FourCC("MPG3"), 0, 16, nullptr, nullptr), kCWParamErr);
  // A source with no frames counts as success, yet the destination is not created, so a caller
  // cannot take status 0 as proof that a file exists.
  const fs::path empty = s / "empty.wav";
  write_sndfile(empty, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 0);
  EXPECT_EQ(ConvertAudioFileToLPCM(Ref(s / "d.wav"), Ref(empty), FourCC("WAVE"), 0, 16, nullptr, nullptr), 0);
  EXPECT_FALSE(fs::exists(s / "d.wav")) << "nothing is created for a source without frames";
}

TEST(Conversion, RawSamplesBecomeAiffOnceAndOnlyForOneOrTwoChannels) {
  Scratch s;
  // Four big-endian 16-bit samples make two stereo frames. Divided by 32768, 0x4000 reads as 0.5
  // and 0xC000, which is -16384, as -0.5.
  const fs::path raw = s.write("a.raw", be().u16(0x4000).u16(0xC000).u16(0x2000).u16(0xE000).str());
  const fs::path aiff = s / "a.aif";
  ASSERT_EQ(ConvertRawSampleDatatoAIFF(Ref(aiff), Ref(raw), 22050, 2, 16), 0);
  const Audio a = read_sndfile(aiff);
  EXPECT_EQ(a.rate, 22050);
  EXPECT_EQ(a.samples, (std::vector<float>{0.5f, -0.5f, 0.25f, -0.25f}));
  const std::string made = read_bytes(aiff);
  // A destination that already exists is success and its bytes stay as they were, so repeating the
  // call is harmless.
  ASSERT_EQ(ConvertRawSampleDatatoAIFF(Ref(aiff), Ref(raw), 22050, 2, 16), 0) << "already there";
  EXPECT_EQ(read_bytes(aiff), made);

  EXPECT_EQ(ConvertRawSampleDatatoAIFF(Ref(s / "b.aif"), Ref(raw), 22050, 3, 16), kCWParamErr);
  EXPECT_FALSE(fs::exists(s / "b.aif"));
  // An empty source and a missing one give different statuses, and a rate of 0 is a parameter
  // error here, although the other conversions in these tests accept it.
  EXPECT_EQ(ConvertRawSampleDatatoAIFF(Ref(s / "c.aif"), Ref(s.write("e.raw", "")), 22050, 1, 16), kCWIOError);
  EXPECT_EQ(ConvertRawSampleDatatoAIFF(Ref(s / "d.aif"), Ref(s / "missing.raw"), 22050, 1, 16), kCWFileNotFound);
  EXPECT_EQ(ConvertRawSampleDatatoAIFF(Ref(s / "d.aif"), Ref(raw), 0, 1, 16), kCWParamErr);
}

// Records progress in a vector owned by the test, with -1 marking finished() so that its place in
// the order can be checked. The merger owns the bar, so the vector has to outlive the merger.
class Bar : public CWFiles::AudioFileMerger::ProgressBar {
 public:
  explicit Bar(std::vector<float>* heard) : heard_(heard) {}
  void progress(float fraction) override { heard_->push_back(fraction); }
  void finished() override { heard_->push_back(-1.0f); }

 private:
  std::vector<float>* heard_;
};

TEST(Merger, SumsFilesOfOneFormatAndReportsEachBlock) {
  Scratch s;
  const fs::path a = Sine(s, "a.wav", 44100, 100000, 2, 440.0);
  const fs::path b = Sine(s, "b.wav", 44100, 100000, 2, 660.0);
  std::vector<float> heard;
  auto merger = CWFiles::CreateProductionAudioFileMerger(std::make_unique<Bar>(&heard));
  // The missing file in the middle is skipped without failing the merge, and the sum below holds
  // just the two that exist.
  const CFileRef inputs[] = {Ref(a), Ref(s / "missing.wav"), Ref(b)};
  ASSERT_EQ(merger->Merge(inputs, Ref(s / "sum.wav")), 0);
  const Audio x = read_sndfile(a), y = read_sndfile(b), sum = read_sndfile(s / "sum.wav");
  ASSERT_EQ(sum.frames, 100000);
  // An odd stride over interleaved stereo lands on left and right samples in turn, so both
  // channels are checked without comparing every sample.
  for (std::size_t i = 0; i < sum.samples.size(); i += 997) {
    ASSERT_NEAR(sum.samples[i], x.samples[i] + y.samples[i], 1.0 / 32768) << i;
  }
  ASSERT_EQ(heard.size(), 3u);
  // The first block ends at frame 65536 of 100000, hence 0.65536; the second takes the remaining
  // 34464 frames and reports 1.
  EXPECT_NEAR(heard[0], 0.65536f, 1e-6);
  EXPECT_EQ(heard[1], 1.0f);
  EXPECT_EQ(heard[2], -1.0f) << "then finished";

  const fs::path shorter = Sine(s, "c.wav", 44100, 99999, 2, 440.0);
  const fs::path slower = Sine(s, "d.wav", 22050, 100000, 2, 440.0);
  // One file differs by a single frame and the other only in its rate, and either is enough to
  // refuse the pair.
  for (const fs::path& other : {shorter, slower}) {
    const CFileRef pair[] = {Ref(a), Ref(other)};
    EXPECT_EQ(merger->Merge(pair, Ref(s / ("x" + other.filename().string()))), kCWParamErr);
  }
  const CFileRef missing[] = {Ref(s / "none1.wav"), Ref(s / "none2.wav")};
  EXPECT_EQ(merger->Merge(missing, Ref(s / "y.wav")), kCWFileNotFound);
  EXPECT_EQ(merger->Merge({}, Ref(s / "z.wav")), kCWFileNotFound);
}

TEST(Merger, AFailedBlockIsReportedWhenLaterBlocksSucceed) {
  Scratch s;
  // Lossless CAF inputs; the second has its first packet overwritten, so that
  // only the first block cannot be decoded.
  std::vector<CFileRef> inputs;
  for (const char* name : {"a", "b"}) {
    const fs::path wav = Sine(s, std::string(name) + ".wav", 44100, 100000, 1, 440.0);
    const fs::path caf = s / (std::string(name) + ".caf");
    run_ffmpeg({"-i", wav.string(), "-c:a", "alac", caf.string()});
    inputs.push_back(Ref(caf));
  }
  {
    CAudioFileIO f(inputs[1], kCFileIOReadWrite);
    long size = 0;
    long long offset = 0, next = 0;
    ASSERT_EQ(f.FindChunk(FourCC("data"), nullptr, &size, &offset, &next), 1);
    const std::string garbage(64, '\xA5');
    // In CAF a chunk header takes 12 bytes and the data chunk then holds a 4-byte edit count, so
    // 16 bytes on is the first packet. The enclosing scope closes the file before the merger opens
    // it.
    ASSERT_EQ(f.CFileIO::Write(garbage.data(), offset + 16, 64), 0);
  }
  auto merger = CWFiles::CreateProductionAudioFileMerger(nullptr);
  const OSStatus status = merger->Merge(inputs, Ref(s / "sum.caf"));
  EXPECT_NE(status, 0) << "the first block failed";
  const Audio a = read_sndfile(s / "a.wav");
  // Frame 70000 lies past the 65536 frames of the first block, so these samples come from the
  // block that decodes.
  const std::vector<float> tail = kit::file_testing::read_sndfile_range(s / "sum.caf", 70000, 100);
  ASSERT_EQ(tail.size(), 100u);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // Both inputs hold the same sine, so the sum is twice either one, and the tolerance is one
    // 16-bit step for each input.
    ASSERT_NEAR(tail[i], 2 * a.samples[70000 + i], 2.0 / 32768) << "the second block holds both inputs";
  }
}

TEST(Conversion, InMemoryRepresentation) {
  Scratch s;
  const fs::path p = Sine(s, "a.wav", 22050, 500, 2, 440.0);
  const auto r = newAudioRepresentationUsingCAudioFileIOWithFileURL(Ref(p).GetURL());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->numChannels(), 2);
  // length() counts samples over all channels: 500 frames of two channels are 1000.
  EXPECT_EQ(r->length(), 1000);
  EXPECT_EQ(r->sampleRate, 22050.0);
  EXPECT_EQ(r->fileURL, Ref(p).GetURL()->text());
  EXPECT_EQ(std::vector<float>(r->samples(), r->samples() + 1000), read_sndfile(p).samples);

  std::vector<std::string> lines;
  kit::log::set_sink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(newAudioRepresentationUsingCAudioFileIOWithFileURL(Ref(s / "missing.wav").GetURL()), nullptr);
  // The sink refers to the local `lines`, so it is removed before that vector goes away.
  kit::log::set_sink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("AudioRepresentation Open: -43"), std::string::npos) << lines[0];
}

}  // namespace
