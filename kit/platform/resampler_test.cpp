// kit::resample: both forms keep a sine's frequency and level; lengths; the
// pull form's input accounting; parameter checks.
#include "kit/platform/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "kit/platform/testing/signals.h"

namespace {

using kit::resample::InputBlock;
using kit::resample::Params;
using kit::resample::ResampleError;
using kit::resample::StreamResampler;

// Channel c carries hz × (c + 1) at peak 0.5, so mixed-up channels show as a wrong frequency: at
// 1000 Hz the second channel has 2000 Hz.
std::vector<float> sine(double hz, double rate, std::size_t frames, int channels) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      out[i * channels + c] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * (c + 1) * i / rate));
    }
  }
  return out;
}

// Level of one channel, picked by `stride`. A sine of peak 0.5 gives 0.5 / √2, about 0.354.
// `frames` must be above 0 because the sum is divided by it.
double rms(const float* x, std::size_t frames, std::size_t stride) {
  double sum = 0.0;
  for (std::size_t i = 0; i < frames; ++i) sum += static_cast<double>(x[i * stride]) * x[i * stride];
  return std::sqrt(sum / static_cast<double>(frames));
}

TEST(Resampler, OneShotHasTheTruncatedLengthAndKeepsFrequencyAndLevel) {
  struct Case {
    std::size_t frames;
    int channels;
    double from, to;
    std::size_t expected;
  };
  // The lengths pin the truncation: 48011 frames come to 44110.1 and give 44110, while 1 frame
  // comes to 0.92 and gives none.
  const Case cases[] = {
      {48000, 1, 48000, 44100, 44100}, {48001, 1, 48000, 44100, 44100}, {48011, 2, 48000, 44100, 44110},
      {44100, 1, 44100, 48000, 48000}, {1, 1, 48000, 44100, 0},          {0, 1, 48000, 44100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames, " + std::to_string(c.channels) + " channels");
    const std::vector<float> in = sine(1000.0, c.from, c.frames, c.channels);
    const std::vector<float> out =
        kit::resample::resample(in.data(), c.frames, c.channels, c.from, c.to, kit::resample::kQualityMax);
    ASSERT_EQ(out.size(), c.expected * c.channels);
    // The cases that give no output have only their length to check; the window below needs a long
    // signal.
    if (c.expected < 1000) continue;
    for (int ch = 0; ch < c.channels; ++ch) {
      const float* first = out.data() + ch;
      // Skips 1000 frames at each end: of 44100 frames, the 42100 from frame 1000 on are measured.
      const std::size_t middle = c.expected - 2000;  // away from the edges' filter ramps
      EXPECT_NEAR(kit::testing::zero_crossing_hz(first + 1000 * c.channels, middle, c.channels, c.to),
                  1000.0 * (ch + 1), 0.05);
      EXPECT_NEAR(rms(first + 1000 * c.channels, middle, c.channels), 0.5 / std::sqrt(2.0), 0.005);
    }
  }
}

TEST(Resampler, PullFormDeliversTheWholeSignalWhateverTheBlockSizes) {
  const std::vector<float> in = sine(1000.0, 48000.0, 48000, 1);
  Params p;
  p.source_rate_hz = 48000.0;
  p.target_rate_hz = 44100.0;
  p.quality = kit::resample::kQualityMedium;
  StreamResampler r(p);
  EXPECT_EQ(r.params().complexity, kit::resample::kComplexityNormal);

  // The caller hands out blocks from `next`; after each fill it resumes from
  // what the converter counted as consumed.
  std::size_t next = 0, calls = 0, consumed = 0;
  bool paused_once = false;
  // Uneven sizes, used in turn, make block borders fall at changing places relative to the
  // 1024-frame output buffer.
  const std::size_t sizes[] = {1, 4096, 333, 10000, 7};
  std::vector<float> out, buffer(1024);
  // The bound turns a stream that never finishes into a failed check instead of a hang; about 44
  // full buffers hold the whole output.
  for (int guard = 0; guard < 10000; ++guard) {
    const auto fill = r.fill(buffer.data(), buffer.size(), [&](std::size_t) {
      // Happens once, partway through the signal: fill() must return what it has without treating
      // the pause as the end, and the next call must carry on.
      if (!paused_once && next > 20000) {
        paused_once = true;
        return InputBlock{};  // nothing for now
      }
      const std::size_t n = std::min(sizes[calls++ % 5], in.size() - next);
      const InputBlock block{in.data() + next, n, next + n == in.size()};
      next += n;
      return block;
    });
    consumed += fill.consumed;
    // The callback moved `next` past whole blocks, but fill() may have taken only part of the last
    // one. Going back to the consumed total hands the rest out again; without this, those frames
    // would be lost.
    next = consumed;
    out.insert(out.end(), buffer.begin(), buffer.begin() + fill.produced);
    if (fill.finished) break;
  }
  EXPECT_TRUE(paused_once);
  // Equality shows that no input frame was skipped or counted twice, despite the blocks handed out
  // again.
  EXPECT_EQ(consumed, in.size());
  // The stream does not fix its output length as resample() does, so a difference of two frames is
  // allowed.
  EXPECT_NEAR(static_cast<double>(out.size()), 44100.0, 2.0);
  EXPECT_NEAR(kit::testing::zero_crossing_hz(out.data() + 1000, out.size() - 2000, 1, 44100.0), 1000.0, 0.05);
  EXPECT_NEAR(rms(out.data() + 1000, out.size() - 2000, 1), 0.5 / std::sqrt(2.0), 0.005);

  // After reset it starts over as new.
  r.reset();
  std::vector<float> again(1024);
  std::size_t given = 0;
  const auto fill = r.fill(again.data(), again.size(), [&](std::size_t) {
    const std::size_t n = std::min<std::size_t>(4096, in.size() - given);
    // The end is never announced, so the buffer must fill up and `finished` must stay false.
    InputBlock b{in.data() + given, n, false};
    given += n;
    return b;
  });
  EXPECT_EQ(fill.produced, again.size());
  EXPECT_FALSE(fill.finished);
  // The first pass used other block sizes, so matching samples show both that reset() left no old
  // filter state and that block borders do not affect the output.
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_NEAR(again[i], out[i], 1e-6f) << i;
}

TEST(Resampler, ParametersAreCheckedAtTheDoor) {
  struct Case {
    Params params;
    const char* field;
  };
  Params zero_rate;
  zero_rate.source_rate_hz = 0.0;
  Params nan_rate;
  nan_rate.target_rate_hz = std::nan("");
  Params no_channels;
  no_channels.channels = 0;
  // Each case breaks one field and leaves the others at valid defaults, so the field named in the
  // message must be the broken one.
  for (const Case& c : {Case{zero_rate, "source_rate_hz"}, Case{nan_rate, "target_rate_hz"},
                        Case{no_channels, "channels"}}) {
    try {
      StreamResampler r(c.params);
      // Reached only when the constructor accepted the bad value.
      ADD_FAILURE() << c.field;
    } catch (const ResampleError& e) {
      EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
    }
  }
  const float one = 0.0f;
  // resample() takes no Params and makes its own checks, so it is tried separately, with a
  // negative rate.
  EXPECT_THROW(kit::resample::resample(&one, 1, 1, -1.0, 44100.0), ResampleError);
}

}  // namespace
