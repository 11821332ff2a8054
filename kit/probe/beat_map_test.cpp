// kit_probe beatmap on a click track made by kit_probe click.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "kit/probe/testing/probe.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
using kit_probe::testing::probe;

// Twenty seconds at 120 BPM hold 40 beats, so two markers per beat make about 80. Asking for more
// than 70 leaves room for some missing at the ends.
TEST(KitProbeBeatMap, HalfBeatMarkersOfAClickTrack) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-beatmap-");
  const std::string wav = (scratch.path() / "click120.wav").string();
  ASSERT_EQ(probe({"click", "120", "4/4", "20", wav}).exit_status, 0);
  const auto run = probe({"beatmap", wav, "--res", "2:1"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  std::istringstream out(run.stdout_text);
  std::string word;
  std::size_t count = 0;
  out >> word >> count;
  ASSERT_GT(count, 70u) << run.stdout_text;
  double previousTime = -1, previousPosition = 0;
  for (std::size_t i = 0; i < count; ++i) {
    double time = 0, position = 0;
    int flag = 0;
    out >> time >> position >> flag;
    if (i > 0) {
      // Multiples of 0.5 are exact in binary and print in full at these sizes, so positions can be
      // compared exactly. Times follow the audio and get 20 ms of slack around the 0.25 s step.
      EXPECT_DOUBLE_EQ(position - previousPosition, 0.5) << i;
      EXPECT_NEAR(time - previousTime, 0.25, 0.02) << i;
    }
    previousTime = time;
    previousPosition = position;
  }
}

TEST(KitProbeBeatMap, UsageErrors) {
  // The first three fail on their arguments, so a.wav need not exist; the last is well formed and
  // fails only on opening the file.
  EXPECT_EQ(probe({"beatmap"}).exit_status, 2);
  EXPECT_EQ(probe({"beatmap", "a.wav", "--res", "2"}).exit_status, 2);
  EXPECT_EQ(probe({"beatmap", "a.wav", "--res", "0:1"}).exit_status, 2);
  EXPECT_EQ(probe({"beatmap", "/nonexistent/a.wav"}).exit_status, 1);
}

}  // namespace
