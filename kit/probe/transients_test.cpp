// kit_probe transients-cnn on a click track made by kit_probe click.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kit/probe/testing/probe.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
using kit_probe::testing::probe;

// At 120 beats a minute the clicks lie 0.5 s apart, so 10 s hold 20 of them, at 0, 0.5 and so on
// up to 9.5.
TEST(KitProbeTransients, OnsetsAndTransientsOfAClickTrack) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-transients-");
  const std::string wav = (scratch.path() / "click120.wav").string();
  ASSERT_EQ(probe({"click", "120", "4/4", "10", wav}).exit_status, 0);
  const auto run = probe({"transients-cnn", wav, "--net", "heuristic"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;

  std::istringstream out(run.stdout_text);
  std::string word;
  std::size_t count = 0;
  out >> word >> count;
  ASSERT_EQ(word, "onsets");
  ASSERT_EQ(count, 20u);
  for (std::size_t i = 0; i < count; ++i) {
    double t = -1;
    out >> t;
    // The network gives 100 activations per second, so this allows one step of 0.01 s and a little
    // for the printed rounding.
    EXPECT_NEAR(t, 0.5 * double(i), 0.0101) << "onset " << i;
  }
  out >> word >> count;
  ASSERT_EQ(word, "transients");
  std::getline(out, word);  // the column names
  int onClicks = 0;
  for (std::size_t i = 0; i < count; ++i) {
    double start = -1, length = -1, weight = -1;
    out >> start >> length >> weight;
    // Measures the distance to the nearest multiple of 0.5 s: a start of 1.492 rounds to 1.5, is
    // 0.008 away and counts as one.
    onClicks += std::abs(start - 0.5 * std::round(start / 0.5)) <= 0.010;
    EXPECT_GT(length, 0.0);
  }
  // One click may go without a transient, and extra transients off the clicks are accepted.
  EXPECT_GE(onClicks, 19) << run.stdout_text;
}

TEST(KitProbeTransients, UsageErrors) {
  EXPECT_EQ(probe({"transients-cnn"}).exit_status, 2);
  EXPECT_EQ(probe({"transients-cnn", "a.wav", "--net"}).exit_status, 2);
  const auto other = probe({"transients-cnn", "a.wav", "--net", "other"});
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_NE(other.stderr_text.find("heuristic"), std::string::npos);
  EXPECT_EQ(probe({"transients-cnn", "/nonexistent/a.wav"}).exit_status, 1);
}

}  // namespace
