// The portable chord timeline on a scripted chord network, and the whole analysis on the
// tiny networks with stand-ins for the separator and the renderer.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "fixtures.h"
#include "tb/feature_inputs.h"
#include "tb/model_store.h"
#include "tb/pipeline.h"
#include "tb/port_backend.h"
#include "tb/sound_utils.h"
#include "test_files.h"

namespace tb::port_backend {
namespace {

namespace fs = std::filesystem;
using backends_testing::error_of;
using backends_testing::TINY_MODELS;
using pipeline::test_files::lines;
using pipeline::test_files::read;
using pipeline::test_files::temporary_folder;
using pipeline::test_files::write;

// These must fit the tiny configuration. Class 0 is No Chord; in the key of C, classes 1 to 4 are
// C, F, G and Am, and 6 is Em. Key class 0 is C and 3 is Eb.
constexpr std::int64_t CHORD_CLASSES = 7, KEY_CLASSES = 24;

// A chord network that answers from a script. Segment i of call k gets chord class
// chord(k, i) and key class key(k, i) as one-hot rows; the mask counts count(k, marked)
// segments, where `marked` is the number of segment frames of the call's input.
class ScriptedChords final : public Network {
 public:
  // Alternates between classes 1 and 2, so by default each segment starts a new chord and shows up
  // in the timeline.
  std::function<int(int call, int segment)> chord = [](int, int i) { return 1 + i % 2; };
  std::function<int(int call, int segment)> key = [](int, int) { return 0; };
  std::function<int(int call, int marked)> count = [](int, int marked) { return marked; };
  // Also tells a test how many windows were asked for, since each window makes one call.
  int calls = 0;

  TensorMap predict(const TensorMap& inputs) override {
    const auto segmentation = inputs.at("segmentation").values<float>();
    // Counts the boundaries that really reached the network, after those sharing a frame have been
    // merged.
    const int marked = static_cast<int>(std::count(segmentation.begin(), segmentation.end(), 1.0f));
    const int k = calls++;
    Tensor mask(DType::f32, {1, feature_inputs::FRAMES});
    Tensor chords(DType::f32, {1, feature_inputs::FRAMES, CHORD_CLASSES});
    Tensor keys(DType::f32, {1, feature_inputs::FRAMES, KEY_CLASSES});
    // A script may ask for more segments than there are frames; the cap keeps the writes inside
    // the mask.
    const int n = std::min<int>(count(k, marked), feature_inputs::FRAMES);
    for (int i = 0; i < n; ++i) mask.values<float>()[i] = 1.0f;
    // Rows beyond the counted segments are filled in too. If the code under test read past the
    // mask it would find believable chords there, and the timeline would show extra rows. The
    // scripts must stay within 0 to 6 for chords and 0 to 23 for keys, or the write lands in
    // another row.
    for (int i = 0; i < feature_inputs::FRAMES; ++i) {
      chords.values<float>()[i * CHORD_CLASSES + chord(k, i)] = 1.0f;
      keys.values<float>()[i * KEY_CLASSES + key(k, i)] = 1.0f;
    }
    TensorMap out;
    out.emplace("mask", std::move(mask));
    out.emplace("chord_type", std::move(chords));
    out.emplace("key", std::move(keys));
    return out;
  }
  std::string device() const override { return "cpu"; }
  std::set<std::string> cpu_operations() const override { return {}; }
  bool releasable() const override { return false; }
  void release() override { throw RuntimeError("not releasable"); }
};

// The tiny set with a scripted chord network.
struct Scripted {
  // Points into `models`, which owns the network, and is set when the loader below runs.
  ScriptedChords* chords = nullptr;
  std::unique_ptr<TranslatedModels> models;
  std::ostringstream log;
  Scripted() {
    Loaders loaders;
    loaders.log = &log;
    // The loader holds `this`, so a Scripted has to stay where it was built.
    loaders.compiled = [this](const fs::path& root, std::ostream& out) {
      // The real pair is loaded first and only its chord network is replaced; the rhythm network
      // remains the tiny one.
      NetworkPair pair = compiled_networks(root, out);
      auto scripted = std::make_unique<ScriptedChords>();
      chords = scripted.get();
      pair.chords = std::move(scripted);
      return pair;
    };
    models = std::make_unique<TranslatedModels>(TINY_MODELS, loaders);
  }
};

// The tiny configuration with a free choice of class on every segment, a window every
// `hop_s` seconds and `edge_s` seconds of each overlap kept by either side.
Json config(double hop_s = 30.0, double edge_s = 4.0) {
  // With all transitions at zero, no change of chord costs anything and the scripted class wins on
  // each segment. The overlap is given as the code reads it, in frames for both sides together: 4
  // s become 4 * 2 * 22050 / 512, about 344.5 frames, and harmony_events turns them back into an
  // edge of 4 s.
  Json c = parse_json(model_store::read_text(TINY_MODELS / "chord-decoder.json"));
  c["chordTransitions"] = Json::array();
  for (int a = 0; a < CHORD_CLASSES; ++a) c["chordTransitions"].push_back(Json(std::vector<double>(CHORD_CLASSES, 0.0)));
  c["modelHopLengthInSamples"] = hop_s * 22050;
  c["outputOverlapInFrames"] = edge_s * 2 * 22050 / 512;
  return c;
}

// Has just the two lists that harmony_events reads, each entry holding its time under "t".
Json grid(const std::vector<double>& beats, const std::vector<double>& downbeats = {}) {
  Json metro = {{"beats", Json::array()}, {"downbeats", Json::array()}};
  for (double t : beats) metro["beats"].push_back({{"t", t}});
  for (double t : downbeats) metro["downbeats"].push_back({{"t", t}});
  return metro;
}

std::vector<double> every(double step, double first, double last) {
  std::vector<double> out;
  // The small slack lets `last` in even when repeated adding has drifted just above it. Rounding
  // to milliseconds removes the drift from the values themselves.
  for (double t = first; t <= last + 1e-9; t += step) out.push_back(std::round(t * 1000) / 1000);
  return out;
}

std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * 22050), 0.0f); }

// A quiet tone (-43 dBFS): the scripted network answers the same whatever it hears, but
// silence holds no chord.
std::vector<float> tone(double seconds, float amplitude = 0.01f) {
  // The level of a sine is its peak divided by the square root of two: 0.01 gives 0.00707, or -43
  // dBFS, and 3e-4 gives about -73 dBFS.
  std::vector<float> out(static_cast<std::size_t>(seconds * 22050));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 22050.0));
  return out;
}

// Skips the first event, which is the key and not a chord.
std::vector<double> times_of(const std::vector<ChordEvent>& events) {
  std::vector<double> out;
  for (std::size_t i = 1; i < events.size(); ++i) out.push_back(events[i].t);
  return out;
}

// Beats at 0.5, 1.0 and 1.5 s make six segments, starting at 0, 0.5, 0.75, 1.0, 1.25 and 1.5 s. A
// script that changes class from segment 2 on therefore gives a row at 00:00.75. The first line of
// each text is the key, the second the chord at the start.
TEST(Harmony, OneWindowTakesEveryCountedSegment) {
  struct Case {
    const char* name;
    std::function<void(ScriptedChords&)> script;
    std::string text;
  };
  const Case cases[] = {
      {"5, 5, 7 gives two rows; the key and the first chord both at 00:00.00",
       [](ScriptedChords& s) { s.chord = [](int, int i) { return i < 2 ? 4 : 6; }; },
       "00:00.00  C\n00:00.00  Am\n00:00.75  Em\n"},
      {"no chord is a class like any other",
       [](ScriptedChords& s) { s.chord = [](int, int i) { return i < 2 ? 0 : 1; }; },
       "00:00.00  C\n00:00.00  No Chord\n00:00.75  C\n"},
      {"equal key sums take the lower key, spelled in its scale",
       [](ScriptedChords& s) {
         s.chord = [](int, int i) { return i < 2 ? 3 : 2; };
         // Three segments vote for keys 5, 3 and 23, one each, and the tie goes to 3, which is Eb.
         s.key = [](int, int i) { return i == 0 ? 5 : i == 1 ? 3 : 23; };
         // Without this limit the other three segments would vote for key 23 as well, and there
         // would be no tie.
         s.count = [](int, int) { return 3; };
       },
       "00:00.00  Eb\n00:00.00  G\n00:00.75  F\n"},
      {"a short mask drops the trailing segments",
       [](ScriptedChords& s) { s.count = [](int, int) { return 3; }; },
       "00:00.00  C\n00:00.00  C\n00:00.50  F\n00:00.75  C\n"},
      {"no beats: one segment from the start", [](ScriptedChords&) {}, "00:00.00  C\n00:00.00  C\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, because the script and the call counter stay with the network.
    Scripted m;
    c.script(*m.chords);
    // The case without beats is recognised by the beginning of its name, so renaming it changes
    // what it tests. With no positions at all, the inserted start at 0 is the only boundary.
    const Json metro = std::string(c.name).starts_with("no beats") ? grid({}) : grid({0.5, 1.0, 1.5});
    EXPECT_EQ(m.models->_harmony(tone(3.0), metro, config()), c.text);
  }
}

TEST(Harmony, SilentSegmentsHoldNoChord) {
  // Takes the first part by value and extends that copy, so calls can be nested to build longer
  // signals.
  const auto joined = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::string text;
  };
  // Segments start at 0, 0.5, 0.75, 1.0, 1.25 and 1.5 s; the network answers C on every one.
  const Case cases[] = {
      {"all silent: a silent bass stem slashes nothing", silence(3.0), "00:00.00  C\n00:00.00  No Chord\n"},
      {"a silent start", joined(silence(1.0), tone(2.0)), "00:00.00  C\n00:00.00  No Chord\n00:01.00  C\n"},
      {"a silent end", joined(tone(1.0), silence(2.0)), "00:00.00  C\n00:00.00  C\n00:01.00  No Chord\n"},
      {"quiet music (-73 dBFS) keeps its chords", tone(3.0, 3e-4f), "00:00.00  C\n00:00.00  C\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted m;
    // The network claims a C everywhere, so a No Chord in the result can only come from the
    // loudness of the samples.
    m.chords->chord = [](int, int) { return 1; };
    EXPECT_EQ(m.models->_harmony(c.samples, grid({0.5, 1.0, 1.5}), config()), c.text);
  }

  // Transitions as the shipped table weighs them: staying on a class earns 2, leaving No Chord 0.25.
  Json held = config();
  held["transitionWeight"] = 1.0;
  // A silence over n segments, decoded as No Chord between two stretches of C, has transitions
  // worth 0 + 2(n - 1) + 0.25, against 2(n + 1) for staying on C. The difference is 3.75 whatever
  // n is, so the scores of the silent segments must outweigh a fixed cost. Half a second covers
  // two segments here and is too short for that; three seconds cover twelve.
  for (int a = 0; a < CHORD_CLASSES; ++a)
    for (int b = 0; b < CHORD_CLASSES; ++b) held["chordTransitions"][a][b] = a == b ? 2.0 : a == 0 ? 0.25 : 0.0;
  const Case rests[] = {
      {"a rest of a beat keeps the chord", joined(joined(tone(2.0), silence(0.5)), tone(2.5)), "00:00.00  C\n00:00.00  C\n"},
      {"a silence of three seconds does not",
       joined(joined(tone(2.0), silence(3.0)), tone(2.5)), "00:00.00  C\n00:00.00  C\n00:02.00  No Chord\n00:05.00  C\n"},
  };
  for (const Case& c : rests) {
    SCOPED_TRACE(c.name);
    Scripted m;
    m.chords->chord = [](int, int) { return 1; };
    // The grid follows the length of the signal and ends half a second before it.
    const double seconds = static_cast<double>(c.samples.size()) / 22050.0;
    EXPECT_EQ(m.models->_harmony(c.samples, grid(every(0.5, 0.5, seconds - 0.5)), held), c.text);
  }
}

TEST(Harmony, NeighbouringWindowsShareTheirOverlapAtItsMiddle) {
  // Windows at 0 and 30 s; each keeps 4 s of the overlap: the seam is at 34 s.
  Scripted m;
  // The first call uses classes 1 and 2, the second 3 and 4. Neighbours differ even across the
  // seam, so a segment that was lost or taken twice would change the list of times.
  m.chords->chord = [](int call, int i) { return 1 + 2 * call + i % 2; };  // every segment a new chord
  const std::vector<double> beats = every(0.5, 0.5, 69.5);
  const auto events = m.models->harmony_events(tone(70.0), grid(beats, every(2.0, 0.5, 69.5)), config());
  // The window starting at 30 s already reaches the end of the 70 s signal, so there is no third
  // one.
  EXPECT_EQ(m.chords->calls, 2);
  // Every beat and midpoint once: 33.75 from the first window, 34.0 (exactly at the seam) from the second.
  std::vector<double> expected = {0.0};
  for (std::size_t k = 0; k < beats.size(); ++k) {
    expected.push_back(beats[k]);
    // These times are multiples of 0.25 s, which doubles hold exactly. Taking the window offset
    // off and adding it back changes nothing, and the lists can be compared for equality.
    if (k + 1 < beats.size()) expected.push_back((beats[k] + beats[k + 1]) * 0.5);
  }
  EXPECT_EQ(times_of(events), expected);
}

TEST(Harmony, OneBoundaryPerNetworkSegment) {
  Scripted m;
  // A beat 5 ms in shares frame 0 with the window start: the network makes one segment
  // of both, so the next segment starts at the midpoint 0.2525 s.
  auto events = m.models->harmony_events(tone(2.0), grid({0.005, 0.5, 1.0}), config());
  // The boundary at 0.005 s is gone, but its midpoint with 0.5 s stays.
  EXPECT_EQ(times_of(events), (std::vector<double>{0.0, 0.2525, 0.5, 0.75, 1.0}));

  // Past the last chord frame there is no segment, whatever the mask counts.
  Scripted one;
  // The mask now claims all frames, so the number of segments is limited by the boundaries alone.
  one.chords->count = [](int, int) { return feature_inputs::FRAMES; };
  events = one.models->harmony_events(tone(60.0), grid({0.5, 59.996}), config());
  // 59.996 s lies past the last chord frame and is dropped, while its midpoint with 0.5 s, 30.248
  // s, is still in range.
  EXPECT_EQ(times_of(events), (std::vector<double>{0.0, 0.5, 30.248}));

  // In the next window the same time is an early boundary; 59.996 s rounds to 00:60.00.
  Scripted two;
  two.chords->count = [](int, int) { return feature_inputs::FRAMES; };
  // The second window sees boundaries at 0, 0.248, 29.996, 34.498 and 39 s of its own time. The
  // first two lie before its 4 s edge and belong to the first window. The rest are segments 2, 3
  // and 4, so they get classes 3, 4 and 3: G, Am, G.
  two.chords->chord = [](int call, int i) { return 1 + 2 * call + i % 2; };
  const std::string text = two.models->_harmony(tone(70.0), grid({0.5, 59.996, 69.0}), config());
  EXPECT_EQ(text, "00:00.00  C\n00:00.00  C\n00:00.50  F\n00:30.25  C\n00:60.00  G\n01:04.50  Am\n01:09.00  G\n");
  EXPECT_EQ(two.chords->calls, 2);
}

TEST(Harmony, RefusesWhatGivesNoTimeline) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    Json metro;
    Json config;
    std::function<void(ScriptedChords&)> script;
    std::string error;
  };
  Json no_keys = config();
  no_keys.erase("keyLookupTable");
  Json zero_hop = config();
  // Truncated to zero by the code, yet the message must name the value as configured.
  zero_hop["modelHopLengthInSamples"] = 0.5;
  const Case cases[] = {
      {"an empty signal", {}, grid({0.5}), config(), {}, NOT_ENOUGH_SEGMENTS},
      {"masks of nothing", tone(2.0), grid({0.5}), config(), [](ScriptedChords& s) { s.count = [](int, int) { return 0; }; },
       NOT_ENOUGH_SEGMENTS},
      {"no key names", tone(2.0), grid({0.5}), no_keys, {}, "has no entry \"keyLookupTable\""},
      {"a hop below one sample", tone(2.0), grid({0.5}), zero_hop, {},
       "\"modelHopLengthInSamples\" must be at least 1, got 0.5"},
      {"a beat without a time", tone(2.0), Json{{"beats", {{{"s", 1}}}}, {"downbeats", Json::array()}}, config(), {},
       "an entry of \"beats\" has no \"t\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted m;
    // Cases without a script hold an empty function, and calling one would throw an error of its
    // own.
    if (c.script) c.script(*m.chords);
    // Only a part of the message is compared, so a case names just the words that identify its
    // failure.
    const std::string error = error_of([&] { m.models->_harmony(c.samples, c.metro, c.config); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

// ---------------------------------------------------------------------------
// analyze_audio

// A network of the set that logs what happens to it, with its device, fallback tags and
// kind as a test sets them.
class Logged final : public Network {
 public:
  // `log` is kept as a reference and must outlive the network. Both networks write to the same
  // list, so it shows their order relative to each other.
  Logged(std::unique_ptr<Network> inner, std::string name, std::vector<std::string>& log)
      : inner_(std::move(inner)), name_(std::move(name)), log_(log) {}
  TensorMap predict(const TensorMap& inputs) override {
    log_.push_back(name_ + " predict");
    return inner_->predict(inputs);
  }
  // Reports the wrapped network's device until a test sets another.
  std::string device() const override { return device_.value_or(inner_->device()); }
  std::set<std::string> cpu_operations() const override { return operations; }
  bool releasable() const override { return releasable_; }
  void release() override {
    // Logged before the refusal, so even a release that fails leaves a trace.
    log_.push_back(name_ + " release");
    if (!releasable_) throw RuntimeError("release of a network without a session");
    inner_->release();
  }
  std::set<std::string> operations;
  std::optional<std::string> device_;
  bool releasable_ = true;

 private:
  std::unique_ptr<Network> inner_;
  std::string name_;
  std::vector<std::string>& log_;
};

// The members are public because the failure cases reach them from lambdas through a Portable&,
// which protected access would not allow.
class Portable : public ::testing::Test {
 public:
  // Also called by hand between the failure cases, so it resets everything an earlier case may
  // have changed instead of relying on a fresh object.
  void SetUp() override {
    host_ = AnalysisHost{};
    log_.clear();
    separation_fails = false;
    dir_ = temporary_folder("tb-portable-");
    // The parents of this folder do not exist yet; the analysis has to create them.
    out_ = dir_ / "out/a/song";
    audio_ = dir_ / "song.wav";
    fs::copy_file(backends_testing::CLICKS_WAV, audio_);
    fs::create_directories(dir_ / "app/translated-models");
    // A copy and not a link, because one case deletes the decoder configuration from it.
    fs::copy(TINY_MODELS, dir_ / "app/translated-models");
    fs::create_directories(dir_ / "app/engine/engine");
    fs::create_symlink(backends_testing::RENDERER_ENTRY, dir_ / "app/engine/engine/TBAuroraGridRenderer");
    env_ = process::current_environment();
    env_["STANDIN_LOG"] = (dir_ / "renderer.log").string();
    // The host is handed the address of env_, so variables that a test sets later reach the
    // renderer without further wiring.
    host_.host.env = &env_;
    host_.host.engine = [this]() -> const host_backend::EngineModule& {
      log_.push_back("engine");
      return engine_;
    };
    host_.separate_stems = [this](const std::string& audio, const fs::path& out, const fs::path& repo) {
      // The path is logged relative to the temporary folder, whose name differs from run to run.
      // It is logged before the possible failure, so the log shows that the separator was reached.
      log_.push_back("separate " + fs::relative(repo, dir_).string());
      if (separation_fails) throw RuntimeError("Stem separation model htdemucs is unavailable");
      // The bass stem: the song itself, so its chords are the mix's.
      sound_utils::StemFiles stems;
      for (const char* name : {"drums", "bass"}) {
        const fs::path stem = out / "demucs/htdemucs" / (std::string(name) + ".wav");
        fs::create_directories(stem.parent_path());
        fs::copy_file(audio, stem);
        stems.emplace_back(name, stem);
      }
      return stems;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  TranslatedModels models() {
    Loaders loaders;
    loaders.log = &diagnostics_;
    loaders.compiled = [this](const fs::path& root, std::ostream& log) {
      NetworkPair pair = compiled_networks(root, log);
      auto chords = std::make_unique<Logged>(std::move(pair.chords), "chords", log_);
      auto rhythm = std::make_unique<Logged>(std::move(pair.rhythm), "rhythm", log_);
      // chords_ and rhythm_ point into the set that models() returns. They may be used only after
      // that call and while that set lives.
      chords_ = chords.get();
      rhythm_ = rhythm.get();
      return NetworkPair{std::move(chords), std::move(rhythm)};
    };
    // The trailing slash is deliberate: the app folder must be found from this spelling as well.
    return TranslatedModels(dir_ / "app/translated-models/", loaders);
  }

  // A stand-in renderer run by /bin/sh in place of the real one.
  void stand_in_renderer(const char* knob = "") {
    // The link has to go first, because copy_file without an overwrite option fails when the name
    // is taken.
    fs::remove(dir_ / "app/engine/engine/TBAuroraGridRenderer");
    fs::copy_file(backends_testing::STANDINS / "TBAuroraGridRenderer", dir_ / "app/engine/engine/TBAuroraGridRenderer");
    host_.host.interpreter = "/bin/sh";
    // The script behaves according to this variable: "fail" and "silent" are the values the
    // failure cases use.
    env_["STANDIN_RENDER"] = knob;
  }

  // Lists the top level only, so the whole stem tree counts as "demucs". Folder entries come in no
  // fixed order, hence the sort.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_, out_, audio_;
  engine::Environment env_;
  AnalysisHost host_;
  host_backend::EngineModule engine_;
  std::vector<std::string> log_;
  std::ostringstream diagnostics_;
  Logged* chords_ = nullptr;
  Logged* rhythm_ = nullptr;
  bool separation_fails = false;
};

// The callback keeps a reference to `reports`, which must live as long as the analysis runs.
std::function<void(const std::string&, double)> into(std::vector<std::string>& reports) {
  return [&reports](const std::string& text, double f) { reports.push_back(text + " " + float_repr(f)); };
}

TEST_F(Portable, WithoutBassTheMixTimelineIsTheChart) {
  TranslatedModels set = models();
  std::vector<std::string> reports;
  set.analyze_audio(audio_, out_, "Demo", false, into(reports), host_);
  EXPECT_EQ(reports, (std::vector<std::string>{"Detecting tempo and measures 0.12", "Identifying chords and key 0.35",
                                               "Preparing your editable chart 0.8"}));
  // No release appears: without the bass the networks keep what they hold.
  EXPECT_EQ(log_, (std::vector<std::string>{"rhythm predict", "chords predict", "engine"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"analysis.json", "chart.mscx", "chords.model.txt", "chords.txt", "metro.json"}));
  // The clicks' last segment is silent.
  EXPECT_EQ(read(out_ / "chords.model.txt"), "00:00.00  C\n00:00.00  C\n00:01.99  F\n00:02.73  No Chord\n");
  EXPECT_EQ(read(out_ / "chords.txt"), read(out_ / "chords.model.txt"));
  const std::string metro = read(out_ / "metro.json");
  EXPECT_TRUE(metro.starts_with(R"({"beats": [{"t": 0.0}, {"t": 0.4971)")) << metro;
  EXPECT_NE(metro.back(), '\n');
  EXPECT_NE(read(out_ / "chart.mscx").find("<museScore version=\"4.50\">"), std::string::npos);
  EXPECT_EQ(read(out_ / "analysis.json"),
            R"({"bpm": 120.6999999999998, "meter": "4/4", "backend": "windows-original-mil", "models": "original-MIL", )"
            R"("bassInversions": false, "acceleration": "cpu", "execution": "compiled", "cpuFallbackOperations": []})");
}

TEST_F(Portable, WithBassTheNetworksMakeRoomForTheSeparator) {
  TranslatedModels set = models();
  // The two sets overlap on purpose, so the summary must list "compiled-session" once.
  chords_->operations = {"compiled-session"};
  rhythm_->operations = {"compiled-session", "conv"};
  std::vector<std::string> reports;
  set.analyze_audio(audio_, out_, std::nullopt, true, into(reports), host_);
  EXPECT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2], "Separating bass for chord inversions 0.5");
  // Both releases come before the separation. The chord network then runs again on the bass stem,
  // while the rhythm network does not, since the beat grid is reused.
  EXPECT_EQ(log_, (std::vector<std::string>{"rhythm predict", "chords predict", "chords release", "rhythm release",
                                            "separate app/engine/models/demucs", "chords predict", "engine", "engine"}));
  EXPECT_EQ(read(out_ / "bass-chords.model.txt"), read(out_ / "chords.model.txt"));
  EXPECT_EQ(read(out_ / "chords.txt"), engine::combine_chord_timelines(read(out_ / "chords.model.txt"),
                                                                       read(out_ / "bass-chords.model.txt")));
  EXPECT_NE(read(out_ / "analysis.json").find(R"("bassInversions": true, "acceleration": "cpu", "execution": "compiled", )"
                                              R"("cpuFallbackOperations": ["compiled-session", "conv"]})"),
            std::string::npos);
}

TEST_F(Portable, BassChordsOfAnotherStemOverTheSameAnalysis) {
  TranslatedModels set = models();
  // The empty callback also checks that progress reports are optional.
  set.analyze_audio(audio_, out_, "Demo", true, {}, host_);
  // The separated stem handed back: the same bass timeline and chart chords as the analysis made.
  const fs::path again = dir_ / "again/true-bass";
  set.bass_chords(out_ / "demucs/htdemucs/bass.wav", out_, again);
  EXPECT_EQ(read(again / "bass-chords.model.txt"), read(out_ / "bass-chords.model.txt"));
  EXPECT_EQ(read(again / "chords.txt"), read(out_ / "chords.txt"));

  // Another bass line: its own timeline on the analysis's grid, over the analysis's main chords.
  write(dir_ / "main.txt", "00:00.00  C\n00:00.00  C\n00:01.99  F\n");
  // Replacing the main timeline shows that bass_chords reads it from the analysis folder and does
  // not work it out anew.
  fs::copy_file(dir_ / "main.txt", out_ / "chords.model.txt", fs::copy_options::overwrite_existing);
  const fs::path other = dir_ / "other";
  set.bass_chords(audio_, out_, other);
  EXPECT_EQ(read(other / "chords.txt"),
            engine::combine_chord_timelines(read(dir_ / "main.txt"), read(other / "bass-chords.model.txt")));

  // The decoder configuration is present here, so the beat grid is the first file found missing.
  EXPECT_NE(error_of([&] { set.bass_chords(audio_, dir_ / "no-analysis", dir_ / "none"); }).find("metro.json"),
            std::string::npos);
}

TEST_F(Portable, DefaultsAndTheOutsideRunnersNetworks) {
  stand_in_renderer();
  TranslatedModels set = models();
  // Set after models(), since these fields belong to the networks which that call creates.
  chords_->releasable_ = rhythm_->releasable_ = false;
  chords_->device_ = "privateuseone:0";
  set.analyze_audio(audio_, out_, std::nullopt, false, {}, host_);
  const auto rendered = lines(dir_ / "renderer.log");
  ASSERT_EQ(rendered.size(), 1u);
  EXPECT_EQ(rendered[0], "renderer [--title] [Chart] [--chords] [" + (out_ / "chords.txt").string() + "] [--metro] [" +
                             (out_ / "metro.json").string() + "] [--out] [" + (out_ / "chart.mscx").string() +
                             "] [--grid] [0.5] [--hide-title] [--key] [F]");
  EXPECT_NE(read(out_ / "analysis.json").find(R"("acceleration": "privateuseone:0", "execution": "translated")"),
            std::string::npos);

  // With bass, networks that cannot be released are left alone.
  log_.clear();
  set.analyze_audio(audio_, out_, "Demo", true, {}, host_);
  // Logged::release would also throw for these networks and so end the analysis above.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "chords release"), 0);
}

TEST_F(Portable, FailuresEndTheRunAndKeepEarlierFiles) {
  struct Case {
    const char* name;
    std::function<void(Portable&)> arrange;
    std::string error;
    std::vector<std::string> files;
    // Tells how far a run got: 0 ends before the tempo, 3 during the separation, 4 at the
    // renderer.
    std::size_t reports;
  };
  const Case cases[] = {
      {"no decoder configuration", [](Portable& t) { fs::remove(t.dir_ / "app/translated-models/chord-decoder.json"); },
       "No such file or directory", {}, 0},
      {"the separation fails", [](Portable& t) { t.separation_fails = true; }, "htdemucs is unavailable",
       {"chords.model.txt", "metro.json"}, 3},
      {"the renderer fails", [](Portable& t) { t.stand_in_renderer("fail"); }, "returned non-zero exit status 1.",
       {"bass-chords.model.txt", "chords.model.txt", "chords.txt", "demucs", "metro.json"}, 4},
      {"the renderer writes nothing", [](Portable& t) { t.stand_in_renderer("silent"); },
       host_backend::RENDERER_WROTE_NOTHING, {"bass-chords.model.txt", "chords.model.txt", "chords.txt", "demucs", "metro.json"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with its own folder, a new host and an empty log.
    SetUp();
    c.arrange(*this);
    std::vector<std::string> reports;
    const std::string error = error_of([&] {
      // Built inside the guarded call, so that an error while loading the models would be caught
      // like one from the analysis.
      TranslatedModels set = models();
      set.analyze_audio(audio_, out_, "Demo", true, into(reports), host_);
    });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(reports.size(), c.reports);
    // The listing works even for the case that stops at the configuration, because the output
    // folder is created before that file is read.
    EXPECT_EQ(files(), c.files);
    if (c.reports == 3) { EXPECT_EQ(log_.back(), "separate app/engine/models/demucs"); }
    // The framework calls TearDown once more at the end; removing a folder that is already gone is
    // not an error.
    TearDown();
  }
}

}  // namespace
}  // namespace tb::port_backend
