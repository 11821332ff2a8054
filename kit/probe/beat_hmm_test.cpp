/*
 * Runs the beathmm command on small onset files and checks its exit status, beat lines and
 * messages. WriteOnsets puts each input into the test temporary folder, and the test removes it
 * right after the run, before the assertions can end the test early. Bad arguments must give
 * status 2 with the usage text, bad file content status 1 with the place of the error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kit/probe/testing/probe.h"

namespace {

using kit_probe::testing::probe;

std::string WriteOnsets(const std::string& name, const std::string& text) {
  // The process id keeps test runs of several checkouts on one machine apart.
  const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "_" + name;
  // The unnamed stream closes at the end of this statement, so the text is on disk before the path
  // is returned.
  std::ofstream(path) << text;
  return path;
}

TEST(KitProbeBeatHMM, OnsetTrainGivesHalfSecondBeats) {
  std::ostringstream text;
  // Onsets run from 0 to 10 s in steps of 0.5, four to a line, which also makes the reader accept
  // several times per line.
  for (int k = 0; k <= 20; ++k) text << 0.5 * k << (k % 4 == 3 ? "\n" : " ");
  const std::string path = WriteOnsets("beathmm_onsets.txt", text.str());
  const auto run = probe({"beathmm", "--preset", "classic", path});
  std::remove(path.c_str());
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  std::istringstream lines(run.stdout_text);
  std::vector<double> beats;
  // stod throws on a line that starts with "swing", so this even train must also yield no swing
  // output.
  for (std::string line; std::getline(lines, line);) beats.push_back(std::stod(line));
  ASSERT_GE(beats.size(), 19u);
  for (std::size_t i = 1; i < beats.size(); ++i) EXPECT_NEAR(beats[i] - beats[i - 1], 0.5, 0.01);
  EXPECT_NE(run.stderr_text.find("21 onsets, 10 steps"), std::string::npos) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("(120."), std::string::npos) << run.stderr_text;
}

TEST(KitProbeBeatHMM, UsageAndInputErrors) {
  // In order: no file, an unknown preset, an END that is not a number, and one argument too many.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"beathmm"},
           {"beathmm", "--preset", "jazz", "x.txt"},
           {"beathmm", "x.txt", "ten"},
           {"beathmm", "a.txt", "1", "2"},
       }) {
    const auto result = probe(args);
    EXPECT_EQ(result.exit_status, 2) << args.size();
    EXPECT_NE(result.stderr_text.find("usage: kit_probe beathmm"), std::string::npos);
  }
  const std::string path = WriteOnsets("beathmm_bad.txt", "0.5\n1.0 one\n");
  const auto bad = probe({"beathmm", path});
  std::remove(path.c_str());
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.stderr_text.find(":2: not a time: one"), std::string::npos) << bad.stderr_text;
}

}  // namespace
