// kit_probe default-analyze on a click track made by kit_probe click.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kit/probe/testing/probe.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
using kit_probe::testing::probe;

// Clicks 0.6 s apart in 8 s fall at 0, 0.6 and so on up to 7.8 s, which makes 14. The beat and
// transient checks below rest on that number.
TEST(KitProbeDefaultAnalyze, ClickTrackThroughEachEntryPoint) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-default-");
  const std::string wav = (scratch.path() / "click100.wav").string();
  ASSERT_EQ(probe({"click", "100", "4/4", "8", wav}).exit_status, 0);
  for (const char* option : {"", "--hybrid"}) {
    SCOPED_TRACE(option);
    // The empty option stands for the default mode and must be left out of the arguments, since
    // the command would refuse an empty second one.
    const auto run = *option ? probe({"default-analyze", wav, option}) : probe({"default-analyze", wav});
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    std::istringstream out(run.stdout_text);
    std::string word, unit;
    double tempo = 0, duration = 0, downbeat = 0, first = -1, second = -1;
    std::size_t beats = 0;
    // Labels are skipped in print order, with an extra read for "BPM". Unlike const-tempo, the
    // beat lines hold a time alone, so two reads in a row give two beats.
    out >> word >> tempo >> unit >> word >> duration >> word >> downbeat >> word >> beats >> first >> second;
    EXPECT_NEAR(tempo, 100, 1) << run.stdout_text;
    EXPECT_DOUBLE_EQ(duration, 8);
    // One beat of slack allows for a beat gained or lost at either end of the file.
    EXPECT_NEAR(static_cast<double>(beats), 14, 1);
    EXPECT_NEAR(second - first, 0.6, 0.02);
  }
  const auto onsets = probe({"default-analyze", wav, "--onsets"});
  ASSERT_EQ(onsets.exit_status, 0) << onsets.stderr_text;
  std::istringstream out(onsets.stdout_text);
  std::string word;
  std::size_t count = 0;
  out >> word >> count;
  EXPECT_EQ(count, 14u) << onsets.stdout_text;
  std::vector<long long> positions;
  // Reading stops at the first failed extraction, which is normally the end of the output.
  for (long long p; out >> p;) positions.push_back(p);
  // The announced count must equal the number of lines printed.
  ASSERT_EQ(positions.size(), count);
  // 0.6 s at 44100 Hz is 26460 frames, so click 2 is expected at 52920. The tolerance of 882
  // frames is 20 ms.
  for (std::size_t i = 0; i < positions.size(); ++i) EXPECT_NEAR(positions[i], 26460.0 * double(i), 882) << i;
}

TEST(KitProbeDefaultAnalyze, Errors) {
  EXPECT_EQ(probe({"default-analyze"}).exit_status, 2);
  // The file need not exist, because the option is checked before anything is opened.
  EXPECT_EQ(probe({"default-analyze", "a.wav", "--fast"}).exit_status, 2);
  const auto missing = probe({"default-analyze", "/nonexistent/a.wav"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.stderr_text.find("cannot read audio"), std::string::npos);
}

}  // namespace
