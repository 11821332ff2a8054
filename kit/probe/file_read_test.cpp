// kit_probe file-read and chunk on WAVE, AIFF, CAF and MP3 files.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/files.h"
#include "kit/probe/testing/probe.h"
#include "tb/files.h"
#include "tb/process.h"

namespace {

namespace fs = std::filesystem;
using kit::file_testing::read_sndfile;
using kit::file_testing::run_ffmpeg;
using kit::file_testing::Scratch;
using kit::file_testing::write_sndfile;

using kit_probe::testing::probe;

// Runs the probe's file-read and chunk commands on freshly made audio files and checks exit
// status, JSON and files on disk. The first test computes peaks from what libsndfile reads and
// compares them with the probe's, then checks an MP3 made by ffmpeg. Its 70000 frames exceed one
// 65536-frame block, so the full and the mono read both cross a block edge. The second test
// stores, reads back and removes a chunk in a WAVE and an MP3, and each step relies on the one
// before it.
TEST(KitProbeFileRead, SummariesAgreeWithLibsndfile) {
  Scratch s;
  struct Case {
    const char* name;
    int format;
  };
  const Case cases[] = {{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
                        {"a.aif", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
                        {"a.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = s / c.name;
    write_sndfile(p, c.format, 2, 44100, 70000);
    const auto ref = read_sndfile(p);
    double peak = 0, mono_peak = 0;
    for (std::size_t i = 0; i < ref.samples.size(); ++i) peak = std::max(peak, std::fabs(double{ref.samples[i]}));
    for (std::size_t i = 0; i < ref.samples.size(); i += 2) {
      // Halving each channel before adding makes the mix the mean of left and right, so it cannot
      // exceed the louder channel.
      mono_peak = std::max(mono_peak, std::fabs(double{ref.samples[i] / 2.0f + ref.samples[i + 1] / 2.0f}));
    }
    const auto run = probe({"file-read", p.string()});
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    const auto j = nlohmann::json::parse(run.stdout_text);
    EXPECT_EQ(j["frames"], 70000);
    EXPECT_EQ(j["channels"], 2);
    EXPECT_NEAR(j["peak"].get<double>(), peak, 1e-7);
    const auto mono = nlohmann::json::parse(probe({"file-read", p.string(), "--mono", "--start", "100"}).stdout_text);
    // 70000 frames less the 100 skipped at the start.
    EXPECT_EQ(mono["frames"], 69900);
    EXPECT_EQ(mono["channels"], 1);
    EXPECT_NEAR(mono["peak"].get<double>(), mono_peak, 1e-3);
  }
  const fs::path mp3 = s / "a.mp3";
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "libmp3lame", mp3.string()});
  const auto run = probe({"file-read", mp3.string(), "--mono"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const auto j = nlohmann::json::parse(run.stdout_text);
  EXPECT_EQ(j["fileType"], "MPG3");
  // One second at 44100 Hz is not a whole number of 1152-sample MP3 frames, so an exact match
  // shows that the encoder's padding is not counted.
  EXPECT_EQ(j["frames"], 44100);
  EXPECT_NEAR(j["peak"].get<double>(), 0.125, 0.01) << "ffmpeg's sine has amplitude 1/8";

  // Wrong usage exits with 2, a file that cannot be read with 1.
  EXPECT_EQ(probe({"file-read"}).exit_status, 2);
  EXPECT_EQ(probe({"file-read", (s / "missing.wav").string()}).exit_status, 1);
}

TEST(KitProbeChunk, AddReadRemoveInsideAndBeside) {
  Scratch s;
  const fs::path wav = s / "song.wav";
  write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 1000);
  const fs::path mp3 = s / "song.mp3";
  run_ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=0.2", "-c:a", "libmp3lame", mp3.string()});
  // The length 13 is given because the text holds a null byte; without it the string would stop
  // after "stored".
  const fs::path payload = s.write("payload.bin", std::string("stored\0result", 13));
  // Both files share the stem "song" and so the name song.mamd. The WAVE goes first, while no such
  // file can exist yet.
  for (const fs::path& f : {wav, mp3}) {
    SCOPED_TRACE(f.filename().string());
    const auto added = probe({"chunk", "add", f.string(), "ResU", payload.string()});
    ASSERT_EQ(added.exit_status, 0) << added.stdout_text << added.stderr_text;
    EXPECT_EQ(fs::exists(s / "song.mamd"), f == mp3) << "an MP3's chunk lands beside it, a WAVE's inside";
    const fs::path out = s / "out.bin";
    const auto read = probe({"chunk", "read", f.string(), "ResU", out.string()});
    ASSERT_EQ(read.exit_status, 0) << read.stdout_text;
    // The comparison covers the bytes after the embedded null too.
    EXPECT_EQ(tb::files::read_file(out), std::string("stored\0result", 13));
    EXPECT_EQ(probe({"chunk", "remove", f.string(), "ResU"}).exit_status, 0);
    const auto gone = probe({"chunk", "read", f.string(), "ResU"});
    EXPECT_EQ(gone.exit_status, 1);
    // Reading a removed chunk still prints JSON, with result -1, besides failing with exit status
    // 1.
    EXPECT_EQ(nlohmann::json::parse(gone.stdout_text)["result"], -1);
  }
  // Adding and removing the chunk must leave the audio length as it was.
  EXPECT_EQ(read_sndfile(wav).frames, 1000);
  // A three-character chunk type is a failed operation and exits with 1; the unknown verb below is
  // wrong usage and exits with 2.
  EXPECT_EQ(probe({"chunk", "add", wav.string(), "Res", payload.string()}).exit_status, 1);
  EXPECT_EQ(probe({"chunk", "move", wav.string(), "ResU"}).exit_status, 2);
}

}  // namespace
