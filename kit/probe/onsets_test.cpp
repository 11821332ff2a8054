// kit_probe onsets on a click track made by kit_probe click.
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

TEST(KitProbeOnsets, ClicksListedWithinTwentyMilliseconds) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-onsets-");
  const std::string wav = (scratch.path() / "click120.wav").string();
  ASSERT_EQ(probe({"click", "120", "4/4", "5", wav}).exit_status, 0);
  for (const bool online : {false, true}) {
    SCOPED_TRACE(online ? "online" : "offline");
    const auto run = online ? probe({"onsets", wav, "--online"}) : probe({"onsets", wav});
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    std::istringstream out(run.stdout_text);
    std::string word, columns;
    std::size_t count = 0;
    // The first line is a word, the count and the column names; getline drops the rest of it so
    // that the loop below starts on the first row of numbers.
    out >> word >> count;
    std::getline(out, columns);
    std::vector<double> times;
    for (double t, confidence, weight; out >> t >> confidence >> weight;) times.push_back(t);
    // The loop stops at the first row it cannot read, so a garbled row shows up here as too few
    // times.
    ASSERT_EQ(times.size(), count);
    ASSERT_EQ(count, 10u) << run.stdout_text;
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 0.5 * double(i), 0.02) << i;
  }
}

// Wrong arguments give 2; a well-formed command that then fails gives 1.
TEST(KitProbeOnsets, Errors) {
  EXPECT_EQ(probe({"onsets"}).exit_status, 2);
  EXPECT_EQ(probe({"onsets", "a.wav", "--fast"}).exit_status, 2);
  EXPECT_EQ(probe({"onsets", "/nonexistent/a.wav"}).exit_status, 1);
}

}  // namespace
