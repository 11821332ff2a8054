// The transient service stand-in: clicks found where they are, the band
// limit, the clock, time hints, the minimum gap, lengths, time scaling and
// stored transients.
#include "kit/dsp/transient_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/dsp/testing/click_track.h"
#include "kit/dsp/testing/transient_block.h"
#include "kit/file_access/file_ref.h"
#include "kit/file_access/testing/audio.h"
#include "kit/file_access/testing/files.h"

namespace {

constexpr double kRate = 44100;

// Runs the samples through a plain service (the transients module's
// arguments) in blocks of `block`, then FinalProcess.
CTransients Detect(const std::vector<float>& x, long block, float bandLimit = 5000, long gap = 16) {
  CWDSPTransientService service(float(kRate), gap, 1.0f, bandLimit, false, false);
  for (std::size_t i = 0; i < x.size(); i += std::size_t(block)) {
    service.Process(x.data() + i, long(std::min<std::size_t>(std::size_t(block), x.size() - i)));
  }
  service.FinalProcess();
  return service.GetList();
}

// Clicks whose time lies within `tolerance` s of a transient start.
int Matched(const CTransients& list, const std::vector<double>& clicks, double tolerance) {
  int found = 0;
  for (const double c : clicks) {
    found += std::any_of(list.begin(), list.end(),
                         [&](const CTransient& t) { return std::abs(double(t.start) / kRate - c) <= tolerance; });
  }
  return found;
}

std::vector<double> Beats(double bpm, double seconds, double offset = 0) {
  std::vector<double> t;
  for (double b = 0; b < seconds; b += 60.0 / bpm) t.push_back(b + offset);
  return t;
}

// A 20 ms Hann-shaped sine burst centred on `time`.
void AddBurst(std::vector<float>& x, double time, double hz, double level) {
  const long half = 441;
  const long centre = std::lround(time * kRate);
  for (long i = -half; i <= half; ++i) {
    const double envelope = 0.5 + 0.5 * std::cos(M_PI * double(i) / double(half));
    x[std::size_t(centre + i)] += float(level * envelope * std::sin(2 * M_PI * hz * double(i) / kRate));
  }
}

TEST(TransientService, FindsTheClicksOfAClickTrackWhateverTheBlocks) {
  const std::vector<float> x = dsp_testing::click_track(120, 4, 30);
  const std::vector<double> clicks = Beats(120, 30);
  for (const long block : {64L, 4096L, 131072L, long(x.size())}) {
    SCOPED_TRACE(block);
    const CTransients list = Detect(x, block);
    EXPECT_GE(Matched(list, clicks, 0.010), int(std::ceil(0.95 * double(clicks.size()))));
    EXPECT_LE(list.size(), clicks.size()) << "no transient between the clicks";
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i].start, list[i - 1].start);
    for (const CTransient& t : list) {
      EXPECT_GT(t.weight, 0.05f);
      EXPECT_GT(t.length, 0);
      EXPECT_LT(t.length, 22050) << "a click rings far less than the beat";
    }
  }
}

TEST(TransientService, SilenceAndTheBandLimit) {
  const std::vector<float> silence(44100, 0.0f);
  EXPECT_TRUE(Detect(silence, 4096).empty());
  CWDSPTransientService quiet(float(kRate), 16, 1.0f, 5000, false, false);
  EXPECT_EQ(quiet.AverageEnergy(), 0.0f);
  quiet.Process(silence.data(), long(silence.size()));
  EXPECT_EQ(quiet.AverageEnergy(), 0.0f);

  std::vector<float> x(3 * 44100, 0.0f);
  AddBurst(x, 0.5, 3000, 0.5);
  AddBurst(x, 1.5, 80, 0.5);
  // Below 250 Hz only the low burst is heard; the full band hears both.
  const CTransients low = Detect(x, 4096, 250);
  ASSERT_EQ(low.size(), 1u);
  EXPECT_NEAR(double(low[0].start) / kRate, 1.5, 0.012);
  EXPECT_EQ(Detect(x, 4096, 5000).size(), 2u);
}

TEST(TransientService, NullSamplesOnlyMoveTheClock) {
  std::vector<float> x(44100, 0.0f);
  AddBurst(x, 0.5, 1000, 0.5);
  CWDSPTransientService service(float(kRate), 16, 1.0f, 5000, false, false);
  service.Process(nullptr, 100000);
  EXPECT_EQ(service.Position(), 100000);
  service.Process(x.data(), long(x.size()));
  service.FinalProcess();
  const CTransients list = service.GetList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NEAR(double(list[0].start - 100000) / kRate, 0.5, 0.010);
  EXPECT_EQ(service.Position(), 144100);
}

TEST(TransientService, TimeHintsMoveNearTransientsAndLetWeakOnesCount) {
  // Strong clicks every 0.5 s over a steady noise floor, with a weak burst
  // (about 12 dB above the floor) at 2.25 s.
  std::vector<float> x = dsp_testing::click_track(120, 4, 4);
  std::uint32_t seed = 1;
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v += 0.0034f * (float(seed >> 8) / 16777216.0f - 0.5f);
  }
  AddBurst(x, 2.25, 1000, 0.003);

  struct Case {
    std::vector<double> hints;
    bool weakFound;
    double clickOffset;  // where the clicks' transients should lie, from the beats
  };
  const Case cases[] = {
      {{}, false, -0.003},                      // no hints: the weak one is not enough
      {Beats(120, 4, 0.02), false, 0.02},        // hints 20 ms late: clicks move onto them
      {Beats(120, 4, 0.05), false, -0.003},      // 50 ms away: too far to move anything
      {{2.26}, true, -0.003},                    // a hint near the weak burst lets it count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hints.size() << " hints");
    CWDSPTransientService service(float(kRate), 16, 2.0f, 5000, true, false);
    for (std::size_t i = 0; i < x.size(); i += 4096) {
      const long n = long(std::min<std::size_t>(4096, x.size() - i));
      EXPECT_EQ(service.ProcessWithTimeHints(x.data() + i, n, c.hints, i + 4096 >= x.size()), n);
    }
    const CTransients list = service.GetList();
    const bool weak = std::any_of(list.begin(), list.end(), [](const CTransient& t) {
      return std::abs(double(t.start) / kRate - 2.25) < 0.04;
    });
    EXPECT_EQ(weak, c.weakFound);
    const std::vector<double> clicks = Beats(120, 4, c.clickOffset);
    EXPECT_EQ(Matched(list, clicks, 0.005), int(clicks.size()));
    if (!c.hints.empty() && c.clickOffset > 0) {
      EXPECT_EQ(list[1].start, std::llround(0.52 * kRate)) << "exactly on the hint";
    }
  }
}

TEST(TransientService, TheMinimumGapBetweenStarts) {
  std::vector<float> x(44100, 0.0f);
  AddBurst(x, 0.3, 1000, 0.5);
  AddBurst(x, 0.325, 3000, 0.9);  // louder, 25 ms later
  EXPECT_EQ(Detect(x, 4096, 5000, 16).size(), 1u) << "46 ms apart at least";
  EXPECT_EQ(Detect(x, 4096, 5000, 4).size(), 2u) << "12 ms apart at least";
}

TEST(TransientService, LengthsEndAtTheDecayTheNextStartOrTheEnd) {
  std::vector<float> x(5 * 44100, 0.0f);
  AddBurst(x, 1.0, 1000, 0.5);
  // A tone from 2 s to the end: its transient lasts until the stream ends.
  for (std::size_t i = 2 * 44100; i < x.size(); ++i) x[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / kRate));
  const CTransients list = Detect(x, 1000);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_GT(list[0].length, 0);
  EXPECT_LT(list[0].length, 1000) << "the burst falls 20 dB within its 10 ms of decay";
  EXPECT_NEAR(double(list[1].start), 2 * kRate, 300);
  EXPECT_EQ(list[1].start + list[1].length, std::int64_t(x.size()));
}

TEST(TransientService, TimeScalingAndTheEndOfTheStream) {
  std::vector<float> x(48000, 0.0f);
  AddBurst(x, 0.5, 1000, 0.5);
  CWDSPTransientService service(44100.0f, 16, 2.0f, 5000, true, false);
  service.timeScaleFactor = 48000.0 / 44100.0;
  EXPECT_EQ(service.ProcessWithTimeHints(x.data(), long(x.size()), {}, true), long(x.size()));
  const CTransients before = service.GetList();
  ASSERT_EQ(before.size(), 1u);
  service.TimeScaleList();
  const CTransients after = service.GetList();
  EXPECT_EQ(after[0].start, std::llround(double(before[0].start) * 44100.0 / 48000.0));
  EXPECT_EQ(after[0].length, std::lround(double(before[0].length) * 44100.0 / 48000.0));
  // The stream has ended: more samples change nothing.
  EXPECT_EQ(service.ProcessWithTimeHints(x.data(), long(x.size()), {}, true), long(x.size()));
  service.Process(x.data(), long(x.size()));
  EXPECT_EQ(service.Count(), 1u);
  EXPECT_EQ(service.Position(), 48000);
}

TEST(TransientService, ReadChunkLoadsTheStoredList) {
  kit::file_testing::Scratch s;
  const auto wav = s / "song.wav";
  kit::file_testing::write_sndfile(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 44100, 100);
  CWDSPTransientService service(44100.0f, 16, 1.0f, 5000, false, false);
  EXPECT_FALSE(service.ReadChunk(CFileRef(wav.c_str(), false), 7));
  EXPECT_TRUE(service.GetList().empty());

  dsp_testing::WriteTransientBlock(s / "song.mlb", {{441, 0.5f}, {88200, 0.25f}});
  ASSERT_TRUE(service.ReadChunk(CFileRef(wav.c_str(), false), 7));
  const CTransients list = service.GetList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].start, 441);
  EXPECT_EQ(list[1].start, 88200);
  EXPECT_EQ(list[1].weight, 0.25f);
}

}  // namespace
