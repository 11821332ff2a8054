#pragma once
// The catalogue of realtime audio-effect networks: a network and the host's
// sample rate give the network's program, a compiled graph model runner built
// with its group's settings, and for networks 0-9 a curve of 17 points.
//
// Groups: 0-9 conditioned, 7 block-length variants, a curve, files at 44.1,
// 48, 88.2 and 96 kHz; 10-15 single streaming programs at those rates; 16-23
// plain-input networks, one file for every rate; 24-49 seven variants, 44.1 kHz
// only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/export.h"
#include "kit/machine_learning/periphery/mil2bnns_model.h"

namespace CWMachineLearning {

// Networks 0 to 49.
enum class RealtimeFXModel : std::uint32_t {};

struct CW_EXPORT ModelData {
  std::unique_ptr<Mil2BNNSModel> model;
  std::vector<float> curve;  // empty, or 17 points stored x0, y0, x1, y1, ...
};

struct CW_EXPORT ModelFactory {
  // forceCompile (0) compiles every variant and bypasses the cache; any other
  // value reads and writes it.
  enum class Compile : int { forceCompile = 0, useCache = 1 };

  // What the catalogue picks for a network at a rate; nothing when the network
  // has no file for that rate (rates compare exactly) or is not 0-49.
  struct Choice {
    std::string path;
    std::uint32_t modelParameter = 0, numModels = 0;
    bool skipFirstOutputExtent = false, nonConditioned = false;
    std::vector<float> curve;
  };
  static std::optional<Choice> choose(RealtimeFXModel model, float sampleRate);

  // The network's model, or null when it has no file for that rate or its
  // programs cannot be built (the runner logs why). Blocks while up to seven
  // variants compile in parallel.
  static std::unique_ptr<ModelData> createModelData(RealtimeFXModel model, float sampleRate, Compile compile);
};

namespace Helpers {
// 1 for networks 0-9, 0 for the others.
CW_EXPORT int numConditioningValues(RealtimeFXModel model);
}  // namespace Helpers

}  // namespace CWMachineLearning
