/*
 * Loads models and runs predictions on named float arrays. A load asks the process-wide registry
 * first and the disk second, and wraps what it finds in a Backend, so the prediction code is the
 * same for both kinds. A prediction collects the backend's inputs by name, runs it, and moves or
 * copies the results into a DictionaryFeatureProvider. Two separate locks are involved: the
 * registry's guards its map, and a model's run_ lets one prediction through at a time. The
 * asynchronous forms call the synchronous ones on the global queue and turn exceptions into the
 * handler's error.
 */
#include "kit/machine_learning/ml_model.h"

#include <cstring>
#include <exception>
#include <limits>
#include <system_error>
#include <utility>

#include "kit/platform/dispatch.h"
#include "tb/network.h"
#include "tb/tensor.h"

namespace kit::ml {

namespace fs = std::filesystem;

// ---- arrays and providers -------------------------------------------------------------

MultiArray::MultiArray(std::vector<std::int64_t> shape) : shape_(std::move(shape)) {
  // Starting from 1 makes an empty shape a single value. {1, 4096, 13} gives 53248.
  std::size_t count = 1;
  for (const std::int64_t extent : shape_) {
    if (extent < 0) throw ModelError("multi-array extents must not be negative");
    const auto e = static_cast<std::size_t>(extent);
    // Dividing the limit keeps the check itself from overflowing, and it counts bytes, not
    // elements. A zero extent is left out to avoid dividing by zero; it makes the count 0, and
    // later extents then pass, though a negative one is still refused.
    if (e != 0 && count > std::numeric_limits<std::size_t>::max() / sizeof(float) / e) {
      throw ModelError("multi-array too large");
    }
    count *= e;
  }
  values_.assign(count, 0.0f);
}

std::shared_ptr<MultiArray> MultiArray::make(std::vector<std::int64_t> shape) {
  return std::make_shared<MultiArray>(std::move(shape));
}

std::vector<std::int64_t> MultiArray::strides() const {
  std::vector<std::int64_t> strides(shape_.size(), 1);
  // Works backwards from the last stride, which is 1: shape {3, 80, 15} gives {1200, 15, 1}. The
  // bound i > 1 keeps i - 2 in range for shapes of one extent or none.
  for (std::size_t i = shape_.size(); i > 1; --i) strides[i - 2] = strides[i - 1] * shape_[i - 1];
  return strides;
}

FeatureProvider::~FeatureProvider() = default;

std::set<std::string> DictionaryFeatureProvider::featureNames() const {
  std::set<std::string> names;
  for (const auto& entry : features_) names.insert(entry.first);
  return names;
}

// The map's transparent comparison finds a string_view without building a string. A name stored
// with a null array reads the same as an absent one.
std::shared_ptr<MultiArray> DictionaryFeatureProvider::featureValueForName(std::string_view name) const {
  const auto it = features_.find(name);
  return it == features_.end() ? nullptr : it->second;
}

// ---- backends -------------------------------------------------------------------------

struct Model::Backend {
  virtual ~Backend() = default;
  // Model passes these references on to its callers, so a backend must return lists it owns, not
  // temporaries.
  virtual const std::vector<std::string>& inputs() const = 0;
  virtual const std::vector<std::string>& outputs() const = 0;
  // Every output by name; `shapes` gives the shape wanted for some of them.
  virtual std::map<std::string, MultiArray> run(const std::map<std::string, const MultiArray*>& inputs,
                                                const std::map<std::string, std::vector<std::int64_t>>& shapes) = 0;
};

namespace {

// Translates between arrays and the runner's tensors, copying the results out so that the answer
// does not depend on the runner's memory.
class NetworkBackend final : public Model::Backend {
 public:
  explicit NetworkBackend(tb::network::Network network) : network_(std::move(network)) {}
  const std::vector<std::string>& inputs() const override { return network_.input_names(); }
  const std::vector<std::string>& outputs() const override { return network_.output_names(); }

  std::map<std::string, MultiArray> run(const std::map<std::string, const MultiArray*>& inputs,
                                        const std::map<std::string, std::vector<std::int64_t>>& shapes) override {
    tb::TensorMap tensors;
    for (const auto& [name, array] : inputs) {
      tensors.emplace(name, tb::Tensor::from<float>(array->shape(), array->values()));
    }
    tb::TensorMap results = network_.run(tensors);
    std::map<std::string, MultiArray> answer;
    for (auto& [name, tensor] : results) {
      const auto wanted = shapes.find(name);
      // A backing of shape {4096} turns an output of {1, 4096, 1} into {4096}. When the element
      // counts differ, the output keeps its own shape, and predict_locked later rejects it with
      // both shapes in the message.
      if (wanted != shapes.end() && tb::element_count(wanted->second) == tensor.size()) tensor.reshape(wanted->second);
      MultiArray array(tensor.shape());
      const auto values = tensor.values<float>();
      // An empty output may have null data pointers, which memcpy does not allow even for zero
      // bytes.
      if (!values.empty()) std::memcpy(array.data(), values.data(), values.size() * sizeof(float));
      answer.emplace(name, std::move(array));
    }
    return answer;
  }

 private:
  tb::network::Network network_;
};

// Ignores the wanted shapes, so outputs keep the shape the callable gave them; copying into a
// backing needs only an equal count.
class InProcessBackend final : public Model::Backend {
 public:
  explicit InProcessBackend(InProcessModel model) : model_(std::move(model)) {}
  const std::vector<std::string>& inputs() const override { return model_.inputNames; }
  const std::vector<std::string>& outputs() const override { return model_.outputNames; }
  std::map<std::string, MultiArray> run(const std::map<std::string, const MultiArray*>& inputs,
                                        const std::map<std::string, std::vector<std::int64_t>>&) override {
    return model_.predict(inputs);
  }

 private:
  InProcessModel model_;
};

// Registration, removal and lookup must all go through this key, or equal paths would miss one
// another. "/a/../b.mlmodelc/" becomes "/b.mlmodelc". The work is on the text of the path, so
// nothing has to exist there and symbolic links are not followed.
fs::path registry_key(const fs::path& url) {
  std::error_code ec;
  fs::path key = fs::absolute(url, ec).lexically_normal();
  if (ec) key = url.lexically_normal();
  if (!key.has_filename() && key.has_parent_path()) key = key.parent_path();  // "x.mlmodelc/" is "x.mlmodelc"
  return key;
}

struct Registry {
  std::mutex lock;
  std::map<fs::path, std::shared_ptr<const InProcessModel>> models;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: models may load from static destructors
  return *r;
}

// Returns shared ownership, so the entry stays valid for the caller even if another thread removes
// it once the lock is released.
std::shared_ptr<const InProcessModel> registered(const fs::path& url) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  const auto it = r.models.find(registry_key(url));
  return it == r.models.end() ? nullptr : it->second;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

// ---- models ---------------------------------------------------------------------------

Model::Model(std::shared_ptr<Backend> backend, ModelConfiguration configuration)
    : backend_(std::move(backend)), configuration_(configuration) {}

Model::~Model() = default;

std::shared_ptr<Model> Model::modelWithContentsOfURL(const fs::path& url, const ModelConfiguration& configuration) {
  if (auto in_process = registered(url)) {
    // The loaded model gets its own copy of the registered one, so replacing or unregistering the
    // path later does not change it. Plain `new` is needed because make_shared cannot reach the
    // private constructor.
    return std::shared_ptr<Model>(new Model(std::make_shared<InProcessBackend>(*in_process), configuration));
  }
  std::error_code ec;
  const fs::path graph = url / "model.onnx";
  // With the error code, a path that cannot be examined counts as no file instead of throwing a
  // filesystem error, so callers get the ModelError below.
  if (!fs::is_regular_file(graph, ec)) {
    throw ModelError("cannot load the model at " + url.string() + ": no compiled model (model.onnx) there");
  }
  try {
    auto backend = std::make_shared<NetworkBackend>(tb::network::Network::from_file(graph));
    return std::shared_ptr<Model>(new Model(std::move(backend), configuration));
  } catch (const std::exception& e) {
    throw ModelError("cannot load the model at " + url.string() + ": " + e.what());
  }
}

void Model::loadContentsOfURL(const fs::path& url, const ModelConfiguration& configuration, ModelHandler handler) {
  // The call returns before this work runs, so url and configuration are captured by value.
  kit::dispatch::Queue::global().async([url, configuration, handler = std::move(handler)] {
    std::shared_ptr<Model> model;
    std::optional<ModelError> error;
    try {
      model = modelWithContentsOfURL(url, configuration);
    } catch (const ModelError& e) {
      error = e;
    } catch (const std::exception& e) {
      error = ModelError(e.what());
    }
    // Called outside the try block, so an exception thrown by the handler is not mistaken for a
    // failed load and does not lead to a second call.
    handler(std::move(model), std::move(error));
  });
}

const std::vector<std::string>& Model::inputNames() const { return backend_->inputs(); }
const std::vector<std::string>& Model::outputNames() const { return backend_->outputs(); }

std::shared_ptr<FeatureProvider> Model::predictionFromFeatures(const FeatureProvider& input,
                                                               const PredictionOptions& options) const {
  // The mutex is not recursive: an in-process callable must not make a synchronous prediction on
  // the model that is running it.
  std::lock_guard<std::mutex> hold(run_);
  return predict_locked(input, options);
}

// The caller must hold run_. Keeping the lock out of here lets a batch take it once for many
// inputs.
std::shared_ptr<FeatureProvider> Model::predict_locked(const FeatureProvider& input,
                                                       const PredictionOptions& options) const {
  std::vector<std::shared_ptr<MultiArray>> held;  // keeps the input arrays alive during the run
  std::map<std::string, const MultiArray*> inputs;
  // The backend's list decides what is read, so extra features in the provider are ignored.
  for (const std::string& name : backend_->inputs()) {
    std::shared_ptr<MultiArray> array = input.featureValueForName(name);
    if (!array) throw ModelError("prediction failed: the input \"" + name + "\" is missing");
    inputs.emplace(name, array.get());
    held.push_back(std::move(array));
  }
  std::map<std::string, std::vector<std::int64_t>> shapes;
  // A null backing counts as none. Only the shapes go to the backend; the arrays are filled after
  // the run.
  for (const auto& [name, backing] : options.outputBackings) {
    if (backing) shapes.emplace(name, backing->shape());
  }

  std::map<std::string, MultiArray> outputs;
  try {
    outputs = backend_->run(inputs, shapes);
  } catch (const ModelError&) {
    // Passed on unchanged, so its text does not get the prefix added to other exceptions below.
    throw;
  } catch (const std::exception& e) {
    throw ModelError(std::string("prediction failed: ") + e.what());
  }

  std::map<std::string, std::shared_ptr<MultiArray>, std::less<>> features;
  for (auto& [name, array] : outputs) {
    const auto backing = options.outputBackings.find(name);
    if (backing == options.outputBackings.end() || !backing->second) {
      features.emplace(name, std::make_shared<MultiArray>(std::move(array)));
      continue;
    }
    MultiArray& target = *backing->second;
    // Counts are compared, not shapes, since the copy is flat. Outputs are handled in name order,
    // so when one does not fit, backings of earlier names have already been written.
    if (target.count() != array.count()) {
      throw ModelError("prediction failed: the output \"" + name + "\" of shape " + shape_text(array.shape()) +
                       " does not fit its backing of shape " + shape_text(target.shape()));
    }
    if (array.count() != 0) std::memcpy(target.data(), array.data(), array.count() * sizeof(float));
    features.emplace(name, backing->second);
  }
  return std::make_shared<DictionaryFeatureProvider>(std::move(features));
}

void Model::predictionFromFeatures(std::shared_ptr<const FeatureProvider> input, PredictionOptions options,
                                   PredictionHandler handler) const {
  // The caller may release the model before the work runs: the work holds it.
  kit::dispatch::Queue::global().async(
      [self = shared_from_this(), input = std::move(input), options = std::move(options),
       handler = std::move(handler)] {
        std::shared_ptr<FeatureProvider> output;
        std::optional<ModelError> error;
        try {
          // Takes run_ on the queue's thread, so the caller is not blocked while another
          // prediction runs.
          output = self->predictionFromFeatures(*input, options);
        } catch (const ModelError& e) {
          error = e;
        } catch (const std::exception& e) {
          error = ModelError(e.what());
        }
        handler(std::move(output), std::move(error));
      });
}

std::vector<std::shared_ptr<FeatureProvider>> Model::predictionsFromBatch(
    std::span<const std::shared_ptr<const FeatureProvider>> inputs, const PredictionOptions& options) const {
  // Backings go by output name alone, so the entries of a batch would overwrite one another in the
  // same array.
  if (!options.outputBackings.empty()) {
    throw ModelError("prediction failed: output backings are not used for batch predictions");
  }
  // Held for the whole batch, so predictions from other threads wait until it ends. An empty batch
  // gives an empty answer.
  std::lock_guard<std::mutex> hold(run_);
  std::vector<std::shared_ptr<FeatureProvider>> outputs;
  outputs.reserve(inputs.size());
  for (const auto& input : inputs) {
    if (!input) throw ModelError("prediction failed: a batch entry is empty");
    outputs.push_back(predict_locked(*input, options));
  }
  return outputs;
}

// ---- registry -------------------------------------------------------------------------

void registerModel(const fs::path& url, InProcessModel model) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  r.models[registry_key(url)] = std::make_shared<const InProcessModel>(std::move(model));
}

void unregisterModel(const fs::path& url) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.lock);
  // Erasing a path that was not registered does nothing.
  r.models.erase(registry_key(url));
}

ModelRegistration::ModelRegistration(fs::path url, InProcessModel model) : url_(std::move(url)) {
  // Uses the member because the parameter has already been moved from.
  registerModel(url_, std::move(model));
}

// Removal goes by path alone: an entry that has since replaced this one under the same path is
// removed too.
ModelRegistration::~ModelRegistration() { unregisterModel(url_); }

}  // namespace kit::ml
