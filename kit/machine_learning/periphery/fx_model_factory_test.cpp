/*
 * Checks both halves of the factory: what the catalogue picks for a network and rate, and the
 * runners built from those picks. The first two tests call choose alone and need no program files.
 * The last two write small programs into a GraphSandbox at the paths the catalogue is expected to
 * name, so a wrong path shows up as a null model. They then build through createModelData and read
 * the results back from the runner and the cache folder.
 */
#include "kit/machine_learning/periphery/fx_model_factory.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kit/machine_learning/testing/graphs.h"

namespace fs = std::filesystem;
using CWMachineLearning::ModelFactory;
using CWMachineLearning::RealtimeFXModel;
using CWMachineLearning::testing::GraphSandbox;
using CWMachineLearning::testing::WriteRecurrentVariants;

namespace {

RealtimeFXModel net(std::uint32_t n) { return static_cast<RealtimeFXModel>(n); }

TEST(FxModelFactory, RateAndGroupTable) {
  // Rows that expect no choice stop after found and leave the rest at its defaults. curve counts
  // floats, not points: 17 points of two floats make 34. The 44000 row shows that a rate near
  // 44100 gets no match.
  struct Case {
    std::uint32_t network;
    float rate;
    bool found;
    std::uint32_t numModels = 0, parameter = 0;
    bool skipFirst = false, nonConditioned = false;
    std::size_t curve = 0;
  } cases[] = {
      {0, 48000, true, 7, 90, false, false, 34},   {0, 44000, false},
      {9, 96000, true, 7, 90, false, false, 34},   {12, 88200, true, 1, 90, true, false, 0},
      {12, 22050, false},                          {20, 22050, true, 1, 133, false, true, 0},
      {23, 96000, true, 1, 133, false, true, 0},   {30, 48000, false},
      {30, 44100, true, 7, 90, false, false, 0},   {49, 44100, true, 7, 90, false, false, 0},
      {50, 44100, false},
  };
  for (const Case& c : cases) {
    const auto choice = ModelFactory::choose(net(c.network), c.rate);
    ASSERT_EQ(choice.has_value(), c.found) << c.network << " @ " << c.rate;
    // A row without a choice ends here, because the checks below dereference the optional.
    if (!choice) continue;
    EXPECT_EQ(choice->numModels, c.numModels) << c.network;
    EXPECT_EQ(choice->modelParameter, c.parameter) << c.network;
    EXPECT_EQ(choice->skipFirstOutputExtent, c.skipFirst) << c.network;
    EXPECT_EQ(choice->nonConditioned, c.nonConditioned) << c.network;
    EXPECT_EQ(choice->curve.size(), c.curve) << c.network;
  }
  EXPECT_EQ(CWMachineLearning::Helpers::numConditioningValues(net(9)), 1);
  EXPECT_EQ(CWMachineLearning::Helpers::numConditioningValues(net(10)), 0);
}

TEST(FxModelFactory, CurvesInterleaveTheGridAndTheRatesRow) {
  // Point k sits at indices 2k (x) and 2k + 1 (y), so the last of the 17 points is at 32 and 33.
  // Network 0's grid ends at 1.05, and its second x is 1.05 / 16 = 0.065625.
  const auto zero = ModelFactory::choose(net(0), 44100)->curve;
  EXPECT_FLOAT_EQ(zero[0], 0.0f);
  EXPECT_FLOAT_EQ(zero[1], 24.0f);
  EXPECT_FLOAT_EQ(zero[2], 0.065625f);
  EXPECT_FLOAT_EQ(zero[3], 21.5f);
  EXPECT_FLOAT_EQ(zero[32], 1.05f);
  EXPECT_FLOAT_EQ(zero[33], -3.5f);
  // Network 8 is expected to give the same values at both of these rates. Index 7 is the y of the
  // fourth point.
  for (const float rate : {44100.0f, 96000.0f}) {
    const auto eight = ModelFactory::choose(net(8), rate)->curve;
    EXPECT_FLOAT_EQ(eight[0], 0.25f);
    EXPECT_FLOAT_EQ(eight[7], 22.87f);
    EXPECT_FLOAT_EQ(eight[32], 1.0f);
    EXPECT_FLOAT_EQ(eight[33], 8.2f);
  }
  const auto grids = [](std::uint32_t n) { return ModelFactory::choose(net(n), 48000)->curve; };
  EXPECT_FLOAT_EQ(grids(2)[2], 1.0f / 16);
  EXPECT_FLOAT_EQ(grids(4)[0], 0.3f);
  EXPECT_FLOAT_EQ(grids(4)[32], 1.0f);
  for (std::uint32_t n = 0; n < 10; ++n) {
    const auto curve = grids(n);
    // Starting at 1 and stepping by 2 visits the y values only.
    for (std::size_t k = 1; k < curve.size(); k += 2) {
      EXPECT_GE(curve[k], -9.3f);
      EXPECT_LE(curve[k], 24.0f);
    }
  }
}

TEST(FxModelFactory, BuildsRunnersFromTheProgramsAtTheCataloguePaths) {
  GraphSandbox sandbox;
  WriteRecurrentVariants(sandbox, "RealtimeFX/Conditioned00_48k.mlmodelc/model");
  WriteRecurrentVariants(sandbox, "RealtimeFX/Single30_44k.mlmodelc/model");
  // The input has to be called input_1, the name by which a runner without conditioning finds its
  // input.
  sandbox.write("RealtimeFX/Plain20.mlmodelc/model.mil",
                "output y 1 1 32\ninput input_1 1 1 1 32\nscale y input_1 2\n");
  const auto zero = ModelFactory::createModelData(net(0), 48000, ModelFactory::Compile::useCache);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->model->numModels(), 7u);
  EXPECT_EQ(zero->curve, ModelFactory::choose(net(0), 48000)->curve);
  const auto plain = ModelFactory::createModelData(net(20), 22050, ModelFactory::Compile::useCache);
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->model->nonConditioned());
  EXPECT_EQ(plain->model->getModelParameter(), 133u);
  const auto thirty = ModelFactory::createModelData(net(30), 44100, ModelFactory::Compile::useCache);
  ASSERT_NE(thirty, nullptr);
  EXPECT_EQ(thirty->model->numModels(), 7u);
  EXPECT_TRUE(thirty->curve.empty());
  // Network 30 has no file at 48 kHz, so the null comes from the catalogue, before a program is
  // looked for.
  EXPECT_EQ(ModelFactory::createModelData(net(30), 48000, ModelFactory::Compile::useCache), nullptr);
  kit::ml::testing::LogCapture log;  // programs missing: nothing usable
  EXPECT_EQ(ModelFactory::createModelData(net(1), 48000, ModelFactory::Compile::useCache), nullptr);
}

TEST(FxModelFactory, CompileZeroBypassesTheCache) {
  GraphSandbox sandbox;
  WriteRecurrentVariants(sandbox, "RealtimeFX/Single24_44k.mlmodelc/model");
  // The cache name joins the stem of the program's folder and the stem of the program:
  // Single24_44k and model_32_transformed.
  const fs::path cached = sandbox.cache() / "Single24_44k_model_32_transformed.bnns";
  // The second pass would find a cache file if the first had left one, so both the reading and the
  // writing side of the bypass are covered.
  for (int k = 0; k < 2; ++k) {
    const auto data = ModelFactory::createModelData(net(24), 44100, ModelFactory::Compile::forceCompile);
    ASSERT_NE(data, nullptr);
    EXPECT_FALSE(data->model->loadedFromCache(0));
    EXPECT_FALSE(fs::exists(cached));
  }
  // The order matters: the first build finds an empty cache, compiles and writes, and the second
  // must then load what the first wrote.
  for (const bool from_cache : {false, true}) {
    const auto data = ModelFactory::createModelData(net(24), 44100, ModelFactory::Compile::useCache);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->model->loadedFromCache(0), from_cache);
    EXPECT_TRUE(fs::exists(cached));
  }
}

}  // namespace
