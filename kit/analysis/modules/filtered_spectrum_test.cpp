/*
 * Tests the chain from audio to band frames, and the sliding column normalisation, against direct
 * calculations and an unskipped reference run. Chain owns the outer rings, the module and a
 * collector; a test adjusts settings, calls Setup, then writes audio and runs the stages while
 * they can step. Draining the output between passes keeps it from blocking the filter, and the
 * tests of blocking and skipping leave that loop aside to control each stage themselves.
 */
#include "kit/analysis/modules/filtered_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kit/analysis/modules/testing/support.h"
#include "kit/platform/value.h"

namespace {

using module_test::Collector;
using module_test::Ring;

// The filtered spectrum between an audio ring and a band ring.
struct Chain {
  // The default output holds 16384 / 128 = 128 band frames. With tracker false the module keeps
  // its constructor settings, so a test can change one of them before Setup.
  explicit Chain(bool tracker = true, std::int64_t outputSize = 1 << 14) {
    input.Configure(1 << 16, 1, 0);
    output.Configure(outputSize, 1, 0);
    if (tracker) spectrum.UseBeatTrackerSettings();
  }
  // Separate from the constructor because Setup reads the spectrum length to size the inner ring,
  // so changed settings have to be in place by then.
  void Setup() { spectrum.Setup(input, output, 44100.0); }
  // Writes x[from ..] as far as the ring takes it, then runs the chain while it can.
  void Feed(const std::vector<float>& x, std::size_t& from) {
    module_test::Write(input, x, from);
    Run();
  }
  void Run() {
    // The pass limit turns a chain that never blocks into a failed expectation rather than an
    // endless test.
    for (int pass = 0; pass < 1000 && spectrum.CanProcess(); ++pass) {
      spectrum.Process();
      bands.Drain();
    }
  }
  const std::vector<float>& Out() const { return bands.rows[0]; }

  Ring input, output;
  CMetroModuleFilteredSpectrum spectrum;
  // Built from output, so it has to be declared after it: members are initialised in declaration
  // order.
  Collector bands{output};
};

TEST(FilteredSpectrum, TrackerFramesComeEvery441SamplesAfterTheFirst2048) {
  Chain chain;
  chain.Setup();
  const std::vector<float> x = module_test::Noise(2048 + 3 * 441, 11);
  // Carried through all the Feed calls, so each longer prefix of x adds just its new samples.
  std::size_t from = 0;
  const std::vector<float> first(x.begin(), x.begin() + 2048);
  chain.Feed(first, from);
  EXPECT_EQ(chain.Out().size(), 128u);
  for (int more = 1; more <= 3; ++more) {
    // One sample short must add no frame; the single sample fed next completes it. Frame 1, for
    // instance, needs 2048 + 441 = 2489 samples.
    const std::vector<float> upTo(x.begin(), x.begin() + 2048 + 441 * more - 1);
    chain.Feed(upTo, from);
    EXPECT_EQ(chain.Out().size(), 128u * more) << "one sample short of frame " << more;
    const std::vector<float> whole(x.begin(), x.begin() + 2048 + 441 * more);
    chain.Feed(whole, from);
    EXPECT_EQ(chain.Out().size(), 128u * (more + 1));
  }

  // Frame 0 is ln(1 + sum of weight x |DFT(hann x)|^2) over each band.
  std::vector<double> hann(2048);
  // The periodic form divides by 2048, not 2047. The expected magnitudes use this window at full
  // height, so the test also checks the scaling by 0.5 in the tracker settings.
  for (int n = 0; n < 2048; ++n) hann[n] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 2048);
  const std::vector<double> magnitudes = module_test::DftMagnitudes(first, hann, 1024);
  const auto& triangles = chain.spectrum.filter.Triangles();
  ASSERT_EQ(triangles.size(), 128u);
  for (std::size_t b = 0; b < 128; ++b) {
    double sum = 0;
    for (std::size_t i = 0; i < triangles[b].weights.size(); ++i) {
      const double m = magnitudes[triangles[b].firstBin + i];
      sum += triangles[b].weights[i] * m * m;
    }
    const double expected = std::log1p(sum);
    // The relative part allows for float rounding in the FFT and the sums; the small constant
    // keeps the bound usable for bands near 0.
    EXPECT_NEAR(chain.Out()[b], expected, 1e-4 * expected + 1e-6) << b;
  }
  EXPECT_DOUBLE_EQ(chain.spectrum.filter.inputTimeOffset, 1024 / 44100.0);
  EXPECT_DOUBLE_EQ(chain.spectrum.filter.inputFramePeriod, 441 / 44100.0);
}

TEST(FilteredSpectrum, SilenceGivesExactZerosToTheEnd) {
  Chain chain;
  chain.Setup();
  const std::vector<float> silence(10000, 0.0f);
  std::size_t from = 0;
  chain.Feed(silence, from);
  // The last partial frame can be padded only once the input is known to have ended, so the chain
  // has to run again after this.
  chain.input.SetEnd();
  chain.Run();
  // 7952 / 441 truncates to 18, so there are 19 whole frames. The twentieth starts at sample 8379
  // and has 1621 real samples.
  EXPECT_TRUE(chain.output.End());
  // (10000 - 2048) / 441 + 1 whole frames, then the zero-padded rest.
  EXPECT_EQ(chain.Out().size(), 128u * 20);
  for (float v : chain.Out()) ASSERT_EQ(v, 0.0f);
}

TEST(FilteredSpectrum, InnerRingHoldsFourFramesOfAtLeast8192) {
  // Up to 8192 bins the size stays at 4 x 8192 = 32768, so a length of 512 gets 64 frames; 16384
  // needs 4 x 16384 = 65536.
  const std::pair<std::int32_t, std::int64_t> cases[] = {{512, 32768}, {1024, 32768}, {16384, 65536}};
  for (auto [length, size] : cases) {
    Chain chain(false);
    chain.spectrum.transform.SetSpectrumLength(length);
    chain.Setup();
    EXPECT_EQ(chain.spectrum.InternalRing().Size(), size) << length;
    EXPECT_EQ(chain.spectrum.InternalRing().Dimensions(), 1);
    EXPECT_EQ(chain.spectrum.filter.inputBinCount, length);
  }
}

TEST(FilteredSpectrum, CanProcessWhileEitherStageCanStep) {
  Chain chain(true, 128);  // room for one band frame
  chain.Setup();
  EXPECT_FALSE(chain.spectrum.CanProcess());
  // Enough for 41 frames, more than the 33 that fit, so the stages stop for lack of room and not
  // for lack of audio.
  const std::vector<float> x = module_test::Noise(2048 + 441 * 40, 5);
  std::size_t from = 0;
  module_test::Write(chain.input, x, from);
  EXPECT_TRUE(chain.spectrum.CanProcess());
  // Nothing drains the output here. The filter takes one spectrum and stops, after which the
  // transform fills the freed space: 1 + 32 spectra are written in all.
  for (int pass = 0; pass < 100 && chain.spectrum.CanProcess(); ++pass) chain.spectrum.Process();
  // The output holds one band frame and the inner ring 32 spectra behind it: both blocked.
  EXPECT_FALSE(chain.spectrum.CanProcess());
  EXPECT_EQ(chain.spectrum.InternalRing().WritePosition(), 33 * 1024);
  chain.bands.Drain();
  EXPECT_TRUE(chain.spectrum.CanProcess());  // the filter has room again
}

TEST(FilteredSpectrum, SkipMovesTheFilterByWholeFrames) {
  const std::vector<float> x = module_test::Noise(2048 + 441 * 3, 9);
  Chain reference;
  reference.Setup();
  std::size_t from = 0;
  reference.Feed(x, from);
  ASSERT_EQ(reference.Out().size(), 4u * 128);

  Chain chain;
  chain.Setup();
  from = 0;
  module_test::Write(chain.input, x, from);
  // Running the transform alone leaves the filter at position 0, so the skip has complete spectra
  // to pass over.
  chain.spectrum.transform.Process();  // four spectra wait in the inner ring
  // 982 / 441 is 2, so the filter passes spectra 0 and 1. The transform has already read four
  // hops, 1764 samples, and goes on by all 982 to 2746.
  chain.spectrum.Skip(2 * 441 + 100);  // two whole frames for the filter
  EXPECT_EQ(chain.spectrum.filter.ReadPosition(), 2 * 1024);
  EXPECT_EQ(chain.spectrum.transform.ReadPosition(), 4 * 441 + 2 * 441 + 100);
  chain.spectrum.filter.Process();
  chain.bands.Drain();
  ASSERT_EQ(chain.Out().size(), 2u * 128);
  // Exact equality holds because the filter reads the same spectra as in the reference, here
  // frames 2 and 3, whose values begin at 2 x 128 = 256.
  for (std::size_t i = 0; i < 256; ++i) EXPECT_EQ(chain.Out()[i], reference.Out()[256 + i]) << i;

  chain.spectrum.SkipAll();
  EXPECT_EQ(chain.spectrum.transform.ReadPosition(), chain.input.WritePosition());
}

TEST(FilteredSpectrum, ParameterTextAndDictionary) {
  CMetroModuleFilteredSpectrum spectrum;
  EXPECT_EQ(spectrum.ParamsJSON(0),
            "{\n"
            "\"FFT\" : \n"
            "    {\n"
            "        \"StreamingFFTTimeEnergy\" : 0,\n"
            "        \"StreamingFFTFreqPowerSpec\" : 0,\n"
            "        \"StreamingFFTLogMagnitude\" : 1,\n"
            "        \"StreamingFFTLambda\" : 1,\n"
            "        \"StreamingFFTSpectrumLength\" : 8192,\n"
            "        \"StreamingFFTHopLength\" : 882,\n"
            "        \"StreamingFFTZeroPaddingFraction\" : 0.5,\n"
            "        \"StreamingFFTScaleWindow\" : 1\n"
            "    },\n"
            "\"Filter\" : \n"
            "    {\n"
            "        \"logTransform\" : 0,\n"
            "        \"lambda\" : 1\n"
            "    }\n"
            "}");
  EXPECT_EQ(spectrum.transform.windowScale, 1.0f / 4096);

  // Some keys are left out on purpose: log magnitude was on from the constructor and has to read
  // as false afterwards. The whole number 2 has to arrive as a float lambda.
  kit::Dict fft, filter, all;
  fft.set("StreamingFFTSpectrumLength", 1024);
  fft.set("StreamingFFTHopLength", 441);
  fft.set("StreamingFFTFreqPowerSpec", true);
  fft.set("StreamingFFTScaleWindow", true);
  filter.set("logTransform", true);
  filter.set("lambda", 2);
  all.set("FFT", fft);
  all.set("Filter", filter);
  spectrum.InitWithJSONDictionary(all);
  EXPECT_EQ(spectrum.transform.SpectrumLength(), 1024);
  EXPECT_EQ(spectrum.transform.HopLength(), 441);
  EXPECT_TRUE(spectrum.transform.freqPowerSpec);
  EXPECT_FALSE(spectrum.transform.logMagnitude);
  EXPECT_TRUE(spectrum.filter.logTransform);
  EXPECT_EQ(spectrum.filter.lambda, 2.0f);
}

TEST(FilteredSpectrum, SlidingWindowNormalisation) {
  CTimedMatrix<float> m(5, 2);
  const std::vector<float> column = {1, -4, 2, 0, 3};
  std::copy(column.begin(), column.end(), m.Column(1));
  // A constant 7 would turn into 1 if the routine touched the wrong column.
  std::fill(m.Column(0), m.Column(0) + 5, 7.0f);
  SlidingWindowNormalizeColumn(m, 1, 1, 1, nullptr);
  const std::vector<float> expected = {0.25f, -1.0f, 0.5f, 0.0f, 1.0f};
  for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(m.Column(1)[i], expected[i]) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(m.Column(0)[i], 7.0f) << "other columns stay";

  // Wider windows with a caller's work buffer, against a direct maximum.
  CTimedMatrix<float> wide(40, 1);
  const std::vector<float> x = module_test::Noise(40, 2);
  std::copy(x.begin(), x.end(), wide.Column(0));
  std::vector<float> work(40);
  SlidingWindowNormalizeColumn(wide, 0, 3, 5, work.data());
  for (int j = 0; j < 40; ++j) {
    // Full windows of 3 + 1 + 5 values have centres 3 to 34. Positions outside borrow the nearest
    // one, so position 0 is divided by the peak of values 0 to 8.
    const int centre = std::clamp(j, 3, 40 - 1 - 5);
    float peak = 0;
    for (int k = centre - 3; k <= centre + 5; ++k) peak = std::max(peak, std::fabs(x[k]));
    EXPECT_FLOAT_EQ(wide.Column(0)[j], x[j] / peak) << j;
  }

  CTimedMatrix<float> zeros(6, 1);
  // Each window peak is 0, which must give factor 0; a division would make the values NaN.
  SlidingWindowNormalizeColumn(zeros, 0, 2, 2, nullptr);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(zeros.Column(0)[i], 0.0f);

  // Shorter than the window, or no such column: unchanged.
  CTimedMatrix<float> shortColumn(2, 1);
  shortColumn.Column(0)[0] = 5;
  // Two values are fewer than the window of three. The next call has a window of one, which would
  // fit, so there the column index alone has to stop it.
  SlidingWindowNormalizeColumn(shortColumn, 0, 1, 1, nullptr);
  SlidingWindowNormalizeColumn(shortColumn, 3, 0, 0, nullptr);
  EXPECT_EQ(shortColumn.Column(0)[0], 5.0f);
}

}  // namespace
