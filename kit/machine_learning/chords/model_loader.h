#pragma once
// MLModelLoader: finds compiled models in the model resource bundle (not among
// the framework's own resources). The chord network is looked up here; the chord
// tool points the shared loader at its kit folder's bundle by writing the
// instance variable `bundle` through the binding by name
// ("CWMachineLearning.MLModelLoader", class operation `shared`, operation
// `modelURLForResource:withExtension:`, ivar `bundle` of type URL).
//
// Thread-safe: `bundle` is guarded, and every lookup uses the value it has at
// the time of the lookup.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "kit/export.h"
#include "kit/machine_learning/ml_model.h"
#include "kit/platform/bundle.h"

namespace CWMachineLearning {

class CW_EXPORT MLModelLoader {
 public:
  // The process-wide loader, made on first use.
  static MLModelLoader& shared();
  // A loader whose bundle is defaultBundle().
  MLModelLoader();

  // "CWMachineLearningResources.bundle" among the main bundle's resources (the
  // executable's folder), or, when TB_KIT_UNIT_TEST_HOST is set (the unit-test
  // host), beside the framework's own bundle; nothing when no bundle is there.
  static std::optional<kit::Bundle> defaultBundle();

  std::optional<kit::Bundle> bundle() const;
  void setBundle(std::optional<kit::Bundle> bundle);

  // "<resource>.<extension>" in the current bundle; nothing when the bundle is
  // unset or does not hold it.
  std::optional<std::filesystem::path> modelURL(std::string_view resource, std::string_view extension) const;
  // The model at modelURL with a default configuration; null when there is no
  // URL. Throws kit::ml::ModelError when the model there cannot be loaded.
  std::shared_ptr<kit::ml::Model> load(std::string_view resource, std::string_view extension) const;

 private:
  mutable std::mutex mutex_;
  std::optional<kit::Bundle> bundle_;
};

}  // namespace CWMachineLearning
