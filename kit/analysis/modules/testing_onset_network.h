#pragma once
// In-process onset networks for the tests and benchmarks of the onset modules: registered
// where the framework's OnsetDetectionCNN model lies, so the modules load
// them instead of the committed model.
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/machine_learning/generated_models.h"

namespace onset_testing {

// Given a window ([3][80][15] values), the activation.
using Rate = std::function<float(const kit::ml::MultiArray& window)>;

inline kit::ml::InProcessModel OnsetNetwork(Rate rate) {
  return {{"input1"}, {"output1"}, [rate](const std::map<std::string, const kit::ml::MultiArray*>& in) {
            kit::ml::MultiArray out({1, 1});
            out.data()[0] = rate(*in.at("input1"));
            std::map<std::string, kit::ml::MultiArray> answer;
            answer.emplace("output1", std::move(out));
            return answer;
          }};
}

// Registers `rate` as the framework's onset network while it lives.
class OnsetNetworkScope {
 public:
  explicit OnsetNetworkScope(Rate rate)
      : registration_(*OnsetDetectionCNN::URLOfModelInThisBundle(), OnsetNetwork(std::move(rate))) {}

 private:
  kit::ml::ModelRegistration registration_;
};

// Spectrogram frames whose 240 values all tell their index j: j + 1.
inline std::vector<float> NumberedFrames(std::int64_t frames) {
  std::vector<float> values;
  for (std::int64_t j = 0; j < frames; ++j) values.insert(values.end(), 240, float(j + 1));
  return values;
}

// The frame index a numbered frame's compressed value stands for; -1 for a
// zeroed frame.
inline std::int64_t FrameOf(float compressed) {
  return compressed == 0.0f ? -1 : std::llround(std::pow(10.0, double(compressed)) - 2.0);
}

// Every window a network saw, as the frame index at each of its 15 positions
// (spectrum 0, band 0), in call order.
class WindowLog {
 public:
  Rate Recorder(std::function<float(std::int64_t centre)> activation) {
    return [this, activation](const kit::ml::MultiArray& w) {
      std::vector<std::int64_t> frames;
      for (int a = 0; a < 15; ++a) frames.push_back(FrameOf(w.data()[a]));
      std::lock_guard<std::mutex> hold(lock_);
      windows_.push_back(frames);
      return activation(frames[7]);
    };
  }
  std::vector<std::vector<std::int64_t>> windows() const {
    std::lock_guard<std::mutex> hold(lock_);
    return windows_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::vector<std::int64_t>> windows_;
};

}  // namespace onset_testing
