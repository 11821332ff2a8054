// kit_probe loops on a repeated two-bar phrase written here, with its beat
// analysis from kit_probe metro-json.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kit/metre/testing/loop_wav.h"
#include "kit/probe/testing/probe.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
using kit_probe::testing::probe;
using namespace loop_testing;

// One output line of the loops command, with the fields in the order of its columns.
struct Loop {
  double start, end, score;
  unsigned beat;
  double quarters;
};

// Extraction skips line ends as blanks and stops at the first value that does not parse, so a
// malformed line shortens the list, which the size check in the test then catches.
std::vector<Loop> Loops(const std::string& text) {
  std::istringstream in(text);
  std::vector<Loop> loops;
  for (Loop l; in >> l.start >> l.end >> l.score >> l.beat >> l.quarters;) loops.push_back(l);
  return loops;
}

class KitProbeLoops : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on both
    // input files being there.
    ASSERT_TRUE(WritePhraseWav(audio_, 4, SF_FORMAT_PCM_16));
    char seconds[32], bpm[32];
    // 17 significant digits carry a double through text unchanged, so the beat analysis is built
    // from exactly the duration and tempo of the audio.
    std::snprintf(seconds, sizeof seconds, "%.17g", PhraseSeconds(4));
    std::snprintf(bpm, sizeof bpm, "%.17g", kBpm);
    const auto made = probe({"metro-json", seconds, bpm});
    ASSERT_EQ(made.exit_status, 0) << made.stderr_text;
    tb::files::write_file_atomically(beats_, made.stdout_text);
  }
  // Members are initialised in the order of declaration, so the folder has to stay ahead of the
  // two paths derived from it.
  tb::files::TemporaryFolder folder_{fs::temp_directory_path(), "cw-probe-loops-"};
  std::string audio_ = (folder_.path() / "loop2bars.wav").string();
  std::string beats_ = (folder_.path() / "beats.json").string();
};

TEST_F(KitProbeLoops, TwoBarLoopsOnBarStarts) {
  const struct {
    const char* what;
    std::vector<std::string> extra;
    // Beat indices count from the start of the file even when --from is given. With four beats to
    // the bar, loops starting on beats 2, 10 and 18 each lie 2 quarters ahead of the bars at 4, 12
    // and 20.
    std::vector<int> startBeats;
    double quarters;  // to the next bar start
  } cases[] = {
      {"whole file", {"--mode", "2"}, {0, 8, 16}, 0},
      {"from 1 s: the loops start on beat 2", {"--mode", "2", "--from", "1.0"}, {2, 10, 18}, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"loops", audio_, beats_};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto run = probe(args);
    ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("100%"), std::string::npos) << c.what;
    const std::vector<Loop> loops = Loops(run.stdout_text);
    // Asserted because the loop below uses one index for both lists.
    ASSERT_EQ(loops.size(), c.startBeats.size()) << c.what << "\n" << run.stdout_text;
    for (std::size_t i = 0; i < loops.size(); ++i) {
      // Times are printed with four decimals, so rounding alone can move each of them by 0.00005.
      EXPECT_NEAR(loops[i].start, c.startBeats[i] * kBeatSeconds, 1e-4) << c.what;
      EXPECT_NEAR(loops[i].end - loops[i].start, 8 * kBeatSeconds, 1e-4) << c.what << ": two bars";
      EXPECT_LT(loops[i].score, 0.11) << c.what;
      // Exact comparison works here because the expected values, 0 and 2, are whole numbers that
      // survive printing.
      EXPECT_EQ(loops[i].quarters, c.quarters) << c.what;
    }
  }
}

// The first three runs fail on their arguments: too few, a flag without a value, and a value that
// is not a number. The others get past that check and fail on their files.
TEST_F(KitProbeLoops, Errors) {
  EXPECT_EQ(probe({"loops", audio_}).exit_status, 2);
  EXPECT_EQ(probe({"loops", audio_, beats_, "--mode"}).exit_status, 2);
  EXPECT_EQ(probe({"loops", audio_, beats_, "--mode", "two"}).exit_status, 2);
  const auto missing = probe({"loops", (folder_.path() / "none.wav").string(), beats_});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.stderr_text.find("cannot read audio"), std::string::npos);
  // The audio exists this time, so the run gets as far as loading the beat analysis.
  EXPECT_EQ(probe({"loops", audio_, (folder_.path() / "none.json").string()}).exit_status, 1);
}

}  // namespace
