/*
 * Runs the decode command through the probe helper and checks exit status, standard output and
 * standard error. Beats are planted at known times, so the expected counts follow from arithmetic
 * and the summary line is compared as exact text. One test covers a plain run and one with a metre
 * change, the other the argument lists that must be refused.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kit/probe/testing/probe.h"

namespace {

using kit_probe::testing::probe;

TEST(KitProbeDecode, PlantedBeatsAndAMetreHint) {
  const auto plain = probe({"decode", "--synthetic", "120", "--ts", "4/4", "--seconds", "30", "--range", "80", "180"});
  ASSERT_EQ(plain.exit_status, 0) << plain.stderr_text;
  // Beats every 0.5 s from 0.25 s end at 29.75 s, which makes 60, and 60 / 4 is 15 bars.
  EXPECT_EQ(plain.stderr_text, "beats=60 downbeats=15 signatures=4/4@0.25\n");
  std::istringstream lines(plain.stdout_text);
  std::string first;
  std::getline(lines, first);
  EXPECT_EQ(first, "Time: 0.25 Downbeat: 1 Time Signature: 4/4");

  // 10 s falls between the beats at 9.75 and 10.25, so the hint must move up to the later one.
  const auto hinted =
      probe({"decode", "--synthetic", "120", "--hint-ts", "3/4@10", "--seconds", "30", "--range", "80", "180"});
  ASSERT_EQ(hinted.exit_status, 0) << hinted.stderr_text;
  // Five 4/4 bars from 0.25 s, then 3/4 bars from 10.25 s: 20 beats in 3 bars.
  EXPECT_EQ(hinted.stderr_text, "beats=60 downbeats=19 signatures=4/4@0.25 3/4@10.25\n");
  EXPECT_NE(hinted.stdout_text.find("Time: 10.25 Downbeat: 1 Time Signature: 3/4\n"), std::string::npos);
}

TEST(KitProbeDecode, UsageErrors) {
  // The lists fail for different reasons: no tempo, a tempo that is not a number, an unsupported
  // signature, a hint without its time, a reversed range and a flag without its value.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"decode"},
           {"decode", "--synthetic", "fast"},
           {"decode", "--synthetic", "120", "--ts", "5/8"},
           {"decode", "--synthetic", "120", "--hint-ts", "3/4"},
           {"decode", "--synthetic", "120", "--range", "100", "50"},
           {"decode", "--synthetic", "120", "--seconds"},
       }) {
    const auto result = probe(args);
    EXPECT_EQ(result.exit_status, 2) << args.size();
    EXPECT_NE(result.stderr_text.find("usage: kit_probe decode"), std::string::npos);
  }
}

}  // namespace
