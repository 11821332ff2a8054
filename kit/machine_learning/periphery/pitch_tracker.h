#pragma once
// WrappedNeuralPitchTrackerRT runs a small realtime pitch network on one frame
// of 1024 samples and turns its 360 pitch-bin activations (bin i is 20·i
// cents above 32.7 Hz: six octaves in 20-cent steps) into a frequency.
//
// The engine is chosen by processor at construction: on an Intel machine
// (machine name containing "x86_64") the RTPT model through the model layer
// on the CPU; on any other machine the program "RTPTM.mlmodelc/model.mil" of
// the framework's resources, compiled by the graph layer at every
// construction and run single-threaded with a preallocated workspace.
//
// One thread at a time. Predict allocates nothing on the graph engine.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "kit/export.h"
#include "kit/machine_learning/ml_model.h"
#include "kit/machine_learning/periphery/graph_argument.h"

class RTPT;
class RTPTInput;
namespace CWMachineLearning::graph {
class Context;
}

// Whether the system's machine name (uname) contains "x86_64".
CW_EXPORT bool IsIntelMachine();
CW_EXPORT bool IsIntelMachine(std::string_view machineName);

class CW_EXPORT WrappedNeuralPitchTrackerRT {
 public:
  WrappedNeuralPitchTrackerRT();
  // The engine of the machine so named (tests reach the other engine so).
  explicit WrappedNeuralPitchTrackerRT(std::string_view machineName);
  ~WrappedNeuralPitchTrackerRT();
  WrappedNeuralPitchTrackerRT(const WrappedNeuralPitchTrackerRT&) = delete;
  WrappedNeuralPitchTrackerRT& operator=(const WrappedNeuralPitchTrackerRT&) = delete;

  // False when the model could not be loaded or the program not compiled (the
  // kit log says why); Predict then gives zeros.
  bool isUsable() const;

  // Fills the first 360 elements of `output` with the frame's activations
  // (`input`: 1024 samples). A failed prediction, or an output shorter than
  // 360, leaves zeros in the elements there are.
  void Predict(const float* input, std::vector<float>& output);

  // Weighted pitch in Hz around `peak` (the caller's largest bin): over bins
  // max(peak − 4, 0) to min(peak + 5, 359) − 1, 32.7 · 2^((Σ 20·i·a_i / Σ a_i) / 1200).
  // 0 when the activations there sum to 0.
  float InterpolateNetworkOutputToPitch(const float* activations, unsigned peak) const;

  bool isIntel = false;
  std::uint32_t inputLength = 1024;
  std::uint32_t numPitchBins = 360;

 private:
  void build_core_ml();
  void build_graph();

  // Intel engine.
  std::shared_ptr<RTPT> rtModel;
  std::shared_ptr<RTPTInput> rtInput;
  std::shared_ptr<kit::ml::FeatureProvider> lastPrediction;
  std::shared_ptr<kit::ml::MultiArray> inputArray;
  std::shared_ptr<kit::ml::MultiArray> outputArray;
  kit::ml::ModelConfiguration configuration;
  kit::ml::PredictionOptions options;
  // Graph engine.
  std::unique_ptr<CWMachineLearning::graph::Context> m_bnnsIR;
  CWMachineLearning::graph::Argument inputArgument, outputArgument;
  CWMachineLearning::graph::Argument graphArguments[2];
  void* workspace = nullptr;
  std::size_t workspaceSize = 0;
};
