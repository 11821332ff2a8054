#include "kit/machine_learning/periphery/periphery_models.h"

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
