/*
 * Locates the compiled bundles of three generated model classes and offers prediction calls that
 * take a bare array. Each such call wraps the array in the class's input provider and goes through
 * predictionFromFeatures, which also receives the caller's error pointer. PT and RTPT look among
 * the framework's resources, the third class in the shared model loader's bundle.
 */
#include "kit/machine_learning/periphery/periphery_models.h"

#include <string>

#include "kit/machine_learning/chords/model_loader.h"
#include "kit/platform/log.h"

using kit::ml::ModelError;
using kit::ml::MultiArray;

std::optional<std::filesystem::path> PT::URLOfModelInThisBundle() {
  return kit::ml::ModelURLInFrameworkBundle(kResourceName);
}

std::shared_ptr<PTOutput> PT::predictionFromInput_1(std::shared_ptr<MultiArray> input_1, ModelError* error) const {
  return predictionFromFeatures(PTInput(std::move(input_1)), error);
}

std::optional<std::filesystem::path> RTPT::URLOfModelInThisBundle() {
  return kit::ml::ModelURLInFrameworkBundle(kResourceName);
}

std::shared_ptr<RTPTOutput> RTPT::predictionFromInput_1(std::shared_ptr<MultiArray> input_1, ModelError* error) const {
  return predictionFromFeatures(RTPTInput(std::move(input_1)), error);
}

std::optional<std::filesystem::path> ke77nsfms3_8024::URLOfModelInThisBundle() {
  // Returning here keeps the error line below for a failed lookup only; a found model logs nothing
  // from this method.
  if (auto url = CWMachineLearning::MLModelLoader::shared().modelURL(kResourceName, "mlmodelc")) return url;
  kit::log::write(kit::log::Level::error, "CWMachineLearning", "Models",
                  "Could not load " + std::string(kResourceName) + ".mlmodelc in the bundle resource");
  return std::nullopt;
}

std::shared_ptr<ke77nsfms3_8024Output> ke77nsfms3_8024::predictionFromInput(std::shared_ptr<MultiArray> input,
                                                                           ModelError* error) const {
  return predictionFromFeatures(ke77nsfms3_8024Input(std::move(input)), error);
}
