/*
 * Exercises the tracker on both engines whatever processor hosts the test, by passing the machine
 * name to the constructor. Trackers are built inside a sandbox of framework resources that holds
 * either nothing or a tiny model with results easy to predict. Interpolation is compared with
 * frequencies computed from cents, and empty sandboxes drive the failure path.
 */
#include "kit/machine_learning/periphery/pitch_tracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <vector>

#include "kit/machine_learning/periphery/periphery_models.h"
#include "kit/machine_learning/testing/graphs.h"

namespace fs = std::filesystem;
using CWMachineLearning::testing::GraphSandbox;

namespace {

// Lets the expected values be stated in cents: a lone active bin i inside the window must give 20
// · i.
float cents_to_hz(float cents) { return 32.7f * std::exp2(cents / 1200.0f); }

TEST(PitchTracker, IntelMachineNames) {
  EXPECT_TRUE(IsIntelMachine("x86_64"));
  EXPECT_TRUE(IsIntelMachine("x86_64h"));
  EXPECT_FALSE(IsIntelMachine("arm64"));
  EXPECT_FALSE(IsIntelMachine(""));
}

TEST(PitchTracker, InterpolationWindowAndWeights) {
  GraphSandbox sandbox;  // no program: the tracker is unusable, the arithmetic is not
  kit::ml::testing::LogCapture log;
  const WrappedNeuralPitchTrackerRT tracker("arm64");
  // Heavy weights sit just outside the window to expose a wrong bound. For peak 100, taking in bin
  // 105 with its weight of 9 would move the mean from bin 100 to about 104, some 80 cents too
  // high.
  struct Case {
    std::vector<std::pair<int, float>> bins;
    unsigned peak;
    float hz;
  } cases[] = {
      {{{0, 1}}, 0, 32.7f},
      {{{100, 1}}, 100, cents_to_hz(2000)},
      {{{4, 1}, {5, 9}}, 0, cents_to_hz(80)},                        // peak 0: bins 0 to 4
      {{{359, 9}, {355, 1}}, 359, cents_to_hz(7100)},                // peak 359: 355 to 358
      {{{95, 9}, {96, 1}, {104, 1}, {105, 9}}, 100, cents_to_hz(2000)},  // peak 100: 96 to 104
      {{{10, 0.5f}, {12, 0.5f}}, 11, cents_to_hz(220)},
      {{}, 50, 0.0f},  // nothing active
  };
  for (const Case& c : cases) {
    std::vector<float> a(360, 0.0f);
    for (const auto& [bin, value] : c.bins) a[bin] = value;
    // The relative tolerance of 0.1 % is under 2 cents, far finer than one 20-cent bin; the
    // absolute term leaves some room when the expected value is 0.
    EXPECT_NEAR(tracker.InterpolateNetworkOutputToPitch(a.data(), c.peak), c.hz, 1e-3f * c.hz + 1e-6f) << c.peak;
  }
  // Pins the helper to an independent number, since it shares its formula with the code under
  // test.
  EXPECT_NEAR(cents_to_hz(2000), 103.8f, 0.05f);
}

TEST(PitchTracker, IntelEngineRunsTheModelThroughTheModelLayer) {
  GraphSandbox sandbox;
  const fs::path model = sandbox.resources() / "RTPT.mlmodelc";
  fs::create_directories(model);
  // The registered function doubles the first 360 samples, so the ramp frame[i] = i must come back
  // as 2 · i, up to 718 in bin 359.
  const kit::ml::ModelRegistration doubled(
      model, {{"input_1"}, {"Identity"}, [](const auto& inputs) {
                const kit::ml::MultiArray& in = *inputs.at("input_1");
                kit::ml::MultiArray out({1, 360});
                for (int i = 0; i < 360; ++i) out.data()[i] = 2.0f * in.data()[i];
                return std::map<std::string, kit::ml::MultiArray>{{"Identity", out}};
              }});
  WrappedNeuralPitchTrackerRT tracker("x86_64");
  ASSERT_TRUE(tracker.isUsable());
  std::vector<float> frame(1024), out(361, -1.0f);
  for (int i = 0; i < 1024; ++i) frame[i] = static_cast<float>(i);
  tracker.Predict(frame.data(), out);
  EXPECT_FLOAT_EQ(out[0], 0.0f);
  EXPECT_FLOAT_EQ(out[359], 718.0f);
  EXPECT_FLOAT_EQ(out[360], -1.0f);  // past the bins: untouched
}

TEST(PitchTracker, EnginesThatCannotRunGiveZeros) {
  GraphSandbox sandbox;
  kit::ml::testing::LogCapture log;
  std::vector<float> frame(1024, 1.0f);
  for (const char* machine : {"x86_64", "arm64"}) {
    WrappedNeuralPitchTrackerRT tracker(machine);
    EXPECT_FALSE(tracker.isUsable()) << machine;
    // Starting from 7 shows that Predict wrote the zeros itself.
    std::vector<float> out(360, 7.0f);
    tracker.Predict(frame.data(), out);
    EXPECT_EQ(out, std::vector<float>(360, 0.0f)) << machine;
  }
  EXPECT_TRUE(log.holds("Could not load RTPT.mlmodelc in the bundle resource"));
  EXPECT_TRUE(log.holds("pitch program not compiled"));
}

TEST(PitchTracker, GraphEngineRunsTheCompiledProgram) {
  GraphSandbox sandbox;
  // Every bin gets the frame's mean.
  sandbox.write("RTPTM.mlmodelc/model.mil",
                "output Identity 1 360\ninput input_1 1 1 1024\nconst w 1024 360 = 0.0009765625\n"
                "matmul Identity input_1 w\n");
  WrappedNeuralPitchTrackerRT tracker("arm64");
  ASSERT_TRUE(tracker.isUsable());
  // Each weight is 1/1024, so a frame of 3s sums to 1024 · 3 / 1024 = 3 in every bin.
  std::vector<float> frame(1024, 3.0f), out(360);
  tracker.Predict(frame.data(), out);
  EXPECT_FLOAT_EQ(out[0], 3.0f);
  EXPECT_FLOAT_EQ(out[359], 3.0f);
  // Even a usable engine is not run when the output is shorter than 360; only the ten existing
  // elements are zeroed.
  std::vector<float> short_output(10, 7.0f);
  tracker.Predict(frame.data(), short_output);
  EXPECT_EQ(short_output, std::vector<float>(10, 0.0f));
}

}  // namespace
