// The chord tool against scripted recognisers, and the chord road end to end on
// a click track: the tool on the build's own kit folder (the tiny chord network),
// then the engine's chord timeline step on the native route.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "chord_tool.h"
#include "tb/engine.h"
#include "tb/files.h"
#include "tb/pipeline.h"
#include "tb/process.h"
#include "testing/road_runs.h"

namespace fs = std::filesystem;

namespace {

using road_testing::RunProgram;

// The build tree supplies the tools and kit folders under test. The model folder is used only for
// the engine's configuration.
const fs::path kBuild = CW_BUILD_DIR;
const fs::path kModels = CW_TEST_MODELS_DIR;

// Minutes are cut to a whole number before the seconds are rounded, so 59.996 gives 0 minutes and
// "60.00", with no carry into the minutes. 6000 s gives "100" because the width of two is a
// minimum. NaN, infinity and 1e300, whose minutes exceed the 9.0e18 limit, are all set to zero
// first.
TEST(ChordToolStamp, MinutesThenRoundedSeconds) {
  const std::pair<double, const char*> cases[] = {{0.0, "00:00.00"},   {75.5, "01:15.50"}, {6000.0, "100:00.00"},
                                                  {59.996, "00:60.00"}, {NAN, "00:00.00"},  {INFINITY, "00:00.00"},
                                                  {1e300, "00:00.00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(chord_tool::stamp(seconds), text) << seconds;
}

// Each test gets its own folder with one second of silence. What the recogniser answers is chosen
// by a script name, not by the audio.
class ChordTool : public ::testing::Test {
 protected:
  tb::files::TemporaryFolder dir_{fs::temp_directory_path(), "cw-chords-"};
  fs::path audio_ = dir_.path() / "quiet.wav";

  void SetUp() override {
    SF_INFO info{};
    info.samplerate = 22050;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(audio_.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // 22050 frames at 22050 Hz make exactly one second.
    const std::vector<short> silence(22050, 0);
    sf_write_short(f, silence.data(), static_cast<sf_count_t>(silence.size()));
    sf_close(f);
  }
  // Runs the tool as a separate process, which it needs because the tool ends itself with _exit
  // once the recogniser has started. The short-wait build gives up after 1 s instead of 180 s, so
  // a script that never answers does not hold up the test.
  tb::process::Result Tool(const std::string& script, bool short_wait = false) {
    const fs::path tool = short_wait ? kBuild / "tests/TBHarmonyAnalysis_short_wait" : kBuild / "bin/TBHarmonyAnalysis";
    return RunProgram({tool.string(), (kBuild / "testkit-harmony").string(), audio_.string()}, dir_.path(),
                      {{"TB_SCRIPTED_HARMONY", script}});
  }
};

TEST_F(ChordTool, PrintsEachResultInOrderKeyFirst) {
  const auto r = Tool("answer");
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "00:00.00  C\n01:15.50  G\n");
  EXPECT_NE(r.stderr_text.find("metro beats="), std::string::npos) << r.stderr_text;
  // Sends the rounding and zero cases through the whole program as well, from the recogniser's
  // positions to standard output.
  const auto stamps = Tool("stamps");
  EXPECT_EQ(stamps.stdout_text, "00:00.00  a\n01:15.50  b\n100:00.00  c\n00:60.00  d\n00:00.00  e\n");
}

TEST_F(ChordTool, ErrorTimeoutAndUsage) {
  const auto error = Tool("error");
  // A recogniser error is only reported: the tool still goes through the results, here none, and
  // ends with 0.
  EXPECT_EQ(error.exit_status, 0);
  EXPECT_EQ(error.stdout_text, "");
  // one line of the tool's own: "error: " and the recogniser's text
  std::size_t lines = 0;
  // Standard error also carries the metro summary, so the lines are filtered by their prefix
  // instead of comparing the whole text.
  std::istringstream err(error.stderr_text);
  for (std::string line; std::getline(err, line);) {
    if (line.rfind("error: ", 0) == 0) {
      ++lines;
      EXPECT_EQ(line, "error: scripted failure");
    }
  }
  EXPECT_EQ(lines, 1u) << error.stderr_text;

  // On a time-out the tool exits before it reads any result, so standard output stays empty and
  // "timeout" is its last line.
  const auto silent = Tool("silent", true);
  EXPECT_EQ(silent.exit_status, 1);
  EXPECT_EQ(silent.stdout_text, "");
  EXPECT_TRUE(silent.stderr_text.ends_with("timeout\n")) << silent.stderr_text;

  // One argument makes argc 2, below the required 3, so the tool returns before it tries to load
  // "kit-only".
  const auto usage = RunProgram({(kBuild / "bin/TBHarmonyAnalysis").string(), "kit-only"}, dir_.path());
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.stdout_text, "");
  EXPECT_EQ(usage.stderr_text, "usage: kadro_chords_exact KadroChordKit audio-file\n");
}

TEST(ChordRoad, ToolAndEngineStepPrintTheTinyNetworksTimeline) {
  const tb::files::TemporaryFolder dir(fs::temp_directory_path(), "cw-chord-road-");
  const fs::path click = dir.path() / "click120.wav";
  const auto made =
      RunProgram({(kBuild / "bin/kit_probe").string(), "click", "120", "4/4", "16", click.string()}, dir.path());
  ASSERT_EQ(made.exit_status, 0) << made.stderr_text;

  const auto r = RunProgram({(kBuild / "bin/TBHarmonyAnalysis").string(), (kBuild / "testkit").string(),
                             click.string()},
                            dir.path());
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  // key C, then the network's one chord, C, from the start
  EXPECT_EQ(r.stdout_text, "00:00.00  C\n00:00.00  C\n");
  const std::string& err = r.stderr_text;
  const auto summary = err.find("metro beats=");
  ASSERT_NE(summary, std::string::npos) << err;
  // 12 is the length of "metro beats=", so the number starts there. 16 s at 120 BPM hold 32 beats,
  // with two either way allowed for the edges.
  EXPECT_NEAR(std::stoi(err.substr(summary + 12)), 32, 2);
  EXPECT_NE(err.find(" source=analysis\n", summary), std::string::npos) << err;
  EXPECT_EQ(err.find("error: "), std::string::npos) << err;

  const tb::engine::Config config = road_testing::NativeEngineConfig(dir.path(), kBuild, kModels);
  const tb::pipeline::Context ctx = tb::pipeline::make_context(config);
  // The engine's step must return the tool's standard output character for character.
  EXPECT_EQ(tb::pipeline::harmony_timeline(ctx, click), r.stdout_text);
}

}  // namespace
