// kit_probe file-info against ffprobe on files made by ffmpeg (and one AAC CAF
// assembled from ffmpeg's AAC frames by testing_audio.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/file_access/testing_audio.h"
#include "tb/files.h"
#include "tb/process.h"

namespace {

namespace fs = std::filesystem;

std::string run(std::vector<std::string> argv, int* status = nullptr) {
  tb::process::Params p;
  p.argv = std::move(argv);
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  const auto r = tb::process::run(p);
  if (status) *status = r.exit_status;
  return r.stdout_text;
}

void ffmpeg(const fs::path& out, std::vector<std::string> codec) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100:duration=1.5", "-ac", "2"};
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.push_back(out.string());
  int status = 0;
  run(argv, &status);
  ASSERT_EQ(status, 0) << out;
}

nlohmann::json probe(const fs::path& f) {
  int status = 0;
  const std::string out = run({CW_KIT_PROBE, "file-info", f.string()}, &status);
  EXPECT_EQ(status, 0) << f << out;
  return nlohmann::json::parse(out);
}

nlohmann::json ffprobe(const fs::path& f) {
  const std::string out = run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                               "stream=sample_rate,channels,bits_per_sample,duration_ts,time_base", "-of", "json",
                               f.string()});
  return nlohmann::json::parse(out).at("streams").at(0);
}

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
  const std::vector<Case> cases = {
      {"a.wav", {"-c:a", "pcm_s16le"}, "WAVE", 16},
      {"b.wav", {"-c:a", "pcm_s24le", "-rf64", "always"}, "WAVE", 24},
      {"c.aiff", {"-c:a", "pcm_s16be"}, "AIFF", 16},
      {"d.aifc", {"-c:a", "pcm_f32be", "-f", "aiff"}, "AIFF", 32},
      {"e.caf", {"-c:a", "pcm_s24le"}, "caff", 24},
      {"f.mp3", {"-c:a", "libmp3lame"}, "MPG3", 0},
  };
  for (const Case& c : cases) ffmpeg(dir / c.name, c.codec);
  ffmpeg(dir / "g.aac", {"-c:a", "aac", "-f", "adts"});
  kit::file_testing::write_aac_caf(dir / "g.aac", dir / "g.caf", 66150);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kit = probe(dir / c.name);
    const auto ff = ffprobe(dir / c.name);
    EXPECT_EQ(kit.at("fileType"), c.type);
    EXPECT_EQ(std::to_string(kit.at("sampleRate").get<long>()), ff.at("sample_rate").get<std::string>());
    EXPECT_EQ(kit.at("numChannels"), ff.at("channels"));
    if (c.bits) {
      EXPECT_EQ(kit.at("bitsPerSample"), ff.at("bits_per_sample"));
      EXPECT_EQ(kit.at("numFrames").get<std::int64_t>(), ffprobe_frames(ff));
    } else {
      // ffprobe counts an MP3's encoder delay and padding; the kit the music.
      const std::int64_t extra = ffprobe_frames(ff) - kit.at("numFrames").get<std::int64_t>();
      EXPECT_EQ(kit.at("numFrames"), 66150);
      EXPECT_GE(extra, 0);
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
  EXPECT_EQ(kit.at("numFrames").get<std::int64_t>() + kit.at("primingFrames").get<std::int64_t>() +
                kit.at("remainderFrames").get<std::int64_t>(),
            ffprobe_frames(ff));

  int status = 0;
  run({CW_KIT_PROBE, "file-info", (dir / "missing.wav").string()}, &status);
  EXPECT_EQ(status, 1);
  run({CW_KIT_PROBE, "file-info"}, &status);
  EXPECT_EQ(status, 2);
}

}  // namespace
