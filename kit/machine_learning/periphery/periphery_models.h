#pragma once
// Generated model classes of the networks that no road of the system runs:
// PT (only its bundle is used, to find the pitch tracker's program) and RTPT
// (the pitch network on Intel machines), both "input_1" -> "Identity" and
// found among the framework's own resources; and ke77nsfms3_8024, found in
// the model loader's bundle.
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kit/export.h"
#include "kit/machine_learning/generated_models.h"

// One input "input_1", one output "Identity": PT and RTPT.
class CW_EXPORT Input1Provider : public kit::ml::FeatureProvider {
 public:
  explicit Input1Provider(std::shared_ptr<kit::ml::MultiArray> input_1) : input_1(std::move(input_1)) {}
  std::set<std::string> featureNames() const override { return {"input_1"}; }
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override {
    return name == "input_1" ? input_1 : nullptr;
  }
  std::shared_ptr<kit::ml::MultiArray> input_1;
};

class CW_EXPORT IdentityProvider : public kit::ml::FeatureProvider {
 public:
  explicit IdentityProvider(std::shared_ptr<kit::ml::MultiArray> Identity) : Identity(std::move(Identity)) {}
  std::set<std::string> featureNames() const override { return {"Identity"}; }
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override {
    return name == "Identity" ? Identity : nullptr;
  }
  std::shared_ptr<kit::ml::MultiArray> Identity;
};

// ---- PT ----
class CW_EXPORT PTInput : public Input1Provider {  // initWithInput_1:
 public:
  using Input1Provider::Input1Provider;
};
class CW_EXPORT PTOutput : public IdentityProvider {  // initWithIdentity:
 public:
  using IdentityProvider::IdentityProvider;
  static std::shared_ptr<PTOutput> fromFeatures(const kit::ml::FeatureProvider& features) {
    return std::make_shared<PTOutput>(features.featureValueForName("Identity"));
  }
};
class CW_EXPORT PT : public kit::ml::GeneratedModel<PT, PTInput, PTOutput> {
 public:
  static constexpr std::string_view kResourceName = "PT";
  static std::optional<std::filesystem::path> URLOfModelInThisBundle();
  std::shared_ptr<PTOutput> predictionFromInput_1(std::shared_ptr<kit::ml::MultiArray> input_1,
                                                  kit::ml::ModelError* error) const;

 private:
  friend class GeneratedModel;
  explicit PT(std::shared_ptr<kit::ml::Model> model) : GeneratedModel(std::move(model)) {}
};

// ---- RTPT: 1024 samples in ("input_1" [1, 1, 1024]), 360 pitch bins out ----
class CW_EXPORT RTPTInput : public Input1Provider {  // initWithInput_1:
 public:
  using Input1Provider::Input1Provider;
};
class CW_EXPORT RTPTOutput : public IdentityProvider {  // initWithIdentity:
 public:
  using IdentityProvider::IdentityProvider;
  static std::shared_ptr<RTPTOutput> fromFeatures(const kit::ml::FeatureProvider& features) {
    return std::make_shared<RTPTOutput>(features.featureValueForName("Identity"));
  }
};
class CW_EXPORT RTPT : public kit::ml::GeneratedModel<RTPT, RTPTInput, RTPTOutput> {
 public:
  static constexpr std::string_view kResourceName = "RTPT";
  static std::optional<std::filesystem::path> URLOfModelInThisBundle();
  std::shared_ptr<RTPTOutput> predictionFromInput_1(std::shared_ptr<kit::ml::MultiArray> input_1,
                                                    kit::ml::ModelError* error) const;

 private:
  friend class GeneratedModel;
  explicit RTPT(std::shared_ptr<kit::ml::Model> model) : GeneratedModel(std::move(model)) {}
};

// ---- ke77nsfms3_8024: "input" -> "var_11707", "var_11751"; found in the
// shared model loader's bundle, not among the framework's resources ----
class CW_EXPORT ke77nsfms3_8024Input : public kit::ml::FeatureProvider {
 public:
  // initWithInput:
  explicit ke77nsfms3_8024Input(std::shared_ptr<kit::ml::MultiArray> input) : input(std::move(input)) {}
  std::set<std::string> featureNames() const override { return {"input"}; }
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override {
    return name == "input" ? input : nullptr;
  }
  std::shared_ptr<kit::ml::MultiArray> input;
};

class CW_EXPORT ke77nsfms3_8024Output : public kit::ml::FeatureProvider {
 public:
  // initWithVar_11707:var_11751:
  ke77nsfms3_8024Output(std::shared_ptr<kit::ml::MultiArray> var_11707, std::shared_ptr<kit::ml::MultiArray> var_11751)
      : var_11707(std::move(var_11707)), var_11751(std::move(var_11751)) {}
  static std::shared_ptr<ke77nsfms3_8024Output> fromFeatures(const kit::ml::FeatureProvider& features) {
    return std::make_shared<ke77nsfms3_8024Output>(features.featureValueForName("var_11707"),
                                                   features.featureValueForName("var_11751"));
  }
  std::set<std::string> featureNames() const override { return {"var_11707", "var_11751"}; }
  std::shared_ptr<kit::ml::MultiArray> featureValueForName(std::string_view name) const override {
    if (name == "var_11707") return var_11707;
    if (name == "var_11751") return var_11751;
    return nullptr;
  }
  std::shared_ptr<kit::ml::MultiArray> var_11707;
  std::shared_ptr<kit::ml::MultiArray> var_11751;
};

class CW_EXPORT ke77nsfms3_8024
    : public kit::ml::GeneratedModel<ke77nsfms3_8024, ke77nsfms3_8024Input, ke77nsfms3_8024Output> {
 public:
  static constexpr std::string_view kResourceName = "ke77nsfms3_8024";
  // From MLModelLoader::shared()'s bundle; nothing (after the log line) when
  // that bundle is unset or lacks the model.
  static std::optional<std::filesystem::path> URLOfModelInThisBundle();

  using GeneratedModel::predictionFromFeatures;  // the asynchronous forms too
  std::shared_ptr<ke77nsfms3_8024Output> predictionFromInput(std::shared_ptr<kit::ml::MultiArray> input,
                                                             kit::ml::ModelError* error) const;

 private:
  friend class GeneratedModel;
  explicit ke77nsfms3_8024(std::shared_ptr<kit::ml::Model> model) : GeneratedModel(std::move(model)) {}
};
