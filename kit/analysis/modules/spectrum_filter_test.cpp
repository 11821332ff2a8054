/*
 * Checks a filter bank that turns spectrum bins into bands with triangular weights. The tests set
 * a list of frequencies and the input range, call Prepare to build the triangles, then read them
 * back or push frames through the module. Prepare has to come after the setters, since it is the
 * step that turns their values into triangles and settles the band count. The expected weights
 * follow from the bin width, so a changed edge rule or normalisation shows up as a wrong number.
 * Refusals are checked through return values, kept settings and captured log lines.
 */
#include "kit/analysis/modules/spectrum_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/analysis/modules/testing/support.h"
#include "kit/dsp/vdsp.h"
#include "kit/platform/log.h"
#include "kit/platform/value.h"

namespace {

using Triangle = CMetroModuleSpectrumFilter::Triangle;

// Collects log lines for as long as it lives. The sink holds this object's address, so the
// destructor must replace the sink before lines is destroyed, and a copy would not receive
// anything.
struct LogLines {
  LogLines() {
    kit::log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogLines() { kit::log::set_sink({}); }
  std::vector<std::string> lines;
};

// The size check is an ASSERT so that the loop cannot index past a shorter list. It leaves only
// this helper, and the calling test goes on after it.
void ExpectWeights(const Triangle& t, std::size_t firstBin, const std::vector<float>& weights, float tolerance) {
  EXPECT_EQ(t.firstBin, firstBin);
  ASSERT_EQ(t.weights.size(), weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) EXPECT_NEAR(t.weights[i], weights[i], tolerance) << i;
}

TEST(SpectrumFilter, BeatTrackerMelEdges) {
  // The caller owns the returned array. 128 bands need 130 entries, because a band takes its left
  // edge, centre and right edge from three neighbouring entries. Entry 129 is therefore the upper
  // limit.
  std::unique_ptr<float[]> edges(CreateMelCenterFreqsLibR(27.5f, 16000.0f, 128, nullptr));
  // The low entries are evenly spaced in Hz, 28.38 apart.
  const float expected[] = {27.5f, 55.88f, 84.26f, 112.64f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(edges[i], expected[i], 0.01f) << i;
  EXPECT_NEAR(edges[129], 16000.0f, 0.05f);
  for (int i = 1; i < 130; ++i) EXPECT_GT(edges[i], edges[i - 1]) << i;
}

TEST(SpectrumFilter, BeatTrackerBankOverTheFirstBins) {
  // 1024 bins from 0 to 22,050 Hz (21.533 Hz each), edge-list mel bank, bandwidth normalisation.
  CMetroModuleSpectrumFilter f;
  ASSERT_TRUE(f.InitializeMelLibR(27.5f, 16000.0f, 128));
  ASSERT_TRUE(f.SetInputParams(0.0f, 22050.0f, 1024));
  f.Prepare();
  ASSERT_EQ(f.Triangles().size(), 128u);
  EXPECT_EQ(f.bandCount, 128);
  // Triangle 0 runs 27.5, 55.88, 84.26 Hz and is scaled by 2 / 56.76 = 0.0352. Bin 2 at 43.07 Hz
  // gives 15.57 / 28.38 * 0.0352 = 0.0193, and bin 3 at 64.6 Hz gives 0.0244. Bins 1 and 4 lie
  // just outside the edges and are stored as zeros.
  ExpectWeights(f.Triangles()[0], 1, {0.0f, 0.0193f, 0.0244f, 0.0f}, 1e-4f);
  ExpectWeights(f.Triangles()[1], 2, {0.0f, 0.0108f, 0.0329f, 0.0062f, 0.0f}, 1e-4f);
  const Triangle& top = f.Triangles()[127];
  // In an edge list entry 0 is only a left edge, so band i is centred on entry i + 1.
  EXPECT_NEAR(top.centerFrequency, f.centerFrequencies[128], 1e-3);
  EXPECT_LE(top.firstBin + top.weights.size(), 1024u);
}

// Each band equals its triangle's own dot product with the bins exactly: the
// zeros the packing adds past a triangle (only where the input has bins) change
// nothing.
TEST(SpectrumFilter, BandsAreTheTrianglesDotProducts) {
  // With 300 bins a bin is 73.5 Hz wide, more than the whole span of the lowest triangles.
  for (const std::int64_t bins : {1024, 1025, 300}) {
    CMetroModuleSpectrumFilter f;
    ASSERT_TRUE(f.InitializeMelLibR(27.5f, 16000.0f, 128));
    ASSERT_TRUE(f.SetInputParams(0.0f, 22050.0f, bins));
    f.Prepare();
    std::vector<float> spectrum(static_cast<std::size_t>(bins));
    // A fixed seed gives the same spectrum on each run. The shift leaves 24 bits, which a float
    // holds exactly, and the division brings the values into 0 to 256.
    std::uint32_t state = 3;
    for (float& v : spectrum) {
      state = state * 1664525u + 1013904223u;
      v = static_cast<float>(state >> 8) / 65536.0f;
    }
    std::vector<float> bands(f.Triangles().size());
    f.ProcessBlock(spectrum.data(), 1, bins, bands.data(), 0, false);
    for (std::size_t i = 0; i < bands.size(); ++i) {
      const Triangle& t = f.Triangles()[i];
      const float expected = vdsp::Dot(t.weights.data(), spectrum.data() + t.firstBin,
                                       static_cast<vdsp::Length>(t.weights.size()));
      // The comparison is exact, so the module must also round as vdsp::Dot does. Summing the
      // products in another order could already change the last bits.
      ASSERT_EQ(bands[i], expected) << bins << " bins, band " << i;
    }
  }
}

TEST(SpectrumFilter, TriangleShapes) {
  // Bins of 10 Hz from 0 Hz; a triangle 100 .. 150 .. 250 Hz.
  Triangle t;
  // Setup lifts the triangle onto a floor of 0.05, so a weight is 0.05 + 0.95 * slope. Bin 11 at
  // 110 Hz has slope 0.2 and gets 0.24; bin 16 at 160 Hz has slope 0.9 and gets 0.905.
  t.Setup(100, 150, 250, 0, 1000, 100, CMetroModuleSpectrumFilter::kNormalizationNone);
  ExpectWeights(t, 10, {0.05f, 0.24f, 0.43f, 0.62f, 0.81f, 1.0f, 0.905f, 0.81f, 0.715f, 0.62f, 0.525f, 0.43f, 0.335f,
                        0.24f, 0.145f, 0.05f},
                1e-5f);
  // SetupLibR has no such floor: the same bins start and end at 0.
  t.SetupLibR(100, 150, 250, 0, 1000, 100, CMetroModuleSpectrumFilter::kNormalizationNone);
  ExpectWeights(t, 10, {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f},
                1e-5f);
  t.SetupLibR(100, 150, 250, 0, 1000, 100, CMetroModuleSpectrumFilter::normalizeAccordingToBandwith);
  // Weight 5 belongs to bin 15, exactly on the 150 Hz centre, where the plain weight is 1. What
  // remains is the factor itself, 2 / (250 - 100).
  EXPECT_NEAR(t.weights[5], 2.0f / 150, 1e-7);
  t.SetupLibR(100, 150, 250, 0, 1000, 100, CMetroModuleSpectrumFilter::normalizeAccordingToWeightSum);
  EXPECT_NEAR(t.weights[5], 1.0f / 7.5f, 1e-6);  // the weights sum to 7.5
  // Both bins under this triangle sit on its edges: weight sum 0, so 1 / count.
  t.SetupLibR(10, 15, 20, 0, 100, 10, CMetroModuleSpectrumFilter::normalizeAccordingToWeightSum);
  ExpectWeights(t, 1, {0.5f, 0.5f}, 0.0f);
  // Bin indices: rising from 0, 1 on the centre, the right edge bin left out.
  t.SetupMM(2, 4, 8, CMetroModuleSpectrumFilter::kNormalizationNone);
  ExpectWeights(t, 2, {0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.25f}, 1e-7f);
  t.SetupMM(2, 4, 8, CMetroModuleSpectrumFilter::normalizeAccordingToBandwith);  // no effect here
  ExpectWeights(t, 2, {0.0f, 0.5f, 1.0f, 0.75f, 0.5f, 0.25f}, 1e-7f);
  // A triangle reaching past the input keeps to its bins.
  t.SetupLibR(900, 980, 1100, 0, 1000, 100, CMetroModuleSpectrumFilter::kNormalizationNone);
  // The last bin is 99 at 990 Hz, so the falling side is cut off there instead of running on to
  // 1100 Hz.
  EXPECT_EQ(t.firstBin + t.weights.size(), 100u);

  std::ostringstream trace;
  Triangle small;
  small.SetupMM(2, 4, 6, CMetroModuleSpectrumFilter::kNormalizationNone);
  small.Trace(trace);
  // SetupMM is given bin indices and no frequencies, and the trace shows the centre as 0 Hz. The
  // printed range is half open: bin 6 is the right edge and has no weight.
  EXPECT_EQ(trace.str(), "Triangle:\n[2, 6) centre 0 Hz\n(0, 0.5, 1, 0.5)\n\n");
}

TEST(SpectrumFilter, NeighbourEdgeBanks) {
  // Centres 100, 200, 400 Hz over 10 Hz bins; with overlap 0.5 the edges lie
  // halfway towards the neighbours, the outer bands mirrored.
  const float centres[] = {400, 100, 200};  // unsorted on purpose
  CMetroModuleSpectrumFilter f;
  ASSERT_TRUE(f.SetCenterFrequencies(centres, 3, 0.5f));
  ASSERT_TRUE(f.SetInputParams(0.0f, 1000.0f, 100));
  f.Prepare();
  ASSERT_EQ(f.Triangles().size(), 3u);
  // The results come back in ascending order. The lowest band has no left neighbour, so its left
  // edge mirrors the right one: 100 - 50 = 50 Hz. The highest ends at 400 + 100 = 500 Hz in the
  // same way.
  const float centre[] = {100, 200, 400}, left[] = {50, 150, 300}, right[] = {150, 300, 500};
  for (int i = 0; i < 3; ++i) {
    const Triangle& t = f.Triangles()[i];
    EXPECT_EQ(t.centerFrequency, centre[i]);
    EXPECT_EQ(t.firstBin, static_cast<std::size_t>(left[i] / 10));
    EXPECT_EQ(t.firstBin + t.weights.size() - 1, static_cast<std::size_t>(right[i] / 10));
    // These edges fall exactly on bins, so the outermost weights are the bare floor.
    EXPECT_NEAR(t.weights.front(), 0.05f, 1e-6);
    EXPECT_NEAR(t.weights.back(), 0.05f, 1e-6);
    for (float w : t.weights) EXPECT_GE(w, 0.05f - 1e-6f);
  }
}

TEST(SpectrumFilter, BinIndexBanksDropDuplicateBins) {
  // 100 bins up to 1000 Hz: 10 Hz per bin; 101 and 104 Hz both land on bin 10.
  const float list[] = {50, 101, 104, 200, 300};
  CMetroModuleSpectrumFilter f;
  f.filterbankType = 2;
  ASSERT_TRUE(f.SetCenterFrequencies(list, 5, 1.0f));
  ASSERT_TRUE(f.SetInputParams(0.0f, 1000.0f, 100));
  f.Prepare();
  // Three neighbouring distinct bins make one triangle, so four of them leave two, and bandCount
  // follows what was built.
  ASSERT_EQ(f.Triangles().size(), 2u);  // distinct bins 5, 10, 20, 30
  EXPECT_EQ(f.bandCount, 2);
  EXPECT_EQ(f.Triangles()[0].firstBin, 5u);
  EXPECT_EQ(f.Triangles()[1].firstBin, 10u);
  EXPECT_EQ(f.Triangles()[1].weights.size(), 20u);

  // Frequencies beyond the input are held to its last bin, never read past it.
  const float high[] = {500, 900, 5000, 9000};
  // The bank type and input range set above still apply; only the list is replaced before the next
  // Prepare.
  ASSERT_TRUE(f.SetCenterFrequencies(high, 4, 1.0f));
  f.Prepare();
  ASSERT_EQ(f.Triangles().size(), 1u);  // bins 50, 90, 100
  // Bin 100 does not exist in the input but may serve as the right edge, since this convention
  // leaves that edge out. The last weight then belongs to bin 99.
  EXPECT_EQ(f.Triangles()[0].firstBin + f.Triangles()[0].weights.size(), 100u);
}

TEST(SpectrumFilter, BanksThatCannotBeBuiltAreRefused) {
  struct Case {
    const char* what;
    std::int32_t type;
    std::vector<float> list;
    std::int64_t bands;
  };
  // Each row breaks one condition of a convention. Type 1 with 3 bands would need 5 entries; in
  // the type 2 row both frequencies fall on bin 10.
  const Case cases[] = {
      {"one centre", 0, {100}, 1},
      {"fewer centres than bands", 0, {100, 200}, 3},
      {"edge list without bands + 2 entries", 1, {100, 200, 300}, 3},
      {"one distinct bin", 2, {101, 104}, 2},
      {"unknown convention", 5, {100, 200, 300}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh collector per case, so that the count below covers one refusal.
    LogLines log;
    CMetroModuleSpectrumFilter f;
    f.filterbankType = c.type;
    // The fields are written directly, past the setters, so that the inconsistent values get as
    // far as Prepare.
    f.centerFrequencies = c.list;
    f.bandCount = c.bands;
    ASSERT_TRUE(f.SetInputParams(0.0f, 1000.0f, 100));
    f.Prepare();
    EXPECT_TRUE(f.Triangles().empty());
    EXPECT_EQ(f.bandCount, 0);
    EXPECT_EQ(f.OutputFrameSize(), 0);
    EXPECT_EQ(log.lines.size(), 1u);
  }

  // Setters refuse what can never make a bank and keep the previous values.
  LogLines log;
  CMetroModuleSpectrumFilter f;
  ASSERT_TRUE(f.SetInputParams(0.0f, 8000.0f, 512));
  EXPECT_FALSE(f.SetInputParams(0.0f, 8000.0f, 0));
  EXPECT_FALSE(f.SetInputParams(100.0f, 100.0f, 512));
  EXPECT_EQ(f.inputBinCount, 512);
  EXPECT_EQ(f.inputMaxFrequency, 8000.0f);
  EXPECT_FALSE(f.SetCenterFrequencies(nullptr, 3, 1.0f));
  EXPECT_FALSE(f.InitializeMel(20.0f, 8000.0f, 1));
  EXPECT_FALSE(f.InitializeMelLibR(20.0f, 8000.0f, 0));
  // Steps of a fixed ratio down from 440 Hz never reach 0, so a lower limit of 0 would give the
  // list no end.
  EXPECT_FALSE(f.InitializeMelMM(0.0f, 8000.0f, 440.0f, 12));
  EXPECT_FALSE(f.InitializeMidi(60, 59, 1));
  EXPECT_FALSE(f.InitializeMidiLibR(60, 72, 0));
  // One line for each of the eight refused calls above; the accepted SetInputParams logs nothing.
  EXPECT_EQ(log.lines.size(), 8u);
  // None of the refused calls touched the default bank of 88 centres.
  EXPECT_EQ(f.bandCount, 88);
  EXPECT_EQ(f.centerFrequencies.size(), 88u);
  EXPECT_EQ(f.filterbankType, 0);
}

TEST(SpectrumFilter, FrequencyLists) {
  CMetroModuleSpectrumFilter f;  // the 88 piano keys
  EXPECT_NEAR(f.centerFrequencies.front(), 27.5f, 1e-4);
  // 48 semitones above 27.5 Hz are four octaves: 27.5 * 16 = 440.
  EXPECT_NEAR(f.centerFrequencies[48], 440.0f, 1e-3);
  EXPECT_NEAR(f.centerFrequencies.back(), 4186.009f, 1e-2);

  std::unique_ptr<float[]> mel(CreateMelCenterFreqs(0.0f, 1000.0f, 3, nullptr));
  EXPECT_NEAR(mel[0], 0.0f, 1e-3);
  // The middle entry lies halfway on 1125 ln(1 + f / 700).
  const double m = 0.5 * 1125 * std::log(1 + 1000.0 / 700);
  // The result is about 391 Hz rather than 500, because the scale is logarithmic.
  EXPECT_NEAR(mel[1], 700 * std::exp(m / 1125) - 700, 1e-2);
  EXPECT_NEAR(mel[2], 1000.0f, 1e-2);

  EXPECT_EQ(CreateMelCenterFreqsMM(100.0f, 1000.0f, 440.0f, 1), (std::vector<float>{110, 220, 440, 880}));
  EXPECT_EQ(CreateMelCenterFreqsMM(110.0f, 880.0f, 440.0f, 1), (std::vector<float>{220, 440}));  // both strict

  ASSERT_TRUE(f.InitializeMidiLibR(60, 61, 1));
  ASSERT_EQ(f.centerFrequencies.size(), 4u);  // notes 59 .. 62: bands centred on 60 and 61
  EXPECT_NEAR(f.centerFrequencies[1], 261.626f, 1e-3);
  EXPECT_EQ(f.bandCount, 2);
  ASSERT_TRUE(f.InitializeMidiLibR(60, 61, 3));
  EXPECT_EQ(f.centerFrequencies.size(), 8u);  // 6 bands + 2
  ASSERT_TRUE(f.InitializeMidi(69, 70, 2));
  EXPECT_EQ(f.bandCount, 4);
  // Two steps per semitone give notes 69, 69.5, 70 and 70.5, which puts note 70 at index 2.
  EXPECT_NEAR(f.centerFrequencies[2], 466.164f, 1e-3);  // note 70
}

// Bands over bins 1 .. 3 and 2 .. 4 of 8, each weighting its middle bin by 1.
void UseTwoBands(CMetroModuleSpectrumFilter& f) {
  // With 100 Hz per bin these entries are bins 1 to 4. The bands are weighted 0, 1, 0 and so pass
  // on bins 2 and 3 unchanged.
  const float list[] = {100, 200, 300, 400};
  f.filterbankType = 1;
  ASSERT_TRUE(f.SetCenterFrequencies(list, 4, 1.0f));
  // An edge list needs bands + 2 entries, so four entries leave two bands.
  f.bandCount = 2;
  ASSERT_TRUE(f.SetInputParams(0.0f, 800.0f, 8));
  f.logTransform = true;
}

TEST(SpectrumFilter, FramesThroughTheModule) {
  const std::vector<float> frames = {0, 0, 0, 0, 0, 0, 0, 0,  // silence
                                     0, 1, 2, 3, 4, 5, 6, 7};
  CMetroModuleSpectrumFilter f;
  UseTwoBands(f);
  const auto out = module_test::RunModule(f, frames, 1, 1, false);
  ASSERT_EQ(f.Triangles().size(), 2u);
  // Two frames of two bands, one frame after the other.
  ASSERT_EQ(out[0].size(), 4u);
  EXPECT_EQ(out[0][0], 0.0f);  // ln 1, exactly
  EXPECT_EQ(out[0][1], 0.0f);
  EXPECT_FLOAT_EQ(out[0][2], std::log(1.0f + 2.0f));
  EXPECT_FLOAT_EQ(out[0][3], std::log(1.0f + 3.0f));

  CMetroModuleSpectrumFilter scaled;
  UseTwoBands(scaled);
  scaled.lambda = 0.5f;
  // lambda multiplies the band before 1 is added: ln(1 + 0.5 * 2) = ln 2.
  EXPECT_FLOAT_EQ(module_test::RunModule(scaled, frames, 1, 1, false)[0][2], std::log(1.0f + 0.5f * 2.0f));
}

TEST(SpectrumFilter, ParameterText) {
  CMetroModuleSpectrumFilter f;
  // Flags are written as 0 or 1. Indent 1 puts one space before the braces and two before the
  // entries, indent 0 none.
  EXPECT_EQ(f.ParamsJSON(1), " {\n  \"logTransform\" : 0,\n  \"lambda\" : 1\n }");
  kit::Dict d;
  d.set("logTransform", true);
  f.InitWithJSONDictionary(d);  // lambda missing: 0
  EXPECT_EQ(f.ParamsJSON(0), "{\n\"logTransform\" : 1,\n\"lambda\" : 0\n}");
}

}  // namespace
