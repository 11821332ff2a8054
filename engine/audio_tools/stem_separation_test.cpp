/*
 * Checks stem separation from end to end: a test writes a synthetic WAV into its own temporary
 * folder, separates it, reads the stems back and compares them with values computed from the same
 * formula. Small scripted models stand in for a network where a test needs to control failures,
 * devices or the number of calls, while others load the fixture models or the shipped one. A test
 * platform injects the machine's properties and captures the log, so the log text shows which path
 * a run took. Several tests also check what is left behind afterwards: files, swapped model steps
 * and the runner's thread count.
 */
#include "tb/stem_separation.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <sstream>

#include "tb/network.h"
#include "tb/process.h"

namespace fs = std::filesystem;
using namespace tb::sound_utils;
using tb::DType;
using tb::Tensor;

namespace {

// Holds a loadable model folder; its "mask" subfolder is a second one, whose model carries
// spectral steps.
const fs::path FIXTURE = TB_SEPARATOR_TESTDATA;
// The fixture's sources are the mix times these gains.
const std::vector<std::pair<std::string, float>> FIXTURE_GAINS = {
    {"drums", 0.1f}, {"bass", 0.2f}, {"other", 0.3f}, {"vocals", 0.4f}};

// The samples are interleaved, so frame i of channel c is at i * channels + c. A default Wav has
// zero channels, and frames() divides by that count, so it needs a file that was really opened.
struct Wav {
  int rate = 0;
  int channels = 0;
  int format = 0;
  std::vector<float> samples;  // frames x channels
  std::size_t frames() const { return samples.size() / static_cast<std::size_t>(channels); }
};

// Returns void because gtest's ASSERT macros need that. A failed open therefore leaves only this
// helper, not the test that called it. The callback is asked once per frame and channel, in file
// order.
void write_float_wav(const fs::path& path, int rate, int channels, std::size_t frames,
                     const std::function<float(std::size_t frame, int channel)>& value) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  // Float samples keep values beyond full scale, which the peak-scaling test needs for its 3.75
  // sine; an integer format could not hold them.
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  std::vector<float> data(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) data[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = value(i, c);
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

// Gives back an empty Wav with rate 0 when the file cannot be opened, so a missing stem shows up
// as a failed comparison of rate or channels in the caller.
Wav read_wav(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Wav w;
  if (!f) return w;
  w.rate = info.samplerate;
  w.channels = info.channels;
  w.format = info.format;
  w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
  sf_readf_float(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

// An empty vector gives 0, the same as silence, so callers also check the frame count.
float peak_of(const std::vector<float>& v) {
  float p = 0;
  for (float x : v) p = std::max(p, std::abs(x));
  return p;
}

// A platform whose log is kept and whose machine is what the test says.
struct TestPlatform {
  std::ostringstream log;
  int metal_cache_emptied = 0;
  SeparationPlatform platform;
  // Starts from the real platform and replaces only what the tests steer. The platform keeps a
  // pointer to this object's log and a callback holding this, so the object must stay where it was
  // built and outlive the separation. With the defaults of four processors and no reported memory,
  // a CPU run uses no segment workers.
  explicit TestPlatform(std::string name = "linux", unsigned processors = 4, std::uint64_t memory = 0) {
    platform = current_separation_platform();
    platform.name = std::move(name);
    platform.processor_count = [processors] { return processors; };
    platform.available_memory = [memory] { return memory; };
    platform.empty_metal_cache = [this] { ++metal_cache_emptied; };
    platform.log = &log;
  }
};

class Separation : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a writable
    // string that outlives the call. Each test gets a fresh folder and cannot see another's stems.
    std::string pattern = (fs::temp_directory_path() / "tb-separation-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// A model with a fixed rate, channel count and source list; subclasses say what a segment gives.
class TestModel : public StemModel {
 public:
  TestModel(int rate, int channels, std::vector<std::string> sources)
      : rate_(rate), channels_(channels), sources_(std::move(sources)) {}
  int samplerate() const override { return rate_; }
  int audio_channels() const override { return channels_; }
  const std::vector<std::string>& sources() const override { return sources_; }
  // Only counts the calls. The fallback tests read the count to tell whether the separation moved
  // the model to the CPU before a retry.
  void cpu() override { ++moved_to_cpu_; }
  int moved_to_cpu_ = 0;

 private:
  int rate_, channels_;
  std::vector<std::string> sources_;
};

// A model whose sources are the segment times per-source gains, with optional
// replaceable steps that record the device they ran on; the work outside the
// steps fails on any device named in `failing`.
class ScriptedModel : public TestModel {
 public:
  // At rate 100 a seven-second segment is 700 frames, which keeps the songs short. The gains of
  // 0.25 and 0.75 add up to one, so the two sources together give the segment back.
  explicit ScriptedModel(std::vector<std::string> failing = {}, bool with_steps = false)
      : TestModel(100, 2, {"low", "high"}), failing_(std::move(failing)) {
    if (with_steps) {
      for (const char* name : {"_spec", "_ispec"})  // no "_mask": only present steps get bridges
        part_.steps[name] = [this, name](const std::vector<Tensor>& in, const Device& d) {
          // Segments may run on several worker threads at once, so the record of steps is guarded.
          std::lock_guard g(seen_lock_);
          seen_.push_back(std::string(name) + "@" + d.type);
          return in.front();
        };
    }
  }
  std::vector<ModelPart*> parts() override { return {&part_}; }

  Tensor run_segment(const Tensor& segment, const Device& device) override {
    // Taken inside the run, because the separation puts the thread count back before it returns
    // and a later reading would miss the cap.
    threads_seen_ = tb::network::thread_count();
    Tensor x = segment;
    // The step runs before the failure check, so even the segment that fails leaves its "_spec"
    // entry in the record.
    if (part_.steps.contains("_spec")) x = part_.steps.at("_spec")({x}, device);
    // The counter is read and then lowered, and only when the device is a failing one. With
    // failing_after_ at 2 the first two segments see 2 and 1 and pass, and the third sees 0 and
    // throws.
    if (std::find(failing_.begin(), failing_.end(), device.type) != failing_.end() && failing_after_-- <= 0)
      throw tb::RuntimeError("no kernel for this device");
    const auto frames = segment.dim(2);
    Tensor out(DType::f32, {1, 2, 2, frames});
    auto o = out.values<float>();
    const auto in = x.values<float>();
    // The output is laid out as batch, source, channel, frame, so each source is one contiguous
    // block the size of the whole input. Source s starts at s * in.size(), and no channel index is
    // needed.
    for (std::size_t s = 0; s < 2; ++s)
      for (std::size_t i = 0; i < in.size(); ++i) o[s * in.size() + i] = (s == 0 ? 0.25f : 0.75f) * in[i];
    if (part_.steps.contains("_ispec")) out = part_.steps.at("_ispec")({out}, device);
    return out;
  }

  // Returns a copy made under the lock, so a caller can walk it without holding anything.
  std::vector<std::string> seen() {
    std::lock_guard g(seen_lock_);
    return seen_;
  }
  ModelPart part_;
  std::atomic<int> threads_seen_{0};
  std::atomic<int> failing_after_{0};  // segments a failing device still runs before it fails

 private:
  std::vector<std::string> failing_;
  std::mutex seen_lock_;
  std::vector<std::string> seen_;
};

}  // namespace

TEST_F(Separation, FixtureModelWritesFourStemsPeakScalingOnlyTheLoudOnes) {
  // A zero-mean stereo sine at 3.75: the fixture's vocals peak at 1.5 and other
  // at 1.125 (scaled to full scale), bass at 0.75 and drums at 0.375 (untouched).
  const fs::path song = root_ / "song.wav";
  // One second of 441 Hz is 441 whole periods of 100 frames, so the song's mean is zero and the
  // expected stems need no offset.
  const std::size_t frames = 44100;
  const auto sine = [](std::size_t i, int c) {
    return 3.75f * static_cast<float>(std::sin(2 * std::numbers::pi * 441.0 * static_cast<double>(i) / 44100.0 + c));
  };
  write_float_wav(song, 44100, 2, frames, sine);
  TestPlatform t;
  const int threads_before = tb::network::thread_count();

  // This entry point takes a model folder and loads the model itself; separate_with_model and
  // separate_into take one that is already loaded.
  const StemFiles files = separate_stems(song.string(), root_ / "out", FIXTURE, 0.1, t.platform);

  EXPECT_EQ(t.log.str(), "Stem acceleration: cpu\nStem segment workers: 0\n");
  // The CPU run may cap the runner's threads while it works, but the caller's setting has to come
  // back.
  EXPECT_EQ(tb::network::thread_count(), threads_before);
  ASSERT_EQ(files.size(), 4u);
  for (std::size_t s = 0; s < files.size(); ++s) {
    const auto& [name, gain] = FIXTURE_GAINS[s];
    SCOPED_TRACE(name);
    EXPECT_EQ(files[s].first, name);
    EXPECT_EQ(files[s].second, root_ / "out" / "demucs" / "htdemucs" / (name + ".wav"));
    const Wav w = read_wav(files[s].second);
    EXPECT_EQ(w.rate, 44100);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(w.frames(), frames);
    // A stem is divided by its own peak only when that exceeds one. Vocals peak at 3.75 * 0.4 =
    // 1.5 and are divided by 1.5, while bass peaks at 3.75 * 0.2 = 0.75 and keeps a scale of 1.
    const float scale = std::max(1.0f, 3.75f * gain);
    // The step of 97 shares no factor with the sine's 100-frame period, so the sampled frames
    // still visit every phase of the wave.
    for (std::size_t i = 0; i < frames; i += 97)
      for (int c = 0; c < 2; ++c)
        ASSERT_NEAR(w.samples[i * 2 + static_cast<std::size_t>(c)], gain * sine(i, c) / scale, 2e-4) << i;
    if (scale > 1.0f) { EXPECT_NEAR(peak_of(w.samples), 1.0f, 1e-4); }
  }
}

TEST_F(Separation, SilentConstantAndSingleFrameSongsGiveSilentStemsWithoutRunningTheModel) {
  struct Case {
    const char* name;
    std::size_t frames;
    float value;
  };
  // One frame has no spread at all; it must not turn into NaN samples.
  for (const Case& c : {Case{"silent", 30000, 0.0f}, Case{"constant", 30000, 0.5f}, Case{"one frame", 1, 0.7f}}) {
    SCOPED_TRACE(c.name);
    const fs::path song = root_ / (std::string(c.name) + ".wav");
    write_float_wav(song, 44100, 2, c.frames, [&](std::size_t, int) { return c.value; });
    TestPlatform t;
    const StemFiles files = separate_stems(song.string(), root_ / c.name, FIXTURE, 0.1, t.platform);
    // A run that reaches the model also logs a line about segment workers. Its absence here shows
    // that the separation stopped before any segment.
    EXPECT_EQ(t.log.str(), "Stem acceleration: cpu\n");
    ASSERT_EQ(files.size(), 4u);
    for (const auto& [name, path] : files) {
      const Wav w = read_wav(path);
      EXPECT_EQ(w.rate, 44100);
      EXPECT_EQ(w.channels, 2);
      EXPECT_EQ(w.frames(), c.frames);
      // Exactly zero is expected even for the constant song of 0.5. Its mean is not handed back to
      // the stems as it is for songs that do vary.
      EXPECT_EQ(peak_of(w.samples), 0.0f) << name;
    }
  }
}

TEST_F(Separation, MonoSongAtAnotherRateGivesTwoEqualChannelsAtTheModelRate) {
  const fs::path song = root_ / "mono.wav";
  // One second at 22050 Hz in one channel has to come out as one second at 44100 Hz in two, which
  // is where the expected 44100 frames come from.
  write_float_wav(song, 22050, 1, 22050, [](std::size_t i, int) {
    return 0.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)) + std::sin(0.0031 * static_cast<double>(i * i % 9973)));
  });
  TestPlatform t;
  const StemFiles files = separate_stems(song.string(), root_ / "out", FIXTURE, 0.1, t.platform);
  for (const auto& [name, path] : files) {
    const Wav w = read_wav(path);
    EXPECT_EQ(w.rate, 44100);
    ASSERT_EQ(w.channels, 2);
    EXPECT_EQ(w.frames(), 44100u);
    // Two silent channels would also be equal, so the stem must first be shown to carry sound.
    EXPECT_GT(peak_of(w.samples), 0.01f) << name;
    // Compared exactly, not within a tolerance: both channels start from the same mono samples and
    // must go through identical arithmetic.
    for (std::size_t i = 0; i < w.frames(); ++i) ASSERT_EQ(w.samples[2 * i], w.samples[2 * i + 1]) << name << " " << i;
  }
}

TEST_F(Separation, ExistingStemsAreReplacedWhole) {
  const fs::path song = root_ / "song.wav";
  write_float_wav(song, 44100, 2, 4410, [](std::size_t i, int) { return i % 2 ? 0.3f : -0.3f; });
  const fs::path stems = root_ / "out" / "demucs" / "htdemucs";
  fs::create_directories(stems);
  // Text in place of audio makes the check strict: if the old file were kept, or only partly
  // overwritten, it would not read back as a WAV of 4410 frames.
  std::ofstream(stems / "bass.wav") << "an older, longer stem that is not even audio";
  TestPlatform t;
  separate_stems(song.string(), root_ / "out", FIXTURE, 0.1, t.platform);
  EXPECT_EQ(read_wav(stems / "bass.wav").frames(), 4410u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(stems)) ++entries;
  EXPECT_EQ(entries, 4u);  // no temporary file left beside them
}

TEST_F(Separation, MissingOrBrokenModelIsAClearErrorAndWritesNothing) {
  const fs::path song = root_ / "song.wav";
  write_float_wav(song, 44100, 2, 100, [](std::size_t i, int) { return static_cast<float>(i) / 100.0f; });
  // Builds a model folder under the test's root and returns its path. A file is written only when
  // its text is not empty, so a case can leave one out.
  const auto model_with = [&](const std::string& folder, const std::string& yaml, const std::string& graph) {
    const fs::path repo = root_ / folder;
    fs::create_directories(repo);
    if (!yaml.empty()) std::ofstream(repo / "htdemucs.yaml") << yaml;
    if (!graph.empty()) std::ofstream(repo / "htdemucs.onnx") << graph;
    return repo;
  };
  const std::string good_yaml = "samplerate: 44100\naudio_channels: 2\nsources: [drums, bass]\n";
  // Reads the fixture's real graph as bytes, so that in the YAML cases the description is the only
  // thing wrong. The broken graph case keeps just its first 100 bytes.
  const std::string good_graph = [] {
    std::ifstream in(FIXTURE / "htdemucs.onnx", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  struct Case {
    const char* name;
    fs::path repo;
    const char* says;
  };
  // Each row damages one thing and names a fragment that the message must contain, so a model
  // refused for a different reason still fails the test. The spectrogram rows append one line to a
  // description that is otherwise good.
  const std::vector<Case> cases = {
      {"no folder", root_ / "absent", "htdemucs.yaml: No such file"},
      {"no graph", model_with("no-graph", good_yaml, ""), "htdemucs.onnx: No such file"},
      {"not yaml", model_with("bad-yaml", "samplerate: [", good_graph), "htdemucs.yaml"},
      {"no sources", model_with("no-sources", "samplerate: 44100\naudio_channels: 2\n", good_graph), "sources"},
      {"escaping source", model_with("escape", "samplerate: 1\naudio_channels: 2\nsources: [../x]\n", good_graph),
       "../x"},
      {"graph elsewhere", model_with("elsewhere", "graph: /etc/passwd\n" + good_yaml, good_graph), "/etc/passwd"},
      {"broken graph", model_with("broken", good_yaml, good_graph.substr(0, 100)), "cannot load the network"},
      {"odd spectrum", model_with("odd-fft", good_yaml + "spectrogram: {n_fft: 511, hop_length: 128, bands: [[0, 8]]}\n",
                                  good_graph), "n_fft must be even"},
      {"bands not from bin 0",
       model_with("late-bands", good_yaml + "spectrogram: {n_fft: 512, hop_length: 128, bands: [[8, 8]]}\n", good_graph),
       "bands must start at bin 0"},
      {"bands falling",
       model_with("falling-bands",
                  good_yaml + "spectrogram: {n_fft: 512, hop_length: 128, bands: [[0, 1], [64, 4], [32, 8]]}\n",
                  good_graph),
       "rising bins"},
      {"band stretch as a number",
       model_with("flat-bands", good_yaml + "spectrogram: {n_fft: 512, hop_length: 128, bands: [0, 8]}\n", good_graph),
       "htdemucs.yaml"},
      {"negative Wiener power",
       model_with("minus-wiener",
                  good_yaml + "spectrogram: {n_fft: 512, hop_length: 128, bands: [[0, 8]], wiener_power: -1}\n",
                  good_graph),
       "wiener_power must be a number of at least 0"},
      {"Wiener step over three channels",
       model_with("wide-wiener",
                  "samplerate: 44100\naudio_channels: 3\nsources: [drums, bass]\n"
                  "spectrogram: {n_fft: 512, hop_length: 128, bands: [[0, 8]], wiener_power: 1}\n",
                  good_graph),
       "wiener_power needs one or two audio channels, got 3"},
      {"masked source without the Wiener step",
       model_with("masked-alone",
                  good_yaml + "spectrogram: {n_fft: 512, hop_length: 128, bands: [[0, 8]], masked_sources: [bass]}\n",
                  good_graph),
       "masked_sources needs wiener_power"},
      {"masked source not among the sources",
       model_with("masked-other",
                  good_yaml + "spectrogram: {n_fft: 512, hop_length: 128, bands: [[0, 8]], wiener_power: 1, "
                              "masked_sources: [vocals]}\n",
                  good_graph),
       "masked_sources names 'vocals', which is not a source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestPlatform t;
    try {
      separate_stems(song.string(), root_ / "out", c.repo, 0.1, t.platform);
      ADD_FAILURE() << "no error";
    } catch (const tb::RuntimeError& e) {
      const std::string what = e.what();
      // rfind with position 0 can match only at the start, so this is a prefix test: the message
      // has to open with the model's name and the folder it was looked for in.
      EXPECT_EQ(what.rfind("Stem separation model htdemucs is unavailable in " + c.repo.string() + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
    }
    // An empty log shows that the model is checked before a device is chosen, as that choice is
    // the first thing a run logs.
    EXPECT_EQ(t.log.str(), "");
    // The cases share one output path, so a folder made by any of them would also fail those after
    // it.
    EXPECT_FALSE(fs::exists(root_ / "out"));
  }
}

// The mask fixture sends everything below 689 Hz to bass and the rest to other.
TEST_F(Separation, MaskModelSendsEachBandToItsSourceAndTheStemsAddUpToTheMix) {
  const fs::path song = root_ / "song.wav";
  // A segment is seven seconds, so an overlap of 0.1 moves the start by 6.3 seconds. Nine seconds
  // of song then need segments at 0 and 6.3, and the join between them is part of what is
  // compared.
  const std::size_t frames = 9 * 44100;  // two segments with their overlap
  const auto low = [](std::size_t i) { return 0.3 * std::sin(2 * std::numbers::pi * 110.0 * static_cast<double>(i) / 44100.0); };
  // The high tone is on the left channel only, so a model that mixed or swapped the channels would
  // show up in the comparison with "other".
  const auto high = [](std::size_t i, int c) {
    return c == 0 ? 0.2 * std::sin(2 * std::numbers::pi * 3000.0 * static_cast<double>(i) / 44100.0) : 0.0;
  };
  // Both tones complete whole periods in nine seconds, 990 and 27000 of them, so the mean is zero.
  // That matters because each stem gets the song's mean back, which would otherwise put an offset
  // in the drums and vocals that should be silent. The peak stays under 0.5, so no stem is
  // rescaled either.
  write_float_wav(song, 44100, 2, frames, [&](std::size_t i, int c) { return static_cast<float>(low(i) + high(i, c)); });
  TestPlatform t;

  const std::unique_ptr<StemModel> model = load_stem_model(FIXTURE / "mask");
  // Writes straight into the given folder, without the demucs/htdemucs levels that separate_stems
  // and separate_with_model add.
  const StemFiles files = separate_into(song.string(), root_ / "stems", *model, 0.1, t.platform);

  ASSERT_EQ(files.size(), 4u);
  std::map<std::string, Wav> stems;
  for (const auto& [name, path] : files) {
    EXPECT_EQ(path, root_ / "stems" / (name + ".wav"));
    stems[name] = read_wav(path);
    ASSERT_EQ(stems[name].frames(), frames) << name;
  }
  double worst_low = 0, worst_high = 0, worst_rest = 0, worst_sum = 0;
  // The song's cut ends splash over every band; one window in from them the tones are steady.
  for (std::size_t i = 512; i + 512 < frames; ++i) {
    for (int c = 0; c < 2; ++c) {
      const std::size_t at = i * 2 + static_cast<std::size_t>(c);
      worst_low = std::max(worst_low, std::abs(stems["bass"].samples[at] - low(i)));
      worst_high = std::max(worst_high, std::abs(stems["other"].samples[at] - high(i, c)));
      worst_rest = std::max({worst_rest, std::abs(static_cast<double>(stems["drums"].samples[at])),
                             std::abs(static_cast<double>(stems["vocals"].samples[at]))});
      double sum = 0;
      for (const auto& [name, w] : stems) sum += w.samples[at];
      // Adding the stems catches energy that was lost or counted twice between sources, which the
      // separate comparisons could miss while each stays within its own limit.
      worst_sum = std::max(worst_sum, std::abs(sum - low(i) - high(i, c)));
    }
  }
  // 16-bit stems; the tones' window leakage across 689 Hz is below -60 dB.
  EXPECT_LT(worst_low, 2e-3);
  EXPECT_LT(worst_high, 2e-3);
  EXPECT_LT(worst_rest, 1e-4);
  EXPECT_LT(worst_sum, 4e-4);
}

TEST_F(Separation, MaskModelRunsItsSpectralStepsThroughItsPart) {
  const std::unique_ptr<StemModel> model = load_stem_model(FIXTURE / "mask");
  const std::vector<ModelPart*> parts = model->parts();
  ASSERT_EQ(parts.size(), 1u);
  // These are the steps the separation can swap for bridged ones on some accelerators, so a loaded
  // model has to expose each under its name and call it through the map.
  for (const char* name : BRIDGED_STEPS) EXPECT_TRUE(parts[0]->steps.contains(name)) << name;
  Tensor segment(DType::f32, {1, 2, 3000});
  for (auto& v : segment.values<float>()) v = 0.5f;
  // Runs the model once and sums the squares over all sources. The constant input has an energy of
  // 2 * 3000 * 0.25 = 1500, so the floor of 100 below only asks that a real share of it comes
  // through.
  const auto energy = [&] {
    const Tensor out = model->run_segment(segment, Device{});
    EXPECT_EQ(out.shape(), (tb::Shape{1, 4, 2, 3000}));
    double e = 0;
    for (float v : out.values<float>()) e += static_cast<double>(v) * v;
    return e;
  };
  EXPECT_GT(energy(), 100.0);
  // A swapped mask step is the one that runs: it silences every source.
  const ModelStep original = parts[0]->steps["_mask"];
  // The original step is captured by value, since this assignment replaces the map entry it came
  // from. Calling it first keeps the output's shape right, and only the values are cleared.
  parts[0]->steps["_mask"] = [original](const std::vector<Tensor>& in, const Device& d) {
    Tensor out = original(in, d);
    for (auto& v : out.values<float>()) v = 0.0f;
    return out;
  };
  EXPECT_EQ(energy(), 0.0);
  // The loaded model throws on a device it cannot run on instead of quietly using the CPU. A
  // RuntimeError is also what the scripted accelerator throws to set off the fallback.
  EXPECT_THROW(model->run_segment(segment, Device{"cuda", "cuda"}), tb::RuntimeError);
}

// The engine's separation step starts it with the outside separator's command line.
TEST_F(Separation, SeparatorProgramWritesTheStemsWhereItsCommandLineSays) {
  const fs::path song = root_ / "song.wav";
  write_float_wav(song, 44100, 2, 22050, [](std::size_t i, int) {
    return static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 110.0 * static_cast<double>(i) / 44100.0));
  });
  // Starts the built program as a child process, with the given arguments after its own path, and
  // captures stderr, where both the log and the error messages arrive.
  const auto run = [&](std::vector<std::string> args) {
    tb::process::Params p;
    p.argv = {TB_STEM_SEPARATOR};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.stderr_mode = tb::process::Stdio::Capture;
    return tb::process::run(p);
  };
  // The device option is accepted but does not decide the device: the command line asks for cuda
  // and the log below still reports the CPU.
  const tb::process::Result done =
      run({"-n", "htdemucs", "--repo", (FIXTURE / "mask").string(), "-d", "cuda", "--shifts", "0", "--overlap", "0.25",
           "--segment", "7", "-j", "1", "--filename", "{stem}.{ext}", "-o", (root_ / "demucs").string(), song.string()});
  ASSERT_EQ(done.exit_status, 0) << done.stderr_text;
  EXPECT_EQ(done.stderr_text, "Stem acceleration: cpu\nStem segment workers: 0\n");
  for (const char* name : {"drums", "bass", "other", "vocals"}) {
    const Wav w = read_wav(root_ / "demucs" / "htdemucs" / (std::string(name) + ".wav"));
    EXPECT_EQ(w.frames(), 22050u) << name;
    EXPECT_EQ(w.channels, 2) << name;
  }
  struct Refused {
    std::vector<std::string> args;
    const char* says;
    int status;
  };
  const std::string repo = (FIXTURE / "mask").string(), out = (root_ / "o").string();
  // Status 2 marks a command line that was refused, and status 1 a run that failed after its
  // command line was accepted, as with an absent model folder or song.
  const std::vector<Refused> refused = {
      {{"--repo", repo, "-o", out}, "exactly one audio file", 2},
      {{"--repo", repo, song.string()}, "-o is required", 2},
      {{"-n", "mdx", "--repo", repo, "-o", out, song.string()}, "unknown model mdx", 2},
      {{"--segment", "8", "--repo", repo, "-o", out, song.string()}, "--segment must be 7", 2},
      {{"--filename", "{track}/{stem}.{ext}", "--repo", repo, "-o", out, song.string()}, "--filename", 2},
      {{"--overlap", "lots", "--repo", repo, "-o", out, song.string()}, "takes a number", 2},
      {{"--mp3", "--repo", repo, "-o", out, song.string()}, "unknown option --mp3", 2},
      {{"--repo", repo, "-o", out, song.string(), "--bogus"}, "unknown option --bogus", 2},
      {{"--repo", (root_ / "none").string(), "-o", out, song.string()}, "is unavailable in", 1},
      {{"--repo", repo, "-o", out, (root_ / "missing.wav").string()}, "could not be decoded", 1},
  };
  for (const Refused& r : refused) {
    const tb::process::Result result = run(r.args);
    EXPECT_EQ(result.exit_status, r.status) << r.says;
    EXPECT_NE(result.stderr_text.find(r.says), std::string::npos) << result.stderr_text;
  }
  // The rows that name an output folder share this one, so a single check covers them: neither a
  // refused command line nor a failed run may create it.
  EXPECT_FALSE(fs::exists(out));
}

// The trained separator in the repository, through the network runner: a
// bass line ends up mostly in the bass stem, drum hits mostly in the drums, and
// the four stems add up to the song (its masks share every band out whole).
TEST_F(Separation, ShippedModelSendsABassLineToBassAndDrumHitsToDrums) {
  const std::unique_ptr<StemModel> model = load_stem_model(TB_SHIPPED_SEPARATOR);
  EXPECT_EQ(model->samplerate(), 44100);
  EXPECT_EQ(model->audio_channels(), 2);
  EXPECT_EQ(model->sources(), (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
  constexpr double rate = 44100.0;
  const std::size_t frames = 4 * 44100;
  // Plucked notes of A1, D2 and E2 with eight harmonics, half a second each.
  const auto bass = [](std::size_t i) {
    const double t = static_cast<double>(i) / rate, local = std::fmod(t, 0.5);
    // The note changes every half second and starts again at phase zero. At t = 1.2 the index is
    // 2, so the note is 82.41 Hz, and local is 0.2 seconds into its decay.
    const double f0 = std::array<double, 3>{55.0, 73.42, 82.41}[static_cast<std::size_t>(t / 0.5) % 3];
    double v = 0;
    for (int k = 1; k <= 8; ++k) v += std::sin(2 * std::numbers::pi * f0 * k * local) / k;
    return 0.25 * v * std::exp(-3.0 * local);
  };
  // Snare-like noise hits on every beat at 120 beats a minute and shorter hat ticks between.
  std::uint32_t noise = 12345;
  // Each call advances the shared noise state, so the result depends on the order of calls and not
  // on i alone. The signal has to be evaluated once per frame, in order, and kept.
  const auto drums = [&](std::size_t i) {
    // Adding 0.25 shifts the second envelope by half a beat: at t = 0.25 half is 0 and the tick is
    // at its loudest, while beat is 0.25 and the main hit has almost died away.
    const double t = static_cast<double>(i) / rate, beat = std::fmod(t, 0.5), half = std::fmod(t + 0.25, 0.5);
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The fixed start value
    // makes the noise the same on every run. The upper 24 bits are then mapped to the range from
    // -1 up to, but not including, 1.
    noise = noise * 1664525u + 1013904223u;
    const double white = static_cast<double>(noise >> 8) / static_cast<double>(1u << 24) * 2.0 - 1.0;
    return white * (0.6 * std::exp(-beat / 0.05) + 0.3 * std::exp(-half / 0.015));
  };
  struct Case {
    const char* name;
    std::function<double(std::size_t)> signal;
    const char* stem;
  };
  for (const Case& c : {Case{"bass line", bass, "bass"}, Case{"drum hits", drums, "drums"}}) {
    SCOPED_TRACE(c.name);
    const fs::path song = root_ / (std::string(c.stem) + ".wav");
    // The signal is stored before use, because the drum signal would give different noise if it
    // were asked again. The file and the final comparison both read these values.
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) samples[i] = static_cast<float>(c.signal(i));
    write_float_wav(song, 44100, 2, frames, [&](std::size_t i, int) { return samples[i]; });
    TestPlatform t;
    const StemFiles files = separate_into(song.string(), root_ / c.stem, *model, 0.1, t.platform);
    std::map<std::string, double> energy;
    double total = 0;
    std::vector<double> sum(2 * frames, 0.0);
    for (const auto& [name, path] : files) {
      const Wav w = read_wav(path);
      ASSERT_EQ(w.frames(), frames);
      for (float v : w.samples) energy[name] += static_cast<double>(v) * v;
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += w.samples[i];
      total += energy[name];
    }
    ASSERT_GT(total, 0.0);
    // The bound is on the share of energy across the four stems, so it does not depend on how loud
    // the song is.
    EXPECT_GT(energy[c.stem] / total, 0.5) << ::testing::PrintToString(energy);
    // With mean m, each stem is its share of (song - m) plus m. Where the shares add up to one,
    // four stems sum to song - m + 4m, which is song + 3m, and so 3m is taken off below.
    double mean = 0.0, worst = 0.0;
    for (float v : samples) mean += static_cast<double>(v) / static_cast<double>(frames);
    // Every stem gets the song's mean back, and each is rounded to 16 bits.
    for (std::size_t i = 0; i < sum.size(); ++i)
      worst = std::max(worst, std::abs(sum[i] - 3.0 * mean - static_cast<double>(samples[i / 2])));
    EXPECT_LT(worst, 1e-3);
  }
}

TEST_F(Separation, AcceleratorFailureFallsBackToTheCpuAfterPuttingTheStepsBack) {
  const fs::path song = root_ / "song.wav";
  // At rate 100 a segment is 700 frames, and an overlap of 0.25 moves the start by 525. The 1500
  // frames therefore need three segments, at 0, 525 and 1050, which the failure count below relies
  // on.
  write_float_wav(song, 100, 2, 1500, [](std::size_t i, int c) { return static_cast<float>(std::sin(0.3 * static_cast<double>(i) + c)); });
  struct Case {
    const char* platform;
    Device device;
    int metal_cache_emptied;
    std::vector<std::string> first_run_steps;  // the steps' devices before the failure
  };
  const std::vector<Case> cases = {
      {"darwin", {"mps", "mps"}, 1, {"_spec@mps"}},
      // Bridged steps run on the CPU while the rest of the model runs on the accelerator.
      {"win32", {"privateuseone", "privateuseone:0"}, 0, {"_spec@cpu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    TestPlatform t(c.platform, 4);
    // On darwin the accelerator is considered only when Metal is reported as available, so this
    // must be true for the first case to reach its device at all.
    t.platform.metal_available = [] { return true; };
    t.platform.select_device = [&] { return c.device; };
    ScriptedModel model({c.device.type}, true);
    // The accelerator fails on the last of three segments, when the first frames are written.
    model.failing_after_ = 2;
    const StemFiles files = separate_with_model(song.string(), root_ / c.platform, model, 0.25, t.platform);
    // The workers line appears twice because the whole separation runs twice, once on the
    // accelerator and once on the CPU. The failure is logged by the type of the error, without its
    // message.
    EXPECT_EQ(t.log.str(), "Stem acceleration: " + c.device.text +
                               "\nStem segment workers: 0\nStem GPU processing uses CPU fallback: RuntimeError\n"
                               "Stem segment workers: 0\n");
    EXPECT_EQ(t.metal_cache_emptied, c.metal_cache_emptied);
    // The model has to be moved to the CPU exactly once, between the failed run and the retry.
    EXPECT_EQ(model.moved_to_cpu_, 1);
    std::vector<std::string> seen = model.seen();
    ASSERT_GE(seen.size(), 3u);
    // Only the first entry tells the platforms apart. On darwin the model's own step sees mps,
    // while on win32 the bridge hands the same step the CPU although the segment was given the
    // accelerator.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 1), c.first_run_steps);
    // The CPU retry runs the model's own steps (two per segment, on the CPU).
    EXPECT_EQ(seen.back(), "_ispec@cpu");
    // After the call the part holds its own steps again: they see the device they are given.
    model.part_.steps.at("_spec")({Tensor()}, Device{"privateuseone", "x"});
    EXPECT_EQ(model.seen().back(), "_spec@privateuseone");
    // The model never had this step, so neither installing the bridges nor taking them out may
    // leave an entry for it.
    EXPECT_FALSE(model.part_.steps.contains("_mask"));
    ASSERT_EQ(files.size(), 2u);
    // The retry's stem alone: the failed run's frames are not in it. Each source gets
    // the song's mean back whole.
    const auto song_at = [](std::size_t i, int ch) { return std::sin(0.3 * static_cast<double>(i) + ch); };
    double mean = 0.0;
    // The mean is taken over both channels together, as one number for the song. A mean for each
    // channel would give different expected samples, since the second sine is shifted in phase.
    for (std::size_t i = 0; i < 1500; ++i) mean += (song_at(i, 0) + song_at(i, 1)) / 2 / 1500;
    const Wav high = read_wav(files[1].second);
    EXPECT_EQ(high.rate, 100);
    ASSERT_EQ(high.frames(), 1500u);
    // The gain applies to the song without its mean, and the mean is then added back whole. Frames
    // kept from the failed run would add to these values and break the comparison.
    for (std::size_t i = 0; i < 1500; ++i)
      for (int ch = 0; ch < 2; ++ch)
        ASSERT_NEAR(high.samples[i * 2 + static_cast<std::size_t>(ch)], 0.75 * (song_at(i, ch) - mean) + mean, 1e-4)
            << i;
    // Only the two finished stems may be in the folder, so the failed run must not have left a
    // partial file there.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(root_ / c.platform / "demucs" / "htdemucs"), {}).size(), 2u);
  }
}

TEST_F(Separation, BridgesAreRemovedWhenTheAcceleratorSucceeds) {
  const fs::path song = root_ / "song.wav";
  write_float_wav(song, 100, 2, 800, [](std::size_t i, int) { return static_cast<float>(i % 7) - 3.0f; });
  // This machine has the processors and memory that give a CPU run two segment workers. The log
  // below still says 0, so an accelerator run does not use them.
  TestPlatform t("win32", 16, WORKER_MEMORY_BYTES);
  t.platform.select_device = [] { return Device{"privateuseone", "privateuseone:0"}; };
  ScriptedModel model({}, true);
  separate_with_model(song.string(), root_ / "out", model, 0.1, t.platform);
  EXPECT_EQ(t.log.str(), "Stem acceleration: privateuseone:0\nStem segment workers: 0\n");
  // Every recorded step ran on the CPU although the segments were given the accelerator, which
  // shows that the bridges were in place for the whole run.
  for (const auto& step : model.seen()) EXPECT_TRUE(step.ends_with("@cpu")) << step;
  model.part_.steps.at("_ispec")({Tensor()}, Device{"privateuseone", "x"});
  EXPECT_EQ(model.seen().back(), "_ispec@privateuseone");
}

TEST_F(Separation, FailureOnTheCpuPropagatesWithoutFallbackAndRestoresTheThreadCount) {
  const fs::path song = root_ / "song.wav";
  write_float_wav(song, 100, 2, 800, [](std::size_t i, int) { return static_cast<float>(i % 5); });
  const int before = tb::network::thread_count();
  for (const char* platform : {"linux", "darwin"}) {  // darwin without Metal chooses the CPU too
    TestPlatform t(platform);
    t.platform.metal_available = [] { return false; };
    // Failing on the CPU itself leaves nothing to fall back to, so the error has to reach the
    // caller. The count starts at 0, so the very first segment throws.
    ScriptedModel model({"cpu"});
    EXPECT_THROW(separate_with_model(song.string(), root_ / "out", model, 0.1, t.platform), tb::RuntimeError);
    EXPECT_EQ(t.log.str(), "Stem acceleration: cpu\nStem segment workers: 0\n");
    // A move to the CPU would mean that a retry had been attempted.
    EXPECT_EQ(model.moved_to_cpu_, 0);
    EXPECT_EQ(tb::network::thread_count(), before);
  }
  // Neither platform's failed run may leave an output folder, and both were given the same one.
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

// A model that, while it runs, puts a folder where the second stem's file goes.
class BlockedStemModel : public ScriptedModel {
 public:
  explicit BlockedStemModel(fs::path blocked) : blocked_(std::move(blocked)) {}
  Tensor run_segment(const Tensor& segment, const Device& device) override {
    // Runs for each segment, and create_directories accepts a folder that is already there. Made
    // during the run, the obstacle leaves the output folder absent when the call starts, so the
    // separation still has to treat that folder as its own to remove.
    fs::create_directories(blocked_);
    return ScriptedModel::run_segment(segment, device);
  }

 private:
  fs::path blocked_;
};

TEST_F(Separation, AStemThatCannotBeWrittenLeavesNoneOfTheFolderItMade) {
  const fs::path song = root_ / "song.wav";
  write_float_wav(song, 100, 2, 800, [](std::size_t i, int) { return static_cast<float>(i % 5) / 5.0f; });
  TestPlatform t;
  // The sources are "low" and "high" in that order, so the blocked path belongs to the second stem
  // and the first can be written before the error.
  BlockedStemModel model(root_ / "out" / "demucs" / "htdemucs" / "high.wav");
  EXPECT_THROW(separate_with_model(song.string(), root_ / "out", model, 0.1, t.platform), tb::RuntimeError);
  // The first stem was written before the second failed; it goes with the folder.
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

TEST(StemThreads, WorkerAndThreadTableWithInjectedMachines) {
  struct Case {
    const char* platform;
    unsigned processors;
    std::uint64_t memory;
    int workers;
    int threads;  // with a previous count of 64
  };
  // The win32 rows sit on both sides of each limit: 8 processors with WORKER_MEMORY_BYTES give two
  // workers, while 7 processors or one byte less give none. With two workers the runner gets 4
  // threads; without workers it gets one per processor up to 6, and at least 1.
  const Case cases[] = {
      {"win32", 16, 8ull << 30, 2, 4},
      {"win32", 16, 4ull << 30, 0, 6},
      {"win32", 6, 64ull << 30, 0, 6},
      {"darwin", 4, 64ull << 30, 0, 4},
      {"linux", 4, 64ull << 30, 0, 4},
      {"win32", 8, WORKER_MEMORY_BYTES, 2, 4},
      {"win32", 7, 64ull << 30, 0, 6},
      {"win32", 8, WORKER_MEMORY_BYTES - 1, 0, 6},
      {"linux", 0, 0, 0, 1},  // an unknown processor count counts as one
  };
  for (const Case& c : cases) {
    SeparationPlatform p = current_separation_platform();
    p.name = c.platform;
    p.processor_count = [&] { return c.processors; };
    p.available_memory = [&] { return c.memory; };
    const int workers = cpu_stem_workers(p);
    EXPECT_EQ(workers, c.workers) << c.platform << " " << c.processors;
    // A previous count of 64 is above every cap in the table, so what is compared is the choice
    // made for the machine and not the caller's old setting.
    EXPECT_EQ(cpu_thread_count(c.processors, workers, 64), c.threads) << c.platform << " " << c.processors;
  }
  // Never more than the runner had before.
  EXPECT_EQ(cpu_thread_count(16, 0, 3), 3);
  EXPECT_EQ(_available_memory(), 0u);  // only Windows can tell
}

TEST_F(Separation, CpuRunUsesTheCappedThreadCountAndParallelWorkers) {
  const fs::path song = root_ / "song.wav";
  // Whole periods on both channels, so the mean that every source gets back is zero.
  const auto wave = [](std::size_t i, int c) {
    return static_cast<float>(std::cos(2 * std::numbers::pi * 5.0 * (c + 1) * static_cast<double>(i) / 3000.0));
  };
  write_float_wav(song, 100, 2, 3000, wave);
  const int before = tb::network::thread_count();
  // Set to 16 so that both effects can be seen: the cap brings it down to 4 during the run, and
  // getting 16 back afterwards proves it was restored and not left at the cap.
  tb::network::set_thread_count(16);
  // Plenty of processors and memory on win32, so the run uses two segment workers. At 700 frames a
  // segment and a stride of 630, the song has five segments, enough for them to finish out of
  // order.
  TestPlatform t("win32", 16, 16ull << 30);
  ScriptedModel model;
  const StemFiles files = separate_with_model(song.string(), root_ / "out", model, 0.1, t.platform);
  EXPECT_EQ(model.threads_seen_.load(), 4);
  EXPECT_EQ(tb::network::thread_count(), 16);
  EXPECT_EQ(t.log.str(), "Stem acceleration: cpu\nStem segment workers: 2\n");
  // The count belongs to the whole process, so the value from before the test goes back for the
  // tests that follow. It is done ahead of the ASSERT below, which would leave the function on
  // failure.
  tb::network::set_thread_count(before);
  // The low source is a quarter of the mix whatever the segment order.
  const Wav low = read_wav(files[0].second);
  ASSERT_EQ(low.frames(), 3000u);
  for (std::size_t i = 0; i < 3000; i += 11)
    EXPECT_NEAR(low.samples[2 * i + 1], 0.25f * wave(i, 1), 2e-4) << i;
}

TEST(ApplyModel, OverlapAddWeighsEachSegmentByItsTriangle) {
  // Each segment answers a constant: its own index. The result at a frame is
  // the triangle-weighted mean of the segments that cover it.
  class Counting : public TestModel {
   public:
    Counting() : TestModel(2, 1, {"only"}) {}  // 14-frame segments
    Tensor run_segment(const Tensor& segment, const Device&) override {
      Tensor out(DType::f32, {1, 1, 1, segment.dim(2)});
      // The value is the number of earlier calls, which equals the segment's index only while
      // segments run one after another in order. The plain int needs that too, so apply_model is
      // given 0 workers below.
      for (auto& v : out.values<float>()) v = static_cast<float>(calls_);
      ++calls_;
      return out;
    }
    int calls_ = 0;
  };
  for (const double overlap : {0.0, 0.25, 0.5}) {
    SCOPED_TRACE(overlap);
    Counting model;
    const std::size_t frames = 40, length = 14;
    // The product is cut down to a whole number: an overlap of 0.25 gives 10.5 and so a stride of
    // 10, 0.5 gives 7, and 0 gives 14, where the segments only touch.
    const auto stride = static_cast<std::size_t>((1.0 - overlap) * static_cast<double>(length));
    const Tensor out = apply_model(model, Tensor(DType::f32, {1, static_cast<std::int64_t>(frames)}), Device{}, overlap, 0);
    // One segment starts at each multiple of the stride below the song's end, so the count is
    // rounded up: 40 frames with a stride of 10 need 4, with 7 they need 6, and with 14 they need
    // 3.
    EXPECT_EQ(model.calls_, static_cast<int>((frames + stride - 1) / stride));
    ASSERT_EQ(out.shape(), (tb::Shape{1, 1, static_cast<std::int64_t>(frames)}));
    for (std::size_t f = 0; f < frames; ++f) {
      double num = 0, den = 0;
      for (std::size_t k = 0; k * stride < frames; ++k) {
        const std::size_t start = k * stride;
        if (f < start || f >= start + length) continue;
        const std::size_t j = f - start;
        // The weight climbs from 1/7 at the first frame to 1 at frames 6 and 7 and falls back to
        // 1/7 at the last. It does not reach zero inside a segment, so a frame covered by only one
        // segment still has something to divide by.
        const double w = (j < length / 2 ? j + 1.0 : static_cast<double>(length - j)) / 7.0;
        num += w * static_cast<double>(k);
        den += w;
      }
      // For an overlap of 0.25, frame 11 is frame 11 of segment 0 with weight 3/7 and frame 1 of
      // segment 1 with weight 2/7. The result is (0 * 3 + 1 * 2) / 5 = 0.4.
      EXPECT_NEAR(out.values<float>()[f], num / den, 1e-5) << f;
    }
  }
}

TEST(ApplyModel, RefusesABadOverlapAMismatchedMixAndAWrongOutputShape) {
  class WrongShape : public TestModel {
   public:
    WrongShape() : TestModel(10, 2, {"a", "b"}) {}
    // Returns the segment as it came, with three dimensions, where a batch, source, channel, frame
    // result is expected.
    Tensor run_segment(const Tensor& segment, const Device&) override { return segment; }
  };
  WrongShape model;
  const Tensor mix(DType::f32, {2, 50});
  // An overlap of 1 would make the stride zero and never advance. NaN needs its own case because
  // every ordered comparison with it is false, so a check written as "too small or too large"
  // would let it through.
  for (const double overlap : {-0.1, 1.0, std::nan("")})
    EXPECT_THROW(apply_model(model, mix, Device{}, overlap, 0), tb::ValueError) << overlap;
  EXPECT_THROW(apply_model(model, Tensor(DType::f32, {1, 50}), Device{}, 0.1, 0), tb::ValueError);
  EXPECT_THROW(apply_model(model, mix, Device{}, 0.1, 0), tb::RuntimeError);
  // The same refusal with two workers: the error is then raised for a segment run by a worker, and
  // it still has to arrive in the calling thread with its type.
  EXPECT_THROW(apply_model(model, mix, Device{}, 0.1, 2), tb::RuntimeError);
}

TEST_F(Separation, SeparationsInOneProcessRunOneAtATime) {
  // Two threads separate at once; the model counts how many segments run
  // concurrently across both calls, which must never be two.
  class Overlapping : public TestModel {
   public:
    Overlapping() : TestModel(100, 2, {"x"}) {}
    Tensor run_segment(const Tensor& segment, const Device&) override {
      // Counts this segment among those running now. The pause before the count goes down again
      // keeps each segment open long enough for one from the other call to overlap it, if nothing
      // held that call back.
      const int now = ++running_;
      most_ = std::max(most_.load(), now);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --running_;
      Tensor out(DType::f32, {1, 1, 2, segment.dim(2)});
      return out;
    }
    std::atomic<int> running_{0}, most_{0};
  };
  const fs::path song = root_ / "song.wav";
  write_float_wav(song, 100, 2, 3000, [](std::size_t i, int) { return static_cast<float>(i % 3); });
  Overlapping model;
  // The default platform gives no segment workers, so one call alone runs its segments in turn. A
  // count of two could then come only from the two calls running together.
  TestPlatform a, b;
  std::thread other([&] { separate_with_model(song.string(), root_ / "a", model, 0.1, a.platform); });
  separate_with_model(song.string(), root_ / "b", model, 0.1, b.platform);
  // The thread uses the model, the song path and its platform by reference, so it has to finish
  // before the count is read and before these go out of scope.
  other.join();
  EXPECT_EQ(model.most_.load(), 1);
}
