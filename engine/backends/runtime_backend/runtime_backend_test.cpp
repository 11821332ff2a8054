/*
 * Tests the manifest checks, the tensor checks and the GPU fallback against small networks copied
 * into a temporary folder. ModelsFolder lets a case change the manifest and write it back before
 * rb::models() loads it. Cases without a GPU use quiet(), which supplies no adapter and leaves the
 * runtime at its default. The fallback cases use FakeRuntime and FakeSession, which share one
 * Script: its flags choose the failure, and the options of each session asked for are recorded in
 * it, while the runner does the computing.
 */
#include "tb/runtime_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "fixtures.h"
#include "tb/files.h"

namespace fs = std::filesystem;
namespace rb = tb::runtime_backend;
using tb::DType;
using tb::Json;
using tb::Tensor;
using tb::TensorMap;

namespace {

const fs::path& TINY = tb::backends_testing::TINY_MODELS;
using tb::backends_testing::error_of;

// A copy of the tiny translated-models folder whose manifest a test may change.
class ModelsFolder {
 public:
  ModelsFolder() {
    for (const char* name : {"chords.onnx", "rhythm.onnx", "compiled.json"}) fs::copy_file(TINY / name, root() / name);
    // Changes are made to this parsed copy and reach the disk through save(); a case that skips it
    // loads the files as copied.
    manifest_ = tb::parse_json(tb::files::read_file(TINY / "compiled.json"));
  }
  const fs::path& root() const { return dir_.path(); }
  Json& manifest() { return manifest_; }
  Json& contract(const char* network) { return manifest_["models"][network]; }
  // Digests are not recomputed, so an edited contract is checked against the network files as they
  // were copied.
  void save() const { tb::files::write_file_atomically(root() / "compiled.json", tb::json_text(manifest_)); }

 private:
  tb::files::TemporaryFolder dir_{fs::temp_directory_path(), "runtime-backend-"};
  Json manifest_;
};

rb::Components quiet(std::ostream& log) {
  rb::Components c;
  c.log = &log;
  // Two functions, one inside the other: models() calls the outer one while setting up and the
  // inner one when DirectML is offered. An empty optional means no adapter.
  c.adapters = [] { return [] { return std::optional<std::uint32_t>(); }; };
  return c;
}

Tensor filled(DType type, tb::Shape shape, float value) {
  Tensor t(type, std::move(shape));
  if (type == DType::f32)
    for (float& v : t.values<float>()) v = value;
  return t;
}

// A rhythm input with an onset every 50 frames.
TensorMap rhythm_input() {
  Tensor x(DType::f32, {1, 4096, 131});
  auto v = x.values<float>();
  // Fills the first 128 of the 131 values in each frame. Frames 0, 50, ... 4050 get 1.0, the
  // others 0.1; frame 50 starts at index 50 * 131 = 6550.
  for (std::size_t t = 0; t < 4096; ++t)
    for (std::size_t m = 0; m < 128; ++m) v[t * 131 + m] = t % 50 == 0 ? 1.0f : 0.1f;
  TensorMap in;
  in.emplace("input_melspec", std::move(x));
  return in;
}

// The sizes have to equal the contract's: a test below shortens "input" by one value and expects a
// refusal.
TensorMap chord_input() {
  TensorMap in;
  in.emplace("input", Tensor(DType::f32, {1, 1323000}));
  in.emplace("beats", Tensor(DType::f32, {1, 2, 2584}));
  in.emplace("segmentation", filled(DType::f32, {1, 2584}, 1.0f));
  return in;
}

// Equal sizes plus each name of a found in b means the same names. Floats are compared exactly, so
// a NaN makes two maps differ even if both hold it in the same place.
bool same_values(const TensorMap& a, const TensorMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, t] : a) {
    const auto it = b.find(name);
    // The lengths have to be equal before std::equal, which takes the second range to be as long
    // as the first.
    if (it == b.end() || it->second.shape() != t.shape() || it->second.values<float>().size() != t.values<float>().size())
      return false;
    if (!std::equal(t.values<float>().begin(), t.values<float>().end(), it->second.values<float>().begin())) return false;
  }
  return true;
}

// A runtime that offers DirectML and scripts its failures; the work itself is done by the
// network runner, so the results are real.
struct Script {
  // The defaults describe a runtime with a DirectML that works; each flag changes one step.
  bool offer_dml = true;
  bool fail_dml_session = false;  // a session asked for DirectML cannot be made
  bool drop_dml = false;          // ... or comes without DirectML
  bool fail_dml_run = false;      // runs on DirectML fail
  bool nan_on_dml = false;        // ... or give a NaN
  bool fail_cpu_session = false;
  // One entry per create_session() call, refused ones included, in the order of the calls.
  std::vector<rb::SessionOptions> opened = {};
};

// A type of its own, because the fallback lines print the type's name: the tests look for
// DeviceLost and not for the message.
class DeviceLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FakeSession final : public rb::InferenceSession {
 public:
  FakeSession(std::unique_ptr<rb::InferenceSession> inner, bool dml, Script& script)
      : inner_(std::move(inner)), dml_(dml), script_(script) {}
  // open() reads this list to notice that DirectML was left out, so dml_ set to false is enough to
  // play that case.
  std::vector<std::string> active_providers() const override {
    return dml_ ? std::vector<std::string>{"DmlExecutionProvider", "CPUExecutionProvider"}
                : std::vector<std::string>{"CPUExecutionProvider"};
  }
  std::vector<std::string> input_names() const override { return inner_->input_names(); }
  std::vector<Tensor> run(std::span<const tb::network::Network::OutputRequest> outputs, const TensorMap& feed) override {
    if (dml_ && script_.fail_dml_run) throw DeviceLost("device removed");
    std::vector<Tensor> out = inner_->run(outputs, feed);
    // A single NaN in the last output makes all_finite() fail. That output has to be f32 with at
    // least 8 values.
    if (dml_ && script_.nan_on_dml) out.back().values<float>()[7] = std::numeric_limits<float>::quiet_NaN();
    return out;
  }

 private:
  std::unique_ptr<rb::InferenceSession> inner_;
  bool dml_;
  Script& script_;
};

class FakeRuntime final : public rb::InferenceRuntime {
 public:
  explicit FakeRuntime(Script& script) : script_(script) {}
  std::vector<std::string> available_providers() const override {
    return script_.offer_dml ? std::vector<std::string>{"DmlExecutionProvider", "CPUExecutionProvider"}
                             : std::vector<std::string>{"CPUExecutionProvider"};
  }
  std::unique_ptr<rb::InferenceSession> create_session(std::string_view model, const rb::SessionOptions& o) override {
    // Recorded ahead of the throws below, so attempts that fail are in the list too.
    script_.opened.push_back(o);
    const bool dml = o.providers.front().name == "DmlExecutionProvider";
    if (dml && script_.fail_dml_session) throw DeviceLost("no device");
    if (!dml && script_.fail_cpu_session) throw std::runtime_error("cpu session refused");
    // The runner makes the session in both cases and uses just the thread count from the options.
    // With drop_dml the session reports the CPU alone.
    return std::make_unique<FakeSession>(cpu_->create_session(model, o), dml && !script_.drop_dml, script_);
  }

 private:
  Script& script_;
  std::shared_ptr<rb::InferenceRuntime> cpu_ = rb::runner_runtime();
};

}  // namespace

TEST(SessionOptions, HoldTheSettingsOfEverySession) {
  const struct {
    std::optional<std::uint32_t> adapter;
    unsigned processors;
    int threads;
  } cases[] = {{{}, 0, 1}, {{}, 4, 4}, {{}, 6, 6}, {2, 32, 6}};
  // No processors still gives one thread and 32 are capped at 6. The last case names adapter 2,
  // which adds DirectML and turns memory patterns off.
  for (const auto& c : cases) {
    const rb::SessionOptions o = rb::session_options(c.adapter, c.processors);
    EXPECT_EQ(o.intra_op_threads, c.threads);
    EXPECT_EQ(o.inter_op_threads, 1);
    EXPECT_EQ(o.execution_mode, "ORT_SEQUENTIAL");
    EXPECT_EQ(o.graph_optimization_level, "ORT_ENABLE_ALL");
    EXPECT_EQ(o.log_severity_level, 3);
    EXPECT_EQ(o.config_entries, (std::map<std::string, std::string>{{"optimization.enable_gelu_approximation", "0"},
                                                                    {"session.intra_op.allow_spinning", "0"}}));
    EXPECT_EQ(o.enable_mem_pattern, !c.adapter);
    std::vector<rb::ExecutionProvider> providers;
    if (c.adapter) providers.push_back({"DmlExecutionProvider", {{"device_id", std::to_string(*c.adapter)}}});
    providers.push_back({"CPUExecutionProvider", {}});
    EXPECT_EQ(o.providers, providers);
  }
}

TEST(Digest, Sha256OfKnownTexts) {
  // FIPS 180-2 examples
  EXPECT_EQ(rb::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(rb::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The texts above fit in one 64-byte block; this one takes thousands.
  EXPECT_EQ(rb::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Each row edits a fresh copy of the manifest and gives the error text models() has to end with.
// The load stops at the first bad check, so the rows also pin the order: manifest, then chords,
// then rhythm, and for each network the path ahead of the file's contents.
TEST(Models, ManifestPathAndDigestChecks) {
  const auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const struct {
    const char* name;
    std::function<void(ModelsFolder&)> change;
    std::string expected;  // "" for success
  } cases[] = {
      {"as generated", [](ModelsFolder&) {}, ""},
      {"version 1.0", [](ModelsFolder& f) { f.manifest()["version"] = 1.0; }, ""},
      {"version 2", [](ModelsFolder& f) { f.manifest()["version"] = 2; }, rb::UNSUPPORTED_MANIFEST},
      {"version \"1\"", [](ModelsFolder& f) { f.manifest()["version"] = "1"; }, rb::UNSUPPORTED_MANIFEST},
      {"no version", [](ModelsFolder& f) { f.manifest().erase("version"); }, rb::UNSUPPORTED_MANIFEST},
      {"another source", [](ModelsFolder& f) { f.manifest()["source"] = "original-coreml"; }, rb::UNSUPPORTED_MANIFEST},
      {"a list", [](ModelsFolder& f) { f.manifest() = Json::array({1}); }, rb::UNSUPPORTED_MANIFEST},
      // Checked before any network file is read: the missing file is never reached.
      {"version 2 naming a missing file",
       [](ModelsFolder& f) {
         f.manifest()["version"] = 2;
         f.contract("chords")["file"] = "missing.onnx";
       },
       rb::UNSUPPORTED_MANIFEST},
      {"a folder part", [](ModelsFolder& f) { f.contract("chords")["file"] = "sub/chords.onnx"; }, rb::INVALID_PATH},
      {"a parent step", [](ModelsFolder& f) { f.contract("chords")["file"] = "../chords.onnx"; }, rb::INVALID_PATH},
      {"capital extension", [](ModelsFolder& f) { f.contract("chords")["file"] = "chords.ONNX"; }, rb::INVALID_PATH},
      {"extension alone", [](ModelsFolder& f) { f.contract("chords")["file"] = ".onnx"; }, rb::INVALID_PATH},
      {"an absolute path elsewhere", [](ModelsFolder& f) { f.contract("chords")["file"] = "/tmp/chords.onnx"; },
       rb::INVALID_PATH},
      {"the current folder", [](ModelsFolder& f) { f.contract("chords")["file"] = "./chords.onnx"; }, ""},
      {"upper-case digest",
       [&](ModelsFolder& f) { f.contract("rhythm")["sha256"] = upper(f.contract("rhythm")["sha256"].get<std::string>()); },
       rb::INTEGRITY_FAILED},
      {"digest of the other network",
       [](ModelsFolder& f) { f.contract("rhythm")["sha256"] = f.contract("chords")["sha256"]; }, rb::INTEGRITY_FAILED},
      {"the chord contract is reported first",
       [](ModelsFolder& f) {
         // Both contracts are bad here: a path for chords and a digest for rhythm. Chords is built
         // first, so the path error wins.
         f.contract("chords")["file"] = "a/chords.onnx";
         f.contract("rhythm")["sha256"] = "0";
       },
       rb::INVALID_PATH},
      {"no models", [](ModelsFolder& f) { f.manifest().erase("models"); }, "compiled model manifest has no \"models\""},
  };
  for (const auto& c : cases) {
    ModelsFolder folder;
    c.change(folder);
    folder.save();
    std::ostringstream log;
    EXPECT_EQ(error_of([&] { rb::models(folder.root(), quiet(log)); }), c.expected.empty() ? "no error" : c.expected)
        << c.name;
    // The acceleration line is written after both networks have been built, so a failed load
    // leaves the log empty.
    EXPECT_EQ(log.str(), c.expected.empty() ? "Analysis acceleration: compiled CPU\n" : "") << c.name;
  }
}

// One folder is damaged three times, each time at an earlier step of the load: a network file, the
// manifest's text, the manifest itself. The rhythm file stays missing, but the later errors come
// up before it is looked for.
TEST(Models, UnreadableManifestsAndNetworksPassTheirErrorsOn) {
  ModelsFolder folder;
  std::ostringstream log;
  fs::remove(folder.root() / "rhythm.onnx");
  EXPECT_EQ(error_of([&] { rb::models(folder.root(), quiet(log)); }),
            "[Errno 2] No such file or directory: '" + (folder.root() / "rhythm.onnx").string() + "'");
  tb::files::write_file_atomically(folder.root() / "compiled.json", "{\"version\": 1,");
  EXPECT_THROW(rb::models(folder.root(), quiet(log)), tb::ValueError);
  fs::remove(folder.root() / "compiled.json");
  EXPECT_THROW(rb::models(folder.root(), quiet(log)), tb::files::FileError);
}

TEST(CompiledModel, PredictChecksInputsAndOutputsAgainstTheContract) {
  ModelsFolder folder;
  std::ostringstream log;
  rb::CompiledModels nets = rb::models(folder.root(), quiet(log));

  const TensorMap out = nets.rhythm.predict(rhythm_input());
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out.at("output_beats").shape(), (tb::Shape{1, 4096, 1}));
  EXPECT_EQ(out.at("output_tempo").shape(), (tb::Shape{1, 4096, 300}));
  // The tiny network answers onsets: every 50th frame is a beat.
  EXPECT_GT(out.at("output_beats").values<float>()[50], 0.5f);
  EXPECT_LT(out.at("output_beats").values<float>()[51], 0.1f);
  const TensorMap chords = nets.chords.predict(chord_input());
  EXPECT_EQ(chords.at("chord_type").shape(), (tb::Shape{1, 2584, 7}));

  // The map is taken by value, so a case changes its own copy. with({}, ...) makes a map with one
  // entry, all that the rhythm contract asks for.
  const auto with = [](TensorMap in, const std::string& name, Tensor t) {
    in.insert_or_assign(name, std::move(t));
    return in;
  };
  const auto without = [](TensorMap in, const std::string& name) {
    in.erase(name);
    return in;
  };
  const struct {
    const char* name;
    rb::CompiledModel& net;
    TensorMap inputs;
    std::string expected;
  } cases[] = {
      {"an extra input", nets.rhythm, with(rhythm_input(), "extra", Tensor(DType::f32, {1})), rb::UNEXPECTED_INPUTS},
      {"a missing input", nets.chords, without(chord_input(), "beats"), rb::UNEXPECTED_INPUTS},
      {"float64 for float32", nets.rhythm, with({}, "input_melspec", Tensor(DType::f64, {1, 4096, 131})),
       rb::INCORRECT_INPUT},
      {"an extra leading axis", nets.rhythm, with({}, "input_melspec", Tensor(DType::f32, {1, 1, 4096, 131})),
       rb::INCORRECT_INPUT},
      {"a short input", nets.chords, with(chord_input(), "input", Tensor(DType::f32, {1, 1322999})),
       rb::INCORRECT_INPUT},
      // Inputs are not looked at; the network's NaN output is what is refused.
      {"a NaN input", nets.rhythm, with({}, "input_melspec", filled(DType::f32, {1, 4096, 131}, NAN)),
       rb::INVALID_OUTPUT},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { c.net.predict(c.inputs); }), c.expected) << c.name;
  // Without an adapter a refused output is passed on as it is: no second run and no fallback line.
  EXPECT_EQ(log.str(), "Analysis acceleration: compiled CPU\n");
  // Marks fallbacks from the GPU; plain CPU use leaves it empty.
  EXPECT_TRUE(nets.rhythm.cpu_operations().empty());
}

TEST(CompiledModel, OutputsOutsideTheirSpecsAreInvalid) {
  const struct {
    const char* name;
    std::function<void(Json&)> change;
    std::string expected;
  } cases[] = {
      {"another class count", [](Json& c) { c["outputs"][3]["shape"] = Json::array({1, 4096, 299}); }, rb::INVALID_OUTPUT},
      {"another element type", [](Json& c) { c["outputs"][0]["dtype"] = "float64"; }, rb::INVALID_OUTPUT},
      {"an element type numpy does not know", [](Json& c) { c["inputs"][0]["dtype"] = "float7"; },
       "data type 'float7' not understood"},
  };
  for (const auto& c : cases) {
    ModelsFolder folder;
    c.change(folder.contract("rhythm"));
    folder.save();
    std::ostringstream log;
    // Loads without an error even with the bad contracts, because shapes and types are first read
    // in predict().
    rb::CompiledModels nets = rb::models(folder.root(), quiet(log));
    EXPECT_EQ(error_of([&] { nets.rhythm.predict(rhythm_input()); }), c.expected) << c.name;
  }
}

TEST(CompiledModel, ReleaseThenPredictReopensFromTheVerifiedFile) {
  ModelsFolder folder;
  std::ostringstream log;
  rb::CompiledModels nets = rb::models(folder.root(), quiet(log));
  // The first session is built from the bytes checked at construction, not from the file.
  tb::files::write_file_atomically(folder.root() / "rhythm.onnx", "changed after the check");
  EXPECT_FALSE(nets.rhythm.has_session());
  const TensorMap first = nets.rhythm.predict(rhythm_input());
  EXPECT_TRUE(nets.rhythm.has_session());
  // The checked bytes went when the first session opened, so after this the changed file is all
  // there is to read.
  nets.rhythm.release();
  EXPECT_FALSE(nets.rhythm.has_session());
  // A new session reads and checks the file again.
  EXPECT_EQ(error_of([&] { nets.rhythm.predict(rhythm_input()); }), rb::INTEGRITY_FAILED);
  // The content the digest was made for is back, and the failed attempt has left nothing behind
  // that blocks a new one.
  fs::copy_file(TINY / "rhythm.onnx", folder.root() / "rhythm.onnx", fs::copy_options::overwrite_existing);
  const TensorMap again = nets.rhythm.predict(rhythm_input());
  EXPECT_TRUE(same_values(first, again));

  const TensorMap chords = nets.chords.predict(chord_input());
  nets.chords.release();
  EXPECT_TRUE(same_values(chords, nets.chords.predict(chord_input())));
}

// Each row scripts one situation and tells what is seen before and after the rhythm network's
// first prediction. Errors and bad outputs on DirectML write a line and tag the model; a runtime
// that leaves DirectML out changes the device without either.
TEST(CompiledModel, GpuFallbacksOverAScriptedRuntime) {
  const struct {
    const char* name;
    Script script;
    // Adapter 0 is a choice like 1, since the code asks whether the optional holds a value and not
    // whether that is zero.
    std::optional<std::uint32_t> preferred;
    std::string acceleration;
    std::string device_before;  // right after models(), before any session
    std::string lines;          // written by the rhythm network's prediction
    std::string device_after;
    bool tagged;
  } cases[] = {
      {"DirectML runs", {}, 1, "DirectML + CPU", "directml", "", "directml", false},
      {"no adapter qualifies", {}, std::nullopt, "CPU", "cpu", "", "cpu", false},
      {"no DirectML offered", {.offer_dml = false}, 1, "CPU", "cpu", "", "cpu", false},
      {"session refused", {.fail_dml_session = true}, 0, "DirectML + CPU", "directml",
       "GPU session uses CPU fallback: DeviceLost\n", "cpu", true},
      {"session without DirectML", {.drop_dml = true}, 0, "DirectML + CPU", "directml", "", "cpu", false},
      {"run fails", {.fail_dml_run = true}, 0, "DirectML + CPU", "directml",
       "GPU inference uses CPU fallback: DeviceLost\n", "cpu", true},
      {"NaN output", {.nan_on_dml = true}, 0, "DirectML + CPU", "directml",
       "GPU inference uses CPU fallback: InvalidData\n", "cpu", true},
  };
  ModelsFolder folder;
  std::ostringstream reference_log;
  // Made by the plain runner; each scripted case has to give exactly these values, whichever
  // session produced them.
  const TensorMap reference = rb::models(folder.root(), quiet(reference_log)).rhythm.predict(rhythm_input());
  // A copy, because the cases are const and the runtime adds to script.opened.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream log;
    int loaded = 0, asked = 0;
    rb::Components components;
    components.log = &log;
    components.runtime = [&] { return std::make_shared<FakeRuntime>(c.script); };
    components.adapters = [&] {
      ++loaded;
      return [&] {
        ++asked;
        return c.preferred;
      };
    };
    rb::CompiledModels nets = rb::models(folder.root(), components);
    EXPECT_EQ(log.str(), "Analysis acceleration: compiled " + c.acceleration + "\n");
    // The adapter choice is loaded either way, and asked only when DirectML is offered.
    EXPECT_EQ(loaded, 1);
    EXPECT_EQ(asked, c.script.offer_dml ? 1 : 0);
    EXPECT_EQ(nets.rhythm.device(), c.device_before);
    // Sessions wait for predict(), so none has been asked for yet.
    EXPECT_TRUE(c.script.opened.empty());

    log.str("");
    EXPECT_TRUE(same_values(nets.rhythm.predict(rhythm_input()), reference));
    EXPECT_EQ(log.str(), c.lines);
    EXPECT_EQ(nets.rhythm.device(), c.device_after);
    EXPECT_EQ(nets.rhythm.cpu_operations(), c.tagged ? std::set<std::string>{"compiled-session"} : std::set<std::string>{});
    // The last session is the one in use: DirectML only while the device says so.
    ASSERT_FALSE(c.script.opened.empty());
    EXPECT_EQ(c.script.opened.back().providers.size(), c.device_after == "directml" ? 2u : 1u);
    EXPECT_EQ(c.script.opened.back().enable_mem_pattern, c.device_after == "cpu");
    // The other network has not run and keeps its adapter.
    EXPECT_EQ(nets.chords.device(), c.device_before);
    // Later predictions stay where the first one ended, without further lines.
    log.str("");
    // Forces a new session. After a fallback the adapter stays dropped, so the scripted failure
    // does not come up again.
    nets.rhythm.release();
    EXPECT_TRUE(same_values(nets.rhythm.predict(rhythm_input()), reference));
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(nets.rhythm.device(), c.device_after);
  }
}

// Both kinds of session are refused. open() logs the fallback, then the CPU attempt made in its
// handler throws, and that error leaves predict().
TEST(CompiledModel, ACpuSessionThatFailsAfterAGpuOneEndsThePrediction) {
  ModelsFolder folder;
  Script script{.fail_dml_session = true, .fail_cpu_session = true};
  std::ostringstream log;
  rb::Components components;
  components.log = &log;
  components.runtime = [&] { return std::make_shared<FakeRuntime>(script); };
  components.adapters = [] { return [] { return std::optional<std::uint32_t>(0); }; };
  rb::CompiledModels nets = rb::models(folder.root(), components);
  EXPECT_EQ(error_of([&] { nets.rhythm.predict(rhythm_input()); }), "cpu session refused");
  EXPECT_EQ(log.str(), "Analysis acceleration: compiled DirectML + CPU\nGPU session uses CPU fallback: DeviceLost\n");
  // The adapter was given up before the CPU attempt, so the device reads "cpu" with no session
  // open.
  EXPECT_EQ(nets.rhythm.device(), "cpu");
}
