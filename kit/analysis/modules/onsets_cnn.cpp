#include "kit/analysis/modules/onsets_cnn.h"

#include <algorithm>
#include <cmath>

#include "kit/platform/log.h"

// One call's answers, shared with its prediction tasks: a task that outlives
// the wait writes here, never into a later call's answers.
struct CMetroModelOnsetsCNN::Answers {
  explicit Answers(std::size_t n) : values(n, 0.0f), done(new std::atomic<bool>[n]) {
    for (std::size_t i = 0; i < n; ++i) done[i].store(false, std::memory_order_relaxed);
  }
  std::vector<float> values;
  std::unique_ptr<std::atomic<bool>[]> done;
};

namespace {

// The network's activation for one window; a failed prediction rates it 0.
float Rate(const OnsetDetectionCNN& network, const OnsetDetectionCNNInput& window) {
  kit::ml::ModelError error;
  if (const auto result = network.predictionFromFeatures(window, &error);
      result && result->output1 && result->output1->count() > 0) {
    return result->output1->data()[0];
  }
  return 0.0f;
}

}  // namespace

CMetroModelOnsetsCNN::CMetroModelOnsetsCNN(std::vector<float>& output_) : CMetroBase("OnsetsCNN"), output(output_) {}

CMetroModelOnsetsCNN::~CMetroModelOnsetsCNN() { Clear(); }

void CMetroModelOnsetsCNN::initCoreMLModel() {
  inputBuffer_.Resize(InputValues());
  firstFrame_ = compressedEnd_ = 0;
  for (std::int32_t s = 0; s < windowCount; ++s) {
    kit::ml::ModelError error;
    std::shared_ptr<OnsetDetectionCNN> network = OnsetDetectionCNN::initWithConfiguration(configuration, &error);
    if (!network) {
      kit::log::write(kit::log::Level::error, "CWMusicAnalysis", "OnsetsCNN",
                      std::string("the onset network cannot be loaded: ") + error.what());
      Clear();
      ready = false;
      return;
    }
    models.push_back(std::move(network));
    inputs.push_back(std::make_shared<OnsetDetectionCNNInput>(
        kit::ml::MultiArray::make({channelCount, melBands, contextFrames})));
  }
  answers_ = std::make_shared<Answers>(static_cast<std::size_t>(windowCount));
  framePointers_.assign(static_cast<std::size_t>(contextFrames), nullptr);
  ready = true;
}

void CMetroModelOnsetsCNN::Clear() {
  // Late predictions hold their own references, but they count here.
  group.wait();
  if (inputBuffer_.empty()) return;
  models.clear();
  inputs.clear();
  answers_.reset();
  inputBuffer_.Free();
  firstFrame_ = compressedEnd_ = 0;
}

void CMetroModelOnsetsCNN::Setup() {
  Clear();
  initCoreMLModel();
}

void CMetroModelOnsetsCNN::predictWithCoreMLModel(const float* input, float* out, std::int64_t& consumed,
                                                  std::int64_t& produced, std::int64_t available,
                                                  std::int64_t /*unused*/, bool last) {
  const std::int64_t values = FrameValues();
  const std::int64_t frames = available / values;
  const std::int64_t n = std::min<std::int64_t>(frames - contextFrames + 1, windowCount);
  produced = 0;
  consumed = 0;
  if (n < 1) return;

  if (!ready || models.empty()) {
    std::fill(out, out + n, 0.0f);
    output.insert(output.end(), static_cast<std::size_t>(n), 0.0f);
  } else {
    // Compress the frames not seen yet; frames standing for the context
    // beyond the signal are zeros.
    const std::int64_t base = firstFrame_;
    const std::int64_t end = base + contextFrames + n - 1;
    for (std::int64_t j = std::max(compressedEnd_, base); j < end; ++j) {
      const float* x = input + (j - base) * values;
      float* c = Compressed(j);
      for (std::int64_t v = 0; v < values; ++v) c[v] = std::log10(1.0f + x[v]);
    }
    compressedEnd_ = end;
    const std::int64_t leading = std::min<std::int64_t>(zeroLeadingFrames, frames);
    for (std::int64_t j = base; j < base + leading && j < end; ++j) std::fill_n(Compressed(j), values, 0.0f);
    zeroLeadingFrames = 0;
    if (last) {
      for (std::int64_t j = std::max(base, base + frames - std::min<std::int64_t>(frames, 7)); j < end; ++j) {
        std::fill_n(Compressed(j), values, 0.0f);
      }
    }

    // [channel][band][context position] of window i, from frames base + i ... + 14.
    auto fill = [&](std::int64_t i) -> std::shared_ptr<OnsetDetectionCNNInput>& {
      std::shared_ptr<OnsetDetectionCNNInput>& slot = inputs[static_cast<std::size_t>(i)];
      if (slot.use_count() > 1) {  // a late prediction still reads it
        slot = std::make_shared<OnsetDetectionCNNInput>(
            kit::ml::MultiArray::make({channelCount, melBands, contextFrames}));
      }
      float* window = slot->input1->data();
      std::vector<const float*>& frame = framePointers_;
      for (std::int32_t a = 0; a < contextFrames; ++a) frame[static_cast<std::size_t>(a)] = Compressed(base + i + a);
      for (std::int64_t v = 0; v < values; ++v) {
        for (std::int32_t a = 0; a < contextFrames; ++a) window[a] = frame[static_cast<std::size_t>(a)][v];
        window += contextFrames;
      }
      return slot;
    };
    if (predictOnCallingThread) {
      for (std::int64_t i = 0; i < n; ++i) {
        out[i] = Rate(*models[static_cast<std::size_t>(i)], *fill(i));
        predictionCount.fetch_add(1, std::memory_order_relaxed);
      }
    } else {
      if (answers_.use_count() > 1) answers_ = std::make_shared<Answers>(static_cast<std::size_t>(windowCount));
      const std::shared_ptr<Answers> answers = answers_;
      for (std::int64_t i = 0; i < n; ++i) {
        std::shared_ptr<OnsetDetectionCNNInput>& slot = fill(i);
        answers->done[i].store(false, std::memory_order_relaxed);
        group.async(kit::dispatch::Queue::global(),
                    [this, network = models[static_cast<std::size_t>(i)], slot, answers, i] {
                      answers->values[static_cast<std::size_t>(i)] = Rate(*network, *slot);
                      answers->done[i].store(true, std::memory_order_release);
                      predictionCount.fetch_add(1, std::memory_order_relaxed);
                    });
      }
      if (!group.wait_for(predictionTimeout)) {
        kit::log::write(kit::log::Level::error, "CWMusicAnalysis", "OnsetsCNN",
                        "onset predictions did not finish in time; their windows are rated 0");
      }
      for (std::int64_t i = 0; i < n; ++i) {
        out[i] = answers->done[i].load(std::memory_order_acquire) ? answers->values[static_cast<std::size_t>(i)] : 0.0f;
      }
    }
    output.insert(output.end(), out, out + n);
  }

  produced = n;
  consumed = last && available % values != 0 ? available : values * n;
  firstFrame_ += n;
}

// ---- module -------------------------------------------------------------------

CMetroModuleOnsetsCNN::CMetroModuleOnsetsCNN(std::vector<float>& activations)
    : CMetroBase("OnsetsCNN"), model(activations) {
  endPolicy_ = kMetroEndPolicyHandOver;
}

CMetroModuleOnsetsCNN::~CMetroModuleOnsetsCNN() = default;

void CMetroModuleOnsetsCNN::Prepare() {
  result = CMetroResult(0.0, false);
  model.Clear();
  model.initCoreMLModel();
}

void CMetroModuleOnsetsCNN::Predict(const float* input, float* output, std::int64_t& consumed, std::int64_t& produced,
                                    std::int64_t available, std::int64_t unused, bool last) {
  model.predictWithCoreMLModel(input, output, consumed, produced, available, unused, last);
}

void CMetroModuleOnsetsCNN::ProcessBlock(const float* input, int /*dimensions*/, std::int64_t /*inputStride*/,
                                         float* output, std::int64_t /*outputStride*/,
                                         std::int64_t /*outputCapacity*/, std::int64_t inputCount, bool last,
                                         std::int64_t& produced, std::int64_t& consumed) {
  // The frames before the signal's first ones stand for silence.
  if (blockCount == 0) model.zeroLeadingFrames = (model.contextFrames - 1) / 2;
  Predict(input, output, consumed, produced, inputCount, 0, last);
  if (last && produced == 0) consumed = inputCount;  // too short for a window: the stream is over
  if (last && !released) {
    model.Clear();
    released = true;
  }
  ++blockCount;
}
