/*
 * Checks the streaming short-time transform and its inverse against windows, spectra and weights
 * computed here from their formulas. Forward tests push samples through RunModule and compare
 * output rows, or call Prepare and read the window. The key, parameter and dictionary tests use
 * LogLines to count the line that a refused size must leave. The inverse is fed the forward
 * module's magnitudes and phases through rings, or stepped directly with ProcessBlock. Fields are
 * set before the module is prepared, because the window is built from them then.
 */
#include "kit/analysis/modules/streaming_stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "kit/analysis/modules/testing/support.h"
#include "kit/platform/log.h"
#include "kit/platform/value.h"

namespace {

using module_test::Noise;
using module_test::RunModule;

// The beat tracker's transform: 2048-point power spectra every 441 samples
// under half a periodic Hann window.
void UseTrackerSettings(CMetroModuleStreamingSTFFT& t) {
  // SetSpectrumLength leaves the hop alone, so the hop needs its own call. Without zero padding
  // the window covers all 2048 samples, and the scale of 0.5 cancels the factor 2 of CLibFFT.
  t.SetSpectrumLength(1024);
  t.SetHopLength(441);
  t.zeroPaddingFraction = 0.0f;
  t.windowScale = 0.5f;
  t.freqPowerSpec = true;
}

// Lines the kit logs while it lives.
struct LogLines {
  // The sink keeps this object's address, so the destructor has to take it out before the vector
  // goes, and a copied or moved object would not receive the lines.
  LogLines() {
    kit::log::set_sink([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogLines() { kit::log::set_sink({}); }
  std::vector<std::string> lines;
};

TEST(StreamingSTFT, TrackerFramesArePowerSpectraOfTheHannWindowedSamples) {
  CMetroModuleStreamingSTFFT t(44100.0, 2048, 2, false, false, false, false);
  UseTrackerSettings(t);
  // Just enough for two frames: the second covers samples 441 to 2488, the last one there is.
  const std::vector<float> x = Noise(2048 + 441, 3);
  const auto out = RunModule(t, x, 1, 1, false);
  ASSERT_EQ(out[0].size(), 2u * 1024);  // the input has not ended: whole frames only
  std::vector<double> hann(2048);
  for (int n = 0; n < 2048; ++n) {
    hann[n] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 2048);
    // Window type 0 with its default a = 0.5 gives 0.5 - 0.5 cos(2 pi n / L), and the scale of 0.5
    // halves that. The divisor is L and not L - 1, which makes the window periodic.
    EXPECT_NEAR(t.Window()[n], 0.25 - 0.25 * std::cos(2 * std::numbers::pi * n / 2048), 1e-7) << n;
  }
  for (int frame = 0; frame < 2; ++frame) {
    // The FFT's factor 2 and the window's 0.5 cancel: |DFT(hann x)|^2.
    const std::vector<float> samples(x.begin() + frame * 441, x.begin() + frame * 441 + 2048);
    const std::vector<double> magnitudes = module_test::DftMagnitudes(samples, hann, 1024);
    for (int k = 0; k < 1024; ++k) {
      const double expected = magnitudes[k] * magnitudes[k];
      EXPECT_NEAR(out[0][frame * 1024 + k], expected, 1e-4 * expected + 1e-6) << frame << " " << k;
    }
  }
}

TEST(StreamingSTFT, Windows) {
  struct Case {
    const char* what;
    float zeroPadding;
    std::int32_t type;
    bool enabled;
    std::int32_t length;                 // window length L of an FFT of 16
    std::vector<std::pair<int, double>> values;  // (n, w[n] before the scale of 1 / 16)
  };
  const double pi = std::numbers::pi;
  // L is the unpadded part of the 16 samples: a fraction of 0.25 leaves 12. The periodic Hann
  // divides by L, so with L = 8 it reads 0.5 at n = 2 and 1 at n = 4. The symmetric windows divide
  // by L - 1 = 15, which brings the Hann back to 0 at n = 15.
  const Case cases[] = {
      {"constructor defaults: half the frame, periodic Hann", 0.5f, 0, true, 8,
       {{0, 0.0}, {2, 0.5}, {4, 1.0}, {8, 0.0}, {15, 0.0}}},
      {"symmetric Hann", 0.0f, 1, true, 16, {{0, 0.0}, {5, 0.5 - 0.5 * std::cos(2 * pi * 5 / 15)}, {15, 0.0}}},
      {"Blackman-Harris", 0.0f, 2, true, 16,
       {{0, 0.44959 - 0.49364 + 0.05677},
        {7, 0.44959 - 0.49364 * std::cos(2 * pi * 7 / 15) + 0.05677 * std::cos(4 * pi * 7 / 15)}}},
      {"unknown type: all zero", 0.0f, 3, true, 16, {{0, 0.0}, {8, 0.0}}},
      {"disabled: ones over L", 0.25f, 0, false, 12, {{0, 1.0}, {11, 1.0}, {12, 0.0}}},
      {"all padding: all zero", 1.0f, 0, true, 0, {{0, 0.0}, {8, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CMetroModuleStreamingSTFFT t(8000.0, 8, 2, false, false, false, false);
    t.zeroPaddingFraction = c.zeroPadding;
    t.windowType = c.type;
    t.windowEnabled = c.enabled;
    t.Prepare();
    EXPECT_EQ(t.WindowLength(), c.length);
    for (auto [n, w] : c.values) EXPECT_NEAR(t.Window()[n], w / 16.0, 1e-7) << n;
  }
}

TEST(StreamingSTFT, ZeroWindowGivesZeroMagnitudesAndLogZeros) {
  CMetroModuleStreamingSTFFT t(8000.0, 8, 2, false, false, false, false);
  // With the whole frame as padding the window length is 0 and each sample is multiplied by 0. The
  // compression then gives ln(1 + 1 x 0) = 0, so the test can ask for exact zeros.
  t.zeroPaddingFraction = 1.0f;
  t.logMagnitude = true;
  const auto out = RunModule(t, Noise(16, 1), 1, 1, false);
  ASSERT_EQ(out[0].size(), 8u);
  for (float v : out[0]) EXPECT_EQ(v, 0.0f);
}

TEST(StreamingSTFT, BlocksPerInputRowAndTheirTransforms) {
  // A cosine in bin 3 of 32 points (spectrum 16), window of ones scaled by
  // 1 / 32: magnitude 2 * 16 / 32 = 1 in bin 3, phase of the cosine's start.
  const int n = 32;
  std::vector<float> x(n);
  for (int t = 0; t < n; ++t) x[t] = std::cos(2 * std::numbers::pi * 3 * t / n + 0.5);
  struct Case {
    bool magnitude, phase, power, log;
    float lambda;
    int rowsPerInput;
    std::vector<float> bin3;  // per output row
  };
  // A disabled block takes no row, so phases alone land in the first row of their input. The
  // squaring comes before the logarithm, and lambda multiplies inside it.
  const Case cases[] = {
      {true, false, false, false, 1, 1, {1.0f}},
      {true, true, false, false, 1, 2, {1.0f, 0.5f}},
      {false, true, false, false, 1, 1, {0.5f}},
      {true, false, true, true, 1, 1, {std::log(2.0f)}},   // ln(1 + 1^2)
      {true, false, false, true, 3, 1, {std::log(4.0f)}},  // ln(1 + 3 x 1)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.magnitude << c.phase << c.power << c.log << c.lambda);
    CMetroModuleStreamingSTFFT t(8000.0, 16, 1, false, c.power, false, false);
    t.zeroPaddingFraction = 0.0f;
    t.windowEnabled = false;
    t.magnitudeOutput = c.magnitude;
    t.phaseOutput = c.phase;
    t.logMagnitude = c.log;
    t.lambda = c.lambda;
    // Two input rows with the same samples: the second row's blocks follow the first's.
    const auto out = RunModule(t, x, 2, 2 * c.rowsPerInput, false);
    ASSERT_EQ(out.size(), std::size_t(2 * c.rowsPerInput));
    for (int r = 0; r < c.rowsPerInput; ++r) {
      ASSERT_EQ(out[r].size(), 16u);
      EXPECT_NEAR(out[r][3], c.bin3[r], 1e-5) << r;
      // Bins other than 3 hold little but rounding noise, whose phase can be any angle, so the
      // near-zero check is for magnitudes only.
      const bool magnitudeRow = c.magnitude && r == 0;
      if (magnitudeRow) {
        EXPECT_NEAR(out[r][5], 0.0f, 1e-5) << "no energy outside bin 3";
      }
      EXPECT_EQ(out[c.rowsPerInput + r], out[r]);
    }
  }
}

TEST(StreamingSTFT, AWeightingIsALinearGainWithItsPoleAt12200Hz) {
  CMetroModuleStreamingSTFFT t(32000.0, 16, 1, false, false, true, false);
  t.zeroPaddingFraction = 0.0f;
  t.windowEnabled = false;
  std::vector<float> x(32);
  for (int k : {1, 2, 16 - 1}) {
    // A cosine in bin k: magnitude 1 before weighting; bin k is k x 1000 Hz.
    for (int s = 0; s < 32; ++s) x[s] = std::cos(2 * std::numbers::pi * k * s / 32);
    const auto out = RunModule(t, x, 1, 1, false);
    const double f = 1000.0 * k, f2 = f * f;
    const double a = 12200.0 * 12200.0 * f2 * f2 /
                     ((f2 + 12200.0 * 12200.0) * (f2 + 20.6 * 20.6) *
                      std::sqrt((f2 + 107.7 * 107.7) * (f2 + 737.9 * 737.9)));
    // The weight is the bare formula, with no gain added to bring 1000 Hz to 1: there it is about
    // 0.794. Bin 0 has f = 0, which makes the numerator and the result 0.
    EXPECT_NEAR(out[0][k], a, 1e-5 * a) << k;
    EXPECT_EQ(out[0][0], 0.0f);
  }
}

TEST(StreamingSTFT, KeysAndTheirChecks) {
  LogLines log;
  CMetroModuleStreamingSTFFT t(44100.0, 1024, 4, false, false, false, false);
  EXPECT_EQ(t.HopLength(), 512);
  EXPECT_FLOAT_EQ(t.windowScale, 1.0f / 2048);
  // Values travel as untyped pointers, so each constant must have the very type its key reads:
  // bool, float or int32.
  const bool yes = true;
  const float quarter = 0.25f;
  const std::int32_t length = 256, hop = 100, notPowerOfTwo = 1000, zero = 0;
  EXPECT_EQ(t.SetValueForKey("StreamingFFTTimeEnergy", &yes), 0);
  EXPECT_EQ(t.SetValueForKey("StreamingFFTFreqPowerSpec", &yes), 0);
  EXPECT_EQ(t.SetValueForKey("StreamingFFTAWeighting", &yes), 0);
  EXPECT_EQ(t.SetValueForKey("StreamingFFTLogMagnitude", &yes), 0);
  EXPECT_EQ(t.SetValueForKey("StreamingFFTLambda", &quarter), 0);
  EXPECT_EQ(t.SetValueForKey("StreamingFFTZeroPaddingFraction", &quarter), 0);
  const bool no = false;
  EXPECT_EQ(t.SetValueForKey("StreamingFFTScaleWindow", &no), 0);
  // Changing the length does not rescale the hop, which is still 512 here. The next key sets it,
  // and 100 is taken because a hop need not be a power of two.
  EXPECT_EQ(t.SetValueForKey("StreamingFFTSpectrumLength", &length), 0);
  EXPECT_EQ(t.SetValueForKey("StreamingFFTHopLength", &hop), 0);
  EXPECT_TRUE(t.timeEnergy && t.freqPowerSpec && t.aWeighting && t.logMagnitude && !t.scaleWindow);
  EXPECT_EQ(t.lambda, 0.25f);
  EXPECT_EQ(t.zeroPaddingFraction, 0.25f);
  EXPECT_TRUE(log.lines.empty());

  // Refused values leave the previous ones, with one line each.
  EXPECT_EQ(t.SetValueForKey("StreamingFFTSpectrumLength", &notPowerOfTwo), CMetroSTFTSettings::kKeyRefused);
  EXPECT_EQ(t.SetValueForKey("StreamingFFTSpectrumLength", &zero), CMetroSTFTSettings::kKeyRefused);
  EXPECT_EQ(t.SetValueForKey("StreamingFFTHopLength", &zero), CMetroSTFTSettings::kKeyRefused);
  EXPECT_EQ(log.lines.size(), 3u);
  EXPECT_NE(log.lines[0].find("spectrum length 1000 refused"), std::string::npos) << log.lines[0];
  // A key has to match in full: the right prefix with an unknown ending is not enough, and neither
  // module takes the other's keys.
  EXPECT_EQ(t.SetValueForKey("StreamingFFTWindow", &yes), CMetroBase::kKeyUnknown);
  EXPECT_EQ(t.SetValueForKey("StreamingInverseFFTHopLength", &length), CMetroBase::kKeyUnknown);

  // The new length shapes the FFT at Prepare; hop and window scale stay.
  EXPECT_EQ(t.FftSize(), 2048);
  t.Prepare();
  EXPECT_EQ(t.SpectrumLength(), 256);
  EXPECT_EQ(t.FftSize(), 512);
  EXPECT_EQ(t.Log2Size(), 9);
  EXPECT_EQ(t.HopLength(), 100);
  EXPECT_FLOAT_EQ(t.windowScale, 1.0f / 2048);

  // The inverse takes its seven keys and no others.
  CMetroModuleStreamingInverseSTFFT inverse(44100.0, 64, 2, false, false, false);
  EXPECT_EQ(inverse.SetValueForKey("StreamingInverseFFTLogMagnitude", &yes), 0);
  EXPECT_EQ(inverse.SetValueForKey("StreamingInverseFFTHopLength", &hop), 0);
  EXPECT_EQ(inverse.SetValueForKey("StreamingInverseFFTScaleWindow", &no), CMetroBase::kKeyUnknown);
  EXPECT_EQ(inverse.SetValueForKey("StreamingFFTHopLength", &hop), CMetroBase::kKeyUnknown);
  EXPECT_TRUE(inverse.logMagnitude);
  EXPECT_EQ(inverse.HopLength(), 100);
}

TEST(StreamingSTFT, ConstructorTakesTheNearestSoundSizes) {
  LogLines log;
  struct Case {
    int spectrumLength, hopDivisor;
    std::int32_t expectedLength, expectedHop;
  };
  // 1000 goes down to 512, the power of two below it, and 1024 / 2 gives the hop. A length of 0
  // becomes 1, with an FFT of 2. A divisor of 0 counts as 1, so the hop is the full 128. In the
  // last case 2 / 4 is 0 in integers and the hop is raised to 1.
  const Case cases[] = {{1000, 2, 512, 512}, {0, 1, 1, 2}, {64, 0, 64, 128}, {1, 4, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.spectrumLength << "/" << c.hopDivisor);
    log.lines.clear();
    CMetroModuleStreamingSTFFT t(44100.0, c.spectrumLength, c.hopDivisor, false, false, false, false);
    EXPECT_EQ(t.SpectrumLength(), c.expectedLength);
    EXPECT_EQ(t.HopLength(), c.expectedHop);
    EXPECT_EQ(log.lines.size(), 1u);
  }
}

TEST(StreamingSTFT, ParameterTexts) {
  CMetroModuleStreamingSTFFT t(44100.0, 1024, 2, false, true, false, false);
  // The text is compared character by character, order and spacing included. Indent 2 puts the
  // braces at 2 spaces and the entries at 4; indent 0, below, puts both at the margin.
  EXPECT_EQ(t.ParamsJSON(2),
            "  {\n"
            "    \"StreamingFFTTimeEnergy\" : 0,\n"
            "    \"StreamingFFTFreqPowerSpec\" : 1,\n"
            "    \"StreamingFFTLogMagnitude\" : 0,\n"
            "    \"StreamingFFTLambda\" : 1,\n"
            "    \"StreamingFFTSpectrumLength\" : 1024,\n"
            "    \"StreamingFFTHopLength\" : 1024,\n"
            "    \"StreamingFFTZeroPaddingFraction\" : 0.5,\n"
            "    \"StreamingFFTScaleWindow\" : 1\n"
            "  }");
  CMetroModuleStreamingInverseSTFFT inverse(44100.0, 512, 4, true, false, false);
  inverse.lambda = 1e-5f;
  EXPECT_EQ(inverse.ParamsJSON(0),
            "{\n"
            "\"StreamingInverseFFTTimeEnergy\" : 1,\n"
            "\"StreamingInverseFFTFreqPowerSpec\" : 0,\n"
            "\"StreamingInverseFFTLogMagnitude\" : 0,\n"
            "\"StreamingInverseFFTLambda\" : 1e-05,\n"
            "\"StreamingInverseFFTSpectrumLength\" : 512,\n"
            "\"StreamingInverseFFTHopLength\" : 256\n"
            "}");
}

TEST(StreamingSTFT, ParameterDictionaries) {
  LogLines log;
  CMetroModuleStreamingSTFFT t(44100.0, 1024, 2, false, false, false, false);
  kit::Dict d;
  d.set("StreamingFFTTimeEnergy", true);
  d.set("StreamingFFTLogMagnitude", 1);
  d.set("StreamingFFTLambda", 2.5);
  d.set("StreamingFFTSpectrumLength", 256);
  d.set("StreamingFFTHopLength", 128.0);
  d.set("StreamingFFTZeroPaddingFraction", 0.25);
  t.InitWithJSONDictionary(d);  // no "StreamingFFTScaleWindow", no "StreamingFFTFreqPowerSpec"
  EXPECT_TRUE(t.timeEnergy);
  EXPECT_TRUE(t.logMagnitude);
  // scaleWindow starts as true, so false here shows that a missing key resets the flag instead of
  // leaving it alone.
  EXPECT_FALSE(t.scaleWindow);
  EXPECT_FALSE(t.freqPowerSpec);
  EXPECT_EQ(t.lambda, 2.5f);
  EXPECT_EQ(t.SpectrumLength(), 256);
  EXPECT_EQ(t.HopLength(), 128);
  EXPECT_EQ(t.zeroPaddingFraction, 0.25f);
  EXPECT_TRUE(log.lines.empty());

  // A dictionary without sizes keeps them (a length or hop of 0 is refused).
  t.InitWithJSONDictionary(kit::Dict{});
  EXPECT_EQ(t.SpectrumLength(), 256);
  EXPECT_EQ(t.HopLength(), 128);
  EXPECT_FALSE(t.timeEnergy);
  EXPECT_EQ(t.lambda, 0.0f);
  EXPECT_EQ(log.lines.size(), 2u);

  // timeEnergy is false at this point, so a text that was acted on would turn its entry from 0 to
  // 1.
  const std::string before = t.ParamsJSON(0);
  t.InitWithJsonString("{\"StreamingFFTTimeEnergy\" : 1}");
  EXPECT_EQ(t.ParamsJSON(0), before);
}

// Forward transform with magnitudes and phases into the inverse.
std::vector<float> RoundTrip(const std::vector<float>& x, int spectrumLength, int hopDivisor, std::int64_t outputRoom,
                             std::vector<float>* synthesisWindow = nullptr) {
  CMetroModuleStreamingSTFFT forward(8000.0, spectrumLength, hopDivisor, false, false, false, false);
  forward.zeroPaddingFraction = 0.0f;
  forward.windowEnabled = false;  // the analysis window stays 1 / fftSize
  forward.phaseOutput = true;
  // The final true ends the input, so the last frame is filled up with zeros. The two output rows
  // are the magnitudes and the phases, in the order the inverse reads them.
  const auto spectra = RunModule(forward, x, 1, 2, true);
  CMetroModuleStreamingInverseSTFFT inverse(8000.0, spectrumLength, hopDivisor, false, false, false);
  module_test::Ring in, out;
  // All the spectra go in with one commit, so the ring must hold them at once: the 6000 samples of
  // the test below give 21 frames of 512 values, 10752 in all.
  in.Configure(1 << 16, 2, 0);
  out.Configure(outputRoom, 1, 0);
  inverse.SetInputBuffer(&in);
  inverse.SetOutputBuffer(&out);
  module_test::Collector collector(out);
  inverse.Initialize();
  const std::int64_t w = in.WritePosition();
  const auto frames = static_cast<std::int64_t>(spectra[0].size());
  for (int d = 0; d < 2; ++d) std::copy(spectra[d].begin(), spectra[d].end(), in.At(d, w));
  in.Commit(frames);
  in.SetEnd();
  // Draining after each step frees the room the next one needs. The limit on passes turns a
  // stalled module into a failed check instead of an endless loop.
  for (int pass = 0; pass < 100000 && !out.End(); ++pass) {
    inverse.Process();
    collector.Drain();
  }
  EXPECT_TRUE(out.End());
  if (synthesisWindow != nullptr) {
    synthesisWindow->assign(inverse.Window(), inverse.Window() + 2 * spectrumLength);
  }
  return collector.rows[0];
}

TEST(StreamingInverseSTFT, ForwardThenInverseReturnsTheSignalTimesTheSumOfSquaredWindows) {
  // 1024-point frames every 256 samples: the periodic Hann squared sums to 1.5.
  const int n = 1024, hop = 256;
  std::vector<float> x(6000);
  for (std::size_t t = 0; t < x.size(); ++t) x[t] = std::sin(2 * std::numbers::pi * 20.0 * double(t) / n);
  // The second room is exactly one hop, so the inverse has to spread the 768 pending samples over
  // several calls; the result must not depend on that.
  for (std::int64_t room : {std::int64_t{1} << 16, std::int64_t{256}}) {
    SCOPED_TRACE(room);
    std::vector<float> w;
    const std::vector<float> y = RoundTrip(x, n / 2, 4, room, &w);
    // Every frame (the last zero-padded) and then the pending overlap.
    const std::size_t frames = (x.size() - n) / hop + 2;
    // (6000 - 1024) / 256 is 19 in integers, so there are 21 frames, and 21 x 256 + 768 = 6144
    // values come back: the 6000 samples and the 144 zeros that filled the last frame.
    ASSERT_EQ(y.size(), frames * hop + (n - hop));
    // 2n x (1 / n) from the transforms, then 1.5 from the overlapping w^2.
    for (std::size_t t = n; t < x.size() - n; ++t) EXPECT_NEAR(y[t], 3.0f * x[t], 2e-4) << t;
    // The first hop comes from the first frame alone: w^2 x 2.
    for (int t = 0; t < hop; ++t) EXPECT_NEAR(y[t], 2.0f * w[t] * w[t] * x[t], 2e-5) << t;
  }
}

TEST(StreamingInverseSTFT, WaitsForAWholeFrameAndRoomForAHop) {
  CMetroModuleStreamingInverseSTFFT inverse(8000.0, 8, 2, false, false, false);
  inverse.Prepare();
  // The -1 in the output shows an unwanted write, and in the counts it shows one that the call
  // left unset.
  std::vector<float> input(2 * 16, 1.0f), output(8, -1.0f);
  std::int64_t produced = -1, consumed = -1;
  inverse.ProcessBlock(input.data(), 2, 16, output.data(), 8, 8, 7, false, produced, consumed);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(consumed, 0);
  // Now the frame is whole but the room is 7, one short of the hop of 8. Nothing may be consumed,
  // or the frame would be lost.
  inverse.ProcessBlock(input.data(), 2, 16, output.data(), 8, 7, 8, false, produced, consumed);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(consumed, 0);
  EXPECT_EQ(output, std::vector<float>(8, -1.0f));
  inverse.ProcessBlock(input.data(), 2, 16, output.data(), 8, 8, 8, false, produced, consumed);
  EXPECT_EQ(produced, 8);
  EXPECT_EQ(consumed, 8);
}

}  // namespace
