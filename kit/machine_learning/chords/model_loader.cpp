/*
 * Finds compiled models in one replaceable bundle and loads them. A load goes through modelURL,
 * which asks bundle() for the current value; a missing bundle or resource ends the chain with an
 * empty result. The mutex covers only reading and replacing that value.
 */
#include "kit/machine_learning/chords/model_loader.h"

#include <cstdlib>
#include <string>

#include "kit/machine_learning/generated_models.h"

namespace CWMachineLearning {

MLModelLoader& MLModelLoader::shared() {
  static MLModelLoader* loader = new MLModelLoader();  // lives as long as the process
  return *loader;
}

MLModelLoader::MLModelLoader() : bundle_(defaultBundle()) {}

std::optional<kit::Bundle> MLModelLoader::defaultBundle() {
  std::optional<std::filesystem::path> url;
  if (auto path = kit::Bundle::main().resource_path("CWMachineLearningResources", "bundle")) url = *path;
  // In the test host a match in the main bundle is dropped, so without a framework bundle the
  // result is empty.
  if (std::getenv("TB_KIT_UNIT_TEST_HOST") != nullptr) {
    url.reset();
    if (const auto framework = frameworkBundle())
      url = framework->path().parent_path() / "CWMachineLearningResources.bundle";
  }
  if (!url) return std::nullopt;
  return kit::Bundle::at(*url);
}

std::optional<kit::Bundle> MLModelLoader::bundle() const {
  std::lock_guard lock(mutex_);
  return bundle_;
}

void MLModelLoader::setBundle(std::optional<kit::Bundle> bundle) {
  std::lock_guard lock(mutex_);
  bundle_ = std::move(bundle);
}

std::optional<std::filesystem::path> MLModelLoader::modelURL(std::string_view resource,
                                                             std::string_view extension) const {
  // Works on a copy, so the lookup runs without the lock and a concurrent setBundle affects only
  // later lookups.
  const std::optional<kit::Bundle> current = bundle();
  if (!current) return std::nullopt;
  return current->resource_path(resource, extension);
}

std::shared_ptr<kit::ml::Model> MLModelLoader::load(std::string_view resource, std::string_view extension) const {
  const auto url = modelURL(resource, extension);
  if (!url) return nullptr;
  return kit::ml::Model::modelWithContentsOfURL(*url);
}

}  // namespace CWMachineLearning
