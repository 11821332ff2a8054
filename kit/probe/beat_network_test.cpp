// kit_probe click and beat-activations.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <array>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "kit/file_access/testing/audio.h"
#include "kit/probe/testing/probe.h"
#include "tb/files.h"

namespace {

namespace fs = std::filesystem;
using kit_probe::testing::probe;

// Level of `hz` in the 20 ms around `centre` (samples).
double level_at(const kit::file_testing::Audio& s, long centre, double hz) {
  // Correlates the window with a rotating phasor at hz and takes the magnitude, so the result does
  // not depend on the phase of the click.
  std::complex<double> sum;
  for (long i = centre - 441; i <= centre + 441; ++i) {
    // Positions outside the recording are skipped, so a window at either edge just sums fewer
    // samples. Indexing by time this way needs mono audio.
    if (i < 0 || i >= long(s.samples.size())) continue;
    sum += double(s.samples[std::size_t(i)]) * std::polar(1.0, -2 * std::numbers::pi * hz * double(i) / s.rate);
  }
  return std::abs(sum);
}

// Four seconds at 120 BPM hold 8 beats, 22050 samples apart. In 3/4 the accents among the tested
// beats are 3 and 6.
TEST(KitProbeClick, AccentsTheFirstBeatOfEveryBar) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-click-");
  const fs::path out = scratch.path() / "click.wav";
  const auto run = probe({"click", "120", "3/4", "4", out.string()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const auto s = kit::file_testing::read_sndfile(out);
  EXPECT_EQ(s.rate, 44100);
  EXPECT_EQ(s.channels, 1);
  EXPECT_EQ(s.samples.size(), 4u * 44100);
  for (int beat = 1; beat < 8; ++beat) {  // beat 0 is cut in half by the start
    SCOPED_TRACE(beat);
    const long centre = beat * 22050;
    const bool accent = beat % 3 == 0;
    // Accents sound at 3000 Hz and plain clicks at 1000 Hz. Both comparisons are made, so each
    // beat must show its own tone clearly and not merely lack the other.
    EXPECT_EQ(level_at(s, centre, 3000) > 4 * level_at(s, centre, 1000), accent);
    EXPECT_EQ(level_at(s, centre, 1000) > 4 * level_at(s, centre, 3000), !accent);
    EXPECT_LT(level_at(s, centre + 11025, 1000) + level_at(s, centre + 11025, 3000), 1e-3);  // silence between
  }
}

TEST(KitProbeClick, RefusesBadArguments) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-click-");
  const std::string out = (scratch.path() / "x.wav").string();
  // Status 2 stands for arguments that are missing or cannot be parsed, 1 for values that parse
  // but are out of range, such as the unit 3. None of them may leave an output file.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"click", "120", "4/4", "30"}, 2},      {{"click", "120", "4-4", "30", out}, 2},
      {{"click", "abc", "4/4", "30", out}, 2}, {{"click", "0", "4/4", "30", out}, 1},
      {{"click", "120", "4/3", "30", out}, 1}, {{"click", "120", "0/4", "30", out}, 1},
      {{"click", "120", "4/4", "-1", out}, 1},
  };
  for (const auto& [args, status] : cases) {
    EXPECT_EQ(probe(args).exit_status, status) << args[1] << " " << args[2];
    EXPECT_FALSE(fs::exists(out));
  }
}

// Lines "beat downbeat no-downbeat" per frame.
std::vector<std::array<double, 3>> read_activations(const fs::path& path) {
  // Extraction splits on white space, so the three columns must be separated by it and not by
  // commas. An incomplete last row ends the loop and is dropped.
  std::ifstream in(path);
  std::vector<std::array<double, 3>> rows;
  std::array<double, 3> row{};
  while (in >> row[0] >> row[1] >> row[2]) rows.push_back(row);
  return rows;
}

TEST(KitProbeBeatActivations, TinyNetworkPeaksOnTheClicksAndTheAccents) {
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-acts-");
  const fs::path audio = scratch.path() / "click120.wav", acts = scratch.path() / "acts.csv";
  ASSERT_EQ(probe({"click", "120", "4/4", "12", audio.string()}).exit_status, 0);
  const auto run = probe({"beat-activations", audio.string(), acts.string()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  const auto rows = read_activations(acts);
  ASSERT_GE(rows.size(), 1200u);  // 100 frames a second
  ASSERT_LE(rows.size(), 1206u);
  // Clicks every 50 frames; every fourth is an accent.
  for (int beat = 1; beat < 24; ++beat) {
    SCOPED_TRACE(beat);
    const int frame = beat * 50;
    const bool accent = beat % 4 == 0;
    // The search reaches 20 frames to each side, less than half the 50 between clicks, so a
    // neighbouring click cannot win. The last frame looked at is 23 * 50 + 25 = 1175, within the
    // 1200 rows required above.
    int best = frame - 20, best_down = frame - 20;
    for (int f = frame - 20; f <= frame + 20; ++f) {
      if (rows[f][0] > rows[best][0]) best = f;
      if (rows[f][1] > rows[best_down][1]) best_down = f;
    }
    EXPECT_LE(std::abs(best - frame), 1);
    EXPECT_GT(rows[best][0], 0.5);
    EXPECT_LT(rows[frame + 25][0], 0.1);  // between clicks
    if (accent) {
      EXPECT_LE(std::abs(best_down - frame), 1);
      EXPECT_GT(rows[best_down][1], 0.5);
      // The third activation is read at the click's nominal frame instead of at its peak: it must
      // be low on accents and high on plain clicks.
      EXPECT_LT(rows[frame][2], 0.1);  // no "beat without downbeat" on an accent
    } else {
      EXPECT_LT(rows[best_down][1], 0.1);
      EXPECT_GT(rows[frame][2], 0.5);
    }
  }
}

}  // namespace
