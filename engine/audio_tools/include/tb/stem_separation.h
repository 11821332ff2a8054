#pragma once
// In-process stem separation: splits a song into the sources of the separator
// model "htdemucs" inside the calling process and writes one 16-bit WAV per
// source into <output>/demucs/htdemucs. Used by the stems worker and the
// portable backend; the engine runs its own separation as a child program.
//
// The model folder holds "htdemucs.yaml", a small description, and the ONNX
// graph it names:
//   graph: htdemucs.onnx          # file in the same folder (the default)
//   samplerate: 44100             # frames per second the graph expects
//   audio_channels: 2
//   sources: [drums, bass, other, vocals]
// The graph takes one segment of the normalised mix, float32 of shape
// (1, audio_channels, frames), and returns the sources, float32 of shape
// (1, sources, audio_channels, frames), in the order of `sources`.
//
// A spectrogram-mask model adds its spectrum to the description:
//   spectrogram:
//     n_fft: 4096                   # periodic Hann window, zero-padded centred frames
//     hop_length: 1024
//     frame_multiple: 8             # the graph's frame count must be a multiple of it
//     bands: [[0, 1], [256, 4], [1024, 16]]   # [first bin, bins per band] stretches
//     wiener_power: 1               # optional, one or two channels: a Wiener step after the masks
//     masked_sources: [bass]        # optional, with wiener_power: sources that keep their masked estimate
// Its graph reads the band magnitudes of a segment (the root of each band's
// power below the Nyquist bin), float32 (1, audio_channels, bands, frames),
// and returns a mask per source, channel and band, float32
// (1, sources, audio_channels * bands, frames); the masks scale the mixture's
// complex spectrum (its phase is kept), a Wiener step may refine those
// estimates (each source's variance the mean over channels of its power raised
// to wiener_power / 2, its spatial covariance per bin over the segment; the
// masked_sources keep their masked estimates and the step shares the rest), and each
// source comes back by overlap-add. Such a model's steps "_spec", "_mask" and "_ispec" are its part's
// (with a Wiener step, which takes the place of "_mask", it runs no "_mask").
//
// Threads: the network runner's thread count is process-wide, so separations
// in one process run one at a time (a process-wide lock), on the calling thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tb/error.h"
#include "tb/sound_utils.h"
#include "tb/tensor.h"

namespace tb::sound_utils {

// Source name -> written file, in the model's source order.
using StemFiles = std::vector<std::pair<std::string, std::filesystem::path>>;

// Seconds of audio the model sees at once.
inline constexpr double SEGMENT_SECONDS = 7.0;
// Available memory from which a large Windows machine runs two segment workers.
inline constexpr std::uint64_t WORKER_MEMORY_BYTES = 6ull * 1024 * 1024 * 1024;

// A compute device: its type ("cpu", "mps", "cuda", "privateuseone" or any
// other accelerator type) and its text form for the log.
struct Device {
  std::string type = "cpu";
  std::string text = "cpu";
};

// A step of a model that some accelerators cannot run (the spectrogram, mask
// and inverse-spectrogram steps): tensors in, a tensor out, computed on `device`.
using ModelStep = std::function<Tensor(const std::vector<Tensor>& inputs, const Device& device)>;

// A sub-model of a bag of models, or the model itself, with its replaceable
// steps by name ("_spec", "_mask", "_ispec"). An absent or empty step is not
// there. The model calls its steps through this map, so a caller may swap one
// for the length of a run.
struct ModelPart {
  std::map<std::string, ModelStep> steps;
};

// Names of the steps that run on the CPU when the device type is "privateuseone".
inline constexpr std::array<const char*, 3> BRIDGED_STEPS = {"_spec", "_mask", "_ispec"};

// A loaded separator model.
class StemModel {
 public:
  virtual ~StemModel() = default;
  virtual int samplerate() const = 0;
  virtual int audio_channels() const = 0;
  virtual const std::vector<std::string>& sources() const = 0;
  // One segment on `device`: float32 (1, audio_channels, frames) in,
  // float32 (1, sources, audio_channels, frames) out. Called from up to
  // `workers` threads at once. A device that fails throws tb::RuntimeError,
  // which sends an accelerator run to the CPU.
  virtual Tensor run_segment(const Tensor& segment, const Device& device) = 0;
  // Moves the model to the CPU, after an accelerator failed.
  virtual void cpu() = 0;
  // Its parts with replaceable steps; none for a model that runs as one graph.
  virtual std::vector<ModelPart*> parts() { return {}; }
};

// Loads "htdemucs" from `model_repo` (layout above). Throws tb::RuntimeError
// "Stem separation model htdemucs is unavailable in <folder>: <reason>" when
// the description or the graph is missing, unreadable or invalid (a source
// name must be a plain file name; the graph a file of the same folder).
std::unique_ptr<StemModel> load_stem_model(const std::filesystem::path& model_repo);

// What the separation asks of the machine; tests inject their own.
struct SeparationPlatform {
  std::string name;                                  // "linux", "darwin" or "win32"
  Platform audio = current_platform();               // read_audio's decoder fallbacks
  std::function<Device()> select_device;             // win32: the platform's device
  std::function<bool()> metal_available;             // darwin: Metal backend usable
  std::function<void()> empty_metal_cache;           // after a Metal failure
  std::function<void()> empty_cuda_cache;            // after a CUDA failure
  std::function<unsigned()> processor_count;         // hardware threads; 0: cannot tell
  std::function<std::uint64_t()> available_memory;   // bytes; 0: cannot tell
  std::ostream* log = nullptr;                       // diagnostics; nullptr: standard error
};
// This machine. The network runner has no accelerator backend, so the device
// choice always ends on the CPU here.
SeparationPlatform current_separation_platform();

// Available physical memory in bytes (Windows); 0 where the platform cannot tell.
std::uint64_t _available_memory();

// Parallel segment workers for a CPU run: 2 on Windows with at least 8
// processors and WORKER_MEMORY_BYTES available, else 0.
int cpu_stem_workers(const SeparationPlatform& platform = current_separation_platform());

// Threads for a CPU run: min(max(1, processors / max(1, workers)), L, previous),
// L = 4 with workers and 6 without; processors 0 counts as 1.
int cpu_thread_count(unsigned processors, int workers, int previous);

// Runs `model` over `mix` (float32, channels x frames, already normalised) in
// segments of SEGMENT_SECONDS starting every (1 - overlap) segments, each
// weighted by a triangle and summed (overlap-add); the last segment is padded
// with the audio around it. `workers` > 0 runs that many segments at a time on
// their own threads. Returns float32 sources x channels x frames.
// Throws tb::ValueError for overlap outside [0, 1) or a mix that does not match
// the model's channels, tb::RuntimeError for an output of the wrong shape, and
// what the model throws.
Tensor apply_model(StemModel& model, const Tensor& mix, const Device& device, double overlap, int workers);

// Separates `audio` (any file read_audio reads) into the model's sources and
// writes <output>/demucs/htdemucs/<source>.wav as 16-bit PCM at the model's
// rate and channel count, replacing earlier files; each file appears whole or
// not at all. Writes "Stem acceleration: <device>", "Stem segment workers: <n>"
// and, after an accelerator failure, "Stem GPU processing uses CPU fallback:
// <error type>" to the platform's log. On a "privateuseone" device the steps
// BRIDGED_STEPS of every model part run on the CPU (bridges); the model's own
// steps are back in place when the call returns or throws, and before a CPU
// retry. A silent or constant song gives silent stems without running the model;
// a source louder than full scale is scaled down to it. The sources are kept in a
// temporary folder beside the stems (4-byte samples, gone when the call returns)
// while the model runs, so memory holds the song and a segment's sums, not the
// sources. Throws tb::ValueError for overlap outside [0, 1), then what
// load_stem_model, read_audio, the model and write_pcm16 throw; a failure on
// the CPU propagates unchanged. Blocks until every file is written.
StemFiles separate_stems(const std::string& audio, const std::filesystem::path& output,
                         const std::filesystem::path& model_repo, double overlap = 0.1,
                         const SeparationPlatform& platform = current_separation_platform());

// separate_stems with a model already loaded.
StemFiles separate_with_model(const std::string& audio, const std::filesystem::path& output, StemModel& model,
                              double overlap = 0.1,
                              const SeparationPlatform& platform = current_separation_platform());

// As separate_with_model, writing <folder>/<source>.wav (the folder and its
// parents are created). The separator program writes where its caller says.
StemFiles separate_into(const std::string& audio, const std::filesystem::path& folder, StemModel& model,
                        double overlap = 0.1, const SeparationPlatform& platform = current_separation_platform());

// For a program that separates: segment-sized buffers (about 10 MB each for a 7-second
// stereo segment) freed by one segment are kept for the next rather than handed back to
// the system and faulted in again, which took half the separator's time. Process-wide
// (the C library's allocator settings); a no-op where that allocator is not in use.
void keep_segment_buffers();

}  // namespace tb::sound_utils
