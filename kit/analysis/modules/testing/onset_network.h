#pragma once
// In-process onset networks for the tests and benchmarks of the onset modules: registered
// where the framework's OnsetDetectionCNN and OnsetDetectionCNNStrip models lie, so the
// modules load them instead of the committed models.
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

// The strip network of `rate`: every window of the strip ([1][3][80][frames]) rated
// as the window network rates it, padding included.
inline kit::ml::InProcessModel OnsetStripNetwork(Rate rate) {
  return {{"input1"}, {"output1"}, [rate](const std::map<std::string, const kit::ml::MultiArray*>& in) {
            const kit::ml::MultiArray& strip = *in.at("input1");
            const std::int64_t frames = strip.shape().back(), rows = std::int64_t(strip.count()) / frames;
            kit::ml::MultiArray out({1, frames - 14});
            kit::ml::MultiArray window({3, 80, 15});
            for (std::int64_t i = 0; i + 15 <= frames; ++i) {
              for (std::int64_t r = 0; r < rows; ++r) {
                for (std::int64_t a = 0; a < 15; ++a) window.data()[r * 15 + a] = strip.data()[r * frames + i + a];
              }
              out.data()[i] = rate(window);
            }
            std::map<std::string, kit::ml::MultiArray> answer;
            answer.emplace("output1", std::move(out));
            return answer;
          }};
}

// Registers `rate` as the framework's onset networks (window and strip) while it lives.
class OnsetNetworkScope {
 public:
  explicit OnsetNetworkScope(const Rate& rate)
      : window_(*OnsetDetectionCNN::URLOfModelInThisBundle(), OnsetNetwork(rate)),
        strip_(*OnsetDetectionCNNStrip::URLOfModelInThisBundle(), OnsetStripNetwork(rate)) {}

 private:
  kit::ml::ModelRegistration window_;
  kit::ml::ModelRegistration strip_;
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
