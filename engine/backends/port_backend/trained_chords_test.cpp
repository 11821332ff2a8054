// The trained chord network the project ships (models/), on the fixture song: through
// the network runner file by file, and through the portable chord timeline.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>

#include "testing/chord_fixture.h"
#include "tb/model_store.h"
#include "tb/network.h"
#include "tb/port_backend.h"

namespace fs = std::filesystem;
namespace fi = tb::feature_inputs;
namespace fixture = tb::port_backend::chord_fixture;
using tb::Json;
using tb::Tensor;

namespace {

// Segment rows of the shipped graph: more than the 1201 boundaries a window can hold.
constexpr std::int64_t ROWS = 1292;

const fixture::Song& song() {
  static const fixture::Song s = fixture::load();
  return s;
}

// The label of the song at time t.
std::string label_at(double t) {
  for (const Json& c : song().labels.at("chords"))
    if (t >= c.at("start").get<double>() && t < c.at("end").get<double>()) return c.at("name").get<std::string>();
  return "No Chord";
}

TEST(TrainedChordNetwork, EveryExportedFileRunsAndItsScoresFollowTheAudio) {
  const fs::path files[] = {fixture::MODELS / "translated-models/chords.onnx",
                            fixture::MODELS / "TBModelRuntimeResources.bundle/Contents/Resources/TBChordClassifier.mlmodelc/model.onnx"};
  // Two bars of Am from 1 s, two of C/E from 6 s (96 BPM: 2.5 s a bar): each cut alone into a window.
  const struct {
    double from, to;
  } parts[] = {{1.0, 6.0}, {6.0, 11.0}};
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    tb::network::Network net = tb::network::Network::from_file(file);
    std::vector<int> tops;
    for (const auto& part : parts) {
      const auto first = static_cast<std::size_t>(part.from * fi::SAMPLE_RATE);
      const auto count = static_cast<std::size_t>((part.to - part.from) * fi::SAMPLE_RATE);
      const std::span<const float> cut(song().samples.data() + first, count);
      std::vector<double> beats;
      for (const double b : song().beats)
        if (b >= part.from && b < part.to) beats.push_back(b - part.from);
      const tb::TensorMap inputs = fi::chord_inputs(Tensor::from<float>({static_cast<std::int64_t>(count)}, cut),
                                                    Tensor::from<double>({static_cast<std::int64_t>(beats.size())}, beats),
                                                    Tensor::from<double>({0}, std::vector<double>{}));
      const tb::network::Network::OutputRequest requests[] = {
          {"mask", {1, ROWS}}, {"chord_type", {1, ROWS, 409}}, {"key", {1, ROWS, 35}}};
      const std::vector<Tensor> out = net.run(inputs, requests);
      ASSERT_EQ(out[0].shape(), (tb::Shape{1, ROWS}));
      ASSERT_EQ(out[1].shape(), (tb::Shape{1, ROWS, 409}));
      ASSERT_EQ(out[2].shape(), (tb::Shape{1, ROWS, 35}));
      // Segments: the window start, every beat and every midpoint; the last one is open.
      const auto marks = inputs.at("segmentation").values<float>();
      float mask = 0.0f;
      for (const float v : out[0].values<float>()) mask += v;
      EXPECT_EQ(mask, std::accumulate(marks.begin(), marks.end(), 0.0f) - 1.0f);
      std::map<int, int> votes;
      const auto chord = out[1].values<float>();
      for (int row = 0; row < static_cast<int>(mask); ++row) {
        const auto scores = chord.subspan(static_cast<std::size_t>(row) * 409, 409);
        ++votes[static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin())];
      }
      const auto best = std::max_element(votes.begin(), votes.end(),
                                         [](const auto& a, const auto& b) { return a.second < b.second; });
      tops.push_back(best->first);
    }
    // Classes are 1 + 12 x family + root: the plain A minor bars must at least be heard on A.
    EXPECT_EQ((tops[0] - 1) % 12, 9) << tops[0];
    EXPECT_NE(tops[0], tops[1]);
  }
}

// The front end exported alone (the benchmark's yardstick): a window of the song reads as
// 84 semitone rows of non-negative log magnitudes, louder than a silent window.
TEST(TrainedChordNetwork, FrontEndAloneRunsThroughTheRunner) {
  tb::network::Network net = tb::network::Network::from_file(TB_CHORD_FRONT_END);
  std::vector<float> window(static_cast<std::size_t>(fi::WINDOW_SAMPLES), 0.0f);
  const tb::network::Network::OutputRequest request[] = {{"spectrum", {1, 84, 1, 2584}}};
  const Tensor silent = net.run({{"input", Tensor::from<float>({1, fi::WINDOW_SAMPLES}, window)}}, request)[0];
  std::copy_n(song().samples.begin(), std::min(window.size(), song().samples.size()), window.begin());
  const Tensor heard = net.run({{"input", Tensor::from<float>({1, fi::WINDOW_SAMPLES}, window)}}, request)[0];
  ASSERT_EQ(heard.shape(), (tb::Shape{1, 84, 1, 2584}));
  const auto quiet = silent.values<float>(), loud = heard.values<float>();
  EXPECT_EQ(*std::max_element(quiet.begin(), quiet.end()), 0.0f);
  EXPECT_GE(*std::min_element(loud.begin(), loud.end()), 0.0f);
  EXPECT_GT(std::accumulate(loud.begin(), loud.end(), 0.0), 1000.0);
}

TEST(TrainedChordNetwork, PortableTimelineNamesTheChordsAndTheKey) {
  const fs::path root = fixture::MODELS / "translated-models";
  tb::port_backend::TranslatedModels models(root);
  const Json config = tb::parse_json(tb::model_store::read_text(root / "chord-decoder.json"));
  const auto events = models.harmony_events(song().samples, fixture::metro(song()), config);
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].chord, "Am");
  // Seconds whose label the timeline names, from the first beat to the song's end.
  const double end = song().labels.at("chords").back().at("end").get<double>();
  double right = 0.0, total = 0.0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    const double a = std::max(events[i].t, song().beats.front());
    const double b = std::min(i + 1 < events.size() ? events[i + 1].t : end, end);
    for (double t = a; t < b; t += 0.05) {
      total += 0.05;
      right += label_at(t) == events[i].chord ? 0.05 : 0.0;
    }
  }
  // A floor under the recall the network is trained for, far above what a broken graph,
  // table or timeline gives.
  EXPECT_GT(right / total, 0.6) << right << " of " << total << " s";
}

}  // namespace
