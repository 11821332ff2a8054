/*
 * Checks how the chroma module fits its note ranges and folds its frames, and the exact text that
 * the spectrum exporter writes. The chroma frames go through the shared RunModule helper. The
 * exporter is driven by hand instead: its fields are set, a ring is filled and ended, and the file
 * is closed and read back.
 */
#include "kit/analysis/modules/chroma_export.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "kit/analysis/modules/testing/support.h"

namespace {

using module_test::RunModule;

TEST(Chroma, RangeFitting) {
  CMetroModuleChroma chroma;
  struct Step {
    const char* what;
    std::uint32_t a, b;
    bool input;  // SetInputMidiRange (1 bin) or SetMidiRangeForChromaCalculation
    std::uint32_t low, count;
  };
  // The steps share one module and each starts from the range the last one left, so their order
  // matters. The third keeps the end at 71, giving 60 + 12 - 64 = 8 notes, and the fourth cuts
  // that at 66, giving 3.
  const std::vector<Step> steps = {
      {"first input range: all of it", 48, 83, true, 48, 36},
      {"folded range inside the input", 60, 71, false, 60, 12},
      {"input starting above it: the start moves up, the end stays", 64, 100, true, 64, 8},
      {"input ending inside it: the end is cut", 36, 66, true, 64, 3},
      {"a folded range wider than the input is held to it", 20, 127, false, 36, 31},
  };
  for (const Step& s : steps) {
    if (s.input) {
      chroma.SetInputMidiRange(s.a, s.b, 1);
    } else {
      chroma.SetMidiRangeForChromaCalculation(s.a, s.b);
    }
    EXPECT_EQ(chroma.chromaLow, s.low) << s.what;
    EXPECT_EQ(chroma.chromaCount, s.count) << s.what;
  }
}

TEST(Chroma, Frames) {
  struct Case {
    const char* what;
    std::uint32_t bins;
    bool quantize, logCompression;
    std::vector<float> frame;  // notes 60 .. 71 x bins
    std::vector<float> expected;
  };
  // Note 60 is a C, so bins 0 and 4 are C and E. The sum of 4 turns 3 and 1 into 0.75 and 0.25,
  // which quantise to 1 and 0.75.
  std::vector<float> ce(12, 0.0f);
  ce[0] = 3;
  ce[4] = 1;
  // Bins 0 and 1 belong to note 60 and bin 2 to note 61, so each note holds 2 of the total 4.
  std::vector<float> twoBins(24, 0.0f);
  twoBins[0] = 1;
  twoBins[1] = 1;
  twoBins[2] = 2;
  const std::vector<Case> cases = {
      {"C and E", 1, false, false, ce, {0.75f, 0, 0, 0, 0.25f, 0, 0, 0, 0, 0, 0, 0}},
      {"quantised", 1, true, false, ce, {1, 0, 0, 0, 0.75f, 0, 0, 0, 0, 0, 0, 0}},
      {"two bins per note", 2, false, false, twoBins, {0.5f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"silence", 1, false, false, std::vector<float>(12, 0.0f), std::vector<float>(12, 0.0f)},
  };
  for (const Case& c : cases) {
    CMetroModuleChroma chroma;
    chroma.SetInputMidiRange(60, 71, c.bins);
    chroma.quantize = c.quantize;
    chroma.logCompression = c.logCompression;
    const auto out = RunModule(chroma, c.frame, 1, 1, false);
    // Stops the test here, as the loop below would read past a shorter output.
    ASSERT_EQ(out[0].size(), 12u) << c.what;
    for (int p = 0; p < 12; ++p) EXPECT_FLOAT_EQ(out[0][p], c.expected[p]) << c.what << " pitch " << p;
  }
  // Log compression against the frame's peak: ln(1 + 10 v / 3).
  CMetroModuleChroma chroma;
  chroma.SetInputMidiRange(60, 71, 1);
  chroma.logCompression = true;
  // With normalising on, the logarithms would be divided by their sum.
  chroma.normalize = false;
  const auto out = RunModule(chroma, ce, 1, 1, false);
  EXPECT_NEAR(out[0][0], std::log(11.0), 1e-5);
  EXPECT_NEAR(out[0][4], std::log(1 + 10 / 3.0), 1e-5);
  // The note weights: 1 at middle C, exp(-1/2) 15 semitones away.
  EXPECT_FLOAT_EQ(chroma.NoteWeights()[0], 1.0f);
  CMetroModuleChroma wide;
  // Note 60 lies in the middle of 45..75, so the first and the last weight are both 15 semitones
  // away.
  wide.SetInputMidiRange(45, 75, 1);
  wide.Prepare();
  EXPECT_NEAR(wide.NoteWeights()[30], std::exp(-0.5), 1e-6);
  EXPECT_NEAR(wide.NoteWeights()[0], std::exp(-0.5), 1e-6);
}

struct TimeColumn : CMetroModuleExportSpectrum::RowFormatter {
  void WriteHeader(std::ostream& out) override { out << "time"; }
  void WriteRow(std::ostream& out, double time, double, double) override { out << time; }
};

TEST(SpectrumExport, RowsWithTheOwnersColumns) {
  const auto folder = std::filesystem::temp_directory_path() / "cw-spectrum-export-test";
  // Clears what an earlier run left, so the exporter has to create both folder levels itself.
  std::filesystem::remove_all(folder);
  CMetroModuleExportSpectrum exporter;
  TimeColumn times;
  exporter.valuesPerRow = 2;
  exporter.timeOffset = 1.0;
  exporter.framePeriod = 0.5;
  exporter.filePath = (folder / "nested" / "spectrum.csv").string();
  exporter.rowFormatter = &times;

  module_test::Ring ring;
  ring.Configure(64, 1, 0);
  exporter.SetInputBuffer(&ring);
  exporter.Initialize();
  std::size_t from = 0;
  // Six values at two per row make three rows, timed 1, 1.5 and 2.
  module_test::Write(ring, {1.5f, 2, 0.25f, 3, 100, 0.125f}, from);
  ring.SetEnd();
  exporter.Process();
  // Makes sure the text is flushed before it is read back; closing twice does no harm.
  exporter.CloseFileStream();

  std::ifstream in(exporter.filePath);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "Spec0,Spec1,time\n1.5,2,1\n0.25,3,1.5\n100,0.125,2\n");
  EXPECT_EQ(exporter.rowCounter, 3);
  std::filesystem::remove_all(folder);
}

}  // namespace
