/*
 * Exercises model loading and prediction end to end, mostly without a network on disk. Most model
 * tests register the arithmetic function from `doubler` under an invented path, load that path
 * through `Model`, and feed it one named array wrapped in a feature provider. The registration has
 * to stay alive until the load is done, because its destruction removes the path again. The
 * function adds its own call count to the result, so a test sees the order of predictions as well
 * as their values. One test loads a real compiled folder instead, and checks names and shapes
 * rather than numbers.
 */
#include "kit/machine_learning/ml_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "kit/machine_learning/generated_models.h"
#include "tb/files.h"

namespace {

using kit::ml::ComputeUnits;
using kit::ml::DictionaryFeatureProvider;
using kit::ml::FeatureProvider;
using kit::ml::InProcessModel;
using kit::ml::Model;
using kit::ml::ModelError;
using kit::ml::ModelRegistration;
using kit::ml::MultiArray;
namespace fs = std::filesystem;

// Wraps one named array as the whole input of a prediction. A name other than "x" is how the
// missing-input case is made for the doubler.
std::shared_ptr<DictionaryFeatureProvider> features(std::string name, std::shared_ptr<MultiArray> array) {
  return std::make_shared<DictionaryFeatureProvider>(
      std::map<std::string, std::shared_ptr<MultiArray>, std::less<>>{{std::move(name), std::move(array)}});
}

std::shared_ptr<MultiArray> filled(std::vector<std::int64_t> shape, float value) {
  auto array = MultiArray::make(std::move(shape));
  for (float& v : array->values()) v = value;
  return array;
}

// "y" = 2 × "x" + the number of calls so far; a NaN in "x" fails the prediction.
InProcessModel doubler() {
  // The count lives behind a shared pointer so that copies of the closure advance the same
  // counter, and so that the non-mutable lambda can change it. Each call of `doubler` starts a new
  // count at 0, which keeps tests independent of each other.
  auto calls = std::make_shared<int>(0);
  return {{"x"}, {"y"}, [calls](const std::map<std::string, const MultiArray*>& in) {
            const MultiArray& x = *in.at("x");
            MultiArray y(x.shape());
            for (std::size_t i = 0; i < x.count(); ++i) {
              // This is a plain runtime_error on purpose: the failure test expects it to arrive as
              // a ModelError that still carries this text.
              if (std::isnan(x.data()[i])) throw std::runtime_error("not a number in x");
              y.data()[i] = 2 * x.data()[i] + float(*calls);
            }
            // Advanced after the loop, so all elements of one call get the same offset and a call
            // that throws on NaN is not counted. The counter is a plain int, so predictions on one
            // doubler must not overlap.
            ++*calls;
            return std::map<std::string, MultiArray>{{"y", std::move(y)}};
          }};
}

TEST(MultiArray, ZeroFilledRowMajorAndRefusesNegativeExtents) {
  MultiArray a({1, 3, 4});
  EXPECT_EQ(a.count(), 12u);
  // A stride is the product of the extents to its right: 3 × 4 = 12, then 4, then 1. Element (0,
  // 2, 3) is therefore at 2 × 4 + 3 = 11, the last of the 12.
  EXPECT_EQ(a.strides(), (std::vector<std::int64_t>{12, 4, 1}));
  for (float v : a.values()) EXPECT_EQ(v, 0.0f);
  // A zero extent is a valid empty array; only negative extents and unrepresentable sizes are
  // refused.
  EXPECT_EQ(MultiArray({0, 5}).count(), 0u);
  EXPECT_THROW(MultiArray({2, -1}), ModelError);
  // The product is 2^80, which would wrap to 0 in 64-bit arithmetic and pass for an empty array,
  // so the size check has to catch the overflow itself.
  EXPECT_THROW(MultiArray({1LL << 40, 1LL << 40}), ModelError);
}

TEST(Model, CompiledModelFolderRunsThroughTheNetworkRunner) {
  const auto url = DownbeatTrackerCondMPS::URLOfModelInThisBundle();
  // Fatal, because the next steps dereference the optional.
  ASSERT_TRUE(url.has_value());
  kit::ml::ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  const auto model = Model::modelWithContentsOfURL(*url, configuration);
  EXPECT_EQ(model->configuration().computeUnits, ComputeUnits::cpuOnly);
  EXPECT_EQ(model->inputNames(), std::vector<std::string>{"input_melspec"});
  EXPECT_EQ(model->outputNames().size(), 5u);

  // The values are arbitrary; what matters is that a full-size input runs and that the 4096 extent
  // comes back in the tempo output, with 251 values for each step.
  const auto output = model->predictionFromFeatures(*features("input_melspec", filled({1, 4096, 131}, 0.5f)));
  ASSERT_TRUE(output);
  EXPECT_EQ(output->featureValueForName("output_tempo")->shape(), (std::vector<std::int64_t>{1, 4096, 251}));
}

TEST(Model, OutputBackingsReceiveTheOutputAndAreHandedBack) {
  ModelRegistration registration("/in-process/doubler.mlmodelc", doubler());
  const auto model = Model::modelWithContentsOfURL("/in-process/doubler.mlmodelc");
  const auto backing = MultiArray::make({2, 3});
  kit::ml::PredictionOptions options;
  options.outputBackings["y"] = backing;

  const auto output = model->predictionFromFeatures(*features("x", filled({2, 3}, 1.5f)), options);
  // Compares the shared pointers, not the contents: the caller must get its own array back, not an
  // equal copy.
  EXPECT_EQ(output->featureValueForName("y"), backing);  // the very array
  // 2 × 1.5 plus a call count of 0, as this is the first prediction on this registration.
  for (float v : backing->values()) EXPECT_EQ(v, 3.0f);

  // A backing of another size is a failed prediction, not a partial copy.
  options.outputBackings["y"] = MultiArray::make({5});
  // The 2 × 3 input yields 6 elements and the backing holds 5.
  EXPECT_THROW(model->predictionFromFeatures(*features("x", filled({2, 3}, 1.0f)), options), ModelError);
}

// Runs each failure from a table and checks two things: that the exception type is ModelError,
// whatever went wrong underneath, and that its message names the cause.
TEST(Model, FailuresAreModelErrorsWithTheReason) {
  ModelRegistration registration("/in-process/doubler.mlmodelc", doubler());
  const auto model = Model::modelWithContentsOfURL("/in-process/doubler.mlmodelc");

  // One failure: a label for the trace, the call that must throw, and a fragment that its message
  // must contain.
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* says;
  };
  tb::files::TemporaryFolder scratch(fs::temp_directory_path(), "cw-ml-");
  // Two different load failures are needed: this folder exists but holds no readable graph, while
  // None.mlmodelc is never created.
  fs::create_directories(scratch.path() / "Broken.mlmodelc");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // load reads the file.
  std::ofstream(scratch.path() / "Broken.mlmodelc" / "model.onnx") << "not a graph";
  // The lambdas capture by reference, so the model, its registration and the scratch folder must
  // be declared before the table and outlive it.
  const Case cases[] = {
      {"missing input", [&] { model->predictionFromFeatures(*features("z", filled({1}, 0))); }, "\"x\" is missing"},
      {"model throws", [&] { model->predictionFromFeatures(*features("x", filled({1}, NAN))); }, "not a number"},
      {"no folder", [&] { Model::modelWithContentsOfURL(scratch.path() / "None.mlmodelc"); }, "None.mlmodelc"},
      {"not a graph", [&] { Model::modelWithContentsOfURL(scratch.path() / "Broken.mlmodelc"); }, "Broken.mlmodelc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A try block instead of EXPECT_THROW, because the message is checked too. An exception of
    // another type is not caught here; it leaves the loop and GoogleTest reports it as a failure
    // of the test.
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const ModelError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(Model, RegistryComparesNormalPathsAndUnregisters) {
  {
    // Dropping "./", folding "models/.." and ignoring the final slash turns this into
    // /in-process/doubler.mlmodelc, the spelling used for the load.
    ModelRegistration registration("/in-process/./models/../doubler.mlmodelc/", doubler());
    EXPECT_NO_THROW(Model::modelWithContentsOfURL("/in-process/doubler.mlmodelc"));
  }
  // The registration went out of scope with the block, so the same path that just loaded must now
  // fail.
  EXPECT_THROW(Model::modelWithContentsOfURL("/in-process/doubler.mlmodelc"), ModelError);
}

TEST(Model, BatchKeepsInputOrderAndFailsWhole) {
  ModelRegistration registration("/in-process/doubler.mlmodelc", doubler());
  const auto model = Model::modelWithContentsOfURL("/in-process/doubler.mlmodelc");
  std::vector<std::shared_ptr<const FeatureProvider>> batch;
  // Each item is its own provider with a one-element array, so an output can be matched to its
  // input by value.
  for (float v : {1.0f, 2.0f, 3.0f}) batch.push_back(features("x", filled({1}, v)));
  const auto outputs = model->predictionsFromBatch(batch);
  // Fatal, since the loop below indexes three outputs.
  ASSERT_EQ(outputs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The expected values are 2 × 1 + 0 = 2, 2 × 2 + 1 = 5 and 2 × 3 + 2 = 8. The added count
    // shows that the items were also run in input order, not just returned in it.
    EXPECT_EQ(outputs[i]->featureValueForName("y")->data()[0], 2.0f * float(i + 1) + float(i)) << i;
  }

  // The bad item sits between two good ones, so the throw shows that the results of the good ones
  // are not handed out on their own.
  batch[1] = features("x", filled({1}, NAN));
  EXPECT_THROW(model->predictionsFromBatch(batch), ModelError);
  kit::ml::PredictionOptions backed;
  backed.outputBackings["y"] = MultiArray::make({1});
  EXPECT_THROW(model->predictionsFromBatch(batch, backed), ModelError);
}

TEST(Model, AsynchronousWorkAnswersOnAnotherThread) {
  ModelRegistration registration("/in-process/doubler.mlmodelc", doubler());
  const auto caller = std::this_thread::get_id();

  // The callback hands over both the model and the id of the thread it ran on, which can only be
  // read from inside the callback.
  std::promise<std::pair<std::shared_ptr<Model>, std::thread::id>> loaded;
  Model::loadContentsOfURL("/in-process/doubler.mlmodelc", {}, [&](std::shared_ptr<Model> m, auto error) {
    // EXPECT, not ASSERT: a fatal assertion would return from the callback before the promise is
    // set, and the waiting test would hang.
    EXPECT_FALSE(error.has_value());
    loaded.set_value({std::move(m), std::this_thread::get_id()});
  });
  // Blocks until the callback has delivered, which also keeps the promise it captured by reference
  // alive for long enough.
  auto [model, load_thread] = loaded.get_future().get();
  ASSERT_TRUE(model);
  EXPECT_NE(load_thread, caller);

  std::promise<float> predicted;
  model->predictionFromFeatures(features("x", filled({1}, 4.0f)), {}, [&](auto output, auto error) {
    EXPECT_FALSE(error.has_value());
    // The promise is fulfilled on failure too. -1 cannot be mistaken for the expected 8, so a
    // missing output fails the test instead of blocking it.
    predicted.set_value(output ? output->featureValueForName("y")->data()[0] : -1.0f);
  });
  model.reset();  // the work holds the model
  // 2 × 4 with a call count of 0: loading the model did not run a prediction.
  EXPECT_EQ(predicted.get_future().get(), 8.0f);

  std::promise<std::string> failed;
  // Nothing is registered under this path. The failure has to come through the callback, with a
  // null model and an error that names the path, rather than as an exception in the caller.
  Model::loadContentsOfURL("/in-process/none.mlmodelc", {}, [&](std::shared_ptr<Model> m, auto error) {
    failed.set_value(!m && error ? error->what() : "");
  });
  EXPECT_NE(failed.get_future().get().find("none.mlmodelc"), std::string::npos);
}

}  // namespace
