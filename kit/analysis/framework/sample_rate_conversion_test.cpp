#include "kit/analysis/framework/sample_rate_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "kit/platform/testing/signals.h"
#include "kit/platform/value.h"

namespace {

using Ring = CMultiDimRingBuffer<float>;

std::vector<float> Sine(double hz, double rate, std::size_t frames, int channels) {
  std::vector<float> out(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    for (int c = 0; c < channels; ++c) out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return out;
}

// An input module over `analysis` with one registered reader, set up for
// the two rates.
struct Chain {
  Chain(double source, double destination, int channels, int ringLog2 = 18) {
    analysis.RegisterReader(reader);
    analysis.Configure(std::int64_t{1} << ringLog2, 1, 0);
    input.reduce.channels = channels;
    input.converter.sourceRate = source;
    input.converter.destinationRate = destination;
    input.analysisRing = &analysis;
    input.Setup();
  }
  // Everything the analysis ring holds, taken by the reader.
  std::vector<float> Drain() {
    std::vector<float> out;
    for (std::int64_t n; (n = analysis.ReadableFrames(reader)) > 0;) {
      const float* at = analysis.At(0, analysis.ReadPosition(reader));
      out.insert(out.end(), at, at + n);
      analysis.Advance(reader, n);
    }
    return out;
  }
  Ring analysis;
  int reader = -1;
  CMetroInputModuleModuleSRC input;
};

TEST(SampleRateConversion, RatesWithinOneHertzAreWrittenDirectly) {
  struct Case {
    double source, destination, used;
    bool converts;
  };
  const Case cases[] = {
      {44100, 44100.8, 44100.8, false},
      {44100, 0, 44100, false},  // 0 means the input rate
      {48000, 44100, 44100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    Chain chain(c.source, c.destination, 2);
    EXPECT_EQ(chain.input.ConversionActive(), c.converts);
    EXPECT_EQ(chain.input.DestinationRate(), c.used);
    EXPECT_EQ(chain.input.reduce.OutputBuffer(), c.converts ? &chain.input.converterRing : &chain.analysis);
    if (!c.converts) {
      const std::vector<float> stereo = {0.5f, 0.25f, -1.0f, 1.0f};
      EXPECT_EQ(chain.input.Write(stereo.data(), 2), 2);
      EXPECT_EQ(chain.Drain(), (std::vector<float>{0.375f, 0.0f}));
      EXPECT_TRUE(chain.input.FlushConverter());
    }
  }
}

TEST(SampleRateConversion, FortyEightToFortyFourPointOneKeepsTheToneAndEveryFrame) {
  Chain chain(48000, 44100, 2);
  EXPECT_EQ(chain.input.converter.MinWriteChunkSize(), 3763);
  EXPECT_GE(chain.analysis.Tail(), 3762);
  EXPECT_EQ(chain.input.converterRing.Size(), 131072);
  EXPECT_EQ(chain.input.converterRing.Tail(), 4095);

  // 2.5 s, fed in uneven blocks; not a multiple of the 4,096-frame chunk.
  const std::size_t frames = 120001;
  const std::vector<float> tone = Sine(1000, 48000, frames, 2);
  std::vector<float> out;
  for (std::size_t at = 0; at < frames;) {
    const std::size_t n = std::min<std::size_t>(3001, frames - at);
    ASSERT_EQ(chain.input.Write(tone.data() + at * 2, static_cast<std::int64_t>(n)), static_cast<std::int64_t>(n));
    at += n;
    const std::vector<float> part = chain.Drain();
    out.insert(out.end(), part.begin(), part.end());
  }
  const std::size_t beforeEnd = out.size();
  for (int pass = 0; pass < 10 && !chain.input.FlushConverter(); ++pass) {
    const std::vector<float> part = chain.Drain();
    out.insert(out.end(), part.begin(), part.end());
  }
  ASSERT_TRUE(chain.analysis.End());
  const std::vector<float> rest = chain.Drain();
  out.insert(out.end(), rest.begin(), rest.end());

  // The last input frames and the filter's tail come out too.
  const double expected = static_cast<double>(frames) * 44100.0 / 48000.0;
  EXPECT_NEAR(static_cast<double>(out.size()), expected, 2.0);
  EXPECT_GT(out.size(), beforeEnd);
  // Away from the edges the tone is still 1 kHz at the new rate.
  EXPECT_NEAR(kit::testing::zero_crossing_hz(out.data() + 4410, out.size() - 8820, 1, 44100), 1000.0, 0.05);
  float peak = 0;
  for (std::size_t i = 4410; i < out.size() - 4410; ++i) peak = std::max(peak, std::fabs(out[i]));
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

TEST(SampleRateConversion, AFullAnalysisRingHoldsTheConverterBack) {
  // A 2^12-frame analysis ring fills long before the input is converted: the
  // converter waits, and once the reader made room the rest follows.
  Chain chain(48000, 44100, 1, 12);
  const std::vector<float> tone = Sine(440, 48000, 20000, 1);
  EXPECT_EQ(chain.input.Write(tone.data(), 20000), 20000);  // the converter ring takes it
  EXPECT_LE(chain.analysis.WritePosition(), 4096);  // one ring's worth at most
  std::size_t total = 0;
  for (int pass = 0; pass < 100; ++pass) {
    total += chain.Drain().size();
    if (chain.input.FlushConverter()) break;
  }
  total += chain.Drain().size();
  EXPECT_NEAR(static_cast<double>(total), 20000 * 44100.0 / 48000.0, 2.0);
}

TEST(SampleRateConversion, ParametersAsJsonText) {
  CMetroModuleStreamingSRC converter(44100);
  EXPECT_EQ(converter.name, "SampleRateConversion");
  EXPECT_EQ(converter.ParamsJSON(2), "  {\n    \"destSampleRate\" : 44100\n  }");
  EXPECT_EQ(converter.ParamsJSON(0), "{\n\"destSampleRate\" : 44100\n}");

  kit::Dict params;
  params.set("destSampleRate", 22050.5);
  converter.InitWithJSONDictionary(params);
  EXPECT_EQ(converter.destinationRate, 22050.5);
  converter.InitWithJSONDictionary(kit::Dict{});
  EXPECT_EQ(converter.destinationRate, 0);
}

TEST(SampleRateConversion, ASourceWithoutRateConvertsNothing) {
  // A file that failed to open reports rate 0; nothing divides by it.
  Chain chain(0, 44100, 1);
  EXPECT_EQ(chain.input.converter.MinWriteChunkSize(), 0);
  const std::vector<float> block(5000, 0.25f);
  chain.input.Write(block.data(), 5000);
  EXPECT_EQ(chain.analysis.WritePosition(), 0);
}

}  // namespace
