/*
 * Ties the general model runtime to the chord network by mapping typed arrays to and from the
 * feature names the network uses. Loading asks the shared loader for the model's location each
 * time, so a changed bundle takes effect at the next load. A prediction wraps three arrays as
 * named inputs, runs the model and gathers the three named outputs into a typed result.
 */
#include "kit/machine_learning/chords/chord_model.h"

#include "kit/machine_learning/chords/model_loader.h"

namespace CWMachineLearning {

using kit::ml::MultiArray;

std::set<std::string> ChordModelInput::featureNames() const { return {"input", "beats", "segmentation"}; }

// These names must match featureNames and the network's own inputs exactly; another name gives
// null, not an error.
std::shared_ptr<MultiArray> ChordModelInput::featureValueForName(std::string_view name) const {
  if (name == "input") return input;
  if (name == "beats") return beats;
  if (name == "segmentation") return segmentation;
  return nullptr;
}

ChordModelOutput::ChordModelOutput(std::shared_ptr<MultiArray> mask, std::shared_ptr<MultiArray> key,
                                   std::shared_ptr<MultiArray> chord_type)
    : provider(std::make_shared<kit::ml::DictionaryFeatureProvider>(
          std::map<std::string, std::shared_ptr<MultiArray>, std::less<>>{
              {"mask", std::move(mask)}, {"key", std::move(key)}, {"chord_type", std::move(chord_type)}})) {}

// Takes shared ownership of the three arrays in a new dictionary, without copying their samples.
// The result doesn't need the source provider afterwards and leaves out whatever else that
// provider held.
std::shared_ptr<ChordModelOutput> ChordModelOutput::fromFeatures(const kit::ml::FeatureProvider& features) {
  return std::make_shared<ChordModelOutput>(features.featureValueForName("mask"), features.featureValueForName("key"),
                                            features.featureValueForName("chord_type"));
}

kit::ml::ModelConfiguration ChordModel::modelConfiguration() {
  return kit::ml::ModelConfiguration{kit::ml::ComputeUnits::cpuAndGPU};
}

std::optional<std::filesystem::path> ChordModel::modelFileURL() {
  return MLModelLoader::shared().modelURL(kResourceName, "mlmodelc");
}

std::shared_ptr<ChordModel> ChordModel::load(const kit::ml::ModelConfiguration& configuration) {
  const auto url = modelFileURL();
  // The check has to come before the dereference below, which is undefined for an empty optional.
  if (!url) throw kit::ml::ModelError("The chord model ChordModel.mlmodelc is not in the model bundle");
  return initWithMLModel(kit::ml::Model::modelWithContentsOfURL(*url, configuration));
}

std::shared_ptr<ChordModelOutput> ChordModel::prediction(const ChordModelInput& input,
                                                         const kit::ml::PredictionOptions& options) const {
  // The model's result is needed only within this expression, since fromFeatures keeps its own
  // references to the arrays.
  return ChordModelOutput::fromFeatures(*model()->predictionFromFeatures(input, options));
}

std::shared_ptr<ChordModelOutput> ChordModel::prediction(std::shared_ptr<MultiArray> input,
                                                         std::shared_ptr<MultiArray> beats,
                                                         std::shared_ptr<MultiArray> segmentation) const {
  return prediction(ChordModelInput(std::move(input), std::move(beats), std::move(segmentation)));
}

}  // namespace CWMachineLearning
