#include "kit/machine_learning/periphery/periphery_models.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/machine_learning/periphery/testing_graphs.h"

namespace fs = std::filesystem;
using CWMachineLearning::testing::GraphSandbox;
using kit::ml::MultiArray;

namespace {

TEST(PeripheryModels, FeatureNamesAreExactAndLookupsCaseSensitive) {
  const auto array = MultiArray::make({1, 1, 4});
  const RTPTInput rt_in(array);
  const PTOutput pt_out(array);
  struct Case {
    const kit::ml::FeatureProvider& provider;
    std::set<std::string> names;
    const char* wrong_case;
  } cases[] = {
      {rt_in, {"input_1"}, "Input_1"},
      {PTInput(array), {"input_1"}, "INPUT_1"},
      {pt_out, {"Identity"}, "identity"},
      {RTPTOutput(array), {"Identity"}, "IDENTITY"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.provider.featureNames(), c.names);
    EXPECT_EQ(c.provider.featureValueForName(*c.names.begin()), array);
    EXPECT_EQ(c.provider.featureValueForName(c.wrong_case), nullptr);
  }
}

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

}  // namespace
