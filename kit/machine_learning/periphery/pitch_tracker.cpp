/*
 * Turns a frame of samples into pitch-bin activations with one of two engines, and activations
 * into a frequency. The constructor settles the engine once from the machine name and builds only
 * that one; isUsable and Predict later branch on the same isIntel flag. A model or program that
 * fails to load is logged and leaves the object unusable, and Predict then answers with zeros.
 * InterpolateNetworkOutputToPitch touches neither engine: it needs only activations and a peak bin
 * picked by the caller.
 */
#include "kit/machine_learning/periphery/pitch_tracker.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kit/machine_learning/beat_network.h"
#include "kit/machine_learning/periphery/graph.h"
#include "kit/machine_learning/periphery/periphery_models.h"
#include "kit/platform/log.h"

namespace {

const kit::log::Logger& log() {
  static const kit::log::Logger logger("CWMachineLearning", "Pitch");
  return logger;
}

std::string machine_name() {
  // A failed uname gives an empty name, which does not contain "x86_64" and so selects the graph
  // engine.
  utsname names{};
  return ::uname(&names) == 0 ? names.machine : "";
}

}  // namespace

bool IsIntelMachine() { return IsIntelMachine(machine_name()); }

bool IsIntelMachine(std::string_view machineName) { return machineName.find("x86_64") != std::string_view::npos; }

WrappedNeuralPitchTrackerRT::WrappedNeuralPitchTrackerRT() : WrappedNeuralPitchTrackerRT(machine_name()) {}

WrappedNeuralPitchTrackerRT::WrappedNeuralPitchTrackerRT(std::string_view machineName)
    : isIntel(IsIntelMachine(machineName)) {
  if (isIntel) {
    build_core_ml();
  } else {
    build_graph();
  }
}

WrappedNeuralPitchTrackerRT::~WrappedNeuralPitchTrackerRT() { std::free(workspace); }

void WrappedNeuralPitchTrackerRT::build_core_ml() {
  inputArray = kit::ml::MultiArray::make({1, 1, inputLength});
  outputArray = kit::ml::MultiArray::make({numPitchBins});
  rtInput = std::make_shared<RTPTInput>(inputArray);
  configuration.computeUnits = kit::ml::ComputeUnits::cpuOnly;
  kit::ml::ModelError error;
  rtModel = RTPT::initWithConfiguration(configuration, &error);
  if (!rtModel) log().errorf("pitch network not loaded: %s", error.what());
  // Offers outputArray as storage for "Identity". Predict still reads the result through the
  // returned features, so it does not depend on this backing being used.
  options.outputBackings = {{"Identity", outputArray}};
}

void WrappedNeuralPitchTrackerRT::build_graph() {
  // The resource folder of the bundle holding PT: the framework's own.
  const std::filesystem::path program =
      std::filesystem::path(CWMachineLearning::getResourcePath()) / "RTPTM.mlmodelc" / "model.mil";
  try {
    m_bnnsIR = std::make_unique<CWMachineLearning::graph::Context>(CWMachineLearning::graph::compileFile(program));
  } catch (const std::exception& e) {
    log().errorf("pitch program not compiled: %s", e.what());
    // m_bnnsIR and workspace stay null here, which is how isUsable learns of the failure.
    return;
  }
  workspaceSize = m_bnnsIR->workspaceSize();
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The size is rounded up to whole pages, as aligned_alloc expects a multiple of the alignment:
  // with 4096-byte pages, 5000 bytes become 8192. A program needing 0 bytes still gets one page,
  // because isUsable takes a null workspace for failure. The destructor releases it with
  // std::free.
  workspace = std::aligned_alloc(page, page * std::max<std::size_t>(1, (workspaceSize + page - 1) / page));
}

bool WrappedNeuralPitchTrackerRT::isUsable() const { return isIntel ? rtModel != nullptr : m_bnnsIR && workspace; }

void WrappedNeuralPitchTrackerRT::Predict(const float* input, std::vector<float>& output) {
  const auto fail = [&] { std::fill(output.begin(), output.end(), 0.0f); };
  if (output.size() < numPitchBins || input == nullptr || !isUsable()) return fail();
  if (isIntel) {
    std::memcpy(inputArray->data(), input, inputLength * sizeof(float));
    lastPrediction = rtModel->predictionFromFeatures(*rtInput, options, nullptr);
    const auto identity = lastPrediction ? lastPrediction->featureValueForName("Identity") : nullptr;
    if (!identity || identity->count() < numPitchBins) return fail();
    std::memcpy(output.data(), identity->data(), numPitchBins * sizeof(float));
    return;
  }
  outputArgument = {output.data(), output.size() * sizeof(float)};
  inputArgument = {const_cast<float*>(input), inputLength * sizeof(float)};
  graphArguments[0] = outputArgument;
  graphArguments[1] = inputArgument;
  if (!m_bnnsIR->execute(graphArguments, workspace, workspaceSize)) fail();
}

float WrappedNeuralPitchTrackerRT::InterpolateNetworkOutputToPitch(const float* activations, unsigned peak) const {
  // Signed arithmetic keeps a small peak from wrapping around: peak 0 gives -4, raised to 0. `end`
  // is exclusive, so peak 100 covers the nine bins 96 to 104.
  const long start = std::max(0L, static_cast<long>(peak) - 4);
  const long end = std::min(static_cast<long>(peak) + 5, static_cast<long>(numPitchBins) - 1);
  float sum = 0, weighted = 0;
  for (long i = start; i < end; ++i) {
    sum += activations[i];
    // Bins 10 and 12 at 0.5 each give 0.5 · 200 + 0.5 · 240 = 220 cents over a sum of 1, about
    // 37.1 Hz.
    weighted += static_cast<float>(20 * i) * activations[i];
  }
  if (sum == 0) return 0;  // no activation: no pitch rather than NaN
  return 32.7f * std::exp2((weighted / sum) / 1200.0f);
}
