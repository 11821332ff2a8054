/*
 * Tests the audio worker at two levels. The first test calls run in this process with a recording
 * pitch_audio, so parsing, job order and exit status are checked without any sound files. The
 * others start the built program on files in a temporary folder, first to confirm the written
 * format and what a failing batch leaves behind, then to give it sources with impossible rates or
 * a pipe in place of a file. The helpers big_endian and aiff build the AIFF sources byte by byte.
 */
#include "tb/audio_worker.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <sys/stat.h>

#include <cstdint>
#include <sstream>

#include "tb/error.h"
#include "tb/files.h"
#include "tb/process.h"
#include "tb/text.h"
#include "wavs_and_programs.h"

namespace tb::audio_worker {
namespace {

namespace fs = std::filesystem;

TEST(AudioWorker, JobsFromTheCommandLine) {
  // A positional 2.5 is refused as a usage error because the command line takes whole semitones,
  // while a batch passes 2.5 through unchanged.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> calls;  // "source target semitones"
    std::string err;                 // start of standard error
  } cases[] = {
      {"three positionals", {"in.wav", "out.wav", "-2"}, 0, {"in.wav out.wav -2.0"}, ""},
      {"zero semitones", {"in.wav", "out.wav", "0"}, 0, {"in.wav out.wav 0.0"}, ""},
      {"an empty batch", {"--batch", "[]"}, 0, {}, ""},
      {"a batch wins over positionals",
       {"--batch", R"([{"source": "a.wav", "target": "b.wav", "semitones": 2.5, "x": 1}, {"source": "c", "target": "d", "semitones": -12}])",
        "in.wav", "out.wav", "3"},
       0, {"a.wav b.wav 2.5", "c d -12.0"}, ""},
      {"an empty batch value counts as absent", {"--batch=", "in.wav", "out.wav", "5"}, 0, {"in.wav out.wav 5.0"}, ""},
      {"the second of three fails",
       {"--batch", R"([{"source": "a", "target": "b", "semitones": 1}, {"source": "missing", "target": "c", "semitones": 1},
                      {"source": "e", "target": "f", "semitones": 1}])"},
       1, {"a b 1.0", "missing c 1.0"}, "This audio format could not be decoded."},
      {"no arguments", {}, 1, {}, "the source must be a file path, got null"},
      {"no semitone count", {"in.wav", "out.wav"}, 1, {}, "the semitone count must be a number, got null"},
      {"a batch that is not JSON", {"--batch", "[{"}, 1, {}, ""},
      {"a batch that is no list", {"--batch", "{}"}, 1, {}, "--batch must be a JSON list of jobs, got {}"},
      {"a job without its target", {"--batch", R"([{"source": "a", "semitones": 1}])"}, 1, {},
       "batch job 1 has no \"target\""},
      {"semitones as text", {"--batch", R"([{"source": "a", "target": "b", "semitones": "2"}])"}, 1, {},
       "the semitone count must be a number, got \"2\""},
      {"a positional 2.5", {"in.wav", "out.wav", "2.5"}, 2, {}, "usage: tb_audio_worker"},
      {"an unknown option", {"--fast", "in.wav"}, 2, {}, "usage: tb_audio_worker"},
      {"four positionals", {"a", "b", "1", "c"}, 2, {}, "usage: tb_audio_worker"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    AudioHost host;
    host.pitch_audio = [&](const std::string& source, const std::string& target, double semitones) {
      // Recorded before the throw below, so a failing job still shows in calls and a job started
      // after it would show too. float_repr writes -2 as -2.0, which the expected strings follow.
      calls.push_back(source + " " + target + " " + float_repr(semitones));
      if (source == "missing") throw RuntimeError(sound_utils::UNDECODABLE_MESSAGE);
    };
    std::ostringstream out, err;
    host.out = &out;
    host.err = &err;
    EXPECT_EQ(run(c.args, host), c.status) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
    // rfind from position 0 can match only at the very start, so this tests a prefix; an empty
    // c.err matches any text.
    EXPECT_EQ(err.str().rfind(c.err, 0), 0u) << c.name << ": " << err.str();
    // Standard error must hold something exactly when the run fails. This covers the case whose
    // expected text is left empty, the batch that is not JSON.
    EXPECT_EQ(err.str().empty(), c.status == 0) << c.name;
  }
}

// The program on real audio: the target written as 16-bit PCM, nothing printed.
TEST(AudioWorker, ProgramTransposesFiles) {
  const files::TemporaryFolder dir(fs::temp_directory_path(), "audio-worker-");
  const fs::path in = dir.path() / "in.wav";
  std::vector<float> tone(4000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::sin(0.3 * static_cast<double>(i)));
  desktop_testing::write_wav(in, tone);

  const auto program = [](const std::vector<std::string>& args) {
    return desktop_testing::run_program(TB_AUDIO_WORKER, args);
  };
  const fs::path out = dir.path() / "out.wav";
  const auto done = program({in.string(), out.string(), "-2"});
  EXPECT_EQ(done.exit_status, 0) << done.stderr_text;
  EXPECT_EQ(done.stdout_text + done.stderr_text, "");
  SF_INFO written{};
  SNDFILE* result = sf_open(out.c_str(), SFM_READ, &written);
  // sf_open fills written, so a null result has to end the test before its fields are compared.
  // The struct belongs to this test and stays readable after sf_close.
  ASSERT_NE(result, nullptr);
  sf_close(result);
  // The shift changes pitch and not length: 4000 frames go in and 4000 come out.
  EXPECT_EQ(written.frames, 4000);
  EXPECT_EQ(written.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);

  // The middle job names a source that was never created, so the run has to stop at the second of
  // three: 1.wav is there, 2.wav has no result and 3.wav is not begun.
  const std::string batch = R"([{"source": ")" + in.string() + R"(", "target": ")" + (dir.path() / "1.wav").string() +
                            R"(", "semitones": 1}, {"source": ")" + (dir.path() / "none.wav").string() +
                            R"(", "target": ")" + (dir.path() / "2.wav").string() + R"(", "semitones": 1}, {"source": ")" +
                            in.string() + R"(", "target": ")" + (dir.path() / "3.wav").string() + R"(", "semitones": 1}])";
  const auto failed = program({"--batch", batch});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.stdout_text, "");
  EXPECT_NE(failed.stderr_text, "");
  EXPECT_TRUE(fs::exists(dir.path() / "1.wav"));
  EXPECT_FALSE(fs::exists(dir.path() / "2.wav"));
  EXPECT_FALSE(fs::exists(dir.path() / "3.wav"));
}

// Big-endian bytes of `value`, `count` of them.
std::string big_endian(std::uint64_t value, int count) {
  std::string out;
  // Starts at the highest byte wanted: big_endian(800, 4) gives 00 00 03 20.
  for (int i = count - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// A mono 16-bit AIFF of `frames` silent frames whose rate is the 80-bit
// extended number with this exponent and mantissa.
std::string aiff(std::uint16_t exponent, std::uint64_t mantissa, std::uint32_t frames) {
  // One channel, the frame count, 16 bits a sample and the ten-byte rate: 2 + 4 + 2 + 2 + 8 = 18
  // bytes.
  const std::string comm = big_endian(1, 2) + big_endian(frames, 4) + big_endian(16, 2) + big_endian(exponent, 2) +
                           big_endian(mantissa, 8);
  // The eight zero bytes are the chunk's offset and block size fields, which come before the
  // samples. With 800 frames the body is 8 + 1600 = 1608 bytes. Both chunk bodies have even
  // lengths, so no pad byte is needed.
  const std::string ssnd = big_endian(0, 8) + std::string(2 * frames, '\0');
  const std::string chunks = "COMM" + big_endian(comm.size(), 4) + comm + "SSND" + big_endian(ssnd.size(), 4) + ssnd;
  // The FORM size leaves out its own eight-byte header but counts the AIFF tag. For 800 frames the
  // chunks take 26 + 1616 = 1642 bytes, so 1646 is written.
  return "FORM" + big_endian(4 + chunks.size(), 4) + "AIFF" + chunks;
}

// Sources that are not songs end the job with their reason, before any memory
// or time goes to them, and leave no target.
TEST(AudioWorker, HostileSourcesAreRefusedWithTheirReason) {
  const files::TemporaryFolder dir(fs::temp_directory_path(), "audio-worker-");
  const auto at = [&](const char* name) { return (dir.path() / name).string(); };
  std::vector<float> tone(4000, 0.25f);
  // Starts from a well-formed file, so that the rate patched in below is the only thing wrong with
  // it.
  desktop_testing::write_wav(at("fast.wav"), tone, 1, 8000, SF_FORMAT_PCM_16);
  {
    // 1,073,785,924 Hz: a 20-second block would be 21 billion frames.
    std::string bytes = files::read_file(at("fast.wav"));
    const std::uint32_t rate = 1073785924u;
    // The rate sits at byte 24 of the WAV header, least significant byte first: 0x4000AC44 is
    // stored as 44 AC 00 40.
    for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<char>((rate >> (8 * i)) & 0xFF);
    files::write_file_atomically(at("fast.wav"), bytes);
  }
  // An exponent with all its bits set and a mantissa of zero stands for infinity; the fraction bit
  // set in the next source makes it NaN.
  files::write_file_atomically(at("infinite.aiff"), aiff(0x7FFF, 0, 800));
  files::write_file_atomically(at("nan.aiff"), aiff(0x7FFF, 0xC000000000000000ull, 800));
  ASSERT_EQ(::mkfifo(at("pipe.wav").c_str(), 0600), 0);  // no writer: opening it to read would wait forever

  const std::string rates = "(the audio tools read and write 1 to 768000 Hz)";
  const struct {
    const char* source;
    std::string reason;
  } cases[] = {
      {"fast.wav", "Unsupported sample rate: 1073785924 Hz " + rates},
      {"infinite.aiff", "Unsupported sample rate: "},
      {"nan.aiff", "Unsupported sample rate: "},
      {"pipe.wav", "[Errno 22] not a regular file: '" + at("pipe.wav") + "'"},
  };
  for (const auto& c : cases) {
    const auto result = desktop_testing::run_program(TB_AUDIO_WORKER, {at(c.source), at("out.wav"), "2"});
    EXPECT_EQ(result.exit_status, 1) << c.source << ": " << result.stderr_text;
    EXPECT_NE(result.stderr_text.find(c.reason), std::string::npos) << c.source << ": " << result.stderr_text;
    // The cases share one target name, so a file left behind by one would fail the later ones as
    // well.
    EXPECT_FALSE(fs::exists(at("out.wav"))) << c.source;
  }
}

}  // namespace
}  // namespace tb::audio_worker
