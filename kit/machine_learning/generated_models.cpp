/*
 * Locates the networks' models in the framework's bundle and translates between feature names and
 * typed members. A model class gets its path through the bundle held in one process-wide cell,
 * which is filled by the first lookup unless setFrameworkBundle filled it earlier. For a
 * prediction, the array is wrapped in an input object, the base class runs the model on it, and
 * fromFeatures turns the answer into an output object. Feature names are compared as exact
 * strings, so the spellings here must match those of the models.
 */
#include "kit/machine_learning/generated_models.h"

#include <mutex>

#include "kit/platform/log.h"

namespace CWMachineLearning {
namespace {

// found is kept apart from bundle because an empty bundle is a valid answer: it records that the
// search was made, or that none was set, and prevents another search.
struct FrameworkBundleCell {
  std::mutex lock;
  bool found = false;
  std::optional<kit::Bundle> bundle;
};

// A function-local static is built on first use, under the language's own locking, so callers
// running during static initialisation also get a finished cell.
FrameworkBundleCell& framework_bundle_cell() {
  static FrameworkBundleCell cell;
  return cell;
}

}  // namespace

std::optional<kit::Bundle> frameworkBundle() {
  FrameworkBundleCell& cell = framework_bundle_cell();
  std::lock_guard<std::mutex> hold(cell.lock);
  if (!cell.found) {
    // This function's own address tells the search which loaded binary to look for. The lock is
    // held meanwhile, so threads arriving together wait and get the same answer. If the search
    // throws, found stays false and the next call tries again.
    cell.bundle = kit::Bundle::containing(reinterpret_cast<const void*>(&frameworkBundle));
    cell.found = true;
  }
  // The copy is made before the lock is released, so a later setFrameworkBundle does not alter
  // what the caller holds.
  return cell.bundle;
}

void setFrameworkBundle(std::optional<kit::Bundle> bundle) {
  FrameworkBundleCell& cell = framework_bundle_cell();
  std::lock_guard<std::mutex> hold(cell.lock);
  cell.bundle = std::move(bundle);
  // Set even for an empty bundle, so that passing nothing disables the lookup instead of starting
  // a new search.
  cell.found = true;
}

}  // namespace CWMachineLearning

namespace kit::ml {

// A missing bundle and a missing resource end in the same log line and an empty result, which the
// loading functions turn into their "no model URL" error.
std::optional<std::filesystem::path> ModelURLInFrameworkBundle(std::string_view resource) {
  if (const auto bundle = CWMachineLearning::frameworkBundle()) {
    if (auto url = bundle->resource_path(resource, "mlmodelc")) return url;
  }
  kit::log::write(kit::log::Level::error, "CWMachineLearning", "Models",
                  "Could not load " + std::string(resource) + ".mlmodelc in the bundle resource");
  return std::nullopt;
}

}  // namespace kit::ml

using kit::ml::MultiArray;

namespace {

// The same five names appear in fromFeatures and featureValueForName below; a renamed feature must
// change in all three places.
const std::set<std::string> kDownbeatOutputNames = {"output_beats", "output_downbeats", "output_beats_no_downbeats",
                                                    "output_tempo", "output_bpb"};

}  // namespace

std::set<std::string> DownbeatTrackerCondMPSInput::featureNames() const { return {"input_melspec"}; }

// Null means either an unknown name or a member that was never set; the caller cannot tell them
// apart.
std::shared_ptr<MultiArray> DownbeatTrackerCondMPSInput::featureValueForName(std::string_view name) const {
  return name == "input_melspec" ? input_melspec : nullptr;
}

// Inside the parentheses each name means the parameter, which hides the member of the same name.
DownbeatTrackerCondMPSOutput::DownbeatTrackerCondMPSOutput(std::shared_ptr<MultiArray> output_beats,
                                                           std::shared_ptr<MultiArray> output_downbeats,
                                                           std::shared_ptr<MultiArray> output_beats_no_downbeats,
                                                           std::shared_ptr<MultiArray> output_tempo,
                                                           std::shared_ptr<MultiArray> output_bpb)
    : output_beats(std::move(output_beats)),
      output_downbeats(std::move(output_downbeats)),
      output_beats_no_downbeats(std::move(output_beats_no_downbeats)),
      output_tempo(std::move(output_tempo)),
      output_bpb(std::move(output_bpb)) {}

std::shared_ptr<DownbeatTrackerCondMPSOutput> DownbeatTrackerCondMPSOutput::fromFeatures(
    const kit::ml::FeatureProvider& features) {
  // The five arguments share one type, so a swapped pair would still compile. Their order must
  // follow the constructor's.
  return std::make_shared<DownbeatTrackerCondMPSOutput>(
      features.featureValueForName("output_beats"), features.featureValueForName("output_downbeats"),
      features.featureValueForName("output_beats_no_downbeats"), features.featureValueForName("output_tempo"),
      features.featureValueForName("output_bpb"));
}

std::set<std::string> DownbeatTrackerCondMPSOutput::featureNames() const { return kDownbeatOutputNames; }

std::shared_ptr<MultiArray> DownbeatTrackerCondMPSOutput::featureValueForName(std::string_view name) const {
  if (name == "output_beats") return output_beats;
  if (name == "output_downbeats") return output_downbeats;
  if (name == "output_beats_no_downbeats") return output_beats_no_downbeats;
  if (name == "output_tempo") return output_tempo;
  if (name == "output_bpb") return output_bpb;
  return nullptr;
}

std::optional<std::filesystem::path> DownbeatTrackerCondMPS::URLOfModelInThisBundle() {
  return kit::ml::ModelURLInFrameworkBundle(kResourceName);
}

std::shared_ptr<DownbeatTrackerCondMPSOutput> DownbeatTrackerCondMPS::predictionFromInput_melspec(
    std::shared_ptr<MultiArray> input_melspec, kit::ml::ModelError* error) const {
  // The temporary input lives until the full expression ends, which is long enough because this
  // form of the call is synchronous. On a ModelError the base class returns null and fills error
  // when one is given.
  return predictionFromFeatures(DownbeatTrackerCondMPSInput(std::move(input_melspec)), error);
}

std::set<std::string> OnsetDetectionCNNInput::featureNames() const { return {"input1"}; }

std::shared_ptr<MultiArray> OnsetDetectionCNNInput::featureValueForName(std::string_view name) const {
  return name == "input1" ? input1 : nullptr;
}

std::shared_ptr<OnsetDetectionCNNOutput> OnsetDetectionCNNOutput::fromFeatures(
    const kit::ml::FeatureProvider& features) {
  // A feature absent from the prediction is not reported here, so callers must check output1 for
  // null before reading it.
  return std::make_shared<OnsetDetectionCNNOutput>(features.featureValueForName("output1"));
}

std::set<std::string> OnsetDetectionCNNOutput::featureNames() const { return {"output1"}; }

std::shared_ptr<MultiArray> OnsetDetectionCNNOutput::featureValueForName(std::string_view name) const {
  return name == "output1" ? output1 : nullptr;
}

std::optional<std::filesystem::path> OnsetDetectionCNN::URLOfModelInThisBundle() {
  return kit::ml::ModelURLInFrameworkBundle(kResourceName);
}

std::shared_ptr<OnsetDetectionCNNOutput> OnsetDetectionCNN::predictionFromInput1(std::shared_ptr<MultiArray> input1,
                                                                               kit::ml::ModelError* error) const {
  return predictionFromFeatures(OnsetDetectionCNNInput(std::move(input1)), error);
}

// The strip network reuses the input and output classes of OnsetDetectionCNN, so it needs no more
// than its own resource lookup here. The different shapes, 270 frames in and 270 - 14 = 256
// activations out, are carried by the arrays alone.
std::optional<std::filesystem::path> OnsetDetectionCNNStrip::URLOfModelInThisBundle() {
  return kit::ml::ModelURLInFrameworkBundle(kResourceName);
}
