/*
 * Runs the melspec command on a generated stereo tone and checks the CSV it writes. The tone goes
 * through a WAV file, the command and the CSV reader, and the band with the highest value halfway
 * through is compared with the mel band edges around the tone's frequency. A second test covers an
 * input that cannot be opened and a wrong argument count.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "kit/analysis/modules/spectrum_filter.h"
#include "kit/file_access/testing/files.h"
#include "kit/probe/testing/probe.h"
#include "tb/files.h"

namespace {

using kit_probe::testing::probe;

// One second of a 1 kHz tone at 48 kHz, the same in both channels.
void WriteTone(const std::filesystem::path& path) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failure here leaves this helper only, not the test that called it.
  ASSERT_NE(file, nullptr);
  std::vector<float> frames(2 * 48000);
  // Samples are interleaved, so frame i takes elements 2i and 2i + 1.
  for (int i = 0; i < 48000; ++i) frames[2 * i] = frames[2 * i + 1] = 0.5f * std::sin(2 * std::numbers::pi * 1000 * i / 48000);
  // This call counts frames, not samples: 48000 frames are the 96000 floats of the buffer.
  sf_writef_float(file, frames.data(), 48000);
  sf_close(file);
}

// Splits at each comma without any quoting rules, which suits a file of plain numbers. Row 0 is
// the header, so frame t is in row t + 1.
std::vector<std::vector<std::string>> ReadCsv(const std::filesystem::path& path) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream text(tb::files::read_file(path));
  for (std::string line; std::getline(text, line);) {
    std::vector<std::string> fields;
    std::istringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

TEST(KitProbeMelspec, TrackerFramesOfATone) {
  kit::file_testing::Scratch s;
  WriteTone(s / "tone.wav");
  const auto run = probe({"melspec", (s / "tone.wav").string(), (s / "mel.csv").string()});
  ASSERT_EQ(run.exit_status, 0) << run.stderr_text;
  EXPECT_NE(run.stdout_text.find("101 frames of 128 bands"), std::string::npos) << run.stdout_text;

  // 44,100 samples after conversion, 46,148 once centred: frame 100 ends on
  // the last zero, so no zero-padded frame follows.
  const auto rows = ReadCsv(s / "mel.csv");
  // One header row, then frames 0 to 100. Frame 100 starts at 100 * 441 = 44,100 and reaches
  // 46,148, which makes a frame 2,048 samples long.
  ASSERT_EQ(rows.size(), 1u + 101);
  EXPECT_EQ(rows[0][0], "time");
  // Column 0 is the time, so band n stands in column n + 1. Likewise row 51 is frame 50, at 50 /
  // 100 = 0.50 s.
  EXPECT_EQ(rows[0][128], "mel127");
  EXPECT_EQ(rows[51][0], "0.50");
  for (const auto& row : rows) ASSERT_EQ(row.size(), 129u);

  // Mid-way the loudest band is the one around 1 kHz.
  std::size_t loudest = 1;
  // Starts at 1 to skip the time column; on a tie the lower band is kept.
  for (std::size_t b = 1; b <= 128; ++b) {
    if (std::stod(rows[51][b]) > std::stod(rows[51][loudest])) loudest = b;
  }
  // The test owns the returned array. A band is taken to reach from edges[band] to edges[band +
  // 2], so the tone has to lie strictly between those two.
  std::unique_ptr<float[]> edges(CreateMelCenterFreqsLibR(27.5f, 16000.0f, 128, nullptr));
  const std::size_t band = loudest - 1;
  EXPECT_LT(edges[band], 1000.0f);
  EXPECT_GT(edges[band + 2], 1000.0f);
}

TEST(KitProbeMelspec, BadArguments) {
  kit::file_testing::Scratch s;
  EXPECT_EQ(probe({"melspec", (s / "none.wav").string(), (s / "mel.csv").string()}).exit_status, 1);
  // The command gives up before writing, so a failed run leaves no CSV behind.
  EXPECT_FALSE(std::filesystem::exists(s / "mel.csv"));
  EXPECT_EQ(probe({"melspec", "only-one-argument"}).exit_status, 2);
}

}  // namespace
