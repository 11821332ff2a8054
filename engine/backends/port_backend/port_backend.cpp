/*
 * Picks a runner for the chord and rhythm networks at construction, then feeds them audio features
 * through one common Network interface. A song's samples become mel features, which the rhythm
 * network sees in overlapping windows taken strictly from first to last, since each window's
 * scaling depends on the extremes met before it. Helpers working on raw bytes cut each output
 * along its frame axis and join the pieces, so any element type passes through. The result has one
 * entry per input frame or the call throws.
 */
#include "tb/port_backend.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <thread>
#include <vector>

#include "tb/feature_inputs.h"
#include "tb/model_store.h"

namespace fs = std::filesystem;

namespace tb::port_backend {
namespace {

// Handed to the outside runner for both networks; the compiled route does not use it.
constexpr std::int64_t MAX_TENSOR_ELEMENTS = 250000000;

// Owns one compiled model and forwards to it, so TranslatedModels can hold either runner's
// networks behind the same pointers.
class CompiledNetwork final : public Network {
 public:
  explicit CompiledNetwork(runtime_backend::CompiledModel model) : model_(std::move(model)) {}
  TensorMap predict(const TensorMap& inputs) override { return model_.predict(inputs); }
  std::string device() const override { return model_.device(); }
  std::set<std::string> cpu_operations() const override { return model_.cpu_operations(); }
  bool releasable() const override { return true; }
  void release() override { model_.release(); }

 private:
  runtime_backend::CompiledModel model_;
};

// Bytes per entry of axis 1 (the frame axis), and the extents around it.
struct FrameLayout {
  std::size_t outer = 0, frames = 0, entry_bytes = 0;
};

// Multiplies the element size by every extent after axis 1. A float output of shape {1, 4096, 3}
// gives outer 1, frames 4096 and entry_bytes 12.
FrameLayout frame_layout(const Tensor& t, const std::string& name) {
  if (t.rank() < 2) throw ValueError("rhythm network output \"" + name + "\" has no frame axis: " + shape_text(t.shape()));
  FrameLayout l;
  l.outer = static_cast<std::size_t>(t.dim(0));
  l.frames = static_cast<std::size_t>(t.dim(1));
  l.entry_bytes = dtype_size(t.dtype());
  for (std::size_t axis = 2; axis < t.rank(); ++axis) l.entry_bytes *= static_cast<std::size_t>(t.shape()[axis]);
  return l;
}

// Entries [begin, end) of `t` along axis 1.
Tensor frames_of(const Tensor& t, const std::string& name, std::size_t begin, std::size_t end) {
  const FrameLayout l = frame_layout(t, name);
  Shape shape = t.shape();
  shape[1] = static_cast<std::int64_t>(end - begin);
  Tensor out(t.dtype(), shape);
  const auto* from = static_cast<const std::byte*>(t.raw());
  auto* to = static_cast<std::byte*>(out.raw());
  // A run is contiguous only within one outer index, so the copy goes block by block: the source
  // advances by all the frames of t, the target by just the kept ones.
  const std::size_t run = (end - begin) * l.entry_bytes;
  if (run > 0)
    for (std::size_t o = 0; o < l.outer; ++o)
      std::memcpy(to + o * run, from + (o * l.frames + begin) * l.entry_bytes, run);
  return out;
}

// The parts joined along axis 1; every other extent and the element type must agree.
Tensor joined(const std::vector<Tensor>& parts, const std::string& name) {
  Shape shape = parts.front().shape();
  std::int64_t frames = 0;
  for (const Tensor& p : parts) {
    Shape other = p.shape();
    if (other.size() != shape.size() || p.dtype() != parts.front().dtype())
      throw ValueError("rhythm network output \"" + name + "\" changes its shape between windows");
    // Frame counts may differ between parts, so this one extent is levelled before the shapes are
    // compared. {1, 3840, 2} and {1, 1160, 2} join to {1, 5000, 2}.
    other[1] = shape[1];
    if (other != shape) throw ValueError("rhythm network output \"" + name + "\" changes its shape between windows");
    frames += p.dim(1);
  }
  shape[1] = frames;
  Tensor out(parts.front().dtype(), shape);
  const FrameLayout l = frame_layout(out, name);
  auto* to = static_cast<std::byte*>(out.raw());
  // Byte offset of the current part inside each outer block; it grows by one part's run after that
  // part is copied into every block.
  std::size_t at = 0;
  for (const Tensor& p : parts) {
    const std::size_t run = static_cast<std::size_t>(p.dim(1)) * l.entry_bytes;
    if (run > 0)
      for (std::size_t o = 0; o < l.outer; ++o)
        std::memcpy(to + (o * l.frames) * l.entry_bytes + at, static_cast<const std::byte*>(p.raw()) + o * run, run);
    at += run;
  }
  return out;
}

}  // namespace

NetworkPair compiled_networks(const fs::path& root, std::ostream& log) {
  runtime_backend::Components components;
  components.log = &log;
  runtime_backend::CompiledModels models = runtime_backend::models(root, components);
  return {std::make_unique<CompiledNetwork>(std::move(models.chords)),
          std::make_unique<CompiledNetwork>(std::move(models.rhythm))};
}

// The constructor calls its translator loader outside the try block, so this exception leaves the
// constructor instead of starting another fallback.
std::shared_ptr<Translator> load_translator() {
  throw runtime_backend::ComponentUnavailable("The model runner package tbcompat is not installed");
}

TranslatedModels::TranslatedModels(fs::path root, const Loaders& loaders) : root_(std::move(root)) {
  std::ostream& log = loaders.log ? *loaders.log : std::cerr;
  if (model_store::exists(root_ / "compiled.json")) {
    try {
      NetworkPair pair = loaders.compiled(root_, log);
      chords_ = std::move(pair.chords);
      rhythm_ = std::move(pair.rhythm);
      device_ = chords_->device();
      // Returning here keeps the outside runner from being loaded at all. The members are assigned
      // only after both compiled networks exist, so a failed load leaves them empty for the
      // fallback.
      return;
    } catch (const runtime_backend::ComponentUnavailable&) {
      log << "Compiled runtime unavailable; using the original translator" << std::endl;
    }
  }
  const std::shared_ptr<Translator> translator = loaders.translator();
  // hardware_concurrency may return 0 when the count is unknown; that becomes 1 and so gets the
  // limit of 4.
  const unsigned processors = std::max(1u, loaders.processors ? *loaders.processors : std::thread::hardware_concurrency());
  const int limit = processors >= 8 ? 6 : 4;
  // Taking the minimum only lowers the count: with 12 processors, 12 threads become 6, while a
  // setting of 2 stays 2.
  translator->set_intra_op_threads(std::min(translator->intra_op_threads(), limit));
  device_ = translator->select_device();
  log << "Analysis acceleration: " << device_ << std::endl;
  const Translator::ModelSettings settings{"fp32", MAX_TENSOR_ELEMENTS, device_};
  chords_ = translator->load(root_ / CHORD_MODEL_FOLDER, settings);
  rhythm_ = translator->load(root_ / RHYTHM_MODEL_FOLDER, settings);
}

TensorMap TranslatedModels::predict_audio_window(const Tensor& samples, const Tensor& beats, const Tensor& downbeats) {
  return predict_chords(feature_inputs::chord_inputs(samples, beats, downbeats));
}

TensorMap TranslatedModels::predict_rhythm_audio(std::span<const float> samples) {
  return predict_rhythm_features(feature_inputs::rhythm_features(samples));
}

// For 5000 frames the windows cover 0 to 4096 and 3584 to 5000. Trimming 256 frames at the seam
// leaves 3840 and 1160, which add up to 5000. Zero frames run no window and return an empty map.
TensorMap TranslatedModels::predict_rhythm_features(const Tensor& features) {
  if (features.dtype() != DType::f32 || features.rank() != 2 || features.dim(1) != feature_inputs::MEL_BANDS)
    throw ValueError(feature_inputs::FEATURES_MESSAGE);
  const auto n = static_cast<std::size_t>(features.dim(0));
  const auto values = features.values<float>();
  std::map<std::string, std::vector<Tensor>> chunks;
  std::optional<double> low, high;
  for (std::size_t start = 0; start < n; start += RHYTHM_STEP) {
    const std::size_t frames = std::min<std::size_t>(RHYTHM_WINDOW, n - start);
    const auto rows = values.subspan(start * feature_inputs::MEL_BANDS, frames * feature_inputs::MEL_BANDS);
    Tensor window = Tensor::from<float>({static_cast<std::int64_t>(frames), feature_inputs::MEL_BANDS}, rows);
    // The scale's extremes run over every window so far: they only ever widen.
    const auto [smallest, largest] = std::minmax_element(rows.begin(), rows.end());
    low = std::min(low.value_or(*smallest), static_cast<double>(*smallest));
    high = std::max(high.value_or(*largest), static_cast<double>(*largest));

    for (auto& [name, array] : predict_rhythm(feature_inputs::rhythm_inputs(window, low, high))) {
      // Extra frames are accepted as padding and cut below; too few would make the copy read past
      // the end of the array.
      if (frame_layout(array, name).frames < frames)
        throw ValueError("rhythm network output \"" + name + "\" covers fewer frames than its window");
      Tensor kept = frames_of(array, name, 0, frames);  // drops the padding of a short last window
      std::vector<Tensor>& list = chunks[name];
      if (start != 0) {
        // Each side of a seam gives up its 256 frames nearest the other window.
        if (!list.empty()) {
          // The previous window's tail is cut only now, when a successor is known to exist, so the
          // song's last window keeps its end.
          Tensor& last = list.back();
          last = frames_of(last, name, 0, static_cast<std::size_t>(std::max<std::int64_t>(0, last.dim(1) - SEAM_TRIM)));
        }
        kept = frames_of(kept, name, std::min<std::size_t>(SEAM_TRIM, frames), frames);
      }
      list.push_back(std::move(kept));
    }
    // Without this stop, a song of exactly 4096 frames would run a second window at 3584 over
    // frames already covered.
    if (start + RHYTHM_WINDOW >= n) break;  // this window reached the end of the song
  }
  TensorMap activations;
  for (const auto& [name, list] : chunks) {
    Tensor whole = joined(list, name);
    // An output absent from even one window leaves a gap that shows up as a total below n.
    if (static_cast<std::size_t>(whole.dim(1)) != n)
      throw ValueError("rhythm network output \"" + name + "\" is missing from some windows");
    activations.emplace(name, std::move(whole));
  }
  return activations;
}

}  // namespace tb::port_backend
