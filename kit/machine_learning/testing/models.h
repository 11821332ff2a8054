#pragma once
// Helpers for the machine-learning tests: log capture, a framework bundle
// swapped for the length of a scope, and a scripted beat network.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kit/machine_learning/generated_models.h"
#include "kit/platform/log.h"

namespace kit::ml::testing {

// Collects the kit's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    kit::log::set_sink([this](std::string_view line) {
      std::lock_guard<std::mutex> hold(lock_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { kit::log::set_sink({}); }
  bool holds(std::string_view text) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

// Makes `folder` the framework's bundle (nothing: no bundle at all) while it
// lives, then finds the real one again.
class FrameworkBundleScope {
 public:
  explicit FrameworkBundleScope(const std::optional<std::filesystem::path>& folder)
      : saved_(CWMachineLearning::frameworkBundle()) {
    CWMachineLearning::setFrameworkBundle(folder ? kit::Bundle::at(*folder) : std::nullopt);
  }
  ~FrameworkBundleScope() { CWMachineLearning::setFrameworkBundle(saved_); }
  FrameworkBundleScope(const FrameworkBundleScope&) = delete;
  FrameworkBundleScope& operator=(const FrameworkBundleScope&) = delete;

 private:
  std::optional<kit::Bundle> saved_;
};

// A beat network whose outputs encode where each value stands: for frame f of
// a call, beats = f + 0.25, no-downbeat beats = f + 0.5, downbeats = f + 0.75,
// tempo class c = 1000 f + c, bar class c = 1000 f + c + 0.5; the input's first
// value is added to every output, so a caller can tell windows apart.
inline InProcessModel ScriptedBeatNetwork(std::int64_t tempoClasses, std::int64_t bpbClasses) {
  return {{"input_melspec"},
          {"output_beats", "output_downbeats", "output_beats_no_downbeats", "output_tempo", "output_bpb"},
          [=](const std::map<std::string, const MultiArray*>& in) {
            const MultiArray& x = *in.at("input_melspec");
            const std::int64_t frames = x.shape().at(1);
            const float base = x.count() ? x.data()[0] : 0.0f;
            std::map<std::string, MultiArray> out;
            const auto column = [&](const char* name, float offset) {
              MultiArray a({1, frames, 1});
              for (std::int64_t f = 0; f < frames; ++f) a.data()[f] = base + float(f) + offset;
              out.emplace(name, std::move(a));
            };
            column("output_beats", 0.25f);
            column("output_beats_no_downbeats", 0.5f);
            column("output_downbeats", 0.75f);
            const auto rows = [&](const char* name, std::int64_t classes, float offset) {
              MultiArray a({1, frames, classes});
              for (std::int64_t f = 0; f < frames; ++f) {
                for (std::int64_t c = 0; c < classes; ++c) a.data()[f * classes + c] = base + 1000.0f * f + c + offset;
              }
              out.emplace(name, std::move(a));
            };
            rows("output_tempo", tempoClasses, 0.0f);
            rows("output_bpb", bpbClasses, 0.5f);
            return out;
          }};
}

}  // namespace kit::ml::testing
