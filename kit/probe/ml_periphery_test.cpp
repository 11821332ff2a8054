/*
 * Runs the screen and fx-model commands and compares their exit status and printed text. The block
 * list for screen is written at test time from a digest of a harmless phrase, and fx-model is
 * asked for a network that has a choice, one that has none, and one that is not a number.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kit/machine_learning/periphery/text_screening.h"
#include "kit/probe/testing/probe.h"

namespace {

using kit_probe::testing::probe;

TEST(KitProbeMlPeriphery, ScreenReadsTheListAndTheText) {
  const std::string list = ::testing::TempDir() + "screen_list.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the command opens it.
  std::ofstream(list) << R"({"words": [")" << CWMachineLearning::md5Hex("bad word") << R"("]})";
  struct Case {
    const char* text;
    const char* answer;
  } cases[] = {{"a bad\nword here", "true\n"}, {"a good word", "false\n"}};
  // The first text splits the listed phrase with a line end and still has to match. The second
  // shares only the word "word" with it, which must not be enough.
  for (const Case& c : cases) {
    const auto run = probe({"screen", "--blocklist", list, c.text});
    EXPECT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, c.answer) << c.text;
  }
  // A list that cannot be read is a runtime error, a missing --blocklist a usage error.
  EXPECT_EQ(probe({"screen", "--blocklist", ::testing::TempDir() + "none.json", "x"}).exit_status, 1);
  EXPECT_EQ(probe({"screen", "x"}).exit_status, 2);
}

TEST(KitProbeMlPeriphery, FxModelPrintsTheCataloguesChoice) {
  const auto zero = probe({"fx-model", "0", "48000"});
  ASSERT_EQ(zero.exit_status, 0) << zero.stderr_text;
  EXPECT_NE(zero.stdout_text.find("variants 7 (blocks of 32 to 2048 samples)"), std::string::npos) << zero.stdout_text;
  EXPECT_NE(zero.stdout_text.find("curve 34 values 0 24 0.065625"), std::string::npos) << zero.stdout_text;
  // Network 30 parses as a number but has no choice at this rate, so it prints none instead of
  // failing.
  EXPECT_EQ(probe({"fx-model", "30", "48000"}).stdout_text, "none\n");
  EXPECT_EQ(probe({"fx-model", "zero", "48000"}).exit_status, 2);
}

}  // namespace
