// In-process stem separation: model loading, device choice, normalisation,
// overlap-add over segments, the CPU fallback and the stem files.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <future>
#include <iostream>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "sound_utils_mask_model.h"
#include "tb/files.h"
#include "tb/network.h"
#include "tb/stem_separation.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace tb::sound_utils {

namespace fs = std::filesystem;

namespace {

constexpr const char* MODEL_NAME = "htdemucs";

struct Description {
  std::string graph = "htdemucs.onnx";
  int samplerate = 0;
  int audio_channels = 0;
  std::vector<std::string> sources;
  std::optional<detail::SpectrogramLayout> spectrogram;  // a mask model's; none for a waveform graph
};

// Source names become file names; anything that could leave the stem folder is refused.
bool plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

Description parse_description(const std::string& text) {
  const YAML::Node root = YAML::Load(text);
  if (!root.IsMap()) throw ValueError("the description is not a mapping");
  Description d;
  if (root["graph"]) d.graph = root["graph"].as<std::string>();
  if (!root["samplerate"] || !root["audio_channels"] || !root["sources"])
    throw ValueError("the description needs samplerate, audio_channels and sources");
  d.samplerate = root["samplerate"].as<int>();
  d.audio_channels = root["audio_channels"].as<int>();
  d.sources = root["sources"].as<std::vector<std::string>>();
  if (!plain_file_name(d.graph)) throw ValueError("graph must be a file name in the model folder, got '" + d.graph + "'");
  if (d.samplerate < 1) throw ValueError("samplerate must be at least 1, got " + std::to_string(d.samplerate));
  if (d.audio_channels < 1)
    throw ValueError("audio_channels must be at least 1, got " + std::to_string(d.audio_channels));
  if (d.sources.empty()) throw ValueError("sources is empty");
  for (std::size_t i = 0; i < d.sources.size(); ++i) {
    if (!plain_file_name(d.sources[i])) throw ValueError("source '" + d.sources[i] + "' is not a plain file name");
    if (std::find(d.sources.begin(), d.sources.begin() + static_cast<std::ptrdiff_t>(i), d.sources[i]) !=
        d.sources.begin() + static_cast<std::ptrdiff_t>(i))
      throw ValueError("source '" + d.sources[i] + "' is listed twice");
  }
  if (const YAML::Node spectrogram = root["spectrogram"]) {
    if (!spectrogram.IsMap() || !spectrogram["n_fft"] || !spectrogram["hop_length"] || !spectrogram["bands"])
      throw ValueError("spectrogram needs n_fft, hop_length and bands");
    detail::SpectrogramLayout layout;
    layout.n_fft = spectrogram["n_fft"].as<int>();
    layout.hop_length = spectrogram["hop_length"].as<int>();
    if (spectrogram["frame_multiple"]) layout.frame_multiple = spectrogram["frame_multiple"].as<int>();
    if (spectrogram["wiener_power"]) layout.wiener_power = spectrogram["wiener_power"].as<float>();
    if (spectrogram["masked_sources"])
      layout.masked_sources = spectrogram["masked_sources"].as<std::vector<std::string>>();
    for (const YAML::Node& stretch : spectrogram["bands"]) {
      const auto pair = stretch.as<std::vector<int>>();
      if (pair.size() != 2) throw ValueError("spectrogram: each band stretch is [first bin, bins per band]");
      layout.bands.emplace_back(pair[0], pair[1]);
    }
    layout.validate();
    if (layout.wiener_power > 0.0f && d.audio_channels > 2)
      throw ValueError("spectrogram: wiener_power needs one or two audio channels, got " +
                       std::to_string(d.audio_channels));
    for (const std::string& name : layout.masked_sources) {
      if (layout.wiener_power <= 0.0f) throw ValueError("spectrogram: masked_sources needs wiener_power");
      if (std::find(d.sources.begin(), d.sources.end(), name) == d.sources.end())
        throw ValueError("spectrogram: masked_sources names '" + name + "', which is not a source");
    }
    d.spectrogram = std::move(layout);
  }
  return d;
}

// An ONNX graph that maps waveform segments to sources, behind the model
// interface. The runner only runs on the CPU.
class OnnxStemModel final : public StemModel {
 public:
  OnnxStemModel(Description description, std::string graph) : d_(std::move(description)), pool_(std::move(graph)) {}
  int samplerate() const override { return d_.samplerate; }
  int audio_channels() const override { return d_.audio_channels; }
  const std::vector<std::string>& sources() const override { return d_.sources; }
  void cpu() override {}  // the graph only ever lives on the CPU

  Tensor run_segment(const Tensor& segment, const Device& device) override {
    if (device.type != "cpu") throw RuntimeError("the network runner has no " + device.type + " backend");
    return pool_.run(segment);
  }

 private:
  Description d_;
  detail::NetworkPool pool_;
};

// Separations change the process-wide thread count: one at a time.
std::mutex& separation_lock() {
  static std::mutex lock;
  return lock;
}

std::ostream& log_of(const SeparationPlatform& platform) { return platform.log ? *platform.log : std::cerr; }

unsigned processors_of(const SeparationPlatform& platform) {
  const unsigned count = platform.processor_count ? platform.processor_count() : std::thread::hardware_concurrency();
  return std::max(1u, count);
}

void check_overlap(double overlap) {
  if (!(overlap >= 0.0 && overlap < 1.0))
    throw ValueError("overlap must be at least 0 and below 1, got " + std::to_string(overlap));
}

// Triangle weights of one segment, peak 1.
std::vector<float> segment_weights(std::size_t length) {
  std::vector<float> w(length);
  const std::size_t half = length / 2;
  for (std::size_t i = 0; i < length; ++i) w[i] = static_cast<float>(i < half ? i + 1 : length - i);
  const float peak = static_cast<float>(std::max(half, length - half));
  for (auto& v : w) v /= peak;
  return w;
}

// One segment of `mix` (channels x frames) around [offset, offset + count),
// padded to `length` with the audio around it, zeros past either end.
Tensor cut_segment(const Tensor& mix, std::size_t offset, std::size_t count, std::size_t length) {
  const auto channels = static_cast<std::size_t>(mix.dim(0));
  const auto frames = static_cast<std::size_t>(mix.dim(1));
  Tensor segment(DType::f32, {1, static_cast<std::int64_t>(channels), static_cast<std::int64_t>(length)});
  const auto in = mix.values<float>();
  auto out = segment.values<float>();
  const auto start = static_cast<std::ptrdiff_t>(offset) - static_cast<std::ptrdiff_t>((length - count) / 2);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t j = 0; j < length; ++j) {
      const std::ptrdiff_t source = start + static_cast<std::ptrdiff_t>(j);
      if (source >= 0 && static_cast<std::size_t>(source) < frames)
        out[c * length + j] = in[c * frames + static_cast<std::size_t>(source)];
    }
  }
  return segment;
}

struct Normalised {
  Tensor mix;  // channels x frames
  double mean = 0.0;
  double std = 0.0;
};

// The mix as channels x frames with the mean and the standard deviation (n - 1)
// of its channel average. `audio` is released as soon as it is copied.
Normalised normalise(AudioBuffer audio) {
  const auto channels = static_cast<std::size_t>(audio.channels);
  const std::size_t frames = audio.frames();
  Normalised n;
  n.mix = Tensor(DType::f32, {static_cast<std::int64_t>(channels), static_cast<std::int64_t>(frames)});
  auto mix = n.mix.values<float>();
  double sum = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    double frame_sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) {
      const float v = audio.samples[f * channels + c];
      mix[c * frames + f] = v;
      frame_sum += v;
    }
    sum += frame_sum / static_cast<double>(channels);
  }
  audio.samples = {};
  n.mean = sum / static_cast<double>(frames);
  double squares = 0.0;
  for (std::size_t f = 0; f < frames; ++f) {
    double frame_sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) frame_sum += mix[c * frames + f];
    const double d = frame_sum / static_cast<double>(channels) - n.mean;
    squares += d * d;
  }
  // One frame has no spread (NaN), which counts as silence below.
  n.std = frames > 1 ? std::sqrt(squares / static_cast<double>(frames - 1)) : std::nan("");
  return n;
}

// Steps swapped for CPU bridges during one run, put back in installation order.
class Bridges {
 public:
  Bridges() = default;
  Bridges(const Bridges&) = delete;
  Bridges& operator=(const Bridges&) = delete;
  ~Bridges() { restore(); }

  void install(StemModel& model) {
    for (ModelPart* part : model.parts()) {
      for (const char* name : BRIDGED_STEPS) {
        const auto it = part->steps.find(name);
        if (it == part->steps.end() || !it->second) continue;
        replaced_.push_back({part, name, it->second});
        // The step runs on the CPU. Tensors live in host memory, so nothing
        // moves and the inverse step's result can go straight back.
        it->second = [original = it->second](const std::vector<Tensor>& inputs, const Device&) {
          return original(inputs, Device{});
        };
      }
    }
  }
  void restore() {
    for (auto& entry : replaced_) entry.part->steps[entry.name] = std::move(entry.original);
    replaced_.clear();
  }

 private:
  struct Entry {
    ModelPart* part;
    std::string name;
    ModelStep original;
  };
  std::vector<Entry> replaced_;
};

const char* error_type(const RuntimeError& e) {
  return dynamic_cast<const network::NetworkError*>(&e) ? "NetworkError" : "RuntimeError";
}

// The sources as they are finished, de-normalised and interleaved, one float file a source
// in a spool folder beside the stems, with each source's peak: a source louder than full
// scale is scaled down by its peak, known only at the end. Memory holds no whole source.
class StemSpool {
 public:
  StemSpool(const fs::path& folder, const std::vector<std::string>& sources, std::size_t channels)
      : folder_(folder), sources_(sources), channels_(channels) {
    // A failed separation leaves no folder behind that it made.
    for (fs::path p = folder; !p.empty() && !fs::exists(p); p = p.parent_path()) {
      made_ = p;
      if (p == p.parent_path()) break;
    }
    fs::create_directories(folder);
    spool_.emplace(folder, ".spool-");
    restart();
  }
  ~StemSpool() {
    files_.clear();
    spool_.reset();
    std::error_code ignored;
    if (!written_ && !made_.empty()) fs::remove_all(made_, ignored);
  }
  StemSpool(const StemSpool&) = delete;
  StemSpool& operator=(const StemSpool&) = delete;

  // Drops what was written, for a second run of the model.
  void restart() {
    files_.clear();
    for (const std::string& source : sources_) {
      const fs::path path = spool_->path() / (source + ".f32");
      auto& f = files_.emplace_back(path, std::ios::in | std::ios::out | std::ios::trunc | std::ios::binary);
      if (!f) throw RuntimeError("Error opening '" + path.string() + "'");
    }
    peaks_.assign(sources_.size(), 0.0f);
    frames_ = 0;
  }

  // `count` frames of sources * channels rows, `stride` values apart, each value v written
  // as v * scale + offset.
  void add(std::size_t count, const float* rows, std::size_t stride, double scale, double offset) {
    block_.resize(count * channels_);
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      float peak = peaks_[s];
      for (std::size_t c = 0; c < channels_; ++c) {
        const float* row = rows + (s * channels_ + c) * stride;
        for (std::size_t f = 0; f < count; ++f) {
          const auto v = static_cast<float>(row[f] * scale + offset);
          block_[f * channels_ + c] = v;
          peak = std::max(peak, std::abs(v));
        }
      }
      peaks_[s] = peak;
      put(s, block_.data(), block_.size());
    }
    frames_ += count;
  }

  void add_silence(std::size_t count) {
    block_.assign(std::min<std::size_t>(count, 1 << 16) * channels_, 0.0f);
    for (std::size_t done = 0; done < count;) {
      const std::size_t n = std::min(count - done, block_.size() / channels_);
      for (std::size_t s = 0; s < sources_.size(); ++s) put(s, block_.data(), n * channels_);
      done += n;
    }
    frames_ += count;
  }

  StemFiles write(int rate) {
    StemFiles files;
    std::vector<float> chunk((1 << 16) * channels_);
    for (std::size_t s = 0; s < sources_.size(); ++s) {
      std::fstream& f = files_[s];
      f.seekg(0);
      const fs::path path = folder_ / (sources_[s] + ".wav");
      Pcm16Writer writer(path.string(), static_cast<int>(channels_), rate);
      for (std::size_t done = 0; done < frames_;) {
        const std::size_t n = std::min(frames_ - done, chunk.size() / channels_);
        if (!f.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(n * channels_ * sizeof(float))))
          throw RuntimeError("Error reading the spooled " + sources_[s] + " stem");
        if (peaks_[s] > 1.0f)
          for (std::size_t i = 0; i < n * channels_; ++i) chunk[i] /= peaks_[s];
        writer.write(chunk.data(), n);
        done += n;
      }
      writer.finish();
      files.emplace_back(sources_[s], path);
    }
    written_ = true;
    return files;
  }

 private:
  void put(std::size_t source, const float* values, std::size_t count) {
    const auto bytes = static_cast<std::streamsize>(count * sizeof(float));
    if (!files_[source].write(reinterpret_cast<const char*>(values), bytes))
      throw RuntimeError("Error writing the spooled " + sources_[source] + " stem");
  }

  fs::path folder_;
  fs::path made_;  // the outermost folder this object made, if any
  bool written_ = false;
  std::vector<std::string> sources_;
  std::size_t channels_;
  std::optional<files::TemporaryFolder> spool_;
  std::vector<std::fstream> files_;
  std::vector<float> peaks_;
  std::vector<float> block_;
  std::size_t frames_ = 0;
};

}  // namespace

std::unique_ptr<StemModel> load_stem_model(const fs::path& model_repo) {
  const auto unavailable = [&](const std::string& reason) {
    return RuntimeError("Stem separation model " + std::string(MODEL_NAME) + " is unavailable in " +
                        model_repo.string() + ": " + reason);
  };
  const fs::path described = model_repo / (std::string(MODEL_NAME) + ".yaml");
  Description d;
  std::string graph;
  try {
    d = parse_description(files::read_file(described));
    graph = files::read_file(model_repo / d.graph);
  } catch (const files::FileError& e) {
    throw unavailable(e.path().filename().string() + ": " + e.reason());
  } catch (const YAML::Exception& e) {
    throw unavailable(described.filename().string() + ": " + e.what());
  } catch (const ValueError& e) {
    throw unavailable(described.filename().string() + ": " + e.what());
  }
  try {
    if (d.spectrogram)
      return detail::make_mask_model(d.samplerate, d.audio_channels, d.sources, *d.spectrogram, std::move(graph));
    return std::make_unique<OnnxStemModel>(std::move(d), std::move(graph));
  } catch (const network::NetworkError& e) {
    throw unavailable(e.what());
  }
}

std::uint64_t _available_memory() {
#if defined(_WIN32)
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof(status);
  if (GlobalMemoryStatusEx(&status) == 0) return 0;
  return status.ullAvailPhys;
#else
  return 0;
#endif
}

SeparationPlatform current_separation_platform() {
  SeparationPlatform p;
  p.audio = current_platform();
  p.name = p.audio.name;
  p.select_device = [] { return Device{}; };
  p.metal_available = [] { return false; };
  p.empty_metal_cache = [] {};
  p.empty_cuda_cache = [] {};
  p.processor_count = [] { return std::thread::hardware_concurrency(); };
  p.available_memory = _available_memory;
  return p;
}

void keep_segment_buffers() {
#if defined(__GLIBC__)
  // A fixed threshold stops the allocator from mapping each large buffer afresh; the trim
  // threshold keeps a few segments' worth of freed heap for reuse. The peak is unchanged.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

int cpu_stem_workers(const SeparationPlatform& platform) {
  if (platform.name != "win32") return 0;
  if (processors_of(platform) < 8) return 0;
  const std::uint64_t available = platform.available_memory ? platform.available_memory() : 0;
  return available >= WORKER_MEMORY_BYTES ? 2 : 0;
}

int cpu_thread_count(unsigned processors, int workers, int previous) {
  const int cpus = static_cast<int>(std::max(1u, processors));
  const int per_worker = std::max(1, cpus / std::max(1, workers));
  return std::min({per_worker, workers != 0 ? 4 : 6, previous});
}

namespace {

// Receives the sources of frames [first, first + count) once no later segment reaches them:
// sources * channels rows of `count` values, `stride` values apart.
using FinishedFrames = std::function<void(std::size_t first, std::size_t count, const float* rows, std::size_t stride)>;

// apply_model's overlap-add, handing on each stretch of frames as soon as it is
// finished, so that a caller may keep no song-long copy of the sources. A frame's
// value is the same sum, in the same order, as if the whole song were summed first.
void overlap_add(StemModel& model, const Tensor& mix, const Device& device, double overlap, int workers,
                 const FinishedFrames& finished) {
  check_overlap(overlap);
  if (mix.dtype() != DType::f32 || mix.rank() != 2 || mix.dim(0) != model.audio_channels() || mix.dim(1) < 1)
    throw ValueError("the mix must be float32 of shape (" + std::to_string(model.audio_channels()) +
                     ", frames), got " + shape_text(mix.shape()));
  const auto channels = static_cast<std::size_t>(mix.dim(0));
  const auto frames = static_cast<std::size_t>(mix.dim(1));
  const std::size_t sources = model.sources().size();
  const std::size_t rows = sources * channels;
  const auto length = static_cast<std::size_t>(static_cast<double>(model.samplerate()) * SEGMENT_SECONDS);
  const std::size_t stride =
      std::max<std::size_t>(1, static_cast<std::size_t>((1.0 - overlap) * static_cast<double>(length)));
  const std::vector<float> weights = segment_weights(length);
  const Shape expected{1, static_cast<std::int64_t>(sources), static_cast<std::int64_t>(channels),
                       static_cast<std::int64_t>(length)};

  std::vector<std::size_t> offsets;
  for (std::size_t offset = 0; offset < frames; offset += stride) offsets.push_back(offset);

  // The sums of frames [base, base + length): every segment still to come starts at or after base.
  std::vector<float> acc(rows * length, 0.0f);
  std::size_t base = 0;
  std::vector<float> weight_sum;
  const auto run = [&](std::size_t offset) {
    Tensor result = model.run_segment(cut_segment(mix, offset, std::min(length, frames - offset), length), device);
    if (result.dtype() != DType::f32 || result.shape() != expected)
      throw RuntimeError("the stem model returned " + std::string(dtype_name(result.dtype())) + " of shape " +
                         shape_text(result.shape()) + ", expected float32 of shape " + shape_text(expected));
    return result;
  };
  const auto add = [&](std::size_t k, const Tensor& result) {
    const std::size_t offset = offsets[k];
    const std::size_t count = std::min(length, frames - offset);
    const std::size_t skip = (length - count) / 2;
    const auto values = result.values<float>();
    for (std::size_t row = 0; row < rows; ++row) {
      const float* from = values.data() + row * length + skip;
      float* to = acc.data() + row * length + (offset - base);
      for (std::size_t j = 0; j < count; ++j) to[j] += weights[j] * from[j];
    }
    // Frames before the next segment's start are done: each divided by the weights of
    // the few segments over it, handed on, and dropped from the window.
    const std::size_t done = k + 1 < offsets.size() ? offsets[k + 1] : frames;
    const std::size_t n = done - base;
    weight_sum.resize(n);
    for (std::size_t f = base; f < done; ++f) {
      const std::size_t first = f >= length ? (f - length) / stride + 1 : 0;
      float sum = 0.0f;
      for (std::size_t i = first; i < offsets.size() && offsets[i] <= f; ++i) sum += weights[f - offsets[i]];
      weight_sum[f - base] = sum;
    }
    for (std::size_t row = 0; row < rows; ++row) {
      float* r = acc.data() + row * length;
      for (std::size_t j = 0; j < n; ++j) r[j] /= weight_sum[j];
    }
    finished(base, n, acc.data(), length);
    for (std::size_t row = 0; row < rows; ++row) {
      float* r = acc.data() + row * length;
      std::copy(r + n, r + length, r);
      std::fill(r + length - n, r + length, 0.0f);
    }
    base = done;
  };

  const auto wave = static_cast<std::size_t>(std::max(1, workers));
  for (std::size_t first = 0; first < offsets.size(); first += wave) {
    const std::size_t last = std::min(offsets.size(), first + wave);
    if (workers <= 0) {
      add(first, run(offsets[first]));
      continue;
    }
    // A wave of segments on worker threads, added in order so the sum does not
    // depend on which thread finished first.
    std::vector<std::future<Tensor>> results;
    for (std::size_t i = first; i < last; ++i) results.push_back(std::async(std::launch::async, run, offsets[i]));
    for (std::size_t i = first; i < last; ++i) add(i, results[i - first].get());
  }
}

}  // namespace

Tensor apply_model(StemModel& model, const Tensor& mix, const Device& device, double overlap, int workers) {
  Tensor out;
  std::span<float> all;
  std::size_t frames = 0;
  overlap_add(model, mix, device, overlap, workers,
              [&](std::size_t first, std::size_t count, const float* rows, std::size_t stride) {
                if (all.empty()) {
                  frames = static_cast<std::size_t>(mix.dim(1));
                  out = Tensor(DType::f32, {static_cast<std::int64_t>(model.sources().size()), mix.dim(0), mix.dim(1)});
                  all = out.values<float>();
                }
                const std::size_t rows_out = all.size() / frames;
                for (std::size_t row = 0; row < rows_out; ++row)
                  std::copy(rows + row * stride, rows + row * stride + count, all.data() + row * frames + first);
              });
  return out;
}

StemFiles separate_stems(const std::string& audio, const fs::path& output, const fs::path& model_repo,
                         double overlap, const SeparationPlatform& platform) {
  check_overlap(overlap);
  const std::unique_ptr<StemModel> model = load_stem_model(model_repo);
  return separate_with_model(audio, output, *model, overlap, platform);
}

StemFiles separate_with_model(const std::string& audio, const fs::path& output, StemModel& model, double overlap,
                              const SeparationPlatform& platform) {
  return separate_into(audio, output / "demucs" / "htdemucs", model, overlap, platform);
}

StemFiles separate_into(const std::string& audio, const fs::path& folder, StemModel& model, double overlap,
                        const SeparationPlatform& platform) {
  check_overlap(overlap);
  std::lock_guard serial(separation_lock());
  std::ostream& log = log_of(platform);

  Device device;
  if (platform.name == "win32" && platform.select_device) {
    device = platform.select_device();
  } else if (platform.name == "darwin" && platform.metal_available && platform.metal_available()) {
    device = Device{"mps", "mps"};
  }
  log << "Stem acceleration: " << device.text << std::endl;

  Decoded decoded = read_audio(audio, model.samplerate(), model.audio_channels(), platform.audio);
  const int rate = decoded.rate;
  Normalised n = normalise(std::move(decoded.samples));

  const auto frames = static_cast<std::size_t>(n.mix.dim(1));
  StemSpool spool(folder, model.sources(), static_cast<std::size_t>(n.mix.dim(0)));
  if (!(n.std >= 1e-8)) {
    // Silence or a constant: nothing to separate, and the constant is not put back.
    spool.add_silence(frames);
  } else {
    for (auto& v : n.mix.values<float>()) v = static_cast<float>((v - n.mean) / n.std);
    const auto separate = [&](const Device& target) {
      const bool on_cpu = target.type == "cpu";
      const int workers = on_cpu ? cpu_stem_workers(platform) : 0;
      log << "Stem segment workers: " << workers << std::endl;
      std::optional<network::ThreadCountScope> threads;
      if (on_cpu) threads.emplace(cpu_thread_count(processors_of(platform), workers, network::thread_count()));
      spool.restart();
      overlap_add(model, n.mix, target, overlap, workers,
                  [&](std::size_t, std::size_t count, const float* rows, std::size_t stride) {
                    spool.add(count, rows, stride, n.std, n.mean);
                  });
    };
    Bridges bridges;
    if (device.type == "privateuseone") bridges.install(model);
    try {
      separate(device);
    } catch (const RuntimeError& e) {
      if (device.type == "cpu") throw;
      log << "Stem GPU processing uses CPU fallback: " << error_type(e) << std::endl;
      bridges.restore();
      model.cpu();
      if (device.type == "mps" && platform.empty_metal_cache) platform.empty_metal_cache();
      if (device.type == "cuda" && platform.empty_cuda_cache) platform.empty_cuda_cache();
      separate(Device{});
    }
  }
  n.mix = Tensor();
  return spool.write(rate);
}

}  // namespace tb::sound_utils
