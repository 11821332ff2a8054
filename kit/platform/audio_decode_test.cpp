// kit::audio: files made with ffmpeg, read through both decoders.
#include "kit/platform/audio_decode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kit/platform/testing/signals.h"
#include "tb/files.h"
#include "tb/process.h"

namespace {

namespace fs = std::filesystem;
using kit::audio::Backend;
using kit::audio::Decoder;

constexpr std::int64_t kFrames = 66150;  // 1.5 s at 44.1 kHz

// The sample files are encoded once for the whole suite and shared by its tests, which only read
// them. Needs an ffmpeg with the MP3 encoder libmp3lame.
class AudioDecode : public ::testing::Test {
 protected:
  // 1.5 s of stereo: 440 Hz on the left, 660 Hz on the right.
  static void SetUpTestSuite() {
    folder_ = new tb::files::TemporaryFolder(fs::temp_directory_path(), "cw-audio-");
    for (const auto& [extension, codec] : {std::pair{"wav", "pcm_s16le"}, std::pair{"flac", "flac"},
                                           std::pair{"mp3", "libmp3lame"}, std::pair{"m4a", "aac"}}) {
      tb::process::Params p;
      // amerge joins the two mono tones in input order, which is what puts 440 Hz on the left.
      // -nostdin keeps ffmpeg from reading the test's own input.
      p.argv = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1.5",
                "-f", "lavfi", "-i", "sine=frequency=660:sample_rate=44100:duration=1.5", "-filter_complex",
                "[0:a][1:a]amerge=inputs=2", "-c:a", codec, (folder_->path() / (std::string("a.") + extension)).string()};
      p.stdout_mode = tb::process::Stdio::Null;
      p.stderr_mode = tb::process::Stdio::Capture;
      tb::process::check_run(p);
    }
    // Named like audio but holding text, so a refusal has to come from the contents.
    tb::files::write_file_atomically(folder_->path() / "text.wav", "not audio at all\n");
  }
  static void TearDownTestSuite() { delete folder_; }

  static fs::path file(const std::string& name) { return folder_->path() / name; }

  // Reads until a call returns 0. A short block is still appended, and only the frames actually
  // read are copied from the buffer.
  static std::vector<float> read_all(Decoder& d, std::size_t chunk) {
    std::vector<float> all, buffer(chunk * d.format().channels);
    while (const std::size_t n = d.read(buffer.data(), chunk)) {
      all.insert(all.end(), buffer.begin(), buffer.begin() + n * d.format().channels);
    }
    return all;
  }

  // A static pointer, because the suite's set-up and tear-down are static and run outside any one
  // test.
  static tb::files::TemporaryFolder* folder_;
};

tb::files::TemporaryFolder* AudioDecode::folder_ = nullptr;

TEST_F(AudioDecode, FormatsReadAsStereoFloatsWithTheirFrameCountsAndSeekExactly) {
  struct Case {
    const char* name;
    Backend asked;
    Backend used;
    float level_tolerance;  // lossy codecs change the samples a little
    bool stated_exact;      // libav states an MP3's length with its encoder delay and padding
  };
  // WAV, FLAC and MP3 run through both backends. The M4A row asks for any and expects av, which
  // shows the fallback at work.
  const Case cases[] = {
      {"a.wav", Backend::any, Backend::sndfile, 1e-4f, true},  {"a.wav", Backend::av, Backend::av, 1e-4f, true},
      {"a.flac", Backend::any, Backend::sndfile, 1e-4f, true}, {"a.flac", Backend::av, Backend::av, 1e-4f, true},
      {"a.mp3", Backend::any, Backend::sndfile, 0.05f, true},  {"a.mp3", Backend::av, Backend::av, 0.05f, false},
      {"a.m4a", Backend::any, Backend::av, 0.05f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.asked == Backend::av ? " through libav" : ""));
    auto d = Decoder::open(file(c.name), c.asked);
    EXPECT_EQ(d->backend(), c.used);
    EXPECT_EQ(d->format().sample_rate_hz, 44100.0);
    ASSERT_EQ(d->format().channels, 2);
    if (c.stated_exact) {
      EXPECT_EQ(d->format().frames, kFrames);
    } else {
      // The surplus is encoder delay and padding; 4096 allows for a little over three MP3 packets
      // of 1152 frames.
      EXPECT_GT(d->format().frames, kFrames);
      EXPECT_LT(d->format().frames, kFrames + 4096);
    }

    // A block of 1000 fits neither 1152 nor 1024 frames per packet, so reads keep crossing the
    // edges of decoded frames.
    const std::vector<float> all = read_all(*d, 1000);
    // Holds for the MP3 through libav too, where the stated count is larger than what is read.
    EXPECT_EQ(static_cast<std::int64_t>(all.size() / 2), kFrames);
    EXPECT_EQ(d->position(), kFrames);
    EXPECT_NEAR(kit::testing::zero_crossing_hz(all.data(), all.size() / 2, 2, 44100.0), 440.0, 1.0);
    // Starting one float later picks the right channel out of the interleaved pairs.
    EXPECT_NEAR(kit::testing::zero_crossing_hz(all.data() + 1, all.size() / 2, 2, 44100.0), 660.0, 1.0);
    // Away from the start, where lossy encoders overshoot on the sudden onset.
    float peak = 0.0f;
    // Covers both channels of frames 4096 to 59999.
    for (std::size_t i = 2 * 4096; i < 2 * 60000; ++i) peak = std::max(peak, std::fabs(all[i]));
    EXPECT_NEAR(peak, 0.125f, c.level_tolerance) << "ffmpeg's sine has amplitude 1/8";

    // Back and forth: each read after a seek equals the same frames of the whole read.
    for (const std::int64_t at : {std::int64_t{30000}, std::int64_t{1234}, std::int64_t{60000}}) {
      // After the whole read, 30000 and 1234 both lie behind the position and 60000 lies ahead of
      // it, so both ways of seeking in AvDecoder are run.
      d->seek(at);
      EXPECT_EQ(d->position(), at);
      std::vector<float> part(500 * 2);
      ASSERT_EQ(d->read(part.data(), 500), 500u);
      for (std::size_t i = 0; i < part.size(); ++i) {
        // Compared exactly, even for lossy codecs: a seek has to reproduce the same decoding, not
        // merely something close.
        ASSERT_EQ(part[i], all[static_cast<std::size_t>(at) * 2 + i]) << "frame " << at << " + " << i / 2;
      }
    }
    // The end itself is a valid target and reads as empty; one frame further is out of range.
    d->seek(kFrames);
    std::vector<float> none(2);
    EXPECT_EQ(d->read(none.data(), 1), 0u);
    EXPECT_THROW(d->seek(kFrames + 1), kit::audio::AudioError);
    EXPECT_THROW(d->seek(-1), kit::audio::AudioError);
  }
}

TEST_F(AudioDecode, FilesThatAreNoAudioAreRefusedWithTheirPath) {
  // The folder is refused by the file type check in Decoder::open, the other two by the libraries.
  for (const fs::path& bad : {file("text.wav"), file("missing.wav"), folder_->path()}) {
    SCOPED_TRACE(bad.string());
    try {
      Decoder::open(bad);
      ADD_FAILURE() << "opened";
    } catch (const kit::audio::AudioError& e) {
      // Only the start of the text is compared, since the reason after it differs from case to
      // case.
      EXPECT_NE(std::string(e.what()).find("cannot open '" + bad.string() + "'"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::isnan(kit::audio::duration_seconds(bad)));
  }
  // The same file opens with Backend::any, so this shows that naming one backend rules out the
  // fallback.
  EXPECT_THROW(Decoder::open(file("a.m4a"), Backend::sndfile), kit::audio::AudioError);

  // A pipe without a writer is refused, not waited on by the libraries.
  const fs::path pipe = file("pipe.wav");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  try {
    Decoder::open(pipe);
    ADD_FAILURE() << "opened a pipe";
  } catch (const kit::audio::AudioError& e) {
    // The full text can be compared here because Decoder::open words this reason itself.
    EXPECT_EQ(std::string(e.what()), "cannot open '" + pipe.string() + "': not a regular file");
  }
  EXPECT_TRUE(std::isnan(kit::audio::duration_seconds(pipe)));
}

TEST_F(AudioDecode, DurationIsStatedFramesOverRate) {
  // 66150 / 44100 is exactly 1.5 in a double, so no tolerance is needed.
  EXPECT_EQ(kit::audio::duration_seconds(file("a.wav")), 1.5);
  // Goes through libsndfile, whose stated MP3 length leaves out the encoder's delay and padding.
  EXPECT_EQ(kit::audio::duration_seconds(file("a.mp3")), 1.5);
  EXPECT_EQ(kit::audio::duration_seconds(file("a.m4a")), 1.5);
}

}  // namespace
