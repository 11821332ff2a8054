#pragma once
// port_backend: the portable analysis route. TranslatedModels holds the chord and rhythm
// networks of a translated-models folder and runs them: through the compiled-model
// runtime when the folder holds "compiled.json", otherwise through the outside model
// runner "tbcompat" on the two converted model folders. On them it builds a song's beat
// grid and chord timeline and runs the whole analysis into the analysis folder.
//
// One TranslatedModels serves one analysis, on the caller's thread, one call at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "tb/host_backend.h"
#include "tb/runtime_backend.h"
#include "tb/stem_separation.h"
#include "tb/tensor.h"
#include "tb/text.h"

namespace tb::port_backend {

// One network of the set, whichever runner has it.
class Network {
 public:
  virtual ~Network() = default;
  // Output arrays by name for input arrays by name.
  virtual TensorMap predict(const TensorMap& inputs) = 0;
  // Text form of the device it runs on ("cpu", "directml", ...).
  virtual std::string device() const = 0;
  // Operations that fell back to the CPU.
  virtual std::set<std::string> cpu_operations() const = 0;
  // Compiled networks can free their inference session (the next predict opens a new
  // one); the outside runner's cannot. This is what tells the two kinds apart.
  virtual bool releasable() const = 0;
  // Frees the session of a releasable network; throws tb::RuntimeError for the others.
  virtual void release() = 0;
};

// The outside model-runner package "tbcompat" together with its tensor library. It is
// not part of the system and not installable here; tests bring their own.
class Translator {
 public:
  struct ModelSettings {
    std::string precision;
    std::int64_t max_tensor_elements = 0;
    std::string device;
  };
  virtual ~Translator() = default;
  // The tensor library's process-wide intra-op thread count.
  virtual int intra_op_threads() const = 0;
  virtual void set_intra_op_threads(int threads) = 0;
  // The package's device selection, called with no arguments; the device's text form.
  virtual std::string select_device() = 0;
  // A network on a converted model folder.
  virtual std::unique_ptr<Network> load(const std::filesystem::path& folder, const ModelSettings& settings) = 0;
};

struct NetworkPair {
  std::unique_ptr<Network> chords;
  std::unique_ptr<Network> rhythm;
};

// The compiled route: runtime_backend::models(root) with its diagnostics on `log`.
NetworkPair compiled_networks(const std::filesystem::path& root, std::ostream& log);

// The outside runner. Always throws runtime_backend::ComponentUnavailable here:
// "The model runner package tbcompat is not installed".
std::shared_ptr<Translator> load_translator();

// How TranslatedModels reaches its runners; the defaults are this build's.
struct Loaders {
  std::function<NetworkPair(const std::filesystem::path& root, std::ostream& log)> compiled = compiled_networks;
  std::function<std::shared_ptr<Translator>()> translator = load_translator;
  std::ostream* log = nullptr;          // diagnostics; standard error when null
  std::optional<unsigned> processors;   // the system's processor count when absent
};

// The rhythm network sees 4096 mel frames at once; windows start 3584 frames apart and
// 256 frames are dropped on each side of every seam.
inline constexpr std::int64_t RHYTHM_WINDOW = 4096;
inline constexpr std::int64_t RHYTHM_STEP = 3584;
inline constexpr std::int64_t SEAM_TRIM = 256;

// Converted model folders of the outside runner, inside the translated-models folder.
inline constexpr const char* CHORD_MODEL_FOLDER = "TBChordClassifier.mlmodelc";
inline constexpr const char* RHYTHM_MODEL_FOLDER = "DownbeatTrackerCondMPS.mlmodelc";

// One event of a chord timeline: time in seconds and label.
struct ChordEvent {
  double t = 0.0;
  std::string chord;
  friend bool operator==(const ChordEvent&, const ChordEvent&) = default;
};

inline constexpr const char* NOT_ENOUGH_SEGMENTS = "Audio did not contain enough beat segments for chord recognition.";

// What analyze_audio reaches outside the networks; the defaults are this process's.
struct AnalysisHost {
  // The renderer's interpreter and environment (no time limit on this route) and the
  // engine module (key inference, combiner).
  host_backend::Host host;
  // The in-process stem separation: audio, output folder, model folder.
  std::function<sound_utils::StemFiles(const std::string& audio, const std::filesystem::path& out,
                                       const std::filesystem::path& model_repo)>
      separate_stems = [](const std::string& audio, const std::filesystem::path& out,
                          const std::filesystem::path& model_repo) {
        return sound_utils::separate_stems(audio, out, model_repo);
      };
};

class TranslatedModels {
 public:
  // When `root`/"compiled.json" exists, the compiled route (its own acceleration line);
  // if a component of it cannot be loaded, the line "Compiled runtime unavailable; using
  // the original translator" and the outside runner. Every other failure of the compiled
  // route ends construction. The outside runner: its tensor library capped at 6 intra-op
  // threads on machines with 8 or more processors, 4 otherwise (never raised), its device
  // selection, the line "Analysis acceleration: <device>", then the chord and rhythm
  // model folders loaded with precision "fp32", at most 250000000 tensor elements and
  // that device.
  explicit TranslatedModels(std::filesystem::path root, const Loaders& loaders = {});

  const std::filesystem::path& root() const { return root_; }
  Network& chords() { return *chords_; }
  Network& rhythm() { return *rhythm_; }
  // The chord network's device on the compiled route, the selected device otherwise.
  const std::string& device() const { return device_; }

  TensorMap predict_chords(const TensorMap& inputs) { return chords_->predict(inputs); }
  TensorMap predict_rhythm(const TensorMap& inputs) { return rhythm_->predict(inputs); }

  // The chord network's outputs for one chord window: 22050 Hz mono samples and the
  // song's beat and downbeat times shifted to the window (feature_inputs::chord_inputs).
  TensorMap predict_audio_window(const Tensor& samples, const Tensor& beats, const Tensor& downbeats);

  // The rhythm activations of a whole song of 44100 Hz mono samples: every output of the
  // rhythm network, frame axis second, with exactly one entry per mel frame of the song
  // (100 per second). Throws what feature_inputs and the network throw, and ValueError
  // when an output of the network does not cover its window.
  TensorMap predict_rhythm_audio(std::span<const float> samples);

  // The beat grid result of a whole song of 44100 Hz mono samples: its rhythm
  // activations through the rhythm decoder (tb::decoding::decode_rhythm).
  Json beat_grid(std::span<const float> samples);

  // The chord events of one mono 22050 Hz signal on the beat grid `metro` ("beats" and
  // "downbeats", lists of {"t": seconds}) with the chord decoder configuration
  // `config`: the key at 0.0, then one event per change of chord class. The signal is
  // cut into 60-second windows every "modelHopLengthInSamples" samples; each window
  // keeps the segments that start in its own region, the overlap ("outputOverlapInFrames")
  // shared half and half with its neighbours. A window's boundaries are the beats and
  // the midpoints between them, one per chord frame the network can tell apart (the
  // earliest of those on one frame; none on or past the last frame). The key is the
  // "keyLookupTable" entry of the largest summed key score.
  // Throws tb::ValueError(NOT_ENOUGH_SEGMENTS) when no segment is taken, tb::ValueError
  // for a missing or unusable configuration member or beat time, a hop below 1 sample or
  // network outputs of the wrong shape, and what the network and the decoder throw.
  std::vector<ChordEvent> harmony_events(std::span<const float> samples, const Json& metro, const Json& config);

  // The same events as chord timeline text, one "MM:SS.ss  label" row each.
  std::string _harmony(std::span<const float> samples, const Json& metro, const Json& config);

  // The whole portable analysis of `audio` into the folder `out` (made with its
  // parents): metro.json (compact), chords.model.txt, with `bass` the stems,
  // bass-chords.model.txt and the combined chords.txt (else chords.txt is the mix's
  // timeline), chart.mscx from the renderer <root's parent>/"engine/engine/
  // TBAuroraGridRenderer", and last an eight-member analysis.json. Reports 0.12, 0.35,
  // (0.5 with bass) and 0.8 through `notify`. No title: "Chart". With `bass` both
  // networks are released before the separation, whose model folder is
  // <root's parent>/"engine/models/demucs". Nothing is caught: the first failing step
  // ends the run and earlier files stay. Throws what the steps throw, the process errors
  // of the renderer and tb::RuntimeError(host_backend::RENDERER_WROTE_NOTHING).
  void analyze_audio(const std::filesystem::path& audio, const std::filesystem::path& out,
                     const std::optional<std::string>& title = std::nullopt, bool bass = false,
                     const host_backend::Progress& notify = {}, const AnalysisHost& host = {});

  // The bass half of analyze_audio on a bass stem of the caller's choosing (the song's
  // true bass stem, say) over an analysis already made in the folder `analysis`: the
  // stem's chord timeline on that analysis's metro.json with this set's decoder
  // configuration into bass-chords.model.txt of `out` (made with its parents), then its
  // chords.model.txt with the stem's inversions into chords.txt there. Throws what
  // reading the files, the network and the decoder throw.
  void bass_chords(const std::filesystem::path& stem, const std::filesystem::path& analysis,
                   const std::filesystem::path& out);

  // The same from the song's rhythm features (frames x 128): runs the network over
  // windows of RHYTHM_WINDOW frames, each scaled with the extremes of every window so far,
  // and stitches the outputs at the seams.
  TensorMap predict_rhythm_features(const Tensor& features);

 private:
  // The timeline of the bass stem `stem` on `metro`, also written into
  // bass-chords.model.txt of `out`.
  std::string bass_harmony(const std::filesystem::path& stem, const Json& metro, const Json& config,
                           const std::filesystem::path& out);

  std::filesystem::path root_;
  std::unique_ptr<Network> chords_;
  std::unique_ptr<Network> rhythm_;
  std::string device_;
};

}  // namespace tb::port_backend
