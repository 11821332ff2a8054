// The trained networks of this folder, each loaded and run through the project's
// network runner: the shapes of their contracts, and outputs that follow the input.
// The rhythm graph (one network, two files) answers a click track with beat peaks on
// the clicks, downbeat peaks on the accents and the bar length of the accents; the onset network rates the frame where
// a sound starts high and silence low, and its strip graph rates a strip's frames as the window graph rates each.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "tb/feature_inputs.h"
#include "tb/files.h"
#include "tb/network.h"
#include "tb/runtime_backend.h"

namespace {

namespace fs = std::filesystem;
using tb::Tensor;
using tb::TensorMap;

const fs::path kModels = TB_MODELS_DIR;

// 20 s at 44.1 kHz, 120 BPM, `bar` beats a bar: a 20 ms burst a beat, 1 kHz at 0.5 and
// the bar's first at 3 kHz, 0.8 (the clicks of `kit_probe click`).
std::vector<float> click_track(int bar) {
  constexpr double rate = 44100, period = 0.5;
  std::vector<float> samples(static_cast<std::size_t>(20 * rate), 0.0f);
  for (int beat = 0; beat < 40; ++beat) {
    const bool accent = beat % bar == 0;
    const auto centre = static_cast<long>(std::lround(beat * period * rate));
    for (long i = -441; i <= 441; ++i) {
      if (centre + i < 0) continue;
      const double envelope = 0.5 + 0.5 * std::cos(std::numbers::pi * double(i) / 441.0);
      samples[static_cast<std::size_t>(centre + i)] += static_cast<float>(
          (accent ? 0.8 : 0.5) * envelope * std::sin(2 * std::numbers::pi * (accent ? 3000 : 1000) * double(i) / rate));
    }
  }
  return samples;
}

TensorMap click_inputs(int bar) {
  const Tensor features = tb::feature_inputs::rhythm_features(click_track(bar));
  return tb::feature_inputs::rhythm_inputs(features);
}

// The five outputs in the contract's shapes; the beat activation peaks within a frame of
// every click and stays low between them; in every bar the downbeat activation is higher
// on the accent than on the bar's other clicks (the bar decoder compares within a bar; the
// activation's level may drift over the track); every frame's most likely bar class is
// the accents' bar length.
void ExpectRhythmFollowsClicks(const TensorMap& out, int bar) {
  ASSERT_EQ(out.at("output_beats").shape(), (tb::Shape{1, 4096, 1}));
  ASSERT_EQ(out.at("output_beats_no_downbeats").shape(), (tb::Shape{1, 4096, 1}));
  ASSERT_EQ(out.at("output_downbeats").shape(), (tb::Shape{1, 4096, 1}));
  ASSERT_EQ(out.at("output_tempo").shape(), (tb::Shape{1, 4096, 251}));
  ASSERT_EQ(out.at("output_bpb").shape(), (tb::Shape{1, 4096, 13}));
  const auto beats = out.at("output_beats").values<float>();
  const auto downbeats = out.at("output_downbeats").values<float>();
  const auto around = [](std::span<const float> a, int frame) {
    const int from = std::max(0, frame - 1);
    return *std::max_element(a.begin() + from, a.begin() + frame + 2);
  };
  for (int beat = 1; beat < 39; ++beat) {
    const int frame = beat * 50;
    EXPECT_GT(around(beats, frame), 0.5f) << "click at frame " << frame;
    EXPECT_LT(beats[static_cast<std::size_t>(frame + 25)], 0.2f) << "between clicks, frame " << frame + 25;
    // The track starts on its first accent, cut by the file's start: that one counts too.
    const int accent = beat - beat % bar;
    if (accent != beat) {
      EXPECT_GT(around(downbeats, accent * 50), around(downbeats, frame)) << "the accent at frame " << accent * 50;
    }
  }
  // Silence after the song's end: no beat there.
  EXPECT_LT(*std::max_element(beats.begin() + 2100, beats.end()), 0.2f);
  const auto bars = out.at("output_bpb").values<float>();
  for (std::size_t frame = 0; frame < 4096; frame += 512) {
    const auto row = bars.subspan(frame * 13, 13);
    EXPECT_EQ(std::max_element(row.begin(), row.end()) - row.begin(), bar) << "bar class at frame " << frame;
  }
}

TEST(TrainedNetworks, ThePortableRhythmNetworkFollowsAClickTrack) {
  std::ostringstream log;
  tb::runtime_backend::Components components;
  components.log = &log;
  tb::runtime_backend::CompiledModels networks = tb::runtime_backend::models(kModels / "translated-models", components);
  for (int bar : {3, 4}) ExpectRhythmFollowsClicks(networks.rhythm.predict(click_inputs(bar)), bar);
}

TEST(TrainedNetworks, TheKitRhythmNetworkIsThePortableOne) {
  const fs::path kit = kModels / "kit/DownbeatTrackerCondMPS.mlmodelc/model.onnx";
  EXPECT_EQ(tb::files::read_file(kit), tb::files::read_file(kModels / "translated-models/rhythm.onnx"));
  tb::network::Network network = tb::network::Network::from_file(kit);
  EXPECT_EQ(network.input_names(), std::vector<std::string>{"input_melspec"});
  for (int bar : {3, 4}) ExpectRhythmFollowsClicks(network.run(click_inputs(bar)), bar);
}

TEST(TrainedNetworks, TheOnsetNetworkRatesWhereASoundStarts) {
  tb::network::Network network =
      tb::network::Network::from_file(kModels / "kit/OnsetDetectionCNN.mlmodelc/model.onnx");
  const auto rate = [&](const std::vector<float>& window) {
    const Tensor out = network.run(Tensor::from<float>({3, 80, 15}, window));
    EXPECT_EQ(out.values<float>().size(), 1u);
    return out.values<float>()[0];
  };
  // [spectrum][band][frame]: silence, a sound that starts on the middle frame (7), and
  // the same sound already under way.
  std::vector<float> silence(3 * 80 * 15, 0.0f), start = silence, steady = silence;
  for (int s = 0; s < 3; ++s) {
    for (int b = 0; b < 80; ++b) {
      for (int f = 0; f < 15; ++f) {
        const auto at = static_cast<std::size_t>((s * 80 + b) * 15 + f);
        steady[at] = 0.6f;
        if (f >= 7) start[at] = 0.6f;
      }
    }
  }
  EXPECT_LT(rate(silence), 0.1f);
  EXPECT_GT(rate(start), 0.5f);
  EXPECT_LT(rate(steady), rate(start));
}

TEST(TrainedNetworks, TheOnsetStripRatesEachFrameAsTheWindowNetworkDoes) {
  tb::network::Network window =
      tb::network::Network::from_file(kModels / "kit/OnsetDetectionCNN.mlmodelc/model.onnx");
  tb::network::Network strip =
      tb::network::Network::from_file(kModels / "kit/OnsetDetectionCNNStrip.mlmodelc/model.onnx");
  constexpr int kFrames = 270, kWindows = kFrames - 14;
  // Compressed spectra ([spectrum][band][frame]) of a song-like strip: a drifting
  // floor and notes in a few bands every 23 frames, decaying; silence at its end.
  std::vector<float> song(3 * 80 * kFrames, 0.0f);
  for (int row = 0; row < 3 * 80; ++row) {
    for (int f = 0; f < kFrames - 20; ++f) {
      const double note = (row % 80) % 9 < 3 ? 4.0 * std::exp(-0.3 * (f % 23)) : 0.0;
      song[static_cast<std::size_t>(row * kFrames + f)] =
          static_cast<float>(std::log10(1.0 + 0.05 * (1.2 + std::sin(0.37 * f + 0.11 * row)) + note));
    }
  }
  const Tensor rated = strip.run(Tensor::from<float>({1, 3, 80, kFrames}, song));
  ASSERT_EQ(rated.size(), std::size_t{kWindows});
  const auto strips = rated.values<float>();
  float largest = 0.0f, smallest = 1.0f, difference = 0.0f;
  for (int i = 0; i < kWindows; ++i) {
    std::vector<float> frames;
    for (int row = 0; row < 3 * 80; ++row) {
      const auto from = song.begin() + row * kFrames + i;
      frames.insert(frames.end(), from, from + 15);
    }
    const float one = window.run(Tensor::from<float>({3, 80, 15}, frames)).values<float>()[0];
    difference = std::max(difference, std::abs(strips[static_cast<std::size_t>(i)] - one));
    largest = std::max(largest, one);
    smallest = std::min(smallest, one);
  }
  // The same weights, summed in another order: float rounding only (1.2e-7 seen).
  EXPECT_LE(difference, 1e-6f);
  EXPECT_GT(largest, 0.5f) << "the input has onsets the network sees";
  EXPECT_LT(smallest, 0.1f);
}

}  // namespace
