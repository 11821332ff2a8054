/*
 * Checks the edit and smooth commands on a result document that metro-json generates afresh for
 * each test. The fixture writes that document to a temporary folder, and the tests pass its path
 * to the commands and read the printed beats back as numbers. Beat times are known beforehand, so
 * each expected position is a formula. Wrong arguments must give status 2 and an unreadable
 * document status 1.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kit/probe/testing/probe.h"
#include "tb/files.h"

namespace {

using kit_probe::testing::probe;

// Reading stops at the first text that is not a number, so stray output shortens the list and
// fails the size checks.
std::vector<double> Lines(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> values;
  for (double v; in >> v;) values.push_back(v);
  return values;
}

class KitProbeEditing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Eight seconds at 120 BPM: beats every 0.5 s from 0, the last at 7.9999 s.
    const auto made = probe({"metro-json", "8", "120"});
    // A fatal failure here makes the test framework skip the test body, so no test runs without
    // its document.
    ASSERT_EQ(made.exit_status, 0) << made.stderr_text;
    tb::files::write_file_atomically(result_, made.stdout_text);
  }
  // Must stay above the path, whose initialiser uses it, since members are initialised in
  // declaration order.
  tb::files::TemporaryFolder folder_{std::filesystem::temp_directory_path(), "cw-probe-editing-"};
  std::string result_ = (folder_.path() / "result.json").string();
};

TEST_F(KitProbeEditing, AnchorDragStretchesTheAnchoredSide) {
  const auto run = probe({"edit", "anchor", result_, "3.0", "+0.3", "--left"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const std::vector<double> beats = Lines(run.stdout_text);
  // The beat moved past the end is dropped; the last interval is 0.4999 s.
  ASSERT_EQ(beats.size(), 16u);
  for (int i = 0; i <= 6; ++i) EXPECT_NEAR(beats[i], i * 0.55, 1e-9) << i;       // 0..3 stretched to 0..3.3
  for (int i = 7; i < 15; ++i) EXPECT_NEAR(beats[i], i * 0.5 + 0.3, 1e-9) << i;  // the free side moves along
  // 0.3 s is 0.6 of a 0.5 s beat. Beat 15 is followed by the shorter 0.4999 s interval, so it
  // lands at 7.79994 and not at 7.8.
  EXPECT_NEAR(beats[15], 7.5 + 0.6 * 0.4999, 1e-9);
  EXPECT_EQ(probe({"edit", "anchor", result_, "three", "0.3"}).exit_status, 2);
  EXPECT_EQ(probe({"edit", "anchor", result_, "3", "0.3", "--up"}).exit_status, 2);
}

TEST_F(KitProbeEditing, SmoothingPrintsItsDescriptionAndBeats) {
  const auto run = probe({"smooth", result_, "--alg", "4", "--amount", "1"});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  // Searching backwards from position 0 can match only there, which makes this a test of how the
  // text starts.
  EXPECT_EQ(run.stderr_text.rfind("100%", 0), 0u) << run.stderr_text;
  const std::vector<double> beats = Lines(run.stdout_text);
  ASSERT_EQ(beats.size(), 17u);
  // The 17 beats are spaced 7.9999 / 17, about 0.4706 s, so the last is expected near 7.529 s and
  // not at 7.9999.
  for (int i = 0; i < 17; ++i) EXPECT_NEAR(beats[i], i * 7.9999 / 17, 1e-9) << i;
  EXPECT_EQ(probe({"smooth", result_, "--alg"}).exit_status, 2);
  // The arguments are valid here, so the failure comes from loading the document, hence 1 and not
  // 2.
  EXPECT_EQ(probe({"smooth", (folder_.path() / "none.json").string()}).exit_status, 1);
}

}  // namespace
