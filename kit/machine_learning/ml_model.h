#pragma once
// The model layer of CWMachineLearning: compiled network models, their float
// multi-arrays, feature providers, configurations and prediction options, in
// the shape of the platform model runtime the framework was written against.
// Names follow that runtime (camelCase), as the model classes built on it do.
//
// A compiled model is a folder "<name>.mlmodelc" holding "model.onnx", run on
// the CPU by the project's network runner. An in-process model (a C++
// callable) can be registered under a path instead, for tests: a registered
// path is found before the file system is asked.
//
// - Arrays hold 32-bit floats, row-major and contiguous, shared by reference
//   (std::shared_ptr), as the platform's arrays are.
// - Compute units are stored in the configuration and read back from a loaded
//   model; everything runs on the CPU here.
// - Output backings: a prediction whose options map an output name to an array
//   writes that output into the array, and the answer hands out that very
//   array. The backing must hold as many values as the output.
// - Asynchronous loads and predictions run on the dispatch layer's global queue
//   and answer through a handler there, never inside the call.
//
// Threads: a Model runs one prediction at a time (a lock inside), so one model
// may be shared by several threads; arrays and providers are used by one thread
// at a time. The registry is thread-safe.
//
// Errors: ModelError, with the reason, for a model that cannot be loaded and a
// prediction that fails (missing input, output not matching its backing, the
// runner's failure, an in-process model that throws).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kit/export.h"

namespace kit::ml {

class CW_EXPORT ModelError : public std::runtime_error {
 public:
  ModelError() : std::runtime_error("") {}
  using std::runtime_error::runtime_error;
};

// The platform's compute-units enumeration.
enum class ComputeUnits : std::int32_t { cpuOnly = 0, cpuAndGPU = 1, all = 2, cpuAndNeuralEngine = 3 };

// A float32 N-dimensional array.
class CW_EXPORT MultiArray {
 public:
  // Zero-filled. Throws ModelError for a negative extent or a size that does
  // not fit in memory.
  explicit MultiArray(std::vector<std::int64_t> shape);
  static std::shared_ptr<MultiArray> make(std::vector<std::int64_t> shape);

  const std::vector<std::int64_t>& shape() const { return shape_; }
  // Element strides of the row-major layout.
  std::vector<std::int64_t> strides() const;
  std::size_t count() const { return values_.size(); }
  float* data() { return values_.data(); }
  const float* data() const { return values_.data(); }
  std::span<float> values() { return values_; }
  std::span<const float> values() const { return values_; }

 private:
  std::vector<std::int64_t> shape_;
  std::vector<float> values_;
};

// Named features in, named features out. Every feature is a multi-array.
class CW_EXPORT FeatureProvider {
 public:
  virtual ~FeatureProvider();
  virtual std::set<std::string> featureNames() const = 0;
  // The feature of exactly that name (names compare exactly), or null.
  virtual std::shared_ptr<MultiArray> featureValueForName(std::string_view name) const = 0;
};

// A provider over a map of name to array; predictions answer with one.
class CW_EXPORT DictionaryFeatureProvider : public FeatureProvider {
 public:
  DictionaryFeatureProvider() = default;
  explicit DictionaryFeatureProvider(std::map<std::string, std::shared_ptr<MultiArray>, std::less<>> features)
      : features_(std::move(features)) {}
  std::set<std::string> featureNames() const override;
  std::shared_ptr<MultiArray> featureValueForName(std::string_view name) const override;

 private:
  std::map<std::string, std::shared_ptr<MultiArray>, std::less<>> features_;
};

struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;  // the platform's default
};

struct PredictionOptions {
  // Output name -> the array the prediction writes that output into.
  std::map<std::string, std::shared_ptr<MultiArray>, std::less<>> outputBackings;
};

class Model;
using ModelHandler = std::function<void(std::shared_ptr<Model> model, std::optional<ModelError> error)>;
using PredictionHandler =
    std::function<void(std::shared_ptr<FeatureProvider> output, std::optional<ModelError> error)>;

class CW_EXPORT Model : public std::enable_shared_from_this<Model> {
 public:
  struct Backend;

  // Loads the compiled model at `url` (or the in-process model registered
  // there) with `configuration`. Throws ModelError naming the url.
  static std::shared_ptr<Model> modelWithContentsOfURL(const std::filesystem::path& url,
                                                       const ModelConfiguration& configuration = {});
  // The same on the global queue; the handler gets (model, none) or (null, error).
  static void loadContentsOfURL(const std::filesystem::path& url, const ModelConfiguration& configuration,
                                ModelHandler handler);

  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  const ModelConfiguration& configuration() const { return configuration_; }
  // The model's feature names, in its own order.
  const std::vector<std::string>& inputNames() const;
  const std::vector<std::string>& outputNames() const;

  // One prediction: every input of the model is taken from `input`; every
  // output comes back, into its backing when `options` has one.
  std::shared_ptr<FeatureProvider> predictionFromFeatures(const FeatureProvider& input,
                                                          const PredictionOptions& options = {}) const;
  // The same on the global queue. The input and the options' backings are kept
  // alive until the handler has run.
  void predictionFromFeatures(std::shared_ptr<const FeatureProvider> input, PredictionOptions options,
                              PredictionHandler handler) const;
  // One prediction per input, in input order; the first failure fails the
  // batch. Output backings belong to single predictions: a batch with backings
  // is refused.
  std::vector<std::shared_ptr<FeatureProvider>> predictionsFromBatch(
      std::span<const std::shared_ptr<const FeatureProvider>> inputs, const PredictionOptions& options = {}) const;

 private:
  Model(std::shared_ptr<Backend> backend, ModelConfiguration configuration);
  std::shared_ptr<FeatureProvider> predict_locked(const FeatureProvider& input, const PredictionOptions& options) const;

  std::shared_ptr<Backend> backend_;
  ModelConfiguration configuration_;
  mutable std::mutex run_;
};

// ---- in-process models (tests) ----

// A model made of a C++ callable: given the inputs by name, it answers every
// output by name. Throwing fails the prediction with the exception's text.
struct InProcessModel {
  std::vector<std::string> inputNames;
  std::vector<std::string> outputNames;
  std::function<std::map<std::string, MultiArray>(const std::map<std::string, const MultiArray*>& inputs)> predict;
};

// Registers `model` under `url` (compared after making it absolute and
// normal), replacing what was registered there. Loads of that url get it.
CW_EXPORT void registerModel(const std::filesystem::path& url, InProcessModel model);
CW_EXPORT void unregisterModel(const std::filesystem::path& url);

// Registers for the life of the object.
class CW_EXPORT ModelRegistration {
 public:
  ModelRegistration(std::filesystem::path url, InProcessModel model);
  ~ModelRegistration();
  ModelRegistration(const ModelRegistration&) = delete;
  ModelRegistration& operator=(const ModelRegistration&) = delete;

 private:
  std::filesystem::path url_;
};

}  // namespace kit::ml
