// kit_probe click and beat-activations.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include "tb/files.h"
#include "tb/process.h"

namespace {

namespace fs = std::filesystem;

tb::process::Result probe(std::vector<std::string> args) {
  args.insert(args.begin(), CW_KIT_PROBE);
  tb::process::Params p;
  p.argv = std::move(args);
  p.stdout_mode = tb::process::Stdio::Capture;
  p.stderr_mode = tb::process::Stdio::Capture;
  return tb::process::run(p);
}

struct Sound {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;
};

Sound read(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return {};
  Sound s{info.samplerate, info.channels, std::vector<float>(std::size_t(info.frames * info.channels))};
  sf_readf_float(file, s.samples.data(), info.frames);
  sf_close(file);
  return s;
}

// Level of `hz` in the 20 ms around `centre` (samples).
double level_at(const Sound& s, long centre, double hz) {
  std::complex<double> sum;
  for (long i = centre - 441; i <= centre + 441; ++i) {
    if (i < 0 || i >= long(s.samples.size())) continue;
    sum += double(s.samples[std::size_t(i)]) * std::polar(1.0, -2 * std::numbers::pi * hz * double(i) / s.rate);
  }
  return std::abs(sum);
}

TEST(KitProbeClick, AccentsTheFirstBeatOfEveryBar) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-click-");
  const fs::path out = scratch.path() / "click.wav";
  const auto run = probe({"click", "120", "3/4", "4", out.string()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const Sound s = read(out);
  EXPECT_EQ(s.rate, 44100);
  EXPECT_EQ(s.channels, 1);
  EXPECT_EQ(s.samples.size(), 4u * 44100);
  for (int beat = 1; beat < 8; ++beat) {  // beat 0 is cut in half by the start
    SCOPED_TRACE(beat);
    const long centre = beat * 22050;
    const bool accent = beat % 3 == 0;
    EXPECT_EQ(level_at(s, centre, 3000) > 4 * level_at(s, centre, 1000), accent);
    EXPECT_EQ(level_at(s, centre, 1000) > 4 * level_at(s, centre, 3000), !accent);
    EXPECT_LT(level_at(s, centre + 11025, 1000) + level_at(s, centre + 11025, 3000), 1e-3);  // silence between
  }
}

TEST(KitProbeClick, RefusesBadArguments) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-click-");
  const std::string out = (scratch.path() / "x.wav").string();
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"click", "120", "4/4", "30"}, 2},    {{"click", "120", "4-4", "30", out}, 2},
      {{"click", "abc", "4/4", "30", out}, 2}, {{"click", "0", "4/4", "30", out}, 1},
      {{"click", "120", "4/3", "30", out}, 1}, {{"click", "120", "0/4", "30", out}, 1},
      {{"click", "120", "4/4", "-1", out}, 1},
  };
  for (const auto& [args, status] : cases) {
    EXPECT_EQ(probe(args).exit_status, status) << args[1] << " " << args[2];
    EXPECT_FALSE(fs::exists(out));
  }
}

}  // namespace
