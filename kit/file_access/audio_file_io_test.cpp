// CAudioFileIO: float reads against libsndfile for every stored format, the
// compressed CAF path against the lossless source, mono mixes, writing and
// creating files that libsndfile reads back.
#include "kit/file_access/audio_file_io.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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
using kit::file_testing::test_sample;
using kit::file_testing::write_sndfile;

// Reads `count` frames from `start`; the buffer carries guard values past its end.
std::vector<float> ReadFrames(CAudioFileIO& f, long start, long count, OSStatus* status = nullptr,
                              long* delivered = nullptr) {
  // The cast needs a count of zero or more, since -1 would wrap to a huge size. mInfo must already
  // describe an open file, because its channel count sets the sample count: 300 stereo frames give
  // n = 600 and a 616-float buffer.
  const auto n = static_cast<std::size_t>(count) * static_cast<std::size_t>(f.mInfo.numChannels);
  std::vector<float> buffer(n + 16, 42.0f);
  // Read takes the wanted frame count through this pointer and leaves the delivered count in it,
  // so the same variable serves as request and result.
  long got = count;
  const OSStatus s = f.Read(buffer.data(), start, &got);
  if (status) *status = s;
  if (delivered) *delivered = got;
  // 42.0f lies far outside the -1 to 1 range of the test signals, so an overrun cannot pass for a
  // guard. EXPECT rather than ASSERT, because gtest's fatal assertions do not compile in a
  // function that returns a value.
  for (std::size_t i = n; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 42.0f) << "guard " << i - n;
  // Drops the guards but keeps the full requested length, even when fewer frames were delivered,
  // so callers can inspect what Read left in the undelivered part.
  buffer.resize(n);
  return buffer;
}

// Both from and count are in samples, not frames, so callers multiply by the channel count
// themselves. The range must lie within v; nothing here clamps it.
std::vector<float> Slice(const std::vector<float>& v, std::size_t from, std::size_t count) {
  return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from),
                            v.begin() + static_cast<std::ptrdiff_t>(from + count));
}

TEST(AudioFileRead, FloatsMatchLibsndfileForEveryStoredFormat) {
  Scratch s;
  struct Case {
    const char* name;
    int format;
    std::int32_t code;  // the sample-format code the open derives
  };
  // Depth alone decides the code: 32-bit integer gives 32 and 32-bit float gives -32, while
  // container and byte order leave it unchanged, as the two little-endian CAF rows show.
  const Case cases[] = {
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},      {"16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16},
      {"24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},     {"32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32},
      {"f.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, -32},      {"s8.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8},
      {"16.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 16},    {"24.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 24},
      {"32.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_32, 32},    {"f.aif", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, -32},
      {"s8.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_S8, 8},      {"16.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 16},
      {"24.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, 24},     {"32.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_32, 32},
      {"f.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, -32},
      {"16le.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16 | SF_ENDIAN_LITTLE, 16},
      {"fle.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT | SF_ENDIAN_LITTLE, -32},
      {"quad24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name carries the channel count, so a new row whose name starts with "quad" gets
    // four channels and all others get two.
    const int channels = std::string(c.name).starts_with("quad") ? 4 : 2;
    const fs::path p = s / c.name;
    write_sndfile(p, c.format, channels, 44100, 3001);
    const Audio ref = read_sndfile(p);
    ASSERT_EQ(ref.frames, 3001);

    CAudioFileIO f(Ref(p), 0);
    // Must be fatal: ReadFrames sizes its buffer from mInfo, which means nothing unless the open
    // succeeded.
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.mInfo.numFrames, 3001);
    EXPECT_EQ(f.mInfo.numChannels, channels);
    EXPECT_EQ(f.SampleFormatCode(), c.code);
    OSStatus status = -1;
    // Compared without tolerance, so integer samples have to be scaled to exactly the float values
    // that libsndfile produces.
    EXPECT_EQ(ReadFrames(f, 0, 3001, &status), ref.samples);
    EXPECT_EQ(status, 0);
    // Two reads that follow each other give the same samples.
    std::vector<float> pieces = ReadFrames(f, 0, 1000);
    // Starts at the frame where the previous read stopped; 1000 + 2001 makes up the 3001 frames,
    // so a lost or repeated frame at the seam shifts the rest.
    const std::vector<float> rest = ReadFrames(f, 1000, 2001);
    pieces.insert(pieces.end(), rest.begin(), rest.end());
    EXPECT_EQ(pieces, ref.samples);
  }
}

TEST(AudioFileRead, PastTheEndKeepsTheFramesReadAndSilencesTheRest) {
  Scratch s;
  const fs::path p = s / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 1000);
  const Audio ref = read_sndfile(p);
  {
    // A chunk after the audio data must never read as samples.
    CAudioFileIO w(Ref(p), kCFileIOReadWrite);
    // Taken as 16-bit samples these bytes would be 0x7F7F, about 0.996, for 16 stereo frames. A
    // read that ran on past the audio would therefore show up as near full scale instead of
    // silence.
    const std::string loud(64, '\x7F');
    ASSERT_EQ(w.AddChunk(FourCC("ResU"), loud.data(), 64, false), 1);
  }
  // Opened after the writing object has gone out of scope, so this object parses the file with the
  // extra chunk in place.
  CAudioFileIO f(Ref(p), 0);
  struct Case {
    long start, count, delivered;
  };
  // With 1000 frames in the file, 800 + 300 overshoots by 100 and delivers 200. Starting exactly
  // at the end or far beyond it delivers nothing. The status is kCWEndOfFile in each case, so a
  // caller has to look at the delivered count to learn whether some frames came through.
  for (const Case c : {Case{800, 300, 200}, Case{1000, 10, 0}, Case{5000, 4, 0}}) {
    SCOPED_TRACE(c.start);
    OSStatus status = 0;
    long delivered = -1;
    const std::vector<float> got = ReadFrames(f, c.start, c.count, &status, &delivered);
    EXPECT_EQ(status, kCWEndOfFile);
    EXPECT_EQ(delivered, c.delivered);
    const auto head = static_cast<std::size_t>(c.delivered) * 2;
    // The clamp matters for the start at 5000: sample offset 10000 lies outside the 2000 reference
    // samples, and forming that iterator would be undefined even for an empty slice.
    EXPECT_EQ(Slice(got, 0, head), Slice(ref.samples, std::min<std::size_t>(c.start * 2, ref.samples.size()), head));
    // ReadFrames filled the buffer with 42, so zeros here prove that Read itself wrote the
    // silence.
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(head), got.end(), [](float v) { return v == 0.0f; }));
  }
}

TEST(AudioFileRead, RefusesWhatItCannotRead) {
  Scratch s;
  const fs::path p = s / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 1, 44100, 100);
  float buffer[8];
  long count = 2;
  CAudioFileIO closed;
  EXPECT_EQ(closed.Read(buffer, 0, &count), kCWNotOpen) << "no bit depth";
  CAudioFileIO doubles(Ref(p), 0);
  EXPECT_EQ(doubles.Read(buffer, 0, &count), kCWNotOpen) << "64-bit samples do not fit a float buffer";
  const fs::path q = s / "b.wav";
  write_sndfile(q, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  CAudioFileIO f(Ref(q), 0);
  EXPECT_EQ(f.Read(buffer, 0, nullptr), kCWParamErr);
  // Passed to Read directly because ReadFrames would turn a negative count into an enormous
  // allocation.
  count = -1;
  EXPECT_EQ(f.Read(buffer, 0, &count), kCWParamErr);
}

// Holds no state of its own: each test passes in its own Scratch, so the files of one test never
// meet those of another.
class CompressedCaf : public ::testing::Test {
 protected:
  // A lossless CAF made by ffmpeg from a 16 or 24-bit WAV written by libsndfile.
  static fs::path Make(const Scratch& s, const std::string& name, int pcm, long frames) {
    // The WAV stays next to the CAF under the same stem. The lossless test relies on this to find
    // its reference samples from the CAF path alone.
    const fs::path wav = s / (name + ".wav");
    write_sndfile(wav, SF_FORMAT_WAV | pcm, 2, 44100, frames);
    const fs::path caf = s / (name + ".caf");
    run_ffmpeg({"-i", wav.string(), "-c:a", "alac", caf.string()});
    return caf;
  }
};

TEST_F(CompressedCaf, LosslessReadsGiveTheSourceInOneReadInPiecesAndAfterJumps) {
  Scratch s;
  for (const int pcm : {SF_FORMAT_PCM_16, SF_FORMAT_PCM_24}) {
    SCOPED_TRACE(pcm);
    // 20000 is deliberately no multiple of 4096: four full packets cover 16384 frames and the
    // fifth holds the remaining 3616.
    const long frames = 20000;
    const fs::path caf = Make(s, pcm == SF_FORMAT_PCM_16 ? "a16" : "a24", pcm, frames);
    const Audio ref = read_sndfile(caf.parent_path() / (caf.stem().string() + ".wav"));
    CAudioFileIO f(Ref(caf), 0);
    ASSERT_TRUE(f.IsOpen());
    ASSERT_EQ(f.mInfo.isCompressed, 1u);
    // ffmpeg's packet table states whole packets (5 × 4096); the last packet
    // decodes to the frames that exist.
    const long stated = static_cast<long>(f.mInfo.numFrames);
    ASSERT_EQ(stated, 20480);

    OSStatus status = -1;
    long delivered = 0;
    // Asks for 480 frames more than can be decoded, yet the status is 0, unlike an uncompressed
    // read past the end. The request stays within the stated frame count, so the shortfall appears
    // in the delivered count alone.
    const std::vector<float> whole = ReadFrames(f, 0, stated, &status, &delivered);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(delivered, frames);
    EXPECT_EQ(Slice(whole, 0, ref.samples.size()), ref.samples);
    EXPECT_TRUE(std::all_of(whole.begin() + static_cast<std::ptrdiff_t>(ref.samples.size()), whole.end(),
                            [](float v) { return v == 0.0f; }));
    // Taken as a baseline after the first read, so the checks below count the resets that each
    // later access adds.
    const std::uint64_t resets = f.CompressedResetCount();
    // Contiguous pieces, across packet boundaries, continue the decoder.
    std::vector<float> pieces;
    // 3000 does not divide 4096, so pieces end inside packets and the second one, frames 3000 to
    // 5999, crosses the boundary at 4096. The last piece is cut to 2000 frames.
    for (long at = 0; at < frames; at += 3000) {
      const std::vector<float> part = ReadFrames(f, at, std::min(3000L, frames - at));
      pieces.insert(pieces.end(), part.begin(), part.end());
    }
    EXPECT_EQ(pieces, ref.samples);
    EXPECT_EQ(f.CompressedResetCount(), resets + 1) << "only the return to frame 0 resets";
    // A jump into the middle of a packet resets once and skips to the frame.
    EXPECT_EQ(ReadFrames(f, 9001, 500), Slice(ref.samples, 9001 * 2, 1000));
    // Frame 9001 lies 809 frames into the packet that begins at 8192, so the decoder restarts
    // there and drops 809 frames before delivering.
    EXPECT_EQ(f.CompressedResetCount(), resets + 2);
    // Covers frames 19900 to 20199: still inside the stated 20480, but real audio stops at 20000,
    // which leaves 100 frames to deliver.
    const std::vector<float> tail = ReadFrames(f, frames - 100, 300, &status, &delivered);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(delivered, 100);
    EXPECT_EQ(Slice(tail, 0, 200), Slice(ref.samples, (frames - 100) * 2, 200));
    // Stated but never decoded: the skip inside the last packet finds nothing.
    const std::vector<float> beyond = ReadFrames(f, 20300, 100, &status, &delivered);
    // Frame 20300 is 3916 frames into the last packet, which decodes to 3616. The position is
    // within the stated length, so this counts as a successful read of nothing, with the buffer
    // silenced.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(std::all_of(beyond.begin(), beyond.end(), [](float v) { return v == 0.0f; }));
  }
}

TEST_F(CompressedCaf, AacReadsGiveTheDecodedStreamWithoutItsPriming) {
  Scratch s;
  // 1.5 seconds at 44100 frames per second, matching the duration given to ffmpeg below. The same
  // number goes into the CAF as its length, so both have to change together.
  const long frames = 66150;
  const fs::path adts = s / "a.aac";
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1.5", "-ac", "2", "-c:a", "aac",
              "-f", "adts", adts.string()});
  const fs::path caf = s / "a.caf";
  kit::file_testing::write_aac_caf(adts, caf, frames);
  // The stream as ffmpeg decodes it; ADTS carries no priming, so its first
  // 1024 frames are the encoder's delay.
  const fs::path raw = s / "a.f32";
  run_ffmpeg({"-i", adts.string(), "-f", "f32le", raw.string()});
  const std::string bytes = kit::file_testing::read_bytes(raw);
  // Raw f32le has no header and four bytes per sample, so the bytes can be copied straight into
  // floats on a little-endian host.
  std::vector<float> decoded(bytes.size() / 4);
  std::memcpy(decoded.data(), bytes.data(), decoded.size() * 4);
  // Guarantees that the offset comparison below stays in range: its last index is 2048 + 132299 =
  // 134347, and this demands at least 134348 samples.
  ASSERT_GE(decoded.size(), static_cast<std::size_t>(frames + 1024) * 2);

  CAudioFileIO f(Ref(caf), 0);
  ASSERT_EQ(f.mInfo.numFrames, frames);
  const std::vector<float> whole = ReadFrames(f, 0, frames);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // The offset 2048 is 1024 priming frames times two channels. The tolerance, 2 to the power of
    // -22, equals two steps of a 24-bit sample.
    ASSERT_NEAR(whole[i], decoded[2048 + i], 1.0 / (1 << 22)) << i;  // stored as 24-bit integers
  }
  // Contiguous pieces through a fresh object give the very same samples.
  CAudioFileIO g(Ref(caf), 0);
  std::vector<float> pieces;
  for (long at = 0; at < frames; at += 5000) {
    const std::vector<float> part = ReadFrames(g, at, std::min(5000L, frames - at));
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  // Exact equality holds because each piece continues the running decoder; a restart between
  // pieces would bring the small differences that the jump below has to tolerate.
  EXPECT_EQ(pieces, whole);
  // Unlike the lossless test there is no return to frame 0: a fresh object already stands there,
  // so its first read costs no reset.
  EXPECT_EQ(g.CompressedResetCount(), 0u);
  // A jump starts the decoder afresh at the packet: without the packets before
  // it (and with its noise generator elsewhere) the frames come out a little
  // different, within one 16-bit step.
  const std::vector<float> jump = ReadFrames(g, 30001, 3000);
  EXPECT_EQ(g.CompressedResetCount(), 1u);
  for (std::size_t i = 0; i < jump.size(); ++i) ASSERT_NEAR(jump[i], whole[30001 * 2 + i], 1.0 / 32768) << i;
}

TEST(AudioFileRead, CompressedFilesOtherThanCafGoThroughTheConversionStream) {
  Scratch s;
  const fs::path wav = s / "a.wav";
  write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 44100);
  const fs::path m4a = s / "a.m4a";
  run_ffmpeg({"-i", wav.string(), "-c:a", "alac", m4a.string()});
  const Audio ref = read_sndfile(wav);
  CAudioFileIO f(Ref(m4a), 0);
  ASSERT_EQ(f.mInfo.isCompressed, 1u);
  // Here the stated length is the exact source length, not rounded up to whole packets as in the
  // CAF files made by ffmpeg.
  ASSERT_EQ(f.mInfo.numFrames, 44100);
  OSStatus status = -1;
  // Frames 1000 to 2999 are samples 2000 to 5999 in stereo. The codec is lossless, so the
  // comparison can be exact.
  EXPECT_EQ(ReadFrames(f, 1000, 2000, &status), Slice(ref.samples, 2000, 4000));
  EXPECT_EQ(status, 0);
}

TEST(MonoBuffers, TheAllocatingFormAveragesTwoChannelsTheCallerFormAll) {
  Scratch s;
  const fs::path quad = s / "quad.wav";
  write_sndfile(quad, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 4, 44100, 1000);
  const fs::path stereo = s / "stereo.wav";
  write_sndfile(stereo, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, 1000);
  const Audio q = read_sndfile(quad);

  CAudioFileIO f(Ref(quad), 0);
  long long frames = 0;
  // The caller owns the returned array and must release it with delete[], which the float[] form
  // of unique_ptr does. The frame count comes back through the first argument.
  std::unique_ptr<float[]> two(f.CreateMonoBuffer(frames, 10, 100));
  ASSERT_TRUE(two);
  EXPECT_EQ(frames, 100);
  // The buffer has to hold every channel of the frames read, 100 × 4 floats, although the mix
  // itself fills the first 100. The 8 extra floats are guards.
  std::vector<float> all(100 * 4 + 8, 42.0f);
  EXPECT_EQ(f.CreateMonoBuffer(all.data(), 100, 10, 100), 100);
  for (int i = 0; i < 100; ++i) {
    const float* frame = &q.samples[static_cast<std::size_t>(10 + i) * 4];
    // A frame of 0.4, 0.2, 0 and 0 gives 0.3 here, because channels three and four are ignored,
    // and 0.15 in the caller form, which weighs all four channels equally.
    EXPECT_EQ(two[i], (frame[0] + frame[1]) * 0.5f);
    EXPECT_EQ(all[i], frame[0] / 4.0f + frame[1] / 4.0f + frame[2] / 4.0f + frame[3] / 4.0f);
  }
  // The guards begin at 400, not 100: floats 100 to 399 belong to the working space and may hold
  // anything after the call.
  EXPECT_EQ(all[400], 42.0f);

  // On a stereo file both forms agree.
  CAudioFileIO g(Ref(stereo), 0);
  std::unique_ptr<float[]> a(g.CreateMonoBuffer(frames, 0, 0));
  ASSERT_EQ(frames, 1000) << "count 0 reads to the end";
  std::vector<float> b(1000 * 2);
  ASSERT_EQ(g.CreateMonoBuffer(b.data(), 1000, 0, 0), 1000);
  EXPECT_TRUE(std::equal(a.get(), a.get() + 1000, b.begin()));
}

TEST(MonoBuffers, CountsPastTheEndAndSmallBuffers) {
  Scratch s;
  const fs::path p = s / "a.aif";
  write_sndfile(p, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 44100, 500);
  CAudioFileIO f(Ref(p), 0);
  long long frames = -1;
  std::unique_ptr<float[]> tail(f.CreateMonoBuffer(frames, 450, 100));
  EXPECT_EQ(frames, 50) << "start + count past the end reads to the end";
  // A start at or past the last frame yields no array at all, so callers must test for null before
  // using the result.
  EXPECT_EQ(f.CreateMonoBuffer(frames, 500, 10), nullptr);

  std::vector<float> buffer(64 * 2 + 8, 42.0f);
  // The caller form reports the same condition as 0 frames and clears the buffer, over its whole
  // 64 × 2 floats rather than just the 10 frames asked for.
  EXPECT_EQ(f.CreateMonoBuffer(buffer.data(), 64, 500, 10), 0);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 128, [](float v) { return v == 0.0f; }));
  // More frames asked than the buffer holds: only what fits is read.
  EXPECT_EQ(f.CreateMonoBuffer(buffer.data(), 64, 0, 400), 64);
  // The guards have now survived both calls: the silencing above and the request for 400 frames
  // cut to 64.
  EXPECT_TRUE(std::all_of(buffer.begin() + 128, buffer.end(), [](float v) { return v == 42.0f; }));
}

TEST(AudioFileWrite, CreatedFilesReadBackWithLibsndfile) {
  Scratch s;
  struct Case {
    const char* name;
    unsigned type;
    int bits;
    float tolerance;  // one step of the stored depth
  };
  const Case cases[] = {
      {"16.wav", FourCC("WAVE"), 16, 1.0f / 32768}, {"24.aif", FourCC("AIFF"), 24, 1.0f / 8388608},
      {"f.caf", FourCC("caff"), 32, 0.0f},          {"f.wav", FourCC("WAVE"), 32, 0.0f},
      {"8.wav", FourCC("WAVE"), 8, 1.0f / 128},     {"16.caf", FourCC("caff"), 16, 1.0f / 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = s / c.name;
    std::vector<float> signal(1001 * 2);
    for (long i = 0; i < 1001; ++i) {
      for (int ch = 0; ch < 2; ++ch) signal[static_cast<std::size_t>(i) * 2 + ch] = test_sample(i, ch);
    }
    {
      CAudioFileIO f;
      ASSERT_EQ(f.CreateAndOpenMultiChannelFile(Ref(p), 1001, 2, c.bits, 48000, c.type), 0);
      // A depth of 32 bits creates a float file, hence the negative code; the other depths create
      // integer files.
      EXPECT_EQ(f.SampleFormatCode(), c.bits == 32 ? -32 : c.bits);
      // The 1001 frames passed at creation do not count as content. The length starts at 0 and
      // follows what Write stores.
      EXPECT_EQ(f.mInfo.numFrames, 0);
      ASSERT_EQ(f.Write(signal.data(), 0, 600), 0);
      // Write takes positions and lengths in frames but the pointer moves in floats: 600 stereo
      // frames are 1200 floats.
      ASSERT_EQ(f.Write(signal.data() + 1200, 600, 401), 0);
      EXPECT_EQ(f.mInfo.numFrames, 1001);
    }
    // Read after the block has ended, so destroying the object must be enough to leave a complete
    // file, without an explicit Close.
    const Audio a = read_sndfile(p);
    ASSERT_EQ(a.frames, 1001);
    EXPECT_EQ(a.channels, 2);
    EXPECT_EQ(a.rate, 48000);
    // For the two float files the tolerance is 0, which demands the identical value back.
    for (std::size_t i = 0; i < signal.size(); ++i) ASSERT_NEAR(a.samples[i], signal[i], c.tolerance) << i;
    // CAF is left out because its chunks are not padded to an even length, as RIFF and AIFF chunks
    // are.
    if (c.type != FourCC("caff")) {
      EXPECT_EQ(fs::file_size(p) % 2, 0u) << "odd files get their pad byte";
    }
  }
}

// Odd sample data: the data chunk (and the ds64 table) declares the samples
// only; the pad byte after them counts in the RIFF total alone. Read as data,
// an 8-bit pad byte is a full-scale sample and a 24-bit one a broken frame.
TEST(AudioFileWrite, OddSampleDataDeclaresNoPadByte) {
  Scratch s;
  for (const int bits : {8, 24}) {
    SCOPED_TRACE(bits);
    const fs::path p = s / ("odd" + std::to_string(bits) + ".wav");
    constexpr long kFrames = 2001;
    std::vector<float> signal(kFrames);
    for (long i = 0; i < kFrames; ++i) signal[static_cast<std::size_t>(i)] = test_sample(i, 0);
    {
      CAudioFileIO f;
      ASSERT_EQ(f.CreateAndOpenMultiChannelFile(Ref(p), kFrames, 1, bits, 44100, FourCC("WAVE")), 0);
      ASSERT_EQ(f.Write(signal.data(), 0, kFrames), 0);
    }
    // Odd in both rounds: 2001 bytes at 8 bits and 6003 at 24. An even frame count would need no
    // pad byte and the test would prove nothing.
    const std::uint64_t data = static_cast<std::uint64_t>(kFrames) * static_cast<std::uint64_t>(bits / 8);
    const std::string bytes = kit::file_testing::read_bytes(p);
    // At 8 bits this is 116 + 2001 + 1 = 2118 bytes. The fixed header size also anchors the
    // absolute offsets used below, so a change to the header layout means changing them too.
    ASSERT_EQ(bytes.size(), 116 + data + 1) << "header, samples and the pad byte";
    // Copies through memcpy because the offsets need not be aligned for the type. The bytes are
    // taken in host order, which matches RIFF on a little-endian machine.
    const auto u32 = [&](std::size_t at) {
      std::uint32_t v = 0;
      std::memcpy(&v, bytes.data() + at, 4);
      return v;
    };
    const auto u64 = [&](std::size_t at) {
      std::uint64_t v = 0;
      std::memcpy(&v, bytes.data() + at, 8);
      return v;
    };
    EXPECT_EQ(u32(4), bytes.size() - 8) << "RIFF total, pad byte included";
    // The reserved chunk follows the 12-byte RIFF header, and its own 8-byte header puts the
    // 64-bit RIFF total at 20 and the data size at 28.
    EXPECT_EQ(u64(20), bytes.size() - 8);
    EXPECT_EQ(u64(28), data) << "reserved 64-bit data size";
    EXPECT_EQ(bytes.substr(108, 4), "data");
    EXPECT_EQ(u32(112), data);

    CAudioFileIO kit(Ref(p), 0);
    // Had the pad byte been counted as data, the 8-bit file would show 2002 frames.
    EXPECT_EQ(kit.mInfo.numFrames, kFrames);
    const float step = bits == 8 ? 1.0f / 128 : 1.0f / 8388608;
    const std::vector<float> back = ReadFrames(kit, 0, kFrames);
    for (long i = 0; i < kFrames; ++i) ASSERT_NEAR(back[static_cast<std::size_t>(i)], signal[static_cast<std::size_t>(i)], step) << i;
    const Audio a = read_sndfile(p);
    EXPECT_EQ(a.frames, kFrames);
    const fs::path decoded = s / ("odd" + std::to_string(bits) + ".f32");
    tb::process::Params ffmpeg;
    ffmpeg.argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", p.string(), "-f", "f32le", decoded.string()};
    ffmpeg.stdout_mode = tb::process::Stdio::Null;
    ffmpeg.stderr_mode = tb::process::Stdio::Capture;
    // With "-v error" ffmpeg prints nothing but errors, so empty captured text means that it
    // accepted the file without complaint.
    EXPECT_EQ(tb::process::check_run(ffmpeg).stderr_text, "") << "ffmpeg finds nothing wrong";
    EXPECT_EQ(fs::file_size(decoded), static_cast<std::uintmax_t>(kFrames) * 4) << "ffmpeg's frames";
  }
}

TEST(AudioFileWrite, OnlyCreatedFilesGrowAndOnlyUntilTheirHeaderIsWritten) {
  Scratch s;
  const fs::path p = s / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  const float ones[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  {
    CAudioFileIO opened(Ref(p), kCFileIOReadWrite);
    // Overwriting inside the existing 100 frames is allowed, 96 + 4 = 100, but one frame later the
    // write would end at 101 and is refused.
    EXPECT_EQ(opened.Write(ones, 96, 4), 0);
    EXPECT_EQ(opened.Write(ones, 97, 4), kCWWriteNotPermitted);
  }
  EXPECT_EQ(read_sndfile(p).samples[99], 0.5f);

  const fs::path q = s / "b.aif";
  CAudioFileIO created;
  ASSERT_EQ(created.CreateAndOpen(Ref(q), 0, kAudioBusFormatMono, 16, 44100, FourCC("AIFF")), 0);
  // Writing beyond the current end of a file still being created is accepted; the length becomes
  // start plus count, 10 + 4 = 14, including the frames skipped over.
  EXPECT_EQ(created.Write(ones, 10, 4), 0);
  EXPECT_EQ(created.mInfo.numFrames, 14);
  created.UpdateHeader();
  // UpdateHeader has fixed the length at 14, so a write ending at 16 is refused, while the next
  // one stays inside and still works.
  EXPECT_EQ(created.Write(ones, 12, 4), kCWWriteNotPermitted);
  EXPECT_EQ(created.Write(ones, 0, 4), 0);
  created.Close();
  EXPECT_EQ(read_sndfile(q).frames, 14);
}

TEST(AudioFileWrite, RawSamplesAreSwappedToFileOrderWithoutTouchingTheCallers) {
  Scratch s;
  const fs::path p = s / "a.aif";
  CAudioFileIO f;
  ASSERT_EQ(f.CreateAndOpenMultiChannelFile(Ref(p), 3, 1, 16, 44100, FourCC("AIFF")), 0);
  const std::int16_t host[3] = {1000, -2000, 16384};
  EXPECT_EQ(f.WriteData(host, 0, 3, false), 0);
  // Swapped in place, 1000 (0x03E8) would have become 0xE803, which is -6141.
  EXPECT_EQ(host[0], 1000);
  const std::int16_t stored[1] = {0x0020};  // bytes 20 00: big-endian 0x2000
  // The last argument says that the bytes are already in file order, so they go out unswapped:
  // 0x2000 is 8192, and 8192 / 32768 = 0.25. Frame 3 also extends the file past the three frames
  // given at creation.
  EXPECT_EQ(f.WriteData(stored, 3, 1, true), 0);
  f.Close();
  const Audio a = read_sndfile(p);
  ASSERT_EQ(a.frames, 4);
  EXPECT_EQ(a.samples, (std::vector<float>{1000 / 32768.0f, -2000 / 32768.0f, 0.5f, 0.25f}));
}

TEST(AudioFileIO, OpeningAndCreatingRules) {
  Scratch s;
  const fs::path missing = s / "missing.wav";
  CAudioFileIO none(Ref(missing), kCFileIOReadWrite);
  EXPECT_FALSE(none.IsOpen());
  EXPECT_FALSE(fs::exists(missing)) << "a read-write reference to nothing creates nothing";

  const fs::path p = s / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 10);
  CAudioFileIO f;
  EXPECT_EQ(f.CreateAndOpenMultiChannelFile(Ref(p), 10, 1, 16, 44100, FourCC("WAVE")), kCWFileExists);
  // The refused creation must leave the existing file as it was, still with its 10 frames.
  EXPECT_EQ(read_sndfile(p).frames, 10);
  EXPECT_EQ(f.CreateAndOpen(Ref(s / "b.wav"), 10, static_cast<TAudioBusFormat>(16), 16, 44100, FourCC("WAVE")),
            kCWParamErr);
  EXPECT_EQ(f.CreateAndOpenMultiChannelFile(Ref(s / "c.wav"), 10, -1, 16, 44100, FourCC("WAVE")), kCWParamErr);
  EXPECT_EQ(f.CreateAndOpenMultiChannelFile(Ref(s / "d.mp3"), 10, 1, 16, 44100, FourCC("MPG3")), kCWParamErr);
  EXPECT_FALSE(fs::exists(s / "d.mp3"));
  // Bus format 5 (5.1) gives six channels.
  ASSERT_EQ(f.CreateAndOpen(Ref(s / "e.wav"), 10, kAudioBusFormat5_1, 24, 48000, FourCC("WAVE")), 0);
  EXPECT_EQ(f.mInfo.numChannels, 6);
  f.Close();

  CAudioFileIO wave(Ref(p), 0);
  std::uint32_t value = 0x01020304;
  wave.ByteOrder(&value);
  // WAVE data is little-endian like the host, so the value stays as it is; the AIFF object below
  // reverses the four bytes.
  EXPECT_EQ(value, 0x01020304u);
  const fs::path aiff = s / "a.aif";
  write_sndfile(aiff, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 44100, 10);
  CAudioFileIO other(Ref(aiff), 0);
  std::int32_t signed_value = 0x01020304;
  other.ByteOrder(&signed_value);
  EXPECT_EQ(signed_value, 0x04030201);
}

TEST(AudioFileIO, SupportedTypeIdentifiers) {
  for (const char* yes : {"public.mp3", "com.microsoft.waveform-audio", "public.aiff-audio", "public.audio"}) {
    EXPECT_TRUE(CAudioFileIO::IsSupportedFileType(yes)) << yes;
  }
  // Having the "public." prefix is not enough, as public.jpeg shows, and an empty identifier is
  // refused too.
  for (const char* no : {"org.xiph.flac", "com.digidesign.sd2-audio", "public.jpeg", ""}) {
    EXPECT_FALSE(CAudioFileIO::IsSupportedFileType(no)) << no;
  }
}

TEST(AudioFileIO, IntegerReadsConvertTheFloats) {
  Scratch s;
  const fs::path p = s / "a.wav";
  write_sndfile(p, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 50);
  const Audio ref = read_sndfile(p);
  CAudioFileIO f(Ref(p), 0);
  std::int16_t out[50];
  ASSERT_EQ(f.ReadInt(reinterpret_cast<char*>(out), 0, 50, 16, false), 0);
  // Multiplying by 32768 undoes the scaling of the float read, for example 0.25 to 8192, so the
  // stored 16-bit integers come back exactly.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(out[i], static_cast<std::int16_t>(std::lrint(ref.samples[i] * 32768.0f)));
  EXPECT_EQ(f.ReadInt(reinterpret_cast<char*>(out), 0, 5, 4, false), kCWParamErr);
}

}  // namespace
