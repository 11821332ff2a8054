// kit_probe file-info against ffprobe on files made by ffmpeg (and one AAC CAF
// assembled from ffmpeg's AAC frames, since ffmpeg does not write AAC in CAF).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

void put_be(std::string& s, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
std::string caf_chunk(const char* type, const std::string& payload) {
  std::string s(type, 4);
  put_be(s, payload.size(), 8);
  return s + payload;
}

// AAC frames of an ADTS stream wrapped in CAF: desc, an ES descriptor cookie,
// the packet table (priming 1024, the encoder's delay) and the data.
void aac_caf(const fs::path& adts, const fs::path& out, std::int64_t valid_frames) {
  const std::string d = tb::files::read_file(adts);
  std::vector<std::string> frames;
  for (std::size_t i = 0; i + 7 <= d.size();) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(d[i + k]); };
    const std::size_t length = static_cast<std::size_t>((b(3) & 3) << 11 | b(4) << 3 | b(5) >> 5);
    const std::size_t header = (b(1) & 1) ? 7 : 9;
    ASSERT_TRUE(b(0) == 0xFF && length > header && i + length <= d.size());
    frames.push_back(d.substr(i + header, length - header));
    i += length;
  }
  std::string desc;
  const double rate = 44100.0;
  std::uint64_t rate_bits;
  std::memcpy(&rate_bits, &rate, 8);
  put_be(desc, rate_bits, 8);
  desc += "aac ";
  for (std::uint32_t v : {0u, 0u, 1024u, 2u, 0u}) put_be(desc, v, 4);
  const std::string dsi("\x05\x02\x12\x10", 4);  // AAC-LC, 44100 Hz, stereo
  std::string config("\x04\x11\x40\x15\x00\x00\x00", 7);
  put_be(config, 128000, 4);
  put_be(config, 128000, 4);
  config += dsi;
  const std::string sl("\x06\x01\x02", 3);
  std::string es("\x03", 1);
  es.push_back(static_cast<char>(3 + config.size() + sl.size()));
  es += std::string(3, '\0') + config + sl;
  const std::string kuki = std::string(4, '\0') + es;
  std::string pakt;
  const auto packets = static_cast<std::int64_t>(frames.size());
  put_be(pakt, static_cast<std::uint64_t>(packets), 8);
  put_be(pakt, static_cast<std::uint64_t>(valid_frames), 8);
  put_be(pakt, 1024, 4);
  put_be(pakt, static_cast<std::uint64_t>(packets * 1024 - 1024 - valid_frames), 4);
  std::string data(4, '\0');
  for (const std::string& f : frames) {
    std::string v;
    for (std::size_t n = f.size(); ; n >>= 7) {
      v.insert(v.begin(), static_cast<char>((n & 0x7F) | (v.empty() ? 0 : 0x80)));
      if (n < 128) break;
    }
    pakt += v;
    data += f;
  }
  std::string file = "caff";
  put_be(file, 1, 2);
  put_be(file, 0, 2);
  file += caf_chunk("desc", desc) + caf_chunk("kuki", kuki) + caf_chunk("pakt", pakt) + caf_chunk("data", data);
  std::ofstream(out, std::ios::binary) << file;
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
  aac_caf(dir / "g.aac", dir / "g.caf", 66150);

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
