/*
 * Turns a network number and a sample rate into a ready runner with its conditioning curve.
 * `choose` does the pure lookup: it validates the pair, picks the catalogue path and sets the
 * runner's options by number range. `createModelData` builds the runner from that choice and
 * passes it on only if it is usable. The ranges 0-9, 10-15, 16-23 and 24-49 are written out in
 * several conditions here and must agree with the rows of the catalogue.
 */
#include "kit/machine_learning/periphery/fx_model_factory.h"

#include "kit/machine_learning/periphery/fx_model_catalogue.h"

namespace CWMachineLearning {
namespace {

namespace catalogue = fx_catalogue;

// Rate column of an exactly supported rate.
std::optional<int> rate_column(float rate) {
  // In the column order of kPaths and kCurveY; the index found here is used directly in both.
  constexpr float kRates[] = {44100.0f, 48000.0f, 88200.0f, 96000.0f};
  for (int k = 0; k < 4; ++k) {
    // Exact comparison is intended: these rates are whole numbers that float holds exactly, and a
    // nearby rate such as 44101 must not borrow another rate's program. NaN matches nothing.
    if (rate == kRates[k]) return k;
  }
  return std::nullopt;
}

}  // namespace

// Gives no choice for an unknown network or a rate it has no program for. For example, network 12
// at 48000 takes column 1, parameter 90 and one model, with the first output extent skipped;
// network 30 at 48000 gives nothing.
std::optional<ModelFactory::Choice> ModelFactory::choose(RealtimeFXModel model, float sampleRate) {
  const auto network = static_cast<std::uint32_t>(model);
  // The unsigned cast makes a negative enum value very large, so this one comparison guards both
  // ends of the table index.
  if (network >= static_cast<std::uint32_t>(catalogue::kNetworks)) return std::nullopt;
  const auto column = rate_column(sampleRate);
  Choice choice;
  if (network < 16) {
    // This also protects the curve loop below, which dereferences the column for networks 0-9
    // without testing it again.
    if (!column) return std::nullopt;
    choice.path = catalogue::kPaths[network][*column];
  } else if (network < 24) {
    // One program serves every rate, so the rate is not checked and column 0 is the only one
    // filled.
    choice.path = catalogue::kPaths[network][0];
  } else {
    // These networks have a 44.1 kHz program only; other columns of their rows are null, so the
    // rate is refused before a path is read.
    if (sampleRate != 44100.0f) return std::nullopt;
    choice.path = catalogue::kPaths[network][0];
  }
  if (network >= 16 && network < 24) {
    choice.modelParameter = 133;
    choice.numModels = 1;
    choice.nonConditioned = true;
  } else if (network >= 10 && network < 16) {
    choice.modelParameter = 90;
    choice.numModels = 1;
    choice.skipFirstOutputExtent = true;
  } else {
    choice.modelParameter = 90;
    choice.numModels = 7;
  }
  // The curve is stored flat as x, y, x, y: 17 points make 34 floats. Network 0 at 44100 starts 0,
  // 24, 0.065625, 21.5. For other networks it gets no points.
  if (network < 10) {
    for (int k = 0; k < catalogue::kCurvePoints; ++k) {
      choice.curve.push_back(static_cast<float>(catalogue::kCurveX[network][k]));
      choice.curve.push_back(static_cast<float>(catalogue::kCurveY[network][*column][k]));
    }
  }
  return choice;
}

// Null means either that the catalogue has no such combination or that the runner could not be
// used; the caller cannot tell which.
std::unique_ptr<ModelData> ModelFactory::createModelData(RealtimeFXModel model, float sampleRate, Compile compile) {
  auto choice = choose(model, sampleRate);
  if (!choice) return nullptr;
  // The last three arguments are all convertible from bool, so a swapped order would compile
  // unnoticed: force compile, skip first output extent, non-conditioned.
  auto runner = std::make_unique<Mil2BNNSModel>(choice->path, choice->modelParameter, choice->numModels,
                                                compile == Compile::forceCompile, choice->skipFirstOutputExtent,
                                                choice->nonConditioned);
  // Construction alone does not prove success, so the runner is asked before it is wrapped.
  if (!runner->isUsable()) return nullptr;
  auto data = std::make_unique<ModelData>();
  data->model = std::move(runner);
  data->curve = std::move(choice->curve);
  return data;
}

// One value for exactly the networks that have a curve, so this bound must move together with the
// one in `choose`. The number is not validated: a value outside the catalogue also gives 0.
int Helpers::numConditioningValues(RealtimeFXModel model) { return static_cast<std::uint32_t>(model) < 10 ? 1 : 0; }

}  // namespace CWMachineLearning
