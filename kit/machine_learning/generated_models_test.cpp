/*
 * Drives DownbeatTrackerCondMPS and OnsetDetectionCNN from feature lookup by name, through
 * loading, to single, batch and asynchronous predictions. The networks come from the framework's
 * bundle or from an in-process model registered under a path. The tests for a missing resource
 * point the bundle at an empty folder, or at none, through a scope object. Bundle override, log
 * capture and registration are state outside the test body, so the object holding each must be
 * made before the load it is meant to affect.
 */
#include "kit/machine_learning/generated_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>

#include "kit/machine_learning/testing/models.h"
#include "tb/files.h"

namespace {

using kit::ml::ModelError;
using kit::ml::MultiArray;
using kit::ml::testing::FrameworkBundleScope;
using kit::ml::testing::LogCapture;
namespace fs = std::filesystem;

constexpr const char* kMissingLine = "Could not load DownbeatTrackerCondMPS.mlmodelc in the bundle resource";

// One value fills the whole array, so melspec(2, 10.0f) is 2 * 131 = 262 floats of 10. A test can
// then predict an output from that one number.
std::shared_ptr<MultiArray> melspec(std::int64_t frames, float value = 0.0f) {
  auto array = MultiArray::make({1, frames, 131});
  for (float& v : array->values()) v = value;
  return array;
}

TEST(DownbeatTrackerCondMPS, FeatureNamesCompareExactly) {
  DownbeatTrackerCondMPSInput input(melspec(1));
  EXPECT_EQ(input.featureNames(), std::set<std::string>{"input_melspec"});
  EXPECT_EQ(input.featureValueForName("input_melspec"), input.input_melspec);
  EXPECT_EQ(input.featureValueForName("Input_Melspec"), nullptr);

  // The five arrays have equal shape and content, so only their addresses tell them apart. The
  // shared_ptr comparisons below are therefore identity checks, and two swapped constructor
  // arguments would show up.
  std::vector<std::shared_ptr<MultiArray>> arrays;
  for (int i = 0; i < 5; ++i) arrays.push_back(MultiArray::make({1}));
  DownbeatTrackerCondMPSOutput output(arrays[0], arrays[1], arrays[2], arrays[3], arrays[4]);
  EXPECT_EQ(output.featureNames(), (std::set<std::string>{"output_beats", "output_downbeats",
                                                          "output_beats_no_downbeats", "output_tempo", "output_bpb"}));
  const std::pair<const char*, std::shared_ptr<MultiArray>> cases[] = {
      {"output_beats", arrays[0]}, {"output_downbeats", arrays[1]}, {"output_beats_no_downbeats", arrays[2]},
      {"output_tempo", arrays[3]}, {"output_bpb", arrays[4]},       {"Output_Tempo", nullptr},
      {"OUTPUT_BEATS", nullptr},   {"input_melspec", nullptr},      {"", nullptr},
  };
  // Names in the wrong case, an input's name and the empty name must give null rather than a near
  // match.
  for (const auto& [name, expected] : cases) EXPECT_EQ(output.featureValueForName(name), expected) << name;
}

// The framework's network of a test build: the hand-set stand-in (TB_STANDIN_MODELS).
TEST(DownbeatTrackerCondMPS, StandInModelAnswersInTheNetworkShapes) {
  const auto network = DownbeatTrackerCondMPS::init();
  ASSERT_TRUE(network);
  ModelError error;
  const auto output = network->predictionFromInput_melspec(melspec(4096, 0.25f), &error);
  ASSERT_TRUE(output) << error.what();
  EXPECT_EQ(output->output_beats->shape(), (std::vector<std::int64_t>{1, 4096, 1}));
  EXPECT_EQ(output->output_downbeats->shape(), (std::vector<std::int64_t>{1, 4096, 1}));
  EXPECT_EQ(output->output_beats_no_downbeats->shape(), (std::vector<std::int64_t>{1, 4096, 1}));
  EXPECT_EQ(output->output_tempo->shape(), (std::vector<std::int64_t>{1, 4096, 251}));
  EXPECT_EQ(output->output_bpb->shape(), (std::vector<std::int64_t>{1, 4096, 13}));
  // Flat class outputs; activations are probabilities, low on a steady input
  // (away from its ends, where the sound seems to start and stop).
  EXPECT_NEAR(output->output_tempo->data()[251 * 100 + 120], 1.0f / 251, 1e-6);
  // The arrays are row-major with a leading extent of 1: 13 * 4000 + 4 is class 4 of frame 4000,
  // as 251 * 100 + 120 above is class 120 of frame 100. Flat outputs share a total of 1 equally,
  // hence 1/13 and 1/251.
  EXPECT_NEAR(output->output_bpb->data()[13 * 4000 + 4], 1.0f / 13, 1e-6);
  const auto beats = output->output_beats->values();
  // Two frames are skipped at both ends, leaving 2 to 4093 of 4096. Adding 2 to f, instead of
  // subtracting it from the unsigned size, cannot wrap around on a short output.
  for (std::size_t f = 2; f + 2 < beats.size(); ++f) {
    ASSERT_GT(beats[f], 0.0f) << f;
    ASSERT_LT(beats[f], 0.1f) << f;
  }
  EXPECT_GT(beats[0], 0.5f);
}

TEST(DownbeatTrackerCondMPS, MissingResourceLogsAndLoadsNothing) {
  tb::files::TemporaryFolder empty(fs::temp_directory_path(), "cw-ml-bundle-");
  // Two ways to have no model: a bundle folder with nothing in it, and no bundle at all. Both must
  // fail alike.
  for (const std::optional<fs::path>& bundle : {std::optional<fs::path>(empty.path()), std::optional<fs::path>()}) {
    // Made inside the loop, the override ends with its pass; the load after the loop depends on
    // that.
    FrameworkBundleScope scope(bundle);
    LogCapture log;
    EXPECT_EQ(DownbeatTrackerCondMPS::init(), nullptr);
    EXPECT_TRUE(log.holds(kMissingLine));
    ModelError error;
    EXPECT_EQ(DownbeatTrackerCondMPS::initWithConfiguration({}, &error), nullptr);
    EXPECT_NE(std::string(error.what()).find("DownbeatTrackerCondMPS"), std::string::npos);

    std::promise<bool> answered;
    // The handler refers to the local promise, so the test must wait on the future before the
    // promise goes out of scope. True means both halves of the answer hold: no model, and an
    // error.
    DownbeatTrackerCondMPS::loadWithConfiguration({}, [&](auto model, auto e) { answered.set_value(!model && e); });
    EXPECT_TRUE(answered.get_future().get());
  }
  EXPECT_TRUE(DownbeatTrackerCondMPS::init());  // the real bundle again
}

TEST(DownbeatTrackerCondMPS, BatchAndAsynchronousPredictions) {
  const auto url = DownbeatTrackerCondMPS::URLOfModelInThisBundle();
  ASSERT_TRUE(url);
  // The registry is asked before the disk, so this path need not exist as a folder. The
  // registration has to come before the load and stays until the test ends.
  kit::ml::ModelRegistration registration("/in-process/beats.mlmodelc", kit::ml::testing::ScriptedBeatNetwork(251, 13));
  ModelError error;
  const auto network = DownbeatTrackerCondMPS::initWithContentsOfURL(fs::path("/in-process/beats.mlmodelc"), &error);
  ASSERT_TRUE(network) << error.what();

  std::vector<std::shared_ptr<DownbeatTrackerCondMPSInput>> inputs;
  for (float first : {10.0f, 20.0f, 30.0f})
    inputs.push_back(std::make_shared<DownbeatTrackerCondMPSInput>(melspec(2, first)));
  const auto outputs = network->predictionsFromInputs(inputs, {}, &error);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 3u);
  // Different fill values make a wrong order visible: the expected numbers are 11.25, 21.25 and
  // 31.25 for inputs 0, 1 and 2.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*outputs)[i]->output_beats->data()[1], 10.0f * (i + 1) + 1.25f);

  inputs[2]->input_melspec = nullptr;  // the batch fails as a whole
  // Inputs 0 and 1 are still complete, yet no partial result may come back, and the error has to
  // name the absent feature.
  EXPECT_FALSE(network->predictionsFromInputs(inputs, {}, &error));
  EXPECT_NE(std::string(error.what()).find("input_melspec"), std::string::npos);

  std::promise<float> downbeat;
  // A failed prediction still sets the promise, to -1, so the test ends in a mismatch with 10.75
  // instead of waiting forever.
  network->predictionFromFeatures(inputs[0], [&](auto output, auto e) {
    downbeat.set_value(output && !e ? output->output_downbeats->data()[0] : -1.0f);
  });
  EXPECT_EQ(downbeat.get_future().get(), 10.75f);
}

// A window of the onset network: every value of band b of channel c at
// frame a is values(c, b, a), log-compressed as the onset module does.
template <class Values>
std::shared_ptr<MultiArray> onset_window(Values values) {
  auto array = MultiArray::make({3, 80, 15});
  float* p = array->data();
  // The pointer only moves forward, so the loops must nest in the order of the shape, channel
  // outermost. Value (c, b, a) lands at c * 1200 + b * 15 + a. Adding 1 before the logarithm maps
  // silence to 0, and 40 becomes log10(41), about 1.61.
  for (int c = 0; c < 3; ++c)
    for (int b = 0; b < 80; ++b)
      for (int a = 0; a < 15; ++a) *p++ = std::log10(1.0f + values(c, b, a));
  return array;
}

// The feature names, and the framework's network of a test build: the hand-set stand-in.
TEST(OnsetDetectionCNN, FeatureNamesAndTheStandInModel) {
  OnsetDetectionCNNInput input(MultiArray::make({3, 80, 15}));
  EXPECT_EQ(input.featureNames(), std::set<std::string>{"input1"});
  EXPECT_EQ(input.featureValueForName("input1"), input.input1);
  EXPECT_EQ(input.featureValueForName("Input1"), nullptr);
  OnsetDetectionCNNOutput named(MultiArray::make({1}));
  EXPECT_EQ(named.featureNames(), std::set<std::string>{"output1"});
  EXPECT_EQ(named.featureValueForName("output1"), named.output1);
  EXPECT_EQ(named.featureValueForName("output2"), nullptr);

  const auto network = OnsetDetectionCNN::initWithConfiguration({kit::ml::ComputeUnits::cpuOnly}, nullptr);
  ASSERT_TRUE(network);
  // `values` takes channel, band and frame, in that order; `low` and `high` are inclusive bounds
  // on the first output value.
  struct Case {
    const char* name;
    std::function<float(int, int, int)> values;
    float low, high;
  };
  // Frame 7 is the centre of the 15, with seven on either side. The last two cases sound in the
  // same bands, 11 to 13, from the same frame on; they differ only in channel 0, which is silent
  // in the last and must keep the answer low.
  const Case cases[] = {
      {"silence", [](int, int, int) { return 0.0f; }, 0.0f, 0.05f},
      {"a steady sound", [](int, int b, int) { return b < 20 ? 40.0f : 0.0f; }, 0.0f, 0.05f},
      {"a sound ending", [](int, int b, int a) { return b < 20 && a < 7 ? 40.0f : 0.0f; }, 0.0f, 0.05f},
      // Well above the onset picking's threshold of 0.4.
      {"a click starting on the centre frame", [](int, int b, int a) { return b > 10 && b < 14 && a >= 7 ? 40.0f : 0.0f; },
       0.7f, 1.0f},
      {"the same in the longer spectra only", [](int c, int b, int a) { return c > 0 && b > 10 && b < 14 && a >= 7 ? 40.0f : 0.0f; },
       0.0f, 0.05f},
  };
  for (const Case& c : cases) {
    ModelError error;
    const auto output = network->predictionFromInput1(onset_window(c.values), &error);
    // A fatal assertion, because the lines after it dereference both the answer and its array.
    ASSERT_TRUE(output && output->output1) << c.name << ": " << error.what();
    ASSERT_GE(output->output1->count(), 1u);
    EXPECT_GE(output->output1->data()[0], c.low) << c.name;
    EXPECT_LE(output->output1->data()[0], c.high) << c.name;
  }
}

TEST(OnsetDetectionCNN, MissingResourceLogsAndLoadsNothing) {
  // Declared before the scope, the folder object is destroyed after it, so the bundle override
  // does not outlast the folder it points to.
  tb::files::TemporaryFolder empty(fs::temp_directory_path(), "cw-ml-bundle-");
  FrameworkBundleScope scope(empty.path());
  LogCapture log;
  ModelError error;
  EXPECT_EQ(OnsetDetectionCNN::initWithConfiguration({}, &error), nullptr);
  EXPECT_TRUE(log.holds("Could not load OnsetDetectionCNN.mlmodelc in the bundle resource"));
  EXPECT_NE(std::string(error.what()).find("OnsetDetectionCNN"), std::string::npos);
}

}  // namespace
