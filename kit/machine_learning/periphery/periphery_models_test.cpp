/*
 * Checks the generated model classes from feature names through lookup to prediction, with
 * in-process functions standing in for the networks. A test creates an empty model folder,
 * registers a function for that path and then calls init, which has to find the folder first. The
 * shared model loader is global state, so tests that change its bundle run in a fixture that puts
 * it back.
 */
#include "kit/machine_learning/periphery/periphery_models.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>

#include "kit/machine_learning/chords/model_loader.h"
#include "kit/machine_learning/testing/graphs.h"

namespace fs = std::filesystem;
using CWMachineLearning::testing::GraphSandbox;
using kit::ml::MultiArray;

namespace {

// One array serves all providers, so a lookup is checked by pointer identity: the very array
// passed in must come back, and a name differing only in case gives null.
TEST(PeripheryModels, FeatureNamesAreExactAndLookupsCaseSensitive) {
  const auto array = MultiArray::make({1, 1, 4});
  const RTPTInput rt_in(array);
  const PTOutput pt_out(array);
  // The reference member may bind to the temporaries in the list below: brace initialization of an
  // aggregate extends their lifetime to that of the array.
  struct Case {
    const kit::ml::FeatureProvider& provider;
    std::set<std::string> names;
    const char* wrong_case;
  } cases[] = {
      {rt_in, {"input_1"}, "Input_1"},
      {PTInput(array), {"input_1"}, "INPUT_1"},
      {pt_out, {"Identity"}, "identity"},
      {RTPTOutput(array), {"Identity"}, "IDENTITY"},
      {ke77nsfms3_8024Input(array), {"input"}, "Input"},
      {ke77nsfms3_8024Output(array, array), {"var_11707", "var_11751"}, "VAR_11707"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.provider.featureNames(), c.names);
    EXPECT_EQ(c.provider.featureValueForName(*c.names.begin()), array);
    EXPECT_EQ(c.provider.featureValueForName(c.wrong_case), nullptr);
  }
}

// PT has no folder in the sandbox and must fail with a log line, while RTPT gets both a folder and
// a function that halves the first value, so 5 becomes 2.5.
TEST(PeripheryModels, ModelsComeFromTheFrameworkResources) {
  GraphSandbox sandbox;
  kit::ml::testing::LogCapture log;
  EXPECT_EQ(PT::init(), nullptr);
  EXPECT_TRUE(log.holds("Could not load PT.mlmodelc in the bundle resource"));
  fs::create_directories(sandbox.resources() / "RTPT.mlmodelc");
  const kit::ml::ModelRegistration halves(
      sandbox.resources() / "RTPT.mlmodelc", {{"input_1"}, {"Identity"}, [](const auto& inputs) {
                                                kit::ml::MultiArray out({1, 2});
                                                out.data()[0] = inputs.at("input_1")->data()[0] / 2;
                                                return std::map<std::string, kit::ml::MultiArray>{{"Identity", out}};
                                              }});
  const auto rtpt = RTPT::init();
  ASSERT_NE(rtpt, nullptr);
  const auto input = MultiArray::make({1, 1, 1024});
  input->data()[0] = 5;
  const auto output = rtpt->predictionFromInput_1(input, nullptr);
  ASSERT_NE(output, nullptr);
  EXPECT_FLOAT_EQ(output->Identity->data()[0], 2.5f);
}

// Scales "input" by 2 into var_11707 and by 3 into var_11751; a negative first
// value fails the prediction.
kit::ml::InProcessModel Ke77Stand_in() {
  return {{"input"}, {"var_11707", "var_11751"}, [](const auto& inputs) {
            const MultiArray& in = *inputs.at("input");
            // The text matters: the batch test looks for it in the ModelError that the exception
            // is turned into.
            if (in.data()[0] < 0) throw std::runtime_error("negative input");
            MultiArray a({1}), b({1});
            a.data()[0] = 2 * in.data()[0];
            b.data()[0] = 3 * in.data()[0];
            return std::map<std::string, MultiArray>{{"var_11707", a}, {"var_11751", b}};
          }};
}

// Keeps the shared loader's bundle for the length of one test. GoogleTest runs TearDown even after
// a failed ASSERT, so a failure here does not leak a temporary bundle into later tests. An unset
// bundle is restored as unset.
class Ke77 : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = CWMachineLearning::MLModelLoader::shared().bundle(); }
  void TearDown() override { CWMachineLearning::MLModelLoader::shared().setBundle(saved_); }
  std::optional<kit::Bundle> saved_;
};

// The model is first placed where PT and RTPT would be found, and the lookup must still fail,
// which shows that there is no fallback to the framework's resources.
TEST_F(Ke77, FoundOnlyInTheLoadersBundle) {
  GraphSandbox sandbox;  // the framework's bundle holds the model ...
  fs::create_directories(sandbox.resources() / "ke77nsfms3_8024.mlmodelc");
  const kit::ml::ModelRegistration own(sandbox.resources() / "ke77nsfms3_8024.mlmodelc", Ke77Stand_in());
  CWMachineLearning::MLModelLoader::shared().setBundle(std::nullopt);  // ... the loader has none
  kit::ml::testing::LogCapture log;
  EXPECT_EQ(ke77nsfms3_8024::URLOfModelInThisBundle(), std::nullopt);
  EXPECT_EQ(ke77nsfms3_8024::init(), nullptr);
  EXPECT_TRUE(log.holds("Could not load ke77nsfms3_8024.mlmodelc in the bundle resource"));

  const tb::files::TemporaryFolder models(fs::temp_directory_path(), "cw-ke77-");
  // The bundle layout with a "Contents" level; the batch test uses "Resources" directly under the
  // root, so both layouts are covered.
  const fs::path folder = models.path() / "Contents" / "Resources" / "ke77nsfms3_8024.mlmodelc";
  fs::create_directories(folder);
  CWMachineLearning::MLModelLoader::shared().setBundle(kit::Bundle::at(models.path()));
  const auto url = ke77nsfms3_8024::URLOfModelInThisBundle();
  ASSERT_TRUE(url.has_value());
  // Compares the folders themselves and not their spelling, so a temporary path that runs through
  // a link still matches.
  EXPECT_TRUE(fs::equivalent(*url, folder));
}

// Input k + 1 must come back at place k, doubled and tripled: the second input, 2, gives 4 and 6.
TEST_F(Ke77, BatchesKeepTheirOrderAndFailWhole) {
  const tb::files::TemporaryFolder models(fs::temp_directory_path(), "cw-ke77-");
  const fs::path folder = models.path() / "Resources" / "ke77nsfms3_8024.mlmodelc";
  fs::create_directories(folder);
  const kit::ml::ModelRegistration registered(folder, Ke77Stand_in());
  CWMachineLearning::MLModelLoader::shared().setBundle(kit::Bundle::at(models.path()));
  const auto model = ke77nsfms3_8024::init();
  ASSERT_NE(model, nullptr);
  // Makes a new array per call, so the inputs of a batch share no storage.
  const auto input = [](float v) {
    auto a = MultiArray::make({1});
    a->data()[0] = v;
    return std::make_shared<ke77nsfms3_8024Input>(a);
  };
  kit::ml::ModelError error;
  const auto outputs = model->predictionsFromInputs({input(1), input(2), input(3)}, {}, &error);
  ASSERT_TRUE(outputs.has_value());
  ASSERT_EQ(outputs->size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ((*outputs)[k]->var_11707->data()[0], 2.0f * (k + 1));
    EXPECT_FLOAT_EQ((*outputs)[k]->var_11751->data()[0], 3.0f * (k + 1));
  }
  // The middle input throws, and the whole batch answers nothing; the results for 1 and 3 are not
  // handed out as a partial list.
  EXPECT_FALSE(model->predictionsFromInputs({input(1), input(-1), input(3)}, {}, &error).has_value());
  EXPECT_NE(std::string(error.what()).find("negative input"), std::string::npos);

  // The asynchronous form answers on another thread.
  std::promise<float> answer;
  model->predictionFromFeatures(input(4), kit::ml::PredictionOptions{},
                                [&](std::shared_ptr<ke77nsfms3_8024Output> out, std::optional<kit::ml::ModelError>) {
                                  // A failed prediction sends -1, so the wait below ends with a
                                  // mismatch and not a hang.
                                  answer.set_value(out ? out->var_11751->data()[0] : -1.0f);
                                });
  // Blocks until the callback has set the value, which keeps the promise it captured by reference
  // alive for it. The expected 12 is three times the input 4.
  EXPECT_FLOAT_EQ(answer.get_future().get(), 12.0f);
}

}  // namespace
