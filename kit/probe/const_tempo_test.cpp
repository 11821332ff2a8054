// kit_probe const-tempo on a click track made by kit_probe click.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>

#include "kit/probe/testing/probe.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
using kit_probe::testing::probe;

// The generated file and the analysis both go through the command line, so this covers argument
// handling and print format as well as the tempo answer.
TEST(KitProbeConstTempo, ClickTrackAt100) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-const-tempo-");
  const std::string wav = (scratch.path() / "click100.wav").string();
  ASSERT_EQ(probe({"click", "100", "4/4", "60", wav}).exit_status, 0);
  const auto run = probe({"const-tempo", wav});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;

  std::istringstream out(run.stdout_text);
  std::string word, unit, constant, loop;
  double tempo = 0, downbeat = -1;
  std::size_t beats = 0;
  // The word slots swallow the labels in print order. The tempo line takes three reads because
  // "BPM" follows its number.
  out >> word >> tempo >> unit >> word >> constant >> word >> loop >> word >> downbeat >> word >> beats;
  EXPECT_NEAR(tempo, 100, 0.5) << run.stdout_text;
  EXPECT_EQ(constant, "true");
  EXPECT_EQ(loop, "false");
  // Bars of 2.4 s from the accented click at 0.
  EXPECT_NEAR(downbeat - 2.4 * std::round(downbeat / 2.4), 0, 0.02);
  // 60 s at 0.6 s a beat is 100 beats, with one spare for the ends of the file.
  EXPECT_NEAR(static_cast<double>(beats), 100, 1);
  double first = -1, weight = 0, second = -1;
  // A weight sits between two beat times, so it has to be read to reach the second time.
  out >> first >> weight >> second;
  EXPECT_NEAR(first, 0, 0.02);
  EXPECT_NEAR(second - first, 0.6, 0.01);
}

// Status 2 is a wrong argument count, status 1 the exception for an unreadable file.
TEST(KitProbeConstTempo, Errors) {
  EXPECT_EQ(probe({"const-tempo"}).exit_status, 2);
  const auto missing = probe({"const-tempo", "/nonexistent/a.wav"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.stderr_text.find("cannot read audio"), std::string::npos);
}

}  // namespace
