// The model loader and the chord network wrapper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "kit/machine_learning/chords/chord_model.h"
#include "kit/machine_learning/chords/exports.h"
#include "kit/machine_learning/chords/model_loader.h"
#include "kit/machine_learning/testing/models.h"
#include "tb/files.h"

namespace CWMachineLearning {
namespace {

namespace fs = std::filesystem;
using kit::ml::MultiArray;

// A bundle folder holding an (empty) ChordModel.mlmodelc.
fs::path MakeModelBundle(const fs::path& folder) {
  const fs::path bundle = folder / "CWMachineLearningResources.bundle";
  // An empty folder is enough for the lookup tests, which only need the path to exist. The batch
  // test registers a stand-alone handler for this same path.
  fs::create_directories(bundle / "Contents" / "Resources" / "ChordModel.mlmodelc");
  return bundle;
}

// The shared loader's bundle, restored after the test.
class SharedBundleScope {
 public:
  // Restoring in the destructor also covers a test that a failed ASSERT leaves early; without it
  // the shared loader would keep pointing at a deleted temporary folder.
  SharedBundleScope() : saved_(MLModelLoader::shared().bundle()) {}
  ~SharedBundleScope() { MLModelLoader::shared().setBundle(saved_); }

 private:
  // May be empty, in which case having no bundle is the state that gets restored.
  std::optional<kit::Bundle> saved_;
};

TEST(MLModelLoader, DefaultBundleOutsideAndInsideTheTestHost) {
  const tb::files::TemporaryFolder temp(fs::temp_directory_path(), "loader-");
  // The test program's folder holds no model bundle.
  EXPECT_FALSE(MLModelLoader().bundle());
  EXPECT_FALSE(MLModelLoader().modelURL("ChordModel", "mlmodelc"));
  // In the unit-test host: the bundle beside the framework's own bundle.
  const fs::path bundle = MakeModelBundle(temp.path());
  fs::create_directories(temp.path() / "Framework");
  // The model bundle and the Framework folder are siblings in the temporary folder, which is the
  // arrangement the loader searches in this mode.
  const kit::ml::testing::FrameworkBundleScope framework(temp.path() / "Framework");
  ::setenv("TB_KIT_UNIT_TEST_HOST", "1", 1);
  // The loader chooses its bundle while being constructed, so the variable needs to be set only
  // around this line. It is cleared before the assertions, as a failing ASSERT would otherwise
  // leave it set for later tests.
  const MLModelLoader loader;
  ::unsetenv("TB_KIT_UNIT_TEST_HOST");
  ASSERT_TRUE(loader.bundle());
  EXPECT_EQ(loader.modelURL("ChordModel", "mlmodelc"), bundle / "Contents" / "Resources" / "ChordModel.mlmodelc");
  // A name with no folder in the bundle gives no URL, and load answers null instead of throwing.
  EXPECT_FALSE(loader.modelURL("ke77nsfms3_8024", "mlmodelc"));
  EXPECT_EQ(loader.load("ke77nsfms3_8024", "mlmodelc"), nullptr);
}

TEST(MLModelLoader, IvarWrittenByNameRedirectsTheNextLookup) {
  const SharedBundleScope restore;
  const tb::files::TemporaryFolder temp(fs::temp_directory_path(), "loader-");
  const fs::path bundle = MakeModelBundle(temp.path());
  const cwrt::Class cls = cwrt::Class::named("CWMachineLearning.MLModelLoader");
  // This is the same shared loader that the C++ calls below use, reached through the runtime by
  // class name; a write on one side must show on the other.
  const cwrt::Object shared = cls.send("shared", "@").as_object();
  ASSERT_TRUE(shared);
  const cwrt::Value url = cwrt::Value::url(bundle.string());
  // The field is written by its name and type code, so renaming it or changing its type would
  // break callers that go this way. The result 1 reports that the write was accepted.
  ASSERT_EQ(cwrt_ivar_set(shared.get(), "bundle", "u", &url.raw()), 1);
  const auto expected = bundle / "Contents" / "Resources" / "ChordModel.mlmodelc";
  EXPECT_EQ(MLModelLoader::shared().modelURL("ChordModel", "mlmodelc"), expected);
  EXPECT_EQ(ChordModel::modelFileURL(), expected);
  // The method called by name returns the same path as the C++ lookup, here compared as text.
  EXPECT_EQ(shared.send("modelURLForResource:withExtension:", "uss", cwrt::Value::string("ChordModel"),
                        cwrt::Value::string("mlmodelc")).as_string(),
            expected.string());
  EXPECT_EQ(cwrt::Value(cwrt_ivar_get(shared.get(), "bundle", "u")).as_string(), bundle.string());
  // A path where nothing exists, then none: no bundle, no URL.
  const cwrt::Value missing = cwrt::Value::url((temp.path() / "nothing").string());
  cwrt_ivar_set(shared.get(), "bundle", "u", &missing.raw());
  EXPECT_FALSE(ChordModel::modelFileURL());
  // A working bundle is put back first, so that the empty value written next has something to
  // clear. Without this step the check would pass on the state left by the missing path.
  MLModelLoader::shared().setBundle(kit::Bundle::at(bundle));
  const cwrt::Value none;
  cwrt_ivar_set(shared.get(), "bundle", "u", &none.raw());
  EXPECT_FALSE(MLModelLoader::shared().bundle());
  try {
    // With no bundle the load has to fail before any model is opened, and its message must name
    // the file that was sought.
    ChordModel::load(ChordModel::modelConfiguration());
    FAIL() << "loaded without a model";
  } catch (const kit::ml::ModelError& e) {
    EXPECT_NE(std::string(e.what()).find("ChordModel.mlmodelc"), std::string::npos) << e.what();
  }
}

// The arrays are compared by pointer, so the providers have to hand back the very arrays they were
// given. Arrays a and c share a shape, and comparing shapes would not reveal a mix-up between mask
// and chord_type.
TEST(ChordModel, FeatureProviders) {
  const auto a = MultiArray::make({1, 4}), b = MultiArray::make({1, 2, 4}), c = MultiArray::make({1, 4});
  const ChordModelInput input(a, b, c);
  EXPECT_EQ(input.featureNames(), (std::set<std::string>{"input", "beats", "segmentation"}));
  EXPECT_EQ(input.featureValueForName("beats"), b);
  // An output's name asked of the input gives null, as does an input's name asked of the output
  // further down.
  EXPECT_EQ(input.featureValueForName("mask"), nullptr);
  const ChordModelOutput output(a, b, c);
  EXPECT_EQ(output.featureNames(), (std::set<std::string>{"mask", "key", "chord_type"}));
  EXPECT_EQ(output.mask(), a);
  EXPECT_EQ(output.key(), b);
  EXPECT_EQ(output.chord_type(), c);
  EXPECT_EQ(output.featureValueForName("chord_type"), c);
  EXPECT_EQ(output.featureValueForName("input"), nullptr);
  EXPECT_EQ(ChordModel::modelConfiguration().computeUnits, kit::ml::ComputeUnits::cpuAndGPU);
}

TEST(ChordModel, BatchKeepsInputOrder) {
  const SharedBundleScope restore;
  const tb::files::TemporaryFolder temp(fs::temp_directory_path(), "chord-model-");
  const fs::path bundle = MakeModelBundle(temp.path());
  // Each output's mask holds the first audio sample of its input.
  const kit::ml::ModelRegistration registration(
      bundle / "Contents" / "Resources" / "ChordModel.mlmodelc",
      {{"input", "beats", "segmentation"}, {"mask", "key", "chord_type"}, [](const auto& inputs) {
         std::map<std::string, MultiArray> out;
         MultiArray mask({1, 1});
         // Copying the first audio sample into the mask marks each output with the input it came
         // from.
         mask.data()[0] = inputs.at("input")->data()[0];
         out.emplace("mask", std::move(mask));
         // One row of 35 key classes and one of 409 chord classes, matching the sizes of the
         // lookup tables.
         out.emplace("key", MultiArray({1, 1, 35}));
         out.emplace("chord_type", MultiArray({1, 1, 409}));
         return out;
       }});
  // The bundle must be set before the load, which resolves the path at that moment and so arrives
  // at the registered handler.
  MLModelLoader::shared().setBundle(kit::Bundle::at(bundle));
  const auto model = ChordModel::load(ChordModel::modelConfiguration());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->model()->configuration().computeUnits, kit::ml::ComputeUnits::cpuAndGPU);
  std::vector<std::shared_ptr<ChordModelInput>> inputs;
  // Two different marks, 7 and then 3, make a swapped pair visible in the masks.
  for (const float first : {7.0f, 3.0f}) {
    auto audio = MultiArray::make({1, 4});
    audio->data()[0] = first;
    inputs.push_back(std::make_shared<ChordModelInput>(audio, MultiArray::make({1, 2, 4}), MultiArray::make({1, 4})));
  }
  kit::ml::ModelError error;
  const auto outputs = model->predictionsFromInputs(inputs, {}, &error);
  ASSERT_TRUE(outputs) << error.what();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0]->mask()->data()[0], 7.0f);
  EXPECT_EQ((*outputs)[1]->mask()->data()[0], 3.0f);
  // the three-array form and the asynchronous form answer the same
  EXPECT_EQ(model->prediction(inputs[1]->input, inputs[1]->beats, inputs[1]->segmentation)->mask()->data()[0], 3.0f);
  std::promise<float> answered;
  // The callback may run on another thread. The promise it captures by reference stays alive
  // because the test waits for the answer below, and -1 stands for a failure since neither input
  // carries that mark.
  model->predictionFromFeatures(inputs[0], [&](std::shared_ptr<ChordModelOutput> output, auto error) {
    answered.set_value(output && !error ? output->mask()->data()[0] : -1.0f);
  });
  EXPECT_EQ(answered.get_future().get(), 7.0f);
}

TEST(ChordModel, CommittedTinyModelThroughTheRunner) {
  const SharedBundleScope restore;
  const tb::files::TemporaryFolder temp(fs::temp_directory_path(), "chord-model-");
  const fs::path bundle = temp.path() / "CWMachineLearningResources.bundle";
  // This bundle has Resources directly at its top, without the Contents level of the other tests,
  // and the loader has to find the model there too.
  fs::create_directories(bundle / "Resources");
  // The link gives the small committed model the file name that ChordModel looks for.
  fs::create_symlink(fs::path(CW_TEST_MODEL_BUNDLE) / "Contents" / "Resources" / "TBChordClassifier.mlmodelc",
                     bundle / "Resources" / "ChordModel.mlmodelc");
  MLModelLoader::shared().setBundle(kit::Bundle::at(bundle));
  const auto model = ChordModel::load(ChordModel::modelConfiguration());
  auto segmentation = MultiArray::make({1, 2584});
  // Each 1 marks a boundary frame. Three marks enclose two segments, which is the 2 expected in
  // the mask.
  for (const int f : {0, 100, 2000}) segmentation->data()[f] = 1.0f;
  const auto output =
      model->prediction(ChordModelInput(MultiArray::make({1, 1323000}), MultiArray::make({1, 2, 2584}), segmentation));
  ASSERT_TRUE(output->mask() && output->key() && output->chord_type());
  EXPECT_EQ(output->mask()->values()[0], 2.0f);  // three marks, two segments
  EXPECT_EQ(output->key()->shape(), (std::vector<std::int64_t>{1, 2584, 35}));
  EXPECT_EQ(output->chord_type()->shape(), (std::vector<std::int64_t>{1, 2584, 409}));
  // The first, second and last rows are sampled. With a leading dimension of 1, row r starts at r
  // * 35 in the key array and at r * 409 in the chord array; class 1 has to win in both.
  for (const std::int64_t row : {0, 1, 2583}) {
    const float* key = output->key()->data() + row * 35;
    const float* chord = output->chord_type()->data() + row * 409;
    EXPECT_EQ(std::max_element(key, key + 35) - key, 1) << row;
    EXPECT_EQ(std::max_element(chord, chord + 409) - chord, 1) << row;
  }
}

}  // namespace
}  // namespace CWMachineLearning
