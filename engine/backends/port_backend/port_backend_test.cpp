/*
 * Exercises pb::TranslatedModels through its Loaders, which let each test swap in its own
 * networks, outside runner, log stream or processor count. EchoNetwork stamps its outputs with
 * call and frame numbers, so the stitching tests can tell which window produced a frame.
 * FakeTranslator and TranslatedNetwork record what the constructor asks of the outside runner,
 * which the route and thread tests read back afterwards. The remaining tests run the tiny networks
 * from TINY end to end. The route is settled while TranslatedModels is constructed, so loaders
 * must be filled in before that.
 */
#include "tb/port_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <sstream>

#include "fixtures.h"
#include "tb/feature_inputs.h"
#include "tb/files.h"

namespace fs = std::filesystem;
namespace pb = tb::port_backend;
namespace rb = tb::runtime_backend;
using tb::DType;
using tb::Tensor;
using tb::TensorMap;

namespace {

const fs::path& TINY = tb::backends_testing::TINY_MODELS;
using tb::backends_testing::error_of;

// A rhythm network that tells where each output entry came from: entry i of call k is
// k * 100000 + i; "output_tempo" has two channels (the second adds 0.5). It also keeps
// the largest input value of every call.
class EchoNetwork final : public pb::Network {
 public:
  // The outputs span 4096 frames whatever the song length, so the caller has to trim the last
  // window itself. Throws when "input_melspec" is absent, because at() is used.
  TensorMap predict(const TensorMap& inputs) override {
    const Tensor& in = inputs.at("input_melspec");
    const auto v = in.values<float>();
    largest.push_back(*std::max_element(v.begin(), v.end()));
    // k is the count before this call, so the first window stamps plain frame numbers and the
    // second starts at 100000. The stamps stay far below 2^23, so a float holds them exactly, the
    // added 0.5 included, and tests can compare with ==.
    const auto k = static_cast<float>(calls++);
    Tensor beats(DType::f32, {1, 4096, 1}), tempo(DType::f32, {1, 4096, 2});
    for (int i = 0; i < 4096; ++i) {
      beats.values<float>()[i] = k * 100000 + static_cast<float>(i);
      tempo.values<float>()[2 * i] = k * 100000 + static_cast<float>(i);
      tempo.values<float>()[2 * i + 1] = k * 100000 + static_cast<float>(i) + 0.5f;
    }
    TensorMap out;
    out.emplace("output_beats", std::move(beats));
    // calls has already been incremented here, which is why the setting counts from 1; the default
    // of -1 matches no call.
    if (calls != skip_tempo_on_call) out.emplace("output_tempo", std::move(tempo));
    if (short_output) out.insert_or_assign("output_beats", Tensor(DType::f32, {1, 100, 1}));
    return out;
  }
  std::string device() const override { return "cpu"; }
  std::set<std::string> cpu_operations() const override { return {}; }
  bool releasable() const override { return false; }
  // Agrees with releasable() being false: a caller that skips that check gets an exception.
  void release() override { throw tb::RuntimeError("no session to release"); }

  int calls = 0;
  std::vector<float> largest;
  int skip_tempo_on_call = -1;  // the call (counted from 1) that leaves "output_tempo" out
  bool short_output = false;    // "output_beats" of 100 frames only
};

// A network of the outside runner: remembers the folder and settings it was made with.
class TranslatedNetwork final : public pb::Network {
 public:
  TranslatedNetwork(fs::path folder, pb::Translator::ModelSettings settings)
      : folder(std::move(folder)), settings(std::move(settings)) {}
  // The tests using this class look at how it was created and never run it, so an empty result is
  // enough.
  TensorMap predict(const TensorMap&) override { return {}; }
  std::string device() const override { return settings.device; }
  std::set<std::string> cpu_operations() const override { return {}; }
  bool releasable() const override { return false; }
  void release() override { throw tb::RuntimeError("no session to release"); }
  fs::path folder;
  pb::Translator::ModelSettings settings;
};

// Stands in for the outside runner without touching the disk: load() only records its arguments,
// so the folder it is given need not exist. The device name returned by select_device() is
// expected to come back in the settings passed to load(), and from there in the network's
// device().
class FakeTranslator final : public pb::Translator {
 public:
  explicit FakeTranslator(int threads) : threads(threads) {}
  int intra_op_threads() const override { return threads; }
  void set_intra_op_threads(int t) override { threads = t; }
  std::string select_device() override { return "privateuseone:0"; }
  std::unique_ptr<pb::Network> load(const fs::path& folder, const ModelSettings& s) override {
    return std::make_unique<TranslatedNetwork>(folder, s);
  }
  // Public so that a test can read the count left behind by set_intra_op_threads() once the models
  // are built.
  int threads;
};

// A TranslatedModels whose rhythm network is an EchoNetwork.
struct EchoModels {
  // Not owned: it points into the network held by models and is valid only as long as models is.
  // The constructor has filled it by the time a test can use it.
  EchoNetwork* echo = nullptr;
  std::ostringstream log;
  std::unique_ptr<pb::TranslatedModels> models;
  EchoModels() {
    pb::Loaders loaders;
    loaders.log = &log;
    // Captures this, so an EchoModels has to stay where it was built while the loader can still
    // run.
    loaders.compiled = [this](const fs::path&, std::ostream&) {
      auto network = std::make_unique<EchoNetwork>();
      // The pointer is taken before the unique_ptr is moved into the pair. The pair holds the
      // chord network first and the rhythm network second, so echo watches the rhythm one.
      echo = network.get();
      return pb::NetworkPair{std::make_unique<EchoNetwork>(), std::move(network)};
    };
    // TINY contains compiled.json, which is what makes the constructor use the compiled loader set
    // above; no translator is supplied.
    models = std::make_unique<pb::TranslatedModels>(TINY, loaders);
  }
};

// Builds song features of 128 values per frame and writes only the first value of each row:
// level(f), or 1 when no function is given.
Tensor features_of(std::int64_t frames, const std::function<float(std::int64_t)>& level = {}) {
  Tensor t(DType::f32, {frames, 128});
  auto v = t.values<float>();
  for (std::int64_t f = 0; f < frames; ++f) v[static_cast<std::size_t>(f * 128)] = level ? level(f) : 1.0f;
  return t;
}

}  // namespace

TEST(TranslatedModels, StitchesWindowsSoThatEveryFrameComesFromOneWindow) {
  // Windows are 4096 frames long and start 3584 apart, so n windows reach 3584 (n - 1) + 4096
  // frames. Two windows therefore end exactly at 7680, and frame count 7681 needs a third. The
  // cases sit on both sides of these limits.
  const struct {
    std::int64_t frames;
    int windows;
  } cases[] = {{1, 1}, {4096, 1}, {4097, 2}, {7268, 2}, {7680, 2}, {7681, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    // A fresh model per case, because the call number in the stamps keeps counting over the
    // network's lifetime.
    EchoModels m;
    const TensorMap out = m.models->predict_rhythm_features(features_of(c.frames));
    EXPECT_EQ(m.echo->calls, c.windows);
    ASSERT_EQ(out.size(), 2u);
    const Tensor& beats = out.at("output_beats");
    const Tensor& tempo = out.at("output_tempo");
    ASSERT_EQ(beats.shape(), (tb::Shape{1, c.frames, 1}));
    ASSERT_EQ(tempo.shape(), (tb::Shape{1, c.frames, 2}));
    // The cap at windows - 1 lets the last window keep its own tail: with 7680 frames, frame 7500
    // would compute as window 2 but belongs to window 1. With 4096 frames, frames from 3840 on
    // stay in window 0.
    for (std::int64_t f = 0; f < c.frames; ++f) {
      // Window k >= 1 starts at 3584 k and owns the frames from 3584 k + 256 on.
      const std::int64_t k = std::min<std::int64_t>(c.windows - 1, f < 3840 ? 0 : (f - 256) / 3584);
      // Frame 3840 of a two-window song is entry 256 of call 1, so 100256 is expected; frame 3839
      // still comes from call 0 and reads 3839.
      const float expected = static_cast<float>(k * 100000 + (f - 3584 * k));
      ASSERT_EQ(beats.values<float>()[static_cast<std::size_t>(f)], expected) << "frame " << f;
      ASSERT_EQ(tempo.values<float>()[static_cast<std::size_t>(2 * f + 1)], expected + 0.5f) << "frame " << f;
    }
  }
}

// The 5000 frames used here take two windows, so an output can be present in one and absent from
// the other. Both orders must give the same error.
TEST(TranslatedModels, OutputsThatDoNotCoverTheSongAreRefused) {
  const struct {
    const char* name;
    int skip_tempo_on_call;
    bool short_output;
    std::string expected;
  } cases[] = {
      {"an output shorter than its window", -1, true,
       "rhythm network output \"output_beats\" covers fewer frames than its window"},
      {"an output missing from the second window", 2, false,
       "rhythm network output \"output_tempo\" is missing from some windows"},
      {"an output appearing in the second window", 1, false,
       "rhythm network output \"output_tempo\" is missing from some windows"},
  };
  for (const auto& c : cases) {
    EchoModels m;
    // Setting the switches after construction is early enough, since building the models runs no
    // network.
    m.echo->skip_tempo_on_call = c.skip_tempo_on_call;
    m.echo->short_output = c.short_output;
    EXPECT_EQ(error_of([&] { m.models->predict_rhythm_features(features_of(5000)); }), c.expected) << c.name;
  }
}

TEST(TranslatedModels, WindowsAreScaledWithExtremesThatOnlyWiden) {
  EchoModels m;
  // Quiet, loud, quiet again: the third window keeps the loud window's scale.
  m.models->predict_rhythm_features(features_of(9000, [](std::int64_t f) { return f >= 3584 && f < 7168 ? 10.0f : 1.0f; }));
  // The windows start at frames 0, 3584 and 7168. The first already overlaps the loud part in
  // frames 3584 to 4095, so its largest value is scaled to 1 as well. The third sees only level 1
  // and gives 1 / 10 = 0.1; scaled by its own extremes it would give 1.
  ASSERT_EQ(m.echo->largest.size(), 3u);
  EXPECT_EQ(m.echo->largest[0], 1.0f);
  EXPECT_EQ(m.echo->largest[1], 1.0f);
  EXPECT_NEAR(m.echo->largest[2], 0.1f, 1e-6f);
}

TEST(TranslatedModels, RhythmActivationsOfAudioHaveTheSongsFrameCount) {
  std::vector<float> song(3 * 44100);
  // Frames are 10 ms apart, so the click at sample 22050 falls on frame 50 and frame 75 lies
  // midway between two clicks. Three seconds give 300 steps plus the frame at zero, hence 301.
  for (std::size_t i = 0; i < song.size(); i += 22050) song[i] = 1.0f;  // a click every half second
  std::ostringstream log;
  pb::TranslatedModels models(TINY, pb::Loaders{.log = &log, .processors = {}});
  const TensorMap out = models.predict_rhythm_audio(song);
  for (const char* name :
       {"output_beats", "output_beats_no_downbeats", "output_downbeats", "output_tempo", "output_bpb"})
    EXPECT_EQ(out.at(name).dim(1), 301) << name;
  // The tiny network hears the clicks.
  EXPECT_GT(out.at("output_beats").values<float>()[50], 0.5f);
  EXPECT_LT(out.at("output_beats").values<float>()[75], 0.1f);
}

TEST(TranslatedModels, TheManifestChoosesTheRouteAndOnlyAMissingComponentFallsBack) {
  struct Case {
    const char* name;
    bool manifest;  // the folder holds compiled.json
    std::function<pb::NetworkPair(const fs::path&, std::ostream&)> compiled;
    std::string error;  // "" for success
    std::string log;
    bool translated;  // the outside runner's networks
  };
  // ComponentUnavailable derives from RuntimeError, so this loader and the next one check that the
  // fallback is tied to the derived type and not to runtime errors in general.
  const auto unavailable = [](const fs::path&, std::ostream&) -> pb::NetworkPair {
    throw rb::ComponentUnavailable("no runtime");
  };
  const auto broken = [](const fs::path&, std::ostream&) -> pb::NetworkPair { throw tb::RuntimeError("session failed"); };
  const auto never = [](const fs::path&, std::ostream&) -> pb::NetworkPair {
    ADD_FAILURE() << "the compiled route was tried";
    return {};
  };
  const Case cases[] = {
      {"compiled", true, pb::compiled_networks, "", "Analysis acceleration: compiled CPU\n", false},
      {"runtime missing", true, unavailable, "",
       "Compiled runtime unavailable; using the original translator\nAnalysis acceleration: privateuseone:0\n", true},
      {"another failure", true, broken, "session failed", "", false},
      {"no manifest", false, never, "", "Analysis acceleration: privateuseone:0\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tb::files::TemporaryFolder root(fs::temp_directory_path(), "port-backend-");
    // Without the manifest the folder stays empty, which is enough for the translated route
    // because FakeTranslator reads no files.
    if (c.manifest)
      for (const char* name : {"compiled.json", "chords.onnx", "rhythm.onnx"}) fs::copy_file(TINY / name, root.path() / name);
    std::ostringstream log;
    int translators = 0;
    pb::Loaders loaders;
    loaders.log = &log;
    loaders.compiled = c.compiled;
    loaders.translator = [&] {
      ++translators;
      return std::make_shared<FakeTranslator>(12);
    };
    std::unique_ptr<pb::TranslatedModels> models;
    EXPECT_EQ(error_of([&] { models = std::make_unique<pb::TranslatedModels>(root.path(), loaders); }),
              c.error.empty() ? "no error" : c.error);
    EXPECT_EQ(log.str(), c.log);
    // One translator must serve both networks, and none may be created when the compiled route
    // succeeds or fails for another reason.
    EXPECT_EQ(translators, c.translated ? 1 : 0);
    // The failing case leaves models null because the constructor threw, so there is nothing
    // further to inspect.
    if (!models) continue;
    EXPECT_EQ(models->root(), root.path());
    EXPECT_EQ(models->chords().releasable(), !c.translated);
    EXPECT_EQ(models->device(), c.translated ? "privateuseone:0" : "cpu");
    if (c.translated) {
      // A cast to a reference throws on a wrong type, so a network from the other route fails the
      // test here.
      const auto& chords = dynamic_cast<TranslatedNetwork&>(models->chords());
      const auto& rhythm = dynamic_cast<TranslatedNetwork&>(models->rhythm());
      EXPECT_EQ(chords.folder, root.path() / "TBChordClassifier.mlmodelc");
      EXPECT_EQ(rhythm.folder, root.path() / "DownbeatTrackerCondMPS.mlmodelc");
      EXPECT_EQ(rhythm.settings.precision, "fp32");
      EXPECT_EQ(rhythm.settings.max_tensor_elements, 250000000);
      EXPECT_EQ(rhythm.settings.device, "privateuseone:0");
    }
  }
}

TEST(TranslatedModels, AWrongManifestVersionEndsConstructionWithoutFallback) {
  tb::files::TemporaryFolder root(fs::temp_directory_path(), "port-backend-");
  // The manifest alone is enough, because its version is checked before any network file is read.
  // The resulting InvalidData is not a ComponentUnavailable, so the translator must stay unused.
  tb::files::write_file_atomically(root.path() / "compiled.json", R"({"version": 2, "source": "original-mil"})");
  std::ostringstream log;
  pb::Loaders loaders;
  loaders.log = &log;
  loaders.translator = [] {
    ADD_FAILURE() << "fell back";
    return std::make_shared<FakeTranslator>(1);
  };
  EXPECT_EQ(error_of([&] { pb::TranslatedModels(root.path(), loaders); }), rb::UNSUPPORTED_MANIFEST);
  // Without any runner the outside package's absence is named.
  fs::remove(root.path() / "compiled.json");
  EXPECT_EQ(error_of([&] { pb::TranslatedModels(root.path(), pb::Loaders{.log = &log, .processors = {}}); }),
            "The model runner package tbcompat is not installed");
}

TEST(TranslatedModels, TheOutsideRunnersThreadsAreCappedNeverRaised) {
  // With 12 threads set beforehand, 8 or 16 processors bring the count down to 6, while 7 or an
  // unknown number (0) bring it down to 4. A count of 3 is already under the cap and stays.
  const struct {
    unsigned processors;
    int before, after;
  } cases[] = {{8, 12, 6}, {16, 12, 6}, {7, 12, 4}, {0, 12, 4}, {8, 3, 3}};
  for (const auto& c : cases) {
    // The loader hands out this same object, so the test can see the thread count the constructor
    // set on it.
    auto translator = std::make_shared<FakeTranslator>(c.before);
    std::ostringstream log;
    pb::Loaders loaders;
    loaders.log = &log;
    loaders.processors = c.processors;
    loaders.translator = [&] { return translator; };
    tb::files::TemporaryFolder root(fs::temp_directory_path(), "port-backend-");
    pb::TranslatedModels models(root.path(), loaders);
    EXPECT_EQ(translator->threads, c.after) << c.processors << " processors";
  }
}

TEST(TranslatedModels, ChordWindowsGoThroughTheChordNetwork) {
  std::ostringstream log;
  pb::TranslatedModels models(TINY, pb::Loaders{.log = &log, .processors = {}});
  const std::vector<double> beats{0.5, 1.0, 1.5};
  const TensorMap out = models.predict_audio_window(Tensor(DType::f32, {22050}), Tensor::from<double>({3}, beats),
                                                    Tensor::from<double>({1}, std::vector<double>{0.5}));
  // The tiny network passes the segmentation on as its mask: frame 0, three beats, two midpoints.
  const auto mask = out.at("mask").values<float>();
  EXPECT_EQ(std::accumulate(mask.begin(), mask.end(), 0.0f), 6.0f);
  EXPECT_EQ(out.at("key").shape(), (tb::Shape{1, 2584, 24}));
  // Released, the compiled network opens again and answers the same.
  models.chords().release();
  const TensorMap again = models.predict_audio_window(Tensor(DType::f32, {22050}), Tensor::from<double>({3}, beats),
                                                      Tensor::from<double>({1}, std::vector<double>{0.5}));
  EXPECT_TRUE(std::equal(mask.begin(), mask.end(), again.at("mask").values<float>().begin()));
}
