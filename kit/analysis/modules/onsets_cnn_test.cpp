// The onset network module: the windows it rates, what it consumes, the
// context zeros at both ends, strips of windows against one window per call,
// and networks that fail, fail to load or are late.
#include "kit/analysis/modules/onsets_cnn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kit/analysis/modules/testing/onset_network.h"
#include "kit/analysis/modules/testing/support.h"
#include "kit/machine_learning/testing/models.h"
#include "tb/files.h"

namespace {

using onset_testing::NumberedFrames;
using onset_testing::OnsetNetworkScope;
using onset_testing::WindowLog;

constexpr std::int64_t kFrame = 240;

// Frame indices a..b, with z the zeroed context positions as -1.
std::vector<std::int64_t> Window(std::int64_t first, std::int64_t zeroFrom, std::int64_t zeroTo) {
  std::vector<std::int64_t> w;
  for (std::int64_t j = first; j < first + 15; ++j) w.push_back(j >= zeroFrom && j < zeroTo ? -1 : j);
  return w;
}

TEST(OnsetsCnn, RatesOneWindowPerFrameWithZerosBeyondTheSignal) {
  WindowLog log;
  OnsetNetworkScope network(log.Recorder([](std::int64_t centre) { return float(centre); }));
  for (const std::size_t piece : {std::size_t{kFrame}, std::size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    WindowLog fresh;
    std::vector<float> activations;
    CMetroModuleOnsetsCNN module(activations);
    const std::size_t before = log.windows().size();
    const auto out = module_test::RunModule(module, NumberedFrames(20), 1, 1, true, 1 << 16, piece);
    const auto seen = log.windows();
    const std::vector<std::vector<std::int64_t>> windows(seen.begin() + std::ptrdiff_t(before), seen.end());
    // 20 frames give 6 windows, centred on frames 7 to 12. The first 7 frames
    // are zeros for every window; on the last (exactly 15 frames left) the
    // last 7 are too.
    ASSERT_EQ(windows.size(), 6u);
    EXPECT_EQ(windows[0], Window(0, 0, 7));
    EXPECT_EQ(windows[1], Window(1, 0, 7));
    EXPECT_EQ(windows[4], Window(4, 0, 7));
    EXPECT_EQ(windows[5], (std::vector<std::int64_t>{-1, -1, 7, 8, 9, 10, 11, 12, -1, -1, -1, -1, -1, -1, -1}))
        << "exactly 15 frames left: the last 7 are after the signal";
    // Activation i is the window centred on frame i + 7 (centre values zeroed
    // by the leading context count as frame -1).
    EXPECT_EQ(out[0], (std::vector<float>{7, 8, 9, 10, 11, 12}));
    EXPECT_EQ(activations, out[0]);
    EXPECT_EQ(module.model.predictionCount.load(), 6);
    EXPECT_TRUE(module.released);
  }
}

TEST(OnsetsCnn, TheLastFifteenFramesHaveTheirLastSevenZeroed) {
  // Fed exactly 15 frames at a time, the block holding the stream's last 15
  // frames is marked last.
  WindowLog log;
  OnsetNetworkScope network(log.Recorder([](std::int64_t) { return 0.5f; }));
  std::vector<float> activations;
  CMetroModuleOnsetsCNN module(activations);
  module_test::Ring in, out;
  in.Configure(1 << 14, 1, 0);
  out.Configure(64, 1, 0);
  module.SetInputBuffer(&in);
  module.SetOutputBuffer(&out);
  module.Initialize();
  const std::vector<float> frames = NumberedFrames(15);
  std::size_t from = 0;
  module_test::Write(in, frames, from);
  in.SetEnd();
  module.Process();
  const auto windows = log.windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0], (std::vector<std::int64_t>{-1, -1, -1, -1, -1, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1}));
  EXPECT_TRUE(out.End()) << "the 14 frames left rate nothing and end the output";
  EXPECT_EQ(module.ReadPosition(), 15 * kFrame);
}

TEST(OnsetsCnn, ConsumptionPerCall) {
  OnsetNetworkScope network([](const kit::ml::MultiArray&) { return 0.25f; });
  std::vector<float> activations;
  CMetroModuleOnsetsCNN window(activations), strip(activations);
  strip.model.windowCount = 256;
  for (CMetroModuleOnsetsCNN* module : {&window, &strip}) module->Prepare();
  const std::vector<float> frames = NumberedFrames(300);
  struct Case {
    CMetroModuleOnsetsCNN& module;
    std::int64_t available;
    bool last;
    std::int64_t produced, consumed;
  };
  const Case cases[] = {
      {window, 15 * kFrame, false, 1, kFrame},             // one window, one frame
      {window, 15 * kFrame, true, 1, kFrame},              // the last whole frames: still one frame
      {window, 15 * kFrame + 80, true, 1, 15 * kFrame + 80},  // a last block of no whole number of frames: all of it
      {window, 14 * kFrame, true, 0, 14 * kFrame},         // too short for a window at the end: all of it
      {window, 100, true, 0, 100},
      {window, 14 * kFrame, false, 0, 0},                  // too short before the end: nothing
      {strip, 270 * kFrame, false, 256, 256 * kFrame},     // one whole strip
      {strip, 300 * kFrame, false, 256, 256 * kFrame},     // at most windowCount windows
      {strip, 20 * kFrame, true, 6, 6 * kFrame},           // a short last strip: its windows only
      {strip, 20 * kFrame + 80, true, 6, 20 * kFrame + 80},
      {strip, 14 * kFrame, true, 0, 14 * kFrame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.module.model.windowCount << " windows, " << c.available
                                    << (c.last ? " last" : ""));
    c.module.released = true;  // keep the networks for the next case
    std::vector<float> out(257, -1.0f);
    std::int64_t produced = -1, consumed = -1;
    c.module.ProcessBlock(frames.data(), 1, 0, out.data(), 0, 257, c.available, c.last, produced, consumed);
    EXPECT_EQ(produced, c.produced);
    EXPECT_EQ(consumed, c.consumed);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.25f), c.produced);
    EXPECT_EQ(out[std::size_t(c.produced)], -1.0f) << "nothing beyond the windows rated";
  }
}

// Spectrogram-like frames: a quiet floor that drifts by band and frame, and
// notes starting every 23 frames in a few bands, then decaying.
std::vector<float> SongFrames(std::int64_t frames) {
  std::vector<float> values;
  for (std::int64_t j = 0; j < frames; ++j) {
    for (int v = 0; v < 240; ++v) {
      const double floor = 0.05 * (1.2 + std::sin(0.37 * double(j) + 0.11 * v));
      const std::int64_t since = j % 23;
      const double note = (v % 80) % 9 < 3 ? 4.0 * std::exp(-0.3 * double(since)) : 0.0;
      values.push_back(static_cast<float>(floor + note));
    }
  }
  return values;
}

// The module's activations over `frames`, written in pieces of `piece` frames.
std::vector<float> Activations(const std::vector<float>& frames, std::int32_t windowCount, bool queued,
                               std::size_t piece) {
  std::vector<float> activations;
  CMetroModuleOnsetsCNN module(activations);
  module.model.windowCount = windowCount;
  module_test::Ring in, out;
  in.Configure(1 << 18, 1, 0);
  out.Configure(1 << 12, 1, 0);
  module.SetInputBuffer(&in);
  module.SetOutputBuffer(&out);
  module.Initialize();
  module.model.predictOnCallingThread = !queued;
  module_test::Collector collector(out);
  std::size_t from = 0;
  while (!out.End()) {
    const std::vector<float> next(frames.begin() + std::ptrdiff_t(from),
                                  frames.begin() + std::ptrdiff_t(std::min(frames.size(), from + piece * kFrame)));
    std::size_t taken = 0;
    module_test::Write(in, next, taken);
    from += taken;
    if (from == frames.size()) in.SetEnd();
    module.Process();
    collector.Drain();
  }
  EXPECT_TRUE(module.model.ready);
  EXPECT_EQ(collector.rows[0], activations);
  EXPECT_EQ(module.model.predictionCount.load(), std::int64_t(activations.size()));
  return activations;
}

// The framework's stand-in networks (a test build): strips of windows, on this
// thread or the queue, in one strip or several per call, rate each frame as
// one window per call does, to float rounding. The last block's last 7 frames
// count as zeros for every window of that block: with strips it holds more
// windows, so the last 7 activations are those of the song whose last 7
// frames are silent.
TEST(OnsetsCnn, StripsOfWindowsRateAsOneWindowPerCall) {
  constexpr float kTolerance = 1e-6f;
  const std::int64_t frames = 700;
  std::vector<float> song = SongFrames(frames);
  std::vector<float> silentEnd = song;
  std::fill(silentEnd.end() - 7 * kFrame, silentEnd.end(), 0.0f);
  const std::vector<float> one = Activations(song, 1, false, 1 << 20);
  const std::vector<float> oneSilentEnd = Activations(silentEnd, 1, false, 1 << 20);
  ASSERT_EQ(one.size(), std::size_t(frames - 14));
  EXPECT_GT(*std::max_element(one.begin(), one.end()), 0.5f);
  EXPECT_LT(*std::min_element(one.begin(), one.end()), 0.1f);
  struct Case {
    std::int32_t windowCount;
    bool queued;
    std::size_t piece;  // frames written at a time
  };
  const Case cases[] = {{256, false, 1 << 20}, {256, false, 37}, {256, true, 100}, {300, true, 1 << 20},
                        {40, false, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.windowCount << (c.queued ? " queued" : "") << " piece " << c.piece);
    const std::vector<float> strips = Activations(song, c.windowCount, c.queued, c.piece);
    ASSERT_EQ(strips.size(), one.size());
    for (std::size_t i = 0; i < strips.size(); ++i) {
      const float expected = i + 7 < strips.size() ? one[i] : oneSilentEnd[i];
      ASSERT_NEAR(strips[i], expected, kTolerance) << "frame " << i + 7;
    }
  }
}

TEST(OnsetsCnn, NetworksThatCannotLoadFailOrComeLateRateZero) {
  // Not loadable: one 0 per window, input consumed as usual.
  {
    tb::files::TemporaryFolder empty(std::filesystem::temp_directory_path(), "cw-onsets-");
    kit::ml::testing::FrameworkBundleScope bundle(empty.path());
    kit::ml::testing::LogCapture quiet;
    std::vector<float> activations;
    CMetroModuleOnsetsCNN module(activations);
    const auto out = module_test::RunModule(module, NumberedFrames(20), 1, 1, true);
    EXPECT_FALSE(module.model.ready);
    EXPECT_EQ(out[0], std::vector<float>(6, 0.0f));
    EXPECT_EQ(activations, out[0]);
    std::vector<float> stripActivations;
    CMetroModuleOnsetsCNN strips(stripActivations);
    strips.model.windowCount = 256;
    const auto stripOut = module_test::RunModule(strips, NumberedFrames(300), 1, 1, true);
    EXPECT_FALSE(strips.model.ready);
    EXPECT_EQ(stripOut[0], std::vector<float>(286, 0.0f));
  }
  // A network that throws on frame 9's window.
  {
    OnsetNetworkScope network([](const kit::ml::MultiArray& w) {
      if (onset_testing::FrameOf(w.data()[7]) == 9) throw std::runtime_error("no answer");
      return 0.5f;
    });
    std::vector<float> activations;
    CMetroModuleOnsetsCNN module(activations);
    const auto out = module_test::RunModule(module, NumberedFrames(18), 1, 1, true);
    EXPECT_EQ(out[0], (std::vector<float>{0.5f, 0.5f, 0.0f, 0.5f}));
  }
  // A network too slow for the wait: that window is 0, and so are those
  // that queue behind it for the network (it answers one at a time); once
  // it is free again the windows are rated, the late answer dropped.
  {
    OnsetNetworkScope network([](const kit::ml::MultiArray& w) {
      if (onset_testing::FrameOf(w.data()[7]) == 8) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return 0.5f;
    });
    kit::ml::testing::LogCapture log;
    std::vector<float> activations;
    CMetroModuleOnsetsCNN module(activations);
    module.model.predictionTimeout = std::chrono::milliseconds(30);
    const auto out = module_test::RunModule(module, NumberedFrames(40), 1, 1, true);
    ASSERT_EQ(out[0].size(), 26u);
    EXPECT_EQ(out[0][0], 0.5f);
    EXPECT_EQ(out[0][1], 0.0f);
    EXPECT_EQ(out[0][25], 0.5f);
    EXPECT_EQ(activations, out[0]);
    EXPECT_TRUE(log.holds("did not finish in time"));
  }
}

}  // namespace
