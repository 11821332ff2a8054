#include "tb/host_backend.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "fixtures.h"
#include "tb/files.h"
#include "test_files.h"

namespace tb::host_backend {
namespace {

using backends_testing::error_of;
using pipeline::test_files::lines;
using pipeline::test_files::read;
using pipeline::test_files::temporary_folder;
using pipeline::test_files::write;

const fs::path STANDINS = backends_testing::STANDINS;
// The Native fixture takes the engine's own "python" and "afconvert" from here, while the kit
// tools and the renderer come from STANDINS.
const fs::path PIPELINE_STANDINS = TB_RENDER_STANDINS;

// A folder with the kit tools (either may be left out) and the engine module's file.
void make_engine(const fs::path& folder, bool rhythm = true, bool harmony = true, bool module = true) {
  fs::create_directories(folder / "bin");
  // copy_file throws when the target exists, so a folder can be filled once; a ConfigureCase must
  // not name the same place in both `complete` and `partial`.
  if (rhythm) fs::copy_file(STANDINS / "bin" / RHYTHM_TOOL, folder / "bin" / RHYTHM_TOOL);
  if (harmony) fs::copy_file(STANDINS / "bin" / HARMONY_TOOL, folder / "bin" / HARMONY_TOOL);
  // An empty file will do, because completeness depends on an entry named "TBServer.*" and not on
  // its content.
  if (module) write(folder / "TBServer.so", "");
}

// ---------------------------------------------------------------------------
// configure

struct ConfigureCase {
  const char* name;
  std::string platform;
  std::vector<std::string> complete;  // of "engine", "staged", "app-new"
  std::vector<std::string> partial;   // a tool or the module missing: "engine-no-module", "staged-no-harmony"
  bool application = false;           // main.cjs and package.json beside the module
  std::string chosen;                 // expected, relative to the test folder
  // Front of the list first. The default folder goes in before the chosen one, so a chosen staged
  // engine stands ahead of "app/engine"; when the default itself is chosen it appears once.
  std::vector<std::string> list;      // expected search list, relative
  std::string runtime;
};

TEST(Configure, ChoosesTheEngineFolderAndPreparesTheEnvironment) {
  const ConfigureCase cases[] = {
      {"off macOS nothing is searched", "linux", {"staged"}, {}, false, "app/engine", {"app/engine"}, "portable"},
      {"windows too", "win32", {"engine", "staged"}, {}, false, "app/engine", {"app/engine"}, "portable"},
      {"the default folder first", "darwin", {"engine", "staged"}, {}, false, "app/engine", {"app/engine"}, "native"},
      {"the staged folder", "darwin", {"staged"}, {}, false, "shell/resources/module/.release-runtime/engine",
       {"shell/resources/module/.release-runtime/engine", "app/engine"}, "native"},
      {"the application's new engine", "darwin", {"app-new"}, {}, true, "shell/app-new/engine",
       {"shell/app-new/engine", "app/engine"}, "native"},
      {"no new engine outside an application", "darwin", {"app-new"}, {}, false, "app/engine", {"app/engine"},
       "native"},
      {"tools without the module", "darwin", {"staged"}, {"engine-no-module"}, false,
       "shell/resources/module/.release-runtime/engine", {"shell/resources/module/.release-runtime/engine", "app/engine"}, "native"},
      {"a tool missing", "darwin", {}, {"engine-no-harmony", "staged-no-rhythm"}, false, "app/engine",
       {"app/engine"}, "native"},
  };
  for (const ConfigureCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = temporary_folder("tb-configure-");
    const fs::path root = dir / "app", module = dir / "shell/resources/module";
    fs::create_directories(module);
    // "app-new" follows from the module folder: two levels up from shell/resources/module is
    // shell, which gives shell/app-new/engine.
    const std::map<std::string, fs::path> places = {
        {"engine", root / "engine"}, {"staged", module / ".release-runtime/engine"}, {"app-new", dir / "shell/app-new/engine"}};
    for (const auto& name : c.complete) make_engine(places.at(name));
    for (const auto& name : c.partial) {
      // The place ends at the first hyphen: "staged-no-harmony" gives "staged". A partial
      // "app-new" would be cut to "app", and places.at would throw, so that place works in
      // `complete` alone.
      const std::string place = name.substr(0, name.find('-'));
      // A part is installed unless its "no-" suffix occurs in the name, so "engine-no-module" gets
      // both tools but no TBServer file.
      make_engine(places.at(place), name.find("no-rhythm") == std::string::npos,
                  name.find("no-harmony") == std::string::npos, name.find("no-module") == std::string::npos);
    }
    if (c.application) {
      write(module / "main.cjs", "");
      write(module / "package.json", "{}");
    }
    // Both variables start with values configure has to change: the server address must disappear
    // and "remote" must be overwritten. Starting without them would let a configure that leaves
    // them alone pass the first check.
    engine::Environment env = {{"TABULETTE_CHORD_SERVER", "http://127.0.0.1:9"}, {"TABULETTE_RUNTIME", "remote"}};
    engine::ModuleSearchList list;
    Host host;
    host.platform = c.platform;
    host.module_folder = module;
    host.env = &env;
    host.search_list = &list;

    const fs::path chosen = configure(root, host);
    EXPECT_EQ(chosen, c.chosen == "app/engine" ? root / "engine" : dir / c.chosen);
    std::vector<fs::path> expected_list;
    for (const auto& folder : c.list) expected_list.push_back(folder == "app/engine" ? root / "engine" : dir / folder);
    EXPECT_EQ(list.folders(), expected_list);
    EXPECT_EQ(env.at("TABULETTE_MODELS_DIR"), (chosen / "models").string());
    EXPECT_EQ(env.at("TABULETTE_RUNTIME"), c.runtime);
    EXPECT_EQ(env.count("TABULETTE_CHORD_SERVER"), 0u);
    // Where no engine was placed below `root`, as in the first case, nothing in the test creates
    // that folder, so its existence shows that configure did.
    EXPECT_TRUE(fs::is_directory(root)) << "the work folder defaults to the application folder";
    fs::remove_all(dir);
  }
}

// Uses "linux" so that no other candidate is searched and module_folder can keep its default,
// whatever lies around the test program.
TEST(Configure, MakesTheWorkFolderAndRepeatsItsSettings) {
  const fs::path dir = temporary_folder("tb-configure-");
  engine::Environment env = {{"TABULETTE_WORK_DIR", (dir / "work/deep").string()}};
  engine::ModuleSearchList list;
  Host host;
  host.platform = "linux";
  host.env = &env;
  host.search_list = &list;
  // The default folder is returned although it does not exist: it is the fallback and is not
  // checked for completeness.
  EXPECT_EQ(configure(dir / "root", host), dir / "root/engine");
  EXPECT_TRUE(fs::is_directory(dir / "work/deep"));
  // With a work folder set elsewhere, configure leaves `root` uncreated; naming root/"engine" in
  // the result and the search list makes nothing on disk.
  EXPECT_FALSE(fs::exists(dir / "root"));
  configure(dir / "root", host);
  // Repeated calls are not merged: each one adds the folder again, so two calls leave two equal
  // entries.
  EXPECT_EQ(list.folders(), (std::vector<fs::path>{dir / "root/engine", dir / "root/engine"}));

  write(dir / "file", "");
  // A regular file stands where a parent folder is needed, so creating the work folder must fail
  // whatever rights the test runs with.
  env["TABULETTE_WORK_DIR"] = (dir / "file/work").string();
  EXPECT_THROW(configure(dir / "root", host), fs::filesystem_error);
  EXPECT_EQ(env.at("TABULETTE_RUNTIME"), "portable") << "the changes before the failure stay";
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------
// analyze, on macOS, with stand-in kit tools, renderer and separator

class Native : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = temporary_folder("tb-native-");
    root_ = dir_ / "app";
    // Left uncreated on purpose: analyze has to make the folder with its parents.
    out_ = dir_ / "out/a/song";
    log_ = dir_ / "log";
    audio_ = dir_ / "song.wav";
    make_engine(root_ / "engine");
    fs::create_directories(root_ / "engine/engine");
    // The doubled "engine" is right: the application folder of the loaded configuration is
    // root_/"engine", and the renderer is looked up in an "engine" folder below that.
    fs::copy_file(STANDINS / "TBAuroraGridRenderer", root_ / "engine/engine/TBAuroraGridRenderer");
    write(root_ / "engine/models/demucs/htdemucs.yaml", "models: [x]\n");
    write(audio_, "song");

    // Starts from the real environment because the children get theirs from env_, and the shell
    // scripts among them still need such things as PATH.
    env_ = process::current_environment();
    // Set so that the "CHORD_SERVER=unset" in the tool log proves a removal and not mere absence;
    // TB_AUTH_TOKEN below serves the token test in the same way.
    env_["TABULETTE_CHORD_SERVER"] = "http://127.0.0.1:9";
    env_["TABULETTE_WORK_DIR"] = (dir_ / "work").string();
    env_["TABULETTE_DEVICE"] = "cpu";
    env_["TB_AUTH_TOKEN"] = "secret";
    env_["STANDIN_LOG"] = log_.string();
    host_.platform = "darwin";
    host_.module_folder = dir_ / "module";
    // The host holds a pointer, so a test can change env_ after SetUp and the tools of the next
    // run see it.
    host_.env = &env_;
    host_.search_list = &list_;
    host_.interpreter = "/bin/sh";
    // Must come before load_config below, which takes its settings from the env_ that configure
    // has just changed.
    ASSERT_EQ(configure(root_, host_), root_ / "engine");

    engine::StartupInput input{env_, "darwin", root_ / "engine", dir_};
    module_ = engine_module(engine::load_config(input));
    // The engine's own steps use this interpreter, whereas host_.interpreter runs the renderer;
    // the two are set separately.
    module_.context.interpreter = (PIPELINE_STANDINS / "python").string();
    module_.context.afconvert = PIPELINE_STANDINS / "afconvert";
    // Returns the fixture's module by reference, so a later change to module_.context, such as the
    // failing separator's variable, reaches analyze.
    host_.engine = [this]() -> const EngineModule& { return module_; };
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs analyze and returns its reports as "text fraction".
  std::vector<std::string> run(bool bass, std::optional<std::string> title = "Demo") {
    std::vector<std::string> reports;
    // An exception from analyze passes straight through and the collected reports are lost; a test
    // that counts reports of a failing run must call analyze itself.
    analyze(audio_, out_, title, bass, [&](const std::string& text, double f) {
      reports.push_back(text + " " + float_repr(f));
    }, host_);
    return reports;
  }
  std::vector<std::string> log() const { return lines(log_); }
  // The kit folder lies below the work folder. Both kit tools get it as first argument, and
  // DYLD_FRAMEWORK_PATH points to its Frameworks.
  std::string kit() const { return (dir_ / "work/.TBRuntimeCompatibility").string(); }

  fs::path dir_, root_, out_, log_, audio_;
  engine::Environment env_;
  engine::ModuleSearchList list_;
  Host host_;
  EngineModule module_;
};

// Passing no title also covers the default: the renderer must receive "Chart".
TEST_F(Native, WithoutBassTheToolsTimelineIsTheChart) {
  const auto reports = run(false, std::nullopt);
  EXPECT_EQ(reports, (std::vector<std::string>{"Detecting tempo and measures 0.15", "Identifying chords and key 0.35",
                                               "Preparing your editable chart 0.8"}));
  const std::string dyld = " DYLD=" + kit() + "/Frameworks";
  const fs::path out = out_;
  // Comparing the whole log fixes the order of the children as well as their arguments, and shows
  // that no separator ran.
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "TBRhythmAnalysis [" + kit() + "] [" + audio_.string() + "] [" + (out / "metro.json").string() +
                           "]" + dyld + " CHORD_SERVER=unset",
                       "TBHarmonyAnalysis [" + kit() + "] [" + audio_.string() + "]" + dyld,
                       "renderer [--title] [Chart] [--chords] [" + (out / "chords.txt").string() + "] [--metro] [" +
                           (out / "metro.json").string() + "] [--out] [" + (out / "chart.mscx").string() +
                           "] [--grid] [0.5] [--hide-title] [--key] [C]",
                   }));
  // The two entries at 00:00.00 both stay: the tool's timeline is stored without merging equal
  // times.
  EXPECT_EQ(read(out / "chords.model.txt"), "00:00.00  C\n00:00.00  C\n00:02.00  Am\n");
  EXPECT_EQ(read(out / "chords.txt"), read(out / "chords.model.txt"));
  EXPECT_FALSE(fs::exists(out / "bass-chords.model.txt"));
  EXPECT_FALSE(fs::exists(out / "demucs"));
  EXPECT_EQ(read(out / "chart.mscx"), "<museScore version=\"4.50\"/>\n");
  // The inner "timesig" wins over "time_signatures"; beats 0.5 s apart.
  EXPECT_EQ(read(out / "analysis.json"),
            R"({"bpm": 120.0, "meter": "3/4", "backend": "macos-native", "models": "original-CoreML", )"
            R"("bassInversions": false})");
}

TEST_F(Native, WithBassTheBassStemIsAnalysedAndCombined) {
  const auto reports = run(true);
  EXPECT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[2], "Separating bass for chord inversions 0.5");
  const auto runs = log();
  // An assertion that stops the test, since the lines below index into `runs`. The five are beat
  // grid, chords of the mix, separator, chords of the bass stem and renderer.
  ASSERT_EQ(runs.size(), 5u);
  EXPECT_EQ(runs[2], "separator");
  EXPECT_EQ(runs[3], "TBHarmonyAnalysis [" + kit() + "] [" + (out_ / "demucs/htdemucs/bass.wav").string() +
                         "] DYLD=" + kit() + "/Frameworks");
  EXPECT_NE(runs[4].find("[--title] [Demo]"), std::string::npos);
  EXPECT_EQ(read(out_ / "bass-chords.model.txt"), "00:00.00  C\n00:00.00  E\n00:02.00  E\n");
  // Line by line, mix and bass combine as C with C giving plain C, C with E giving C/E, and Am
  // with E giving Am/E; a bass equal to the root adds no slash.
  EXPECT_EQ(read(out_ / "chords.txt"), "00:00.00  C\n00:00.00  C/E\n00:02.00  Am/E\n");
  // The closing brace in the pattern also checks that this is the last member, so the native route
  // adds none of the portable ones.
  EXPECT_NE(read(out_ / "analysis.json").find(R"("bassInversions": true})"), std::string::npos);
}

TEST_F(Native, ToolLineEndsBecomeLineFeedsAndTheTokenStaysHome) {
  env_["STANDIN_CRLF"] = "1";
  // The replacement tool prints all three endings that matter: CR LF, a lone CR between the second
  // and third entry, and CR LF again. In the shell, ${TB_AUTH_TOKEN-unset} yields "unset" when the
  // variable is absent, but not when it is merely empty.
  write(root_ / "engine/bin" / HARMONY_TOOL,
        "#!/bin/sh\nprintf '00:00.00  C\\r\\n00:00.00  C\\r00:02.00  Am\\r\\n'\necho \"token=${TB_AUTH_TOKEN-unset}\" >> \"$STANDIN_LOG\"\n");
  run(false);
  EXPECT_EQ(read(out_ / "chords.model.txt"), "00:00.00  C\n00:00.00  C\n00:02.00  Am\n");
  // Entry 0 is the beat-grid tool's line; entry 1 comes from the replaced chord tool.
  EXPECT_EQ(log()[1], "token=unset");
}

TEST_F(Native, FailuresEndTheRunAndKeepEarlierFiles) {
  struct Case {
    const char* name;
    // Applied after the fixture is built, because it removes tools or changes variables that SetUp
    // puts in place.
    std::function<void(Native&)> arrange;
    std::string error;
    // Sorted by name. The lists also show what is temporary: "demucs-input.wav" remains after a
    // failed separation but is gone once separation has succeeded. "analysis.json" is in none of
    // them, since it is written last.
    std::vector<std::string> files;  // in the output folder afterwards
    // A step reports before it starts, so the failing step counts: a missing beat-grid tool still
    // gives 1, a missing chord tool 2.
    std::size_t reports;
  };
  const Case cases[] = {
      {"no beat-grid tool", [](Native& t) { fs::remove(t.root_ / "engine/bin" / RHYTHM_TOOL); },
       "Missing original native engine: TBRhythmAnalysis", {}, 1},
      {"no chord tool", [](Native& t) { fs::remove(t.root_ / "engine/bin" / HARMONY_TOOL); },
       "Missing original native engine: TBHarmonyAnalysis", {"metro.json"}, 2},
      {"a tool's exit status", [](Native& t) { t.env_["STANDIN_HARMONY_EXIT"] = "3"; },
       "returned non-zero exit status 3.", {"metro.json"}, 2},
      {"the separator fails", [](Native& t) { t.module_.context.env["STANDIN_FAIL"] = "separator"; },
       "returned non-zero exit status 1.", {"chords.model.txt", "demucs", "demucs-input.wav", "metro.json"}, 3},
      {"the renderer fails", [](Native& t) { t.env_["STANDIN_RENDER"] = "fail"; },
       "returned non-zero exit status 1.",
       {"bass-chords.model.txt", "chords.model.txt", "chords.txt", "demucs", "metro.json"}, 4},
      {"the renderer writes nothing", [](Native& t) {
         t.env_["STANDIN_RENDER"] = "silent";
         // A chart from an earlier run must not pass for a new one: the renderer exits without
         // error here, yet the run has to fail, and the old file stays.
         write(t.out_ / "chart.mscx", "older");
       },
       RENDERER_WROTE_NOTHING, {"bass-chords.model.txt", "chart.mscx", "chords.model.txt", "chords.txt", "demucs", "metro.json"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    std::size_t reports = 0;
    const std::string error = error_of([&] {
      analyze(audio_, out_, "Demo", true, [&](const std::string&, double) { ++reports; }, host_);
    });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(reports, c.reports);
    std::vector<std::string> files;
    // Iterating a missing folder would throw, so the first case, with no files expected, also
    // shows that the output folder is made before the tool is looked for.
    for (const auto& entry : fs::directory_iterator(out_)) files.push_back(entry.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, c.files);
    TearDown();
  }
}

TEST_F(Native, AToolOverTheLimitIsStoppedWithItsChildren) {
  const fs::path pid_file = dir_ / "pid";
  env_["STANDIN_HANG"] = pid_file.string();
  // Short enough to keep the test quick; it appears in the message as seconds, 300 ms becoming
  // 0.3.
  host_.child_timeout = std::chrono::milliseconds(300);
  const std::string error = error_of([&] { run(false); });
  EXPECT_NE(error.find("timed out after 0.3 seconds"), std::string::npos) << error;
  EXPECT_NE(error.find(RHYTHM_TOOL), std::string::npos) << "the message names the command";
  const pid_t child = std::stoi(read(pid_file));
  // Killed with its group: soon gone, or a zombie waiting for the reaper.
  const auto ended = [&] {
    // The state letter follows the command name in parentheses, so ") Z " marks a zombie; an empty
    // text means the process entry is gone.
    const std::string stat = read("/proc/" + std::to_string(child) + "/stat");
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  };
  // The kill takes effect asynchronously, so the test polls for up to 200 times 10 ms, about two
  // seconds, and stops as soon as the process has ended.
  for (int i = 0; i < 200 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(ended());
  EXPECT_FALSE(fs::exists(out_ / "metro.json"));
}

// ---------------------------------------------------------------------------
// Tempo, metre and summary

TEST(DetectedTempo, FromBeatGapsOrTheGridsTempo) {
  const std::pair<const char*, double> cases[] = {
      {R"({"beats": [{"t": 0.0}, {"t": 0.5}, {"t": 1.0}]})", 120.0},
      {R"({"beats": [{"t": 0.0}, {"t": 1.0}, {"t": 0.5}]})", 60.0},  // the backwards step is skipped
      {R"({"beats": [{"t": 0}, {"t": 0.5}, {"t": 1.0}, {"t": 1.6}, {"t": 2.2}]})", 60.0 / 0.55},
      {R"({"beats": [{"t": "0.5"}, {"t": " 1.0 "}]})", 120.0},
      {R"({"beats": [{"t": 1.0}, {"t": 1.0}, {"t": 1.0}]})", 120.0},  // no step forwards: the default
      {R"({"beats": [{"t": 3.0}]})", 120.0},
      {R"({"initial": {"beats": [], "bpm": 100}})", 100.0},
      {R"({"initial": {"beats": [], "tempo": 90, "bpm": 100}})", 90.0},
      {R"({"Tempo": [{"t": 0, "tempo": 98}]})", 98.0},
      {R"({"initial": {"beats": [{"t": 0}, {"t": 0.25}]}, "beats": [{"t": 0}, {"t": 1}]})", 240.0},
  };
  // Compared with a small tolerance, because gaps such as 1.6 - 1.0 are not exact in binary.
  for (const auto& [text, bpm] : cases) EXPECT_DOUBLE_EQ(detected_tempo(parse_json(text)), bpm) << text;

  // The second case fails although the grid has a "bpm": a "Tempo" list that is present must be
  // well formed even when its value would not be needed.
  const std::pair<const char*, const char*> errors[] = {
      {R"({"Tempo": []})", "\"Tempo\" has no entries"},
      {R"({"initial": {"bpm": 100}, "Tempo": [{"t": 0}]})", "the first \"Tempo\" entry has no \"tempo\""},
      {R"({"beats": [{"s": 1}]})", "a beat has no \"t\""},
      {R"({"beats": [{"t": "soon"}, {"t": 1}]})", "could not convert string to float"},
      {R"([1, 2])", "the document is not a JSON object"},
  };
  for (const auto& [text, message] : errors)
    EXPECT_NE(error_of([&] { detected_tempo(parse_json(text)); }).find(message), std::string::npos) << text;
}

TEST(GridTimes, EveryEntryInListOrder) {
  const Json metro = parse_json(R"({"beats": [{"t": 0.5}, {"t": "1.0"}, {"t": 0.75}], "downbeats": []})");
  // The step back to 0.75 stays where it is and the text "1.0" becomes a number; unlike
  // detected_tempo, nothing is skipped here.
  EXPECT_EQ(grid_times(metro, "beats"), (std::vector<double>{0.5, 1.0, 0.75}));
  // An empty list is a valid answer, while a missing one is an error, as the first case below
  // shows.
  EXPECT_TRUE(grid_times(metro, "downbeats").empty());
  const std::pair<const char*, const char*> errors[] = {
      {R"({"beats": []})", "beat grid: no \"downbeats\" list"},
      {R"({"downbeats": {"t": 1}})", "beat grid: \"downbeats\" is not a list"},
      {R"({"downbeats": [{"t": 1}, 2]})", "beat grid: an entry of \"downbeats\" has no \"t\""},
      {R"([1])", "beat grid: the document is not a JSON object"},
  };
  for (const auto& [text, message] : errors)
    EXPECT_EQ(error_of([&] { grid_times(parse_json(text), "downbeats"); }), message) << text;
}

TEST(NativeMeter, InnerTimeSignatureThenTheListThenFourFour) {
  // The expected values are Json and not text because a "timesig" that is no map passes through
  // with its type: 5 stays a number, "7/8" stays a text.
  const std::pair<const char*, Json> cases[] = {
      {R"({"initial": {"timesig": {"numerator": 3}}})", "3/4"},
      {R"({"timesig": {"numerator": 6, "denominator": 8}})", "6/8"},
      {R"({"timesig": {}})", "4/4"},
      {R"({})", "4/4"},
      {R"({"time_signatures": [{"t": 0, "signature": "6/8"}]})", "6/8"},
      {R"({"initial": {"timesig": "7/8"}, "time_signatures": [{"signature": "6/8"}]})", "7/8"},
      {R"({"timesig": 5})", 5},
  };
  for (const auto& [text, meter] : cases) EXPECT_EQ(native_meter(parse_json(text)), meter) << text;
  // A usable "timesig" does not hide a broken list, since "time_signatures" is read in either
  // case.
  EXPECT_NE(error_of([] { native_meter(parse_json(R"({"timesig": "3/4", "time_signatures": []})")); })
                .find("\"time_signatures\" has no entries"),
            std::string::npos);
}

TEST(Summary, FiveMembersNativeEightPortableInOrder) {
  // Without the optional portable part, the three extra members are left out altogether, not
  // written as null.
  Summary native{60.0 / 0.55, "4/4", NATIVE_BACKEND, NATIVE_MODELS, false, std::nullopt};
  EXPECT_EQ(summary_text(native), R"({"bpm": 109.09090909090908, "meter": "4/4", "backend": "macos-native", )"
                                  R"("models": "original-CoreML", "bassInversions": false})");
  // The set is filled as "compiled-session", "a" but written with "a" first, so the text does not
  // depend on the order of insertion.
  Summary portable{120.0, "3/4", PORTABLE_BACKEND, PORTABLE_MODELS, true,
                   Summary::Portable{"cpu", "compiled", {"compiled-session", "a"}}};
  EXPECT_EQ(summary_text(portable), R"({"bpm": 120.0, "meter": "3/4", "backend": "windows-original-mil", )"
                                    R"("models": "original-MIL", "bassInversions": true, "acceleration": "cpu", )"
                                    R"("execution": "compiled", "cpuFallbackOperations": ["a", "compiled-session"]})");
  // The same summary was accepted above, so the tempo alone causes the error.
  native.bpm = std::numeric_limits<double>::infinity();
  EXPECT_NE(error_of([&] { summary_text(native); }).find("no finite tempo"), std::string::npos);
}

}  // namespace
}  // namespace tb::host_backend
