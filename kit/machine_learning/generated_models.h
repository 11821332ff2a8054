#pragma once
// The generated model classes of CWMachineLearning: for each network a model
// class that owns the loaded Model and offers typed loading and prediction, an
// input class and an output class that are feature providers with one member
// per feature.
//
// The pattern lives once, in GeneratedModel; a network adds its input and
// output classes, its resource name and, when it has them, makes the
// asynchronous predictions public. Failures follow the platform's rule: the
// synchronous operations answer null and fill `error` when one is given; the
// asynchronous ones hand (null, error) to their handler.
//
// A class finds its model as "<name>.mlmodelc" among the framework's own
// resources (frameworkBundle); when it is not there, the line
// "Could not load <name>.mlmodelc in the bundle resource" goes to the log
// (standard error) and loading fails.
//
// Thread-safe as the Model beneath (one prediction at a time per model).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/export.h"
#include "kit/machine_learning/ml_model.h"
#include "kit/platform/bundle.h"
#include "kit/platform/dispatch.h"

namespace CWMachineLearning {

// The framework's own bundle: the folder of the CWMachineLearning object
// (its Versions/A). Found once; a test or the model loader may replace it
// (nothing makes every lookup fail).
CW_EXPORT std::optional<kit::Bundle> frameworkBundle();
CW_EXPORT void setFrameworkBundle(std::optional<kit::Bundle> bundle);

}  // namespace CWMachineLearning

namespace kit::ml {

// "<resource>.mlmodelc" in the framework's bundle, or nothing after logging
// "Could not load <resource>.mlmodelc in the bundle resource".
CW_EXPORT std::optional<std::filesystem::path> ModelURLInFrameworkBundle(std::string_view resource);

// Derived names the model class, Input and Output its feature providers.
// Output::fromFeatures(provider) builds an output from a prediction.
// Derived::URLOfModelInThisBundle() says where its model lies.
template <class Derived, class Input, class Output>
class GeneratedModel {
 public:
  using DerivedHandler = std::function<void(std::shared_ptr<Derived> model, std::optional<ModelError> error)>;
  using OutputHandler = std::function<void(std::shared_ptr<Output> output, std::optional<ModelError> error)>;

  // The loaded model.
  const std::shared_ptr<Model>& model() const { return model_; }

  // Null for a null model.
  static std::shared_ptr<Derived> initWithMLModel(std::shared_ptr<Model> model) {
    if (!model) return nullptr;
    return std::shared_ptr<Derived>(new Derived(std::move(model)));
  }
  static std::shared_ptr<Derived> init() { return initWithContentsOfURL(Derived::URLOfModelInThisBundle(), nullptr); }
  static std::shared_ptr<Derived> initWithConfiguration(const ModelConfiguration& configuration, ModelError* error) {
    return initWithContentsOfURL(Derived::URLOfModelInThisBundle(), configuration, error);
  }
  static std::shared_ptr<Derived> initWithContentsOfURL(const std::optional<std::filesystem::path>& url,
                                                        ModelError* error) {
    return initWithContentsOfURL(url, ModelConfiguration{}, error);
  }
  static std::shared_ptr<Derived> initWithContentsOfURL(const std::optional<std::filesystem::path>& url,
                                                        const ModelConfiguration& configuration, ModelError* error) {
    try {
      return initWithMLModel(Model::modelWithContentsOfURL(RequireURL(url), configuration));
    } catch (const ModelError& e) {
      if (error) *error = e;
      return nullptr;
    }
  }

  static void loadWithConfiguration(const ModelConfiguration& configuration, DerivedHandler handler) {
    loadContentsOfURL(Derived::URLOfModelInThisBundle(), configuration, std::move(handler));
  }
  static void loadContentsOfURL(const std::optional<std::filesystem::path>& url,
                                const ModelConfiguration& configuration, DerivedHandler handler) {
    if (!url) {  // still answered on the queue, never inside the call
      kit::dispatch::Queue::global().async([handler = std::move(handler)] { handler(nullptr, NoURLError()); });
      return;
    }
    Model::loadContentsOfURL(*url, configuration,
                             [handler = std::move(handler)](std::shared_ptr<Model> model, std::optional<ModelError> e) {
                               handler(model ? initWithMLModel(std::move(model)) : nullptr, std::move(e));
                             });
  }

  std::shared_ptr<Output> predictionFromFeatures(const FeatureProvider& input, ModelError* error) const {
    return predictionFromFeatures(input, PredictionOptions{}, error);
  }
  std::shared_ptr<Output> predictionFromFeatures(const FeatureProvider& input, const PredictionOptions& options,
                                                 ModelError* error) const {
    try {
      return Output::fromFeatures(*model_->predictionFromFeatures(input, options));
    } catch (const ModelError& e) {
      if (error) *error = e;
      return nullptr;
    }
  }

  // One output per input, in input order; nothing when the batch fails.
  std::optional<std::vector<std::shared_ptr<Output>>> predictionsFromInputs(
      const std::vector<std::shared_ptr<Input>>& inputs, const PredictionOptions& options, ModelError* error) const {
    try {
      const std::vector<std::shared_ptr<const FeatureProvider>> batch(inputs.begin(), inputs.end());
      std::vector<std::shared_ptr<Output>> outputs;
      for (const auto& provider : model_->predictionsFromBatch(batch, options)) {
        outputs.push_back(Output::fromFeatures(*provider));
      }
      return outputs;
    } catch (const ModelError& e) {
      if (error) *error = e;
      return std::nullopt;
    }
  }

 protected:
  explicit GeneratedModel(std::shared_ptr<Model> model) : model_(std::move(model)) {}

  // Asynchronous predictions: a class that offers them makes them public.
  void predictionFromFeatures(std::shared_ptr<const FeatureProvider> input, OutputHandler handler) const {
    predictionFromFeatures(std::move(input), PredictionOptions{}, std::move(handler));
  }
  void predictionFromFeatures(std::shared_ptr<const FeatureProvider> input, PredictionOptions options,
                              OutputHandler handler) const {
    model_->predictionFromFeatures(
        std::move(input), std::move(options),
        [handler = std::move(handler)](std::shared_ptr<FeatureProvider> output, std::optional<ModelError> error) {
          handler(output ? Output::fromFeatures(*output) : nullptr, std::move(error));
        });
  }

 private:
  static ModelError NoURLError() {
    return ModelError("cannot load the model " + std::string(Derived::kResourceName) + ": no model URL");
  }
  static const std::filesystem::path& RequireURL(const std::optional<std::filesystem::path>& url) {
    if (!url) throw NoURLError();
    return *url;
  }

  std::shared_ptr<Model> model_;
};

}  // namespace kit::ml

// ---- DownbeatTrackerCondMPS: the conditioned beat and downbeat network ----
// In: "input_melspec" [1, frames, bins]. Out: "output_beats",
// "output_downbeats", "output_beats_no_downbeats" [1, frames, 1],
// "output_tempo" [1, frames, tempo classes], "output_bpb" [1, frames, bar classes].

class CW_EXPORT DownbeatTrackerCondMPSInput : public kit::ml::FeatureProvider {
 public:
  // initWithInput_melspec:
  explicit DownbeatTrackerCondMPSInput(std::shared_ptr<kit::ml::MultiArray> input_melspec)
      : input_melspec(std::move(input_melspec)) {}
  std::set<std::string> featureNames() const override;
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override;

  std::shared_ptr<kit::ml::MultiArray> input_melspec;
};

class CW_EXPORT DownbeatTrackerCondMPSOutput : public kit::ml::FeatureProvider {
 public:
  // initWithOutput_beats:output_downbeats:output_beats_no_downbeats:output_tempo:output_bpb:
  DownbeatTrackerCondMPSOutput(std::shared_ptr<kit::ml::MultiArray> output_beats,
                               std::shared_ptr<kit::ml::MultiArray> output_downbeats,
                               std::shared_ptr<kit::ml::MultiArray> output_beats_no_downbeats,
                               std::shared_ptr<kit::ml::MultiArray> output_tempo,
                               std::shared_ptr<kit::ml::MultiArray> output_bpb);
  // An output from a prediction's features (a missing feature stays null).
  static std::shared_ptr<DownbeatTrackerCondMPSOutput> fromFeatures(const kit::ml::FeatureProvider& features);
  std::set<std::string> featureNames() const override;
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override;

  std::shared_ptr<kit::ml::MultiArray> output_beats;
  std::shared_ptr<kit::ml::MultiArray> output_downbeats;
  std::shared_ptr<kit::ml::MultiArray> output_beats_no_downbeats;
  std::shared_ptr<kit::ml::MultiArray> output_tempo;
  std::shared_ptr<kit::ml::MultiArray> output_bpb;
};

class CW_EXPORT DownbeatTrackerCondMPS
    : public kit::ml::GeneratedModel<DownbeatTrackerCondMPS, DownbeatTrackerCondMPSInput,
                                     DownbeatTrackerCondMPSOutput> {
 public:
  static constexpr std::string_view kResourceName = "DownbeatTrackerCondMPS";
  static std::optional<std::filesystem::path> URLOfModelInThisBundle();

  using GeneratedModel::predictionFromFeatures;  // the asynchronous forms too
  std::shared_ptr<DownbeatTrackerCondMPSOutput> predictionFromInput_melspec(
      std::shared_ptr<kit::ml::MultiArray> input_melspec, kit::ml::ModelError* error) const;

 private:
  friend class GeneratedModel;
  explicit DownbeatTrackerCondMPS(std::shared_ptr<kit::ml::Model> model) : GeneratedModel(std::move(model)) {}
};

// ---- OnsetDetectionCNN: the onset network ----
// In: "input1" [3, 80, 15]: three log-compressed 80-band spectra, 15 frames
// centred on the frame to rate. Out: "output1", whose first value is that
// frame's onset activation.

class CW_EXPORT OnsetDetectionCNNInput : public kit::ml::FeatureProvider {
 public:
  // initWithInput1:
  explicit OnsetDetectionCNNInput(std::shared_ptr<kit::ml::MultiArray> input1) : input1(std::move(input1)) {}
  std::set<std::string> featureNames() const override;
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override;

  std::shared_ptr<kit::ml::MultiArray> input1;
};

class CW_EXPORT OnsetDetectionCNNOutput : public kit::ml::FeatureProvider {
 public:
  // initWithOutput1:
  explicit OnsetDetectionCNNOutput(std::shared_ptr<kit::ml::MultiArray> output1) : output1(std::move(output1)) {}
  // An output from a prediction's features (a missing feature stays null).
  static std::shared_ptr<OnsetDetectionCNNOutput> fromFeatures(const kit::ml::FeatureProvider& features);
  std::set<std::string> featureNames() const override;
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override;

  std::shared_ptr<kit::ml::MultiArray> output1;
};

// Synchronous predictions only.
class CW_EXPORT OnsetDetectionCNN
    : public kit::ml::GeneratedModel<OnsetDetectionCNN, OnsetDetectionCNNInput, OnsetDetectionCNNOutput> {
 public:
  static constexpr std::string_view kResourceName = "OnsetDetectionCNN";
  static std::optional<std::filesystem::path> URLOfModelInThisBundle();

  std::shared_ptr<OnsetDetectionCNNOutput> predictionFromInput1(std::shared_ptr<kit::ml::MultiArray> input1,
                                                                kit::ml::ModelError* error) const;

 private:
  friend class GeneratedModel;
  explicit OnsetDetectionCNN(std::shared_ptr<kit::ml::Model> model) : GeneratedModel(std::move(model)) {}
};

// ---- OnsetDetectionCNNStrip: the onset network over a strip of frames ----
// The same weights as OnsetDetectionCNN, no padding in time: "input1"
// [1, 3, 80, kFrames] gives in "output1" [1, kWindows] the activations of
// frames 7 .. kFrames - 8, each as the window network rates the 15 frames
// centred on it (to float rounding). Rating every frame of a long signal this
// way shares the convolutions' columns between neighbouring windows.
class CW_EXPORT OnsetDetectionCNNStrip
    : public kit::ml::GeneratedModel<OnsetDetectionCNNStrip, OnsetDetectionCNNInput, OnsetDetectionCNNOutput> {
 public:
  static constexpr std::string_view kResourceName = "OnsetDetectionCNNStrip";
  static constexpr std::int64_t kFrames = 270;
  static constexpr std::int64_t kWindows = kFrames - 14;
  static std::optional<std::filesystem::path> URLOfModelInThisBundle();

 private:
  friend class GeneratedModel;
  explicit OnsetDetectionCNNStrip(std::shared_ptr<kit::ml::Model> model) : GeneratedModel(std::move(model)) {}
};
