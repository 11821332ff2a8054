// kit_probe file-info against ffprobe on files made by ffmpeg (and one AAC CAF
// assembled from ffmpeg's AAC frames by kit/file_access/testing/audio.h).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/file_access/testing/audio.h"
#include "kit/probe/testing/probe.h"
#include "tb/files.h"
#include "tb/process.h"

namespace {

namespace fs = std::filesystem;

// Runs a program to its end with both streams captured and a limit of 60 seconds. Only standard
// output is returned, and the exit status goes to the pointer when one is given, so a caller that
// passes none does not notice a failed exit.
std::string run(std::vector<std::string> argv, int* status = nullptr) {
  tb::process::Params p;
  p.argv = std::move(argv);
  p.timeout = std::chrono::seconds(60);
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  const auto r = tb::process::run(p);
  if (status) *status = r.exit_status;
  return r.stdout_text;
}

// Makes 1.5 s of a stereo sine at 44100 Hz, which is the 66150 frames expected further down. It
// returns void because a fatal assertion can be used only in such a function.
void ffmpeg(const fs::path& out, std::vector<std::string> codec) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=1.5", "-ac", "2"};
  // Codec options belong between input and output, as ffmpeg applies options to the next file
  // named.
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(out.string());
  int status = 0;
  run(argv, &status);
  // A failure leaves only this helper, and the calling test carries on.
  ASSERT_EQ(status, 0) << out;
}

// For files that must parse: a nonzero status is recorded as a failure, and output that is not
// JSON throws and ends the test.
nlohmann::json probe(const fs::path& f) {
  int status = 0;
  const std::string out = run({CW_KIT_PROBE, "file-info", f.string()}, &status);
  EXPECT_EQ(status, 0) << f << out;
  return nlohmann::json::parse(out);
}

// Only the first audio stream is selected, so element 0 is the one wanted. A missing stream makes
// at() throw.
nlohmann::json ffprobe(const fs::path& f) {
  const std::string out = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=sample_rate,channels,bits_per_sample,duration_ts,time_base", "-of", "json",
                               f.string()});
  return nlohmann::json::parse(out).at("streams").at(0);
}

// Converts a duration in ticks to sample frames. With a time base of 1/14112000, 21168000 ticks
// are 1.5 s, and at 44100 Hz that is 66150 frames. Rounding removes the floating-point error of
// the division.
std::int64_t ffprobe_frames(const nlohmann::json& s) {
  const std::string base = s.at("time_base");
  const auto slash = base.find('/');
  const double seconds_per_tick = std::stod(base.substr(0, slash)) / std::stod(base.substr(slash + 1));
  return std::llround(s.at("duration_ts").get<double>() * seconds_per_tick * std::stod(s.at("sample_rate").get<std::string>()));
}

TEST(KitProbeFileInfo, AgreesWithFfprobe) {
  tb::files::TemporaryFolder folder(fs::temp_directory_path(), "cw-probe-");
  const fs::path dir = folder.path();
  struct Case {
    const char* name;
    std::vector<std::string> codec;
    const char* type;
    int bits;  // 0: compressed, bits as the kit states them
  };
  // The second case forces an RF64 header on a small file, and its type must still read as WAVE.
  // The fourth puts float samples in the AIFF family, and the last takes the compressed branch
  // below.
  const std::vector<Case> cases = {
      {"a.wav", {"-c:a", "pcm_s16le"}, "WAVE", 16},
      {"b.wav", {"-c:a", "pcm_s24le", "-rf64", "always"}, "WAVE", 24},
      {"c.aiff", {"-c:a", "pcm_s16be"}, "AIFF", 16},
      {"d.aifc", {"-c:a", "pcm_f32be", "-f", "aiff"}, "AIFF", 32},
      {"e.caf", {"-c:a", "pcm_s24le"}, "caff", 24},
      {"f.mp3", {"-c:a", "libmp3lame"}, "MPG3", 0},
  };
  for (const Case& c : cases) ffmpeg(dir / c.name, c.codec);
  // The raw AAC file has to exist first, because the CAF is assembled from its frames and given
  // 66150 as its count of valid frames.
  ffmpeg(dir / "g.aac", {"-c:a", "aac", "-f", "adts"});
  kit::file_testing::write_aac_caf(dir / "g.aac", dir / "g.caf", 66150);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kit = probe(dir / c.name);
    const auto ff = ffprobe(dir / c.name);
    EXPECT_EQ(kit.at("fileType"), c.type);
    // ffprobe gives the rate as text and the kit as a number, so the number is turned into text
    // for the comparison.
    EXPECT_EQ(std::to_string(kit.at("sampleRate").get<long>()), ff.at("sample_rate").get<std::string>());
    EXPECT_EQ(kit.at("numChannels"), ff.at("channels"));
    if (c.bits) {
      // Bit depth and exact frame count are compared for uncompressed audio only, where both tools
      // count the same samples.
      EXPECT_EQ(kit.at("bitsPerSample"), ff.at("bits_per_sample"));
      EXPECT_EQ(kit.at("numFrames").get<std::int64_t>(), ffprobe_frames(ff));
    } else {
      // ffprobe counts an MP3's encoder delay and padding; the kit the music.
      const std::int64_t extra = ffprobe_frames(ff) - kit.at("numFrames").get<std::int64_t>();
      EXPECT_EQ(kit.at("numFrames"), 66150);
      EXPECT_GE(extra, 0);
      // An MPEG-1 Layer III frame holds 1152 samples, so delay and padding together must stay
      // under three frames.
      EXPECT_LT(extra, 3 * 1152);
    }
  }
  // The AAC CAF: ffprobe counts whole packets, the kit the valid frames.
  const auto kit = probe(dir / "g.caf");
  const auto ff = ffprobe(dir / "g.caf");
  EXPECT_EQ(kit.at("compressionType"), "COMP");
  EXPECT_EQ(std::to_string(kit.at("sampleRate").get<long>()), ff.at("sample_rate").get<std::string>());
  EXPECT_EQ(kit.at("numChannels"), ff.at("channels"));
  EXPECT_EQ(kit.at("numFrames"), 66150);
  // Valid, priming and remainder frames together fill the whole packets, which is the total
  // ffprobe reports.
  EXPECT_EQ(kit.at("numFrames").get<std::int64_t>() + kit.at("primingFrames").get<std::int64_t>() +
                kit.at("remainderFrames").get<std::int64_t>(),
            ffprobe_frames(ff));

  int status = 0;
  // A missing file is a failed read with status 1, while leaving out the argument is a usage error
  // with status 2.
  run({CW_KIT_PROBE, "file-info", (dir / "missing.wav").string()}, &status);
  EXPECT_EQ(status, 1);
  run({CW_KIT_PROBE, "file-info"}, &status);
  EXPECT_EQ(status, 2);
}

// Little-endian bytes of `value`, `count` of them.
std::string le(std::uint64_t value, int count) {
  std::string out;
  // The lowest byte goes first: 44100 is 0xAC44, so four bytes come out as 44 AC 00 00. Bits above
  // the requested count are dropped.
  for (int i = 0; i < count; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}
std::string be(std::uint64_t value, int count) {
  std::string out;
  // The highest requested byte goes first, so 44100 in four bytes is 00 00 AC 44.
  for (int i = count - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// Headers whose declared sizes would drive the readers' allocations, and paths
// that are no audio files: each ends at once with a status of its own and
// nothing else printed.
TEST(KitProbeFileInfo, HostileHeadersAndPathsEndWithTheirStatus) {
  tb::files::TemporaryFolder folder(fs::temp_directory_path(), "cw-probe-");
  const fs::path dir = folder.path();
  // 9 KB of 16-bit WAVE declaring 65,535 channels.
  const std::string samples(9000, '\x11');
  // The fields are format tag, channels, rate, byte rate, block size and bits, 16 bytes in all.
  // The byte rate exceeds 32 bits and wraps, which is defined only because the u suffix makes the
  // product unsigned. The block size of 131070 is cut to its low two bytes, 65534.
  const std::string fmt = le(1, 2) + le(65535, 2) + le(44100, 4) + le(44100u * 2 * 65535, 4) + le(2 * 65535, 2) + le(16, 2);
  const std::string wave_chunks = "WAVEfmt " + le(fmt.size(), 4) + fmt + "data" + le(samples.size(), 4) + samples;
  // The RIFF size counts everything after itself, including the "WAVE" tag at the start of the
  // chunks.
  tb::files::write_file_atomically(dir / "wide.wav", "RIFF" + le(wave_chunks.size(), 4) + wave_chunks);
  // CAF of 16-bit integer frames declaring 2^31 channels.
  double rate = 44100;
  std::uint64_t rate_bits = 0;
  // Copies the bits of the double into an integer, so the rate can be written as the big-endian
  // 64-bit float that CAF uses.
  std::memcpy(&rate_bits, &rate, 8);
  // After the rate come format, flags, bytes per packet, frames per packet, channels and bits,
  // which makes 32 bytes.
  const std::string desc = be(rate_bits, 8) + "lpcm" + be(0, 4) + be(4, 4) + be(1, 4) + be(0x80000000u, 4) + be(16, 4);
  // CAF chunk sizes take eight bytes. The data size includes the four-byte edit count ahead of the
  // samples, hence 9004 for 9000 bytes of audio.
  tb::files::write_file_atomically(dir / "wide.caf", std::string("caff") + be(1, 2) + be(0, 2) + "desc" + be(desc.size(), 8) +
                                                         desc + "data" + be(4 + samples.size(), 8) + be(0, 4) + samples);
  // An AAC CAF whose packet table declares 2^62 valid frames.
  ffmpeg(dir / "short.aac", {"-c:a", "aac", "-f", "adts", "-t", "0.1"});
  // The shift needs a 64-bit operand. 2^62 still fits a signed 64-bit integer, so the count
  // reaches the reader as a positive number.
  kit::file_testing::write_aac_caf(dir / "short.aac", dir / "endless.caf", std::int64_t{1} << 62);
  const fs::path pipe = dir / "pipe.wav";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);  // no writer: opening it to read would wait forever
  // The name ends like an audio file's, so a check of the extension alone would not catch it.
  fs::create_directory(dir / "folder.wav");

  // JSON shows these codes in decimal, so the first is expected as 1718449215 and not as its four
  // characters.
  const std::int64_t format = 0x666D743F, invalid = 0x64746121;  // 'fmt?', 'dta!'
  // The first three files open and then fail their parse, so their output carries a status. The
  // last three give only a result.
  const struct {
    fs::path file;
    std::string info;  // file-info's whole output
    std::string read;  // the start of file-read's error line
  } cases[] = {
      {dir / "wide.wav", "{\n  \"result\": " + std::to_string(format) + ",\n  \"status\": -1\n}\n", "format not supported"},
      {dir / "wide.caf", "{\n  \"result\": " + std::to_string(format) + ",\n  \"status\": -1\n}\n", "format not supported"},
      {dir / "endless.caf", "{\n  \"result\": " + std::to_string(invalid) + ",\n  \"status\": -1\n}\n", "invalid file"},
      {dir / "missing.wav", "{\n  \"result\": -43\n}\n", "file not found"},
      {dir / "folder.wav", "{\n  \"result\": -50\n}\n", "parameter error"},
      {pipe, "{\n  \"result\": -50\n}\n", "parameter error"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // the same answer every time: no field left unset
      int status = 0;
      // The whole text is compared, so an extra field in a failed answer fails the test too.
      EXPECT_EQ(run({CW_KIT_PROBE, "file-info", c.file.string()}, &status), c.info) << c.file;
      EXPECT_EQ(status, 1) << c.file;
    }
    // The full name is needed, because the local probe takes a path and expects success.
    const auto read = kit_probe::testing::probe({"file-read", c.file.string()});
    EXPECT_EQ(read.exit_status, 1) << c.file << read.stderr_text;
    EXPECT_EQ(read.stdout_text, "") << c.file;
    // The message must name the file and then begin with the expected cause, while text after that
    // is left open.
    EXPECT_NE(read.stderr_text.find("cannot read " + c.file.string() + ": " + c.read), std::string::npos)
        << c.file << read.stderr_text;
  }
}

}  // namespace
