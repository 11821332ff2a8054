// Conversion streams: opening rules, reads in client formats at any frame,
// properties with their fallback, completion callbacks and the saver list.
#include "kit/file_access/xstream.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kit/file_access/testing/files.h"
#include "tb/process.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::Scratch;

// The audio files are encoded once and shared by all tests of the suite. Tests add their own
// entries to the same directory, so new names must not clash with those already used.
class XStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = new Scratch;
    make("tone.wav", {"-c:a", "pcm_s16le"});
    // Float samples make the aiff muxer write the AIFC variant, which the type test expects to see
    // reported as 'AIFF'.
    make("tone.aifc", {"-c:a", "pcm_f32be", "-f", "aiff"});
    make("tone.mp3", {"-c:a", "libmp3lame"});
    // Without the Xing header the file carries no encoder delay, which is the case XStreamOpen
    // refuses by default.
    make("bare.mp3", {"-c:a", "libmp3lame", "-write_xing", "0"});
    make("tone.m4a", {"-c:a", "aac"});
  }
  static void TearDownTestSuite() { delete scratch_; }
  static void make(const std::string& name, std::vector<std::string> codec) {
    tb::process::Params p;
    // Half a second at 44100 Hz gives the 22050 frames the tests count on. The right channel is
    // the left one times -0.5, so swapped or duplicated channels show up in a sample comparison.
    p.argv = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=frequency=441:sample_rate=44100:duration=0.5",
              "-filter_complex", "[0:a]pan=stereo|c0=c0|c1=-0.5*c0"};
    p.argv.insert(p.argv.end(), codec.begin(), codec.end());
    // The output path comes last because ffmpeg applies options to the file that follows them.
    p.argv.push_back((*scratch_ / name).string());
    p.stdout_mode = tb::process::Stdio::Null;
    p.stderr_mode = tb::process::Stdio::Capture;
    tb::process::check_run(p);
  }
  static std::string path(const std::string& name) { return (*scratch_ / name).string(); }
  // A failed open is recorded but does not stop the test, and the result is then null; callers
  // check it before use.
  static ExtAudioFileRef open(const std::string& name, std::uint32_t flags = 0,
                              const AudioStreamBasicDescription* client = nullptr) {
    ExtAudioFileRef s = nullptr;
    EXPECT_EQ(XStreamOpen(path(name).c_str(), flags, nullptr, nullptr, client, nullptr, &s), 0) << name;
    return s;
  }
  static Scratch* scratch_;
};
Scratch* XStream::scratch_ = nullptr;

// Interleaved 16-bit stereo: 2 channels of 2 bytes make 4 bytes per frame, and a PCM packet is one
// frame. Only the byte order varies.
AudioStreamBasicDescription int16_client(bool big_endian) {
  AudioStreamBasicDescription c{};
  c.mSampleRate = 44100;
  c.mFormatID = FourCC("lpcm");
  c.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked | (big_endian ? kAudioFormatFlagIsBigEndian : 0);
  c.mChannelsPerFrame = 2;
  c.mBitsPerChannel = 16;
  c.mBytesPerFrame = c.mBytesPerPacket = 4;
  c.mFramesPerPacket = 1;
  return c;
}

TEST_F(XStream, OpeningRules) {
  // A dummy value that must never be closed. The argument refusals leave it alone, so the null
  // check after the MP3 refusal shows that XStreamOpen cleared it.
  ExtAudioFileRef s = reinterpret_cast<ExtAudioFileRef>(0x1);
  // The slash and 1023 letters make 1024 bytes, the shortest length that is refused.
  EXPECT_EQ(XStreamOpenWithFileRef(CFileRef(("/" + std::string(1023, 'a')).c_str(), false), 0, nullptr, nullptr,
                                   nullptr, nullptr, &s),
            -50);
  EXPECT_EQ(XStreamOpenWithFileRef(CFileRef(), 0, nullptr, nullptr, nullptr, nullptr, &s), -50);
  EXPECT_EQ(XStreamOpen(nullptr, 0, nullptr, nullptr, nullptr, nullptr, &s), -50);
  EXPECT_EQ(XStreamOpen(path("tone.wav").c_str(), 0, nullptr, nullptr, nullptr, nullptr, nullptr), -50);

  // An MP3 without gapless information: refused unless admitted.
  EXPECT_EQ(XStreamOpen(path("bare.mp3").c_str(), 0, nullptr, nullptr, nullptr, nullptr, &s), -66566);
  EXPECT_EQ(s, nullptr);
  s = open("bare.mp3", kXStreamOpenAllowMP3WithoutPriming);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(XStreamClose(s), 0);
  s = open("tone.mp3");
  ASSERT_NE(s, nullptr);
  AudioFilePacketTableInfo table{};
  std::uint32_t size = sizeof table;
  ASSERT_EQ(XStreamGetProperty(s, kExtAudioFilePropertyPacketTable, &size, &table), 0);
  // The default open succeeded because this encoder's delay is recorded in the file.
  EXPECT_GT(table.mPrimingFrames, 0);
  XStreamClose(s);

  // A client format the stream cannot make: the open fails and leaves nothing.
  AudioStreamBasicDescription resampled = int16_client(false);
  // The file is at 44100 Hz, so this would need rate conversion. The refusal comes after the
  // stream has opened, and s still holds the closed handle from above, so the null check proves it
  // was overwritten.
  resampled.mSampleRate = 22050;
  EXPECT_EQ(XStreamOpen(path("tone.wav").c_str(), 0, nullptr, nullptr, &resampled, nullptr, &s), kCWFormatNotSupported);
  EXPECT_EQ(s, nullptr);
  const std::string missing = path("missing.wav");
  EXPECT_EQ(XStreamOpen(missing.c_str(), 0, nullptr, nullptr, nullptr, nullptr, &s), kCWUnsupportedFile);
}

TEST_F(XStream, FileTypePseudoPropertyAndFallback) {
  struct Case {
    const char* name;
    std::uint32_t type;
  };
  for (const Case& c : {Case{"tone.aifc", FourCC("AIFF")}, Case{"tone.m4a", FourCC("M4A ")},
                        Case{"tone.mp3", FourCC("MPG3")}, Case{"tone.wav", FourCC("WAVE")}}) {
    ExtAudioFileRef s = open(c.name);
    ASSERT_NE(s, nullptr);
    std::uint32_t type = 0, size = 4;
    EXPECT_EQ(XStreamGetProperty(s, kXStreamPropertyFileType, &size, &type), 0);
    EXPECT_EQ(type, c.type) << c.name;
    std::uint64_t wide = 0;
    // The size must be exactly 4; a larger buffer is refused too. The expected number is the four
    // characters '!siz' read as a big-endian integer.
    size = 8;
    EXPECT_EQ(XStreamGetProperty(s, kXStreamPropertyFileType, &size, &wide), 561211770);
    XStreamClose(s);
  }
  ExtAudioFileRef s = open("tone.m4a");
  // Packet count and data format are the audio file's: the stream passes them on.
  std::uint64_t packets = 0;
  std::uint32_t size = sizeof packets;
  EXPECT_EQ(XStreamGetProperty(s, kAudioFilePropertyAudioDataPacketCount, &size, &packets), 0);
  // 22050 / 1024 is about 21.5 packets; the tolerance of 2 leaves room for the encoder's priming
  // and a padded last packet.
  EXPECT_NEAR(static_cast<double>(packets), 22050.0 / 1024.0, 2.0);
  AudioStreamBasicDescription format{};
  size = sizeof format;
  ASSERT_EQ(XStreamGetProperty(s, kExtAudioFilePropertyFileDataFormat, &size, &format), 0);
  EXPECT_EQ(format.mFormatID, FourCC("aac "));
  EXPECT_EQ(format.mFramesPerPacket, 1024u);
  std::int64_t frames = 0;
  size = sizeof frames;
  EXPECT_EQ(XStreamGetProperty(s, kExtAudioFilePropertyFileLengthFrames, &size, &frames), 0);
  // Exactly the length of the source, so the AAC priming and padding are not counted.
  EXPECT_EQ(frames, 22050);
  // Starts at 9 so that the 0 expected below can only come from the call.
  std::uint32_t writable = 9;
  EXPECT_EQ(XStreamGetPropertyInfo(s, kAudioFilePropertyDataFormat, &size, &writable), 0);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(writable, 0u);
  EXPECT_EQ(XStreamGetProperty(s, FourCC("zzzz"), &size, &format), kCWUnsupportedProperty);
  EXPECT_EQ(XStreamSetProperty(s, kExtAudioFilePropertyFileLengthFrames, 8, &frames), -50);
  EXPECT_EQ(XStreamWriteFrames(s, 1, &frames), -4);
  EXPECT_EQ(XStreamReadPackets(s, 0, nullptr, nullptr, nullptr), -4);
  EXPECT_EQ(XStreamWritePackets(s, 0, 0, nullptr, 0), -4);
  XStreamClose(s);
}

TEST_F(XStream, ReadsAtAnyFrameMatchTheWholeDecode) {
  // libsndfile's reading of the same file is the reference.
  SF_INFO sf{};
  SNDFILE* f = sf_open(path("tone.wav").c_str(), SFM_READ, &sf);
  ASSERT_NE(f, nullptr);
  // Two samples per frame, since the file is stereo.
  std::vector<short> reference(static_cast<std::size_t>(sf.frames) * 2);
  ASSERT_EQ(sf_readf_short(f, reference.data(), sf.frames), sf.frames);
  sf_close(f);

  for (const bool big : {false, true}) {
    const AudioStreamBasicDescription client = int16_client(big);
    ExtAudioFileRef s = open("tone.wav", 0, &client);
    ASSERT_NE(s, nullptr);
    // The starts jump forward, back and forward again, so a read that merely continued from the
    // last position would fail. From 22000 only 50 of the 22050 frames remain, which tests a short
    // read.
    for (const std::int64_t start : {std::int64_t{0}, std::int64_t{12345}, std::int64_t{7}, std::int64_t{22000}}) {
      // Filled with 0xEE and one frame longer than the request, so that a write past the last
      // frame read can be seen.
      std::vector<unsigned char> bytes(1000 * 4 + 4, 0xEE);
      std::uint32_t frames = 0, read_bytes = 0;
      ASSERT_EQ(XStreamReadFramesSync(s, start, 1000, &frames, bytes.data(), &read_bytes), 0);
      const auto expected_frames = static_cast<std::uint32_t>(std::min<std::int64_t>(1000, sf.frames - start));
      EXPECT_EQ(frames, expected_frames);
      EXPECT_EQ(read_bytes, frames * 4);
      for (std::uint32_t i = 0; i < frames * 2; ++i) {
        const unsigned char a = bytes[i * 2], b = bytes[i * 2 + 1];
        // Builds the sample from its bytes, so the check does not depend on the byte order of the
        // host.
        const auto v = static_cast<short>(big ? (a << 8 | b) : (b << 8 | a));
        // Sample i of a read at frame 7 is compared with reference[14 + i].
        ASSERT_EQ(v, reference[static_cast<std::size_t>(start) * 2 + i]) << "start " << start << " sample " << i;
      }
      // The first byte after the data: offset 4000 for a full read, 200 for the short one.
      EXPECT_EQ(bytes[frames * 4], 0xEE);
    }
    XStreamClose(s);
  }
}

// The completion is a plain function pointer that cannot capture, so its results go into globals;
// a test resets calls before it counts.
int calls = 0;
std::uint64_t seen = 0;
void completion(std::uint64_t user) {
  ++calls;
  seen = user;
}

TEST_F(XStream, CompletionRunsOnceAfterASuccessfulRead) {
  ExtAudioFileRef s = open("tone.wav");
  // 100 stereo frames of 16-bit samples. No client format is set, and the 400 bytes expected below
  // show that the stream delivers 4 bytes per frame by default.
  std::vector<short> buffer(200);
  XStreamFrameRequest request{};
  request.header = 0x00010001;
  request.startFrame = 100;
  request.framesRequested = 100;
  request.completion = completion;
  request.userData = 42;
  // Any value but 0 would do; it shows that the word is cleared after the callback.
  request.completionWord = 7;
  request.buffer = buffer.data();
  calls = 0;
  ASSERT_EQ(XStreamReadFrames(s, &request), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, 42u);
  EXPECT_EQ(request.framesRead, 100u);
  EXPECT_EQ(request.bytesRead, 400u);
  EXPECT_EQ(request.completionWord, 0u);

  // A request no buffer could hold fails; the callback does not run.
  request.framesRequested = 0xFFFFFFFF;
  // A marker: the failed read must leave the previous count in the request.
  request.framesRead = 5;
  EXPECT_NE(XStreamReadFrames(s, &request), 0);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(request.framesRead, 5u);
  EXPECT_EQ(XStreamReadFrames(s, nullptr), -50);
  XStreamClose(s);
}

TEST_F(XStream, SaversFindFilesThroughLinksAndLeaveInOrder) {
  // Gives the same files a second path, so the search below succeeds only if references compare by
  // file and not by spelling.
  fs::create_directory_symlink(scratch_->path(), *scratch_ / "linked");
  // Each saver takes over its stream, so the test deletes the savers and never calls XStreamClose.
  // The checks assume that the list starts empty.
  auto* a = new XStreamSaver(open("tone.wav"), CFileRef(path("tone.wav").c_str(), false));
  auto* b = new XStreamSaver(open("tone.mp3"), CFileRef(path("tone.mp3").c_str(), false));
  auto* c = new XStreamSaver(open("tone.m4a"), CFileRef(path("tone.m4a").c_str(), false));
  EXPECT_EQ(XStreamSaver::GetFirstXStreamObject(), c);
  EXPECT_EQ(XStreamSaver::FindXStreamObject(CFileRef((*scratch_ / "linked" / "tone.mp3").c_str(), false)), b);
  EXPECT_EQ(XStreamSaver::FindXStreamObject(CFileRef(path("none.wav").c_str(), false)), nullptr);
  // Removes the middle entry of c, b, a; then c must lead straight to a.
  delete b;
  EXPECT_EQ(XStreamSaver::GetFirstXStreamObject(), c);
  EXPECT_EQ(c->GetNext(), a);
  EXPECT_EQ(a->GetNext(), nullptr);
  // Removes the head, then the last entry, which leaves the list empty.
  delete c;
  delete a;
  EXPECT_EQ(XStreamSaver::GetFirstXStreamObject(), nullptr);
}

TEST_F(XStream, CreatesEmptyPcmFilesInAFolder) {
  AudioStreamBasicDescription format = int16_client(false);
  AudioFileID file = nullptr;
  const CFileRef folder(scratch_->path().c_str(), true);
  ASSERT_EQ(XStreamCreateWithFileRef(folder, "made.wav", 0, nullptr, FourCC("WAVE"), &format, nullptr, nullptr, &file), 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->file_type(), FourCC("WAVE"));
  // The caller owns the handle and deletes it before libsndfile opens the same file.
  delete file;
  SF_INFO sf{};
  SNDFILE* f = sf_open(path("made.wav").c_str(), SFM_READ, &sf);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(sf.frames, 0);
  EXPECT_EQ(sf.channels, 2);
  EXPECT_EQ(sf.samplerate, 44100);
  // An existing file needs the erase flag.
  EXPECT_EQ(XStreamCreateWithFileRef(folder, "made.wav", 0, nullptr, FourCC("WAVE"), &format, nullptr, nullptr, &file), -48);
  // Flag value 1 allows the existing file to be replaced.
  EXPECT_EQ(XStreamCreateWithFileRef(folder, "made.wav", 1, nullptr, FourCC("WAVE"), &format, nullptr, nullptr, &file), 0);
  delete file;
  // PCM in an MP3 container is refused even with the erase flag; nothing is handed out, so nothing
  // is deleted.
  EXPECT_EQ(XStreamCreateWithFileRef(folder, "x.mp3", 1, nullptr, FourCC("MPG3"), &format, nullptr, nullptr, &file),
            kCWUnsupportedFile);
  EXPECT_EQ(XStreamCreateWithFileRef(folder, nullptr, 1, nullptr, FourCC("WAVE"), &format, nullptr, nullptr, &file), -50);
}

}  // namespace
