/*
 * Turns a stream of spectrogram frames into one onset activation per window. ProcessBlock hands
 * each block to the model, which compresses new frames into a ring, has Fill reorder them into
 * slot inputs and has Rate run the networks, on the calling thread or as queued tasks. The ring is
 * addressed by absolute frame index through firstFrame_ and compressedEnd_, which carry over
 * between calls, so a call's input has to start where the previous call's consumption ended. Set
 * windowCount before Prepare, because the buffers and the number of networks follow from it.
 */
#include "kit/analysis/modules/onsets_cnn.h"

#include <algorithm>
#include <cmath>

#include "kit/platform/log.h"

// One call's answers, shared with its prediction tasks: a task that outlives
// the wait writes here, never into a later call's answers.
struct CMetroModelOnsetsCNN::Answers {
  Answers(std::size_t windows, std::size_t slots)
      : values(windows, 0.0f), done(std::make_unique<std::atomic<bool>[]>(slots)) {
    for (std::size_t i = 0; i < slots; ++i) done[i].store(false, std::memory_order_relaxed);
  }
  // Each slot writes only its own stretch, starting at its first window, so the tasks need no lock
  // between them.
  std::vector<float> values;
  std::unique_ptr<std::atomic<bool>[]> done;  // per slot
};

namespace {

// The first m activations of a prediction; a failed prediction rates them 0.
template <class Network>
void Rate(const Network& network, const OnsetDetectionCNNInput& input, float* out, std::int64_t m) {
  kit::ml::ModelError error;
  // A strip network may answer for more windows than were asked for, and only the first m are
  // used; an answer shorter than m counts as a failure.
  if (const auto result = network.predictionFromFeatures(input, &error);
      result && result->output1 && result->output1->count() >= static_cast<std::size_t>(m)) {
    std::copy_n(result->output1->data(), m, out);
    return;
  }
  std::fill_n(out, m, 0.0f);
}

// With the slot's network: the window network, or else the strip network.
void Rate(const std::shared_ptr<OnsetDetectionCNN>& window, const std::shared_ptr<OnsetDetectionCNNStrip>& strip,
          const OnsetDetectionCNNInput& input, float* out, std::int64_t m) {
  if (window) {
    Rate(*window, input, out, m);
  } else {
    Rate(*strip, input, out, m);
  }
}

}  // namespace

CMetroModelOnsetsCNN::CMetroModelOnsetsCNN(std::vector<float>& output_) : CMetroBase("OnsetsCNN"), output(output_) {}

CMetroModelOnsetsCNN::~CMetroModelOnsetsCNN() { Clear(); }

// Appends to the network and input lists, so a repeated load has to go through Clear first. The
// first slot that fails to load discards the ones before it.
void CMetroModelOnsetsCNN::initCoreMLModel() {
  // Allocated before any network loads: Clear takes an empty buffer to mean there is nothing to
  // release, and a load that fails halfway must still be undone.
  inputBuffer_.Resize(InputValues());
  firstFrame_ = compressedEnd_ = 0;
  for (std::int64_t s = 0; s < SlotCount(); ++s) {
    kit::ml::ModelError error;
    bool loaded = false;
    if (SlotWindows() == 1) {
      std::shared_ptr<OnsetDetectionCNN> network = OnsetDetectionCNN::initWithConfiguration(configuration, &error);
      if ((loaded = network != nullptr)) models.push_back(std::move(network));
    } else {
      std::shared_ptr<OnsetDetectionCNNStrip> network =
          OnsetDetectionCNNStrip::initWithConfiguration(configuration, &error);
      if ((loaded = network != nullptr)) stripModels.push_back(std::move(network));
    }
    if (!loaded) {
      kit::log::write(kit::log::Level::error, "CWMusicAnalysis", "OnsetsCNN",
                      std::string("the onset network cannot be loaded: ") + error.what());
      Clear();
      // Clear does not touch this flag, which may still be true from an earlier load.
      ready = false;
      return;
    }
    inputs.push_back(std::make_shared<OnsetDetectionCNNInput>(kit::ml::MultiArray::make(SlotShape())));
  }
  answers_ = std::make_shared<Answers>(static_cast<std::size_t>(windowCount), static_cast<std::size_t>(SlotCount()));
  // Scratch for Fill, sized for a full slot: 15 pointers for a single window, 270 for a strip of
  // 256.
  framePointers_.assign(static_cast<std::size_t>(contextFrames + SlotWindows() - 1), nullptr);
  ready = true;
}

void CMetroModelOnsetsCNN::Clear() {
  // Late predictions hold their own references, but they count here.
  group.wait();
  if (inputBuffer_.empty()) return;
  models.clear();
  stripModels.clear();
  inputs.clear();
  answers_.reset();
  inputBuffer_.Free();
  firstFrame_ = compressedEnd_ = 0;
}

void CMetroModelOnsetsCNN::Setup() {
  Clear();
  initCoreMLModel();
}

std::vector<std::int64_t> CMetroModelOnsetsCNN::SlotShape() const {
  if (SlotWindows() == 1) return {channelCount, melBands, contextFrames};
  return {1, channelCount, melBands, OnsetDetectionCNNStrip::kFrames};
}

std::shared_ptr<OnsetDetectionCNNInput>& CMetroModelOnsetsCNN::Fill(std::int64_t s, std::int64_t first,
                                                                     std::int64_t m) {
  std::shared_ptr<OnsetDetectionCNNInput>& slot = inputs[static_cast<std::size_t>(s)];
  if (slot.use_count() > 1) {  // a late prediction still reads it
    slot = std::make_shared<OnsetDetectionCNNInput>(kit::ml::MultiArray::make(SlotShape()));
  }
  // [channel][band][position] from frames first ... first + m + 13; the rest
  // of a strip is zeros.
  const std::int64_t values = FrameValues();
  const std::int64_t width = slot->input1->shape().back();
  // Neighbouring windows share all but one frame, so m of them need 14 + m frames: 6 windows fill
  // columns 0 to 19 of a strip, and columns 20 to 269 become zeros.
  const std::int64_t used = contextFrames + m - 1;
  float* row = slot->input1->data();
  std::vector<const float*>& frame = framePointers_;
  // The frames are looked up one by one because the ring may wrap inside a slot. The loops below
  // then transpose them, giving each of the 240 values a row along time.
  for (std::int64_t a = 0; a < used; ++a) frame[static_cast<std::size_t>(a)] = Compressed(first + a);
  for (std::int64_t v = 0; v < values; ++v) {
    for (std::int64_t a = 0; a < used; ++a) row[a] = frame[static_cast<std::size_t>(a)][v];
    std::fill(row + used, row + width, 0.0f);
    row += width;
  }
  return slot;
}

void CMetroModelOnsetsCNN::predictWithCoreMLModel(const float* input, float* out, std::int64_t& consumed,
                                                  std::int64_t& produced, std::int64_t available,
                                                  std::int64_t /*unused*/, bool last) {
  const std::int64_t values = FrameValues();
  const std::int64_t frames = available / values;
  // 20 frames hold 20 - 15 + 1 = 6 windows; fewer than 15 frames give a count below 1.
  const std::int64_t n = std::min<std::int64_t>(frames - contextFrames + 1, windowCount);
  produced = 0;
  consumed = 0;
  // Leaves zeroLeadingFrames set, so the leading zeros still apply once a later call has enough
  // frames.
  if (n < 1) return;

  // After a failed load the ring is freed, so this branch must not touch it. The counts at the end
  // are still reported, which keeps the stream moving.
  if (!ready || inputs.empty()) {
    std::fill(out, out + n, 0.0f);
    output.insert(output.end(), static_cast<std::size_t>(n), 0.0f);
  } else {
    // Compress the frames not seen yet; frames standing for the context
    // beyond the signal are zeros.
    const std::int64_t base = firstFrame_;
    const std::int64_t end = base + contextFrames + n - 1;
    // With windowCount 1 the ring holds 15 frames: the first call compresses frames 0 to 14, the
    // second only frame 15, which overwrites frame 0, no longer needed.
    for (std::int64_t j = std::max(compressedEnd_, base); j < end; ++j) {
      const float* x = input + (j - base) * values;
      float* c = Compressed(j);
      for (std::int64_t v = 0; v < values; ++v) c[v] = std::log10(1.0f + x[v]);
    }
    compressedEnd_ = end;
    const std::int64_t leading = std::min<std::int64_t>(zeroLeadingFrames, frames);
    // Has to follow the compression, which would write the signal back over the zeros. They stay
    // in the ring, so later windows overlapping these frames see them too.
    for (std::int64_t j = base; j < base + leading && j < end; ++j) std::fill_n(Compressed(j), values, 0.0f);
    zeroLeadingFrames = 0;
    if (last) {
      // With 20 frames offered and room for all 6 windows this clears offsets 13 to 19. Frames
      // past `end` belong to no window of this call and are not in the ring.
      for (std::int64_t j = std::max(base, base + frames - std::min<std::int64_t>(frames, 7)); j < end; ++j) {
        std::fill_n(Compressed(j), values, 0.0f);
      }
    }

    // Slot s rates windows s * per ... of this call, from frames base + s * per on.
    const std::int64_t per = SlotWindows();
    // Rounded up: 300 windows at 256 per strip take 2 slots, of 256 and 44 windows.
    const std::int64_t slots = (n + per - 1) / per;
    const auto windowsOf = [&](std::int64_t s) { return std::min(per, n - s * per); };
    // Slot s's network: the window network, or else the strip network.
    const auto windowOf = [&](std::int64_t s) { return per == 1 ? models[std::size_t(s)] : nullptr; };
    const auto stripOf = [&](std::int64_t s) { return per == 1 ? nullptr : stripModels[std::size_t(s)]; };
    if (predictOnCallingThread) {
      for (std::int64_t s = 0; s < slots; ++s) {
        const std::int64_t m = windowsOf(s);
        Rate(windowOf(s), stripOf(s), *Fill(s, base + s * per, m), out + s * per, m);
        predictionCount.fetch_add(m, std::memory_order_relaxed);
      }
    } else {
      // Another holder means a task from an earlier call may still write there, so this call takes
      // a fresh set.
      if (answers_.use_count() > 1) {
        answers_ = std::make_shared<Answers>(std::size_t(windowCount), std::size_t(SlotCount()));
      }
      const std::shared_ptr<Answers> answers = answers_;
      for (std::int64_t s = 0; s < slots; ++s) {
        const std::int64_t m = windowsOf(s);
        std::shared_ptr<OnsetDetectionCNNInput> slot = Fill(s, base + s * per, m);
        // Reused answers may still say done from the previous call, so the flag is reset before
        // the task is queued.
        answers->done[s].store(false, std::memory_order_relaxed);
        // The task holds its network: a late one may outlive Clear.
        group.async(kit::dispatch::Queue::global(), [this, window = windowOf(s), strip = stripOf(s), slot, answers, s, m, per] {
          Rate(window, strip, *slot, answers->values.data() + s * per, m);
          // Stored after the values and paired with the acquire load below: a reader that sees
          // true also sees the slot's activations.
          answers->done[s].store(true, std::memory_order_release);
          predictionCount.fetch_add(m, std::memory_order_relaxed);
        });
      }
      if (!group.wait_for(predictionTimeout)) {
        kit::log::write(kit::log::Level::error, "CWMusicAnalysis", "OnsetsCNN",
                        "onset predictions did not finish in time; their windows are rated 0");
      }
      for (std::int64_t i = 0; i < n; ++i) {
        // A slot that missed the wait is rated 0 as a whole, without reading values its task may
        // still be writing. With strips that can be 256 windows at once.
        out[i] = answers->done[i / per].load(std::memory_order_acquire) ? answers->values[static_cast<std::size_t>(i)]
                                                                         : 0.0f;
      }
    }
    output.insert(output.end(), out, out + n);
  }

  produced = n;
  // Usually one frame per window is consumed and the other 14 stay as context: of 15 frames, or
  // 3600 values, 240 go. A last block of 3680 values goes entirely, since its odd 80 values never
  // complete a frame.
  consumed = last && available % values != 0 ? available : values * n;
  // Moves on with the consumed frames, so those already compressed are found again under the same
  // index.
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
  // The networks are released as soon as the stream ends; a later call would find no inputs and
  // rate its windows 0.
  if (last && !released) {
    model.Clear();
    released = true;
  }
  // Counts a block even if it rated nothing, as the zeros requested for the first block stay
  // pending in the model.
  ++blockCount;
}
