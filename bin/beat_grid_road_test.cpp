// The beat-grid road end to end on a click track: the beat-grid tool on the
// build's own kit folder, then the engine's beat-grid step on the native route
// (a macOS platform and this build as the engine's folder), which builds the
// compatibility folder and runs the same tool.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tb/engine.h"
#include "tb/files.h"
#include "tb/pipeline.h"
#include "tb/process.h"
#include "testing/road_runs.h"

namespace fs = std::filesystem;

namespace {

using road_testing::RunProgram;

const fs::path kBuild = CW_BUILD_DIR;
const fs::path kModels = CW_TEST_MODELS_DIR;

nlohmann::json ReadJson(const fs::path& path) { return nlohmann::json::parse(tb::files::read_file(path)); }

// Beats 0.5 s apart over `seconds`, one 4/4 signature, the first accent as the
// downbeat, a tempo list and downbeats every 2 s.
void ExpectClickGrid(const nlohmann::json& doc, int seconds) {
  const auto& beats = doc.at("beats");
  ASSERT_GE(beats.size(), std::size_t(2 * seconds - 2));
  ASSERT_LE(beats.size(), std::size_t(2 * seconds + 1));
  for (std::size_t i = 1; i < beats.size(); ++i)
    EXPECT_NEAR(beats[i].at("t").get<double>() - beats[i - 1].at("t").get<double>(), 0.5, 0.01) << i;
  ASSERT_EQ(doc.at("time_signatures").size(), 1u);
  EXPECT_EQ(doc.at("time_signatures")[0].at("signature"), "4/4");
  EXPECT_NEAR(doc.at("db_time").get<double>(), 0.0, 0.01);
  ASSERT_FALSE(doc.at("Tempo").empty());
  EXPECT_NEAR(doc.at("Tempo")[0].at("tempo").get<double>(), 120, 2);
  const auto& downbeats = doc.at("downbeats");
  ASSERT_GE(downbeats.size(), std::size_t(seconds / 2 - 1));
  for (std::size_t i = 0; i < downbeats.size(); ++i)
    EXPECT_NEAR(downbeats[i].at("t").get<double>(), 2.0 * double(i), 0.01) << i;
}

class BeatGridRoad : public ::testing::Test {
 protected:
  tb::files::TemporaryFolder dir_{fs::temp_directory_path(), "cw-road-"};
  fs::path click_ = dir_.path() / "click120.wav";

  void MakeClick(int seconds, const std::string& bpm = "120", const std::string& signature = "4/4") {
    const auto made = RunProgram(
        {(kBuild / "bin/kit_probe").string(), "click", bpm, signature, std::to_string(seconds), click_.string()},
        dir_.path());
    ASSERT_EQ(made.exit_status, 0) << made.stderr_text;
  }
};

TEST_F(BeatGridRoad, ToolWritesTheClickTracksGrid) {
  MakeClick(30);
  fs::create_directories(dir_.path() / "out");
  const auto r = RunProgram({(kBuild / "bin/TBRhythmAnalysis").string(), (kBuild / "testkit").string(), click_.string(),
                      "out/metro.json"},
                     dir_.path());
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "");
  // "source=analysis beats=60 downbeats=16 tempo=120.000 json=out/metro.json"
  const std::string& err = r.stderr_text;
  ASSERT_EQ(err.rfind("source=analysis beats=", 0), 0u) << err;
  const int beats = std::stoi(err.substr(err.find("beats=") + 6));
  const int downbeats = std::stoi(err.substr(err.find("downbeats=") + 10));
  const double tempo = std::stod(err.substr(err.find("tempo=") + 6));
  EXPECT_NEAR(beats, 60, 2);
  EXPECT_NEAR(downbeats, beats / 4.0, 1.5);
  EXPECT_NEAR(tempo, 120, 2);
  EXPECT_NE(err.find(" json=out/metro.json\n"), std::string::npos) << err;
  ExpectClickGrid(ReadJson(dir_.path() / "out/metro.json"), 30);
}

TEST_F(BeatGridRoad, EngineStepOnTheNativeRouteWritesTheSameDocument) {
  MakeClick(16);
  // bin/TBRhythmAnalysis and frameworks/ of this build as the application ships them
  const tb::engine::Config config = road_testing::NativeEngineConfig(dir_.path(), kBuild, kModels);
  ASSERT_FALSE(config.portable);
  EXPECT_TRUE(fs::is_symlink(config.runtime_root / "Frameworks/CWMusicAnalysis.framework"));

  const tb::pipeline::Context ctx = tb::pipeline::make_context(config);
  const fs::path metro = dir_.path() / "song/metro.json";
  fs::create_directories(metro.parent_path());
  tb::pipeline::rhythm_analyze(ctx, click_, metro);
  const nlohmann::json engine = ReadJson(metro);
  ExpectClickGrid(engine, 16);

  // The tool run by hand on the same kit folder writes the same document.
  const auto r = RunProgram({(kBuild / "bin/TBRhythmAnalysis").string(), config.runtime_root.string(), click_.string(),
                      (dir_.path() / "by-hand.json").string()},
                     dir_.path());
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  nlohmann::json byHand = ReadJson(dir_.path() / "by-hand.json");
  // Only the creation and modification stamps differ between two runs.
  for (const char* stamp : {"creationTime", "modificationTime", "savedTime"}) {
    byHand.erase(stamp);
  }
  nlohmann::json engineStamped = engine;
  for (const char* stamp : {"creationTime", "modificationTime", "savedTime"}) engineStamped.erase(stamp);
  EXPECT_EQ(engineStamped, byHand);
}

// The classic detector (type 3, and a type argument without digits) on the
// demo's accented click tracks from 60 to 180 BPM: the clicks' tempo, their
// bar length, and a downbeat on every accent.
TEST_F(BeatGridRoad, ClassicDetectorOnClickTracks) {
  // GCC 12's sanitizer runtime takes a dynamic TLS block that starts 16 bytes
  // into a page for the header of a pre-2.25 glibc and reads a bogus range
  // from the word before it. The pool threads' 8-byte block of the dispatch
  // layer's thread-local (a loaded framework) lands exactly there, and the
  // leak check at exit then crashes on that range after the result is
  // written. Not tracking dynamic TLS avoids it.
  const auto asan = tb::process::get(tb::process::current_environment(), "ASAN_OPTIONS");
  const std::map<std::string, std::string> settings = {
      {"ASAN_OPTIONS", (asan ? *asan + ":" : std::string()) + "intercept_tls_get_addr=0"}};
  struct Case {
    const char* bpm;
    const char* signature;
    const char* type;
  };
  const Case cases[] = {{"60", "3/4", "3"},        {"60", "4/4", "3"},  {"120", "3/4", "classic"},
                        {"120", "4/4", "classic"}, {"180", "3/4", "3"}, {"180", "4/4", "3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bpm) + " BPM " + c.signature + ", type " + c.type);
    MakeClick(30, c.bpm, c.signature);
    const auto r = RunProgram({(kBuild / "bin/TBRhythmAnalysis").string(), (kBuild / "testkit").string(),
                               click_.string(), "out.json", c.type},
                              dir_.path(), settings);
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    const std::string& err = r.stderr_text;
    ASSERT_EQ(err.rfind("source=analysis beats=", 0), 0u) << err;
    // The first tempo is the first interval's: the click at 0 s is cut in half.
    const double tempo = std::stod(c.bpm);
    EXPECT_NEAR(std::stod(err.substr(err.find("tempo=") + 6)), tempo, 0.02 * tempo);
    const nlohmann::json doc = ReadJson(dir_.path() / "out.json");
    const auto& beats = doc.at("beats");
    ASSERT_GE(beats.size(), 25u);
    const double interval = 60.0 / tempo;
    for (std::size_t i = 1; i < beats.size(); ++i)
      EXPECT_NEAR(beats[i].at("t").get<double>() - beats[i - 1].at("t").get<double>(), interval, 0.01) << i;
    ASSERT_EQ(doc.at("time_signatures").size(), 1u);
    EXPECT_EQ(doc.at("time_signatures")[0].at("signature"), c.signature);
    EXPECT_NEAR(doc.at("db_time").get<double>(), 0.0, 0.01) << "the first click is accented";
    const double bar = interval * (c.signature[0] - '0');
    const auto& downbeats = doc.at("downbeats");
    ASSERT_GE(downbeats.size(), 5u);
    for (std::size_t i = 0; i < downbeats.size(); ++i)
      EXPECT_NEAR(downbeats[i].at("t").get<double>(), bar * double(i), 0.02) << i;
  }
}

}  // namespace
