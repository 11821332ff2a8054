#pragma once
// The chord network "ChordModel.mlmodelc", found through the shared model
// loader, with its typed input and output.
//   in:  "input" [1, 1323000] mono audio at 22050 Hz,
//        "beats" [1, 2, 2584] beat (row 0) and downbeat (row 1) frames,
//        "segmentation" [1, 2584] segment-boundary frames;
//   out: "mask" (sums to the number of segment rows), "key" [1, rows, key classes],
//        "chord_type" [1, rows, chord classes].
// Loading and prediction errors come back unchanged (kit::ml::ModelError).
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kit/export.h"
#include "kit/machine_learning/generated_models.h"
#include "kit/machine_learning/ml_model.h"

namespace CWMachineLearning {

class CW_EXPORT ChordModelInput : public kit::ml::FeatureProvider {
 public:
  ChordModelInput(std::shared_ptr<kit::ml::MultiArray> input, std::shared_ptr<kit::ml::MultiArray> beats,
                  std::shared_ptr<kit::ml::MultiArray> segmentation)
      : input(std::move(input)), beats(std::move(beats)), segmentation(std::move(segmentation)) {}
  std::set<std::string> featureNames() const override;
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override;

  std::shared_ptr<kit::ml::MultiArray> input;
  std::shared_ptr<kit::ml::MultiArray> beats;
  std::shared_ptr<kit::ml::MultiArray> segmentation;
};

class CW_EXPORT ChordModelOutput : public kit::ml::FeatureProvider {
 public:
  explicit ChordModelOutput(std::shared_ptr<const kit::ml::FeatureProvider> provider)
      : provider(std::move(provider)) {}
  // init(mask:key:chord_type:): a dictionary provider of the three.
  ChordModelOutput(std::shared_ptr<kit::ml::MultiArray> mask, std::shared_ptr<kit::ml::MultiArray> key,
                   std::shared_ptr<kit::ml::MultiArray> chord_type);
  static std::shared_ptr<ChordModelOutput> fromFeatures(const kit::ml::FeatureProvider& features);

  // The feature of that name from the provider; null when it lacks it.
  std::shared_ptr<kit::ml::MultiArray> mask() const { return provider->featureValueForName("mask"); }
  std::shared_ptr<kit::ml::MultiArray> key() const { return provider->featureValueForName("key"); }
  std::shared_ptr<kit::ml::MultiArray> chord_type() const { return provider->featureValueForName("chord_type"); }
  std::set<std::string> featureNames() const override { return provider->featureNames(); }
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override {
    return provider->featureValueForName(name);
  }

  std::shared_ptr<const kit::ml::FeatureProvider> provider;
};

class CW_EXPORT ChordModel : public kit::ml::GeneratedModel<ChordModel, ChordModelInput, ChordModelOutput> {
 public:
  static constexpr std::string_view kResourceName = "ChordModel";
  // Compute units 1 (CPU and GPU; everything runs on the CPU here).
  static kit::ml::ModelConfiguration modelConfiguration();
  // "ChordModel.mlmodelc" through the shared loader's bundle as it is now.
  static std::optional<std::filesystem::path> modelFileURL();
  static std::optional<std::filesystem::path> URLOfModelInThisBundle() { return modelFileURL(); }

  // init(configuration:): throws kit::ml::ModelError, naming "ChordModel.mlmodelc"
  // when the loader finds no model.
  static std::shared_ptr<ChordModel> load(const kit::ml::ModelConfiguration& configuration);
  // prediction(input:options:); throws kit::ml::ModelError.
  std::shared_ptr<ChordModelOutput> prediction(const ChordModelInput& input,
                                               const kit::ml::PredictionOptions& options = {}) const;
  // prediction(input:beats:segmentation:): the same with the input built from the three arrays.
  std::shared_ptr<ChordModelOutput> prediction(std::shared_ptr<kit::ml::MultiArray> input,
                                               std::shared_ptr<kit::ml::MultiArray> beats,
                                               std::shared_ptr<kit::ml::MultiArray> segmentation) const;
  using GeneratedModel::predictionFromFeatures;  // the asynchronous forms too

 private:
  friend class GeneratedModel;
  explicit ChordModel(std::shared_ptr<kit::ml::Model> model) : GeneratedModel(std::move(model)) {}
};

}  // namespace CWMachineLearning
