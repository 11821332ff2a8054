/*
 * Drives the worker from its command line to its events, first in process through run() with a
 * prepared WorkerHost, and at the end as the real program. The fixture gives a test its own
 * folder, environment, engine module and captured streams, and the platform is a plain string, so
 * macOS and Windows paths can be exercised on one machine. Tests lay out an engine or model
 * folder, call run() and compare exit status, event lines, error text and the chart on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "fixtures.h"
#include "wavs_and_programs.h"
#include "tb/analysis_worker.h"
#include "tb/files.h"
#include "tb/pipeline.h"
#include "tb/process.h"
#include "tb/worker_frame.h"
#include "test_files.h"

namespace tb::analysis_worker {
namespace {

using desktop_testing::split;
using pipeline::test_files::lines;
using pipeline::test_files::read;
using pipeline::test_files::temporary_folder;
using pipeline::test_files::write;
using pipeline::test_files::write_program;

const fs::path STANDINS = backends_testing::STANDINS;

// The JSON body of an event line.
Json event(const std::string& line) {
  // Searching backwards from position 0 can match at the start alone, so this tests for the
  // prefix.
  EXPECT_EQ(line.rfind("TB_DESKTOP:", 0), 0u) << line;
  // 11 is the length of "TB_DESKTOP:".
  return parse_json(line.substr(11));
}

// host_ holds pointers to, and lambdas over, other members of the fixture. Changing env_ or
// engine_ later in a test therefore affects the next run without touching host_.
class Worker : public ::testing::Test {
 public:
  void SetUp() override {
    // A fresh host drops the platform and module check set by an earlier case; ProbeOnEachPlatform
    // calls SetUp again between its cases and relies on it.
    host_ = WorkerHost{};
    ids_ = 0;
    dir_ = temporary_folder("tb-worker-");
    root_ = dir_ / "app";
    fs::create_directories(root_);
    env_ = process::current_environment();
    // Keeps the work folder inside the temporary one, so TearDown removes it as well.
    env_["TABULETTE_WORK_DIR"] = (dir_ / "work").string();
    // The scripted rhythm tool appends its arguments to this file, which is how a test sees what a
    // child process was given.
    env_["STANDIN_LOG"] = (dir_ / "log").string();
    host_.backend.env = &env_;
    host_.backend.search_list = &list_;
    host_.backend.module_folder = dir_ / "module";
    // Returns the member as it is at the time of the call, which lets the macOS test assign a
    // configured module after SetUp.
    host_.backend.engine = [this]() -> const host_backend::EngineModule& { return engine_; };
    host_.ids = [this] { return "id-" + std::to_string(++ids_); };
    host_.out = &out_;
    host_.err = &err_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Both streams are emptied first, so they hold the output of the latest run. host_ is passed by
  // value: what run() does to its platform fields stays in the copy, while the environment behind
  // the pointer is shared.
  int run(std::vector<std::string> args) {
    out_.str("");
    err_.str("");
    return analysis_worker::run(args, host_);
  }
  std::vector<std::string> events() const { return split(out_.str()); }

  // An analysis folder as the backends leave it, with `measures` 4/4 measures.
  void analysed(const fs::path& out, int measures) {
    write(out / "analysis.json", R"({"bpm": 120.0, "meter": "4/4"})");
    // Both beats fall into the first bar of 4, whatever number of measures is asked for.
    write(out / "metro.json", R"({"db_time": 0.0, "beats": [{"t": 0.0}, {"t": 0.5}]})");
    write(out / "chords.txt", "00:00.00  C\n");
    std::string xml = "<museScore><Score><Staff>";
    for (int i = 0; i < measures; ++i) xml += "<Measure><voice><Harmony><root>14</root></Harmony></voice></Measure>";
    write(out / "chart.mscx", xml + "</Staff></Score></museScore>");
  }

  // The engine folder of a macOS installation with every native asset.
  void native_engine(const std::vector<std::string>& leave_out = {}) {
    // `leave_out` takes entries of NATIVE_ASSETS, spelled in full, to leave single assets absent.
    const fs::path engine = root_ / "engine";
    for (const char* asset : NATIVE_ASSETS) {
      // The list holds std::string, so the comparison is by text and not by pointer.
      if (std::find(leave_out.begin(), leave_out.end(), asset) != leave_out.end()) continue;
      // Tools become small script files and the rest become folders; the probe asks just whether
      // the path exists.
      if (std::string_view(asset).starts_with("bin/")) write(engine / asset, "#!/bin/sh\n");
      else fs::create_directories(engine / asset);
    }
    write(engine / "TBServer.so", "");
  }

  fs::path dir_, root_;
  engine::Environment env_;
  engine::ModuleSearchList list_;
  host_backend::EngineModule engine_;
  WorkerHost host_;
  std::ostringstream out_, err_;
  int ids_ = 0;
};

// The cases differ in platform and in what lies on disk. The compiled Windows case is not ready
// because both model.mil files are absent, although its .onnx files are found. The Linux case has
// the same files and adds the limitation.
TEST_F(Worker, ProbeOnEachPlatform) {
  struct Case {
    const char* name;
    std::string platform;
    std::function<void(Worker&)> arrange;
    std::string backend, execution;
    std::vector<std::string> assets;  // "name=true|false" in order
    // Whether onnxruntime is expected at the end of the dependency list, which is so when
    // compiled.json is found off macOS.
    bool onnxruntime;
    bool ready;
    // True expects the Linux text, false a JSON null.
    bool limitation;
  } cases[] = {
      {"macOS, everything present", "darwin", [](Worker& w) { w.native_engine(); }, "macos-native", "native",
       {"bin/TBRhythmAnalysis=true", "bin/TBHarmonyAnalysis=true",
        "models/TBModelRuntimeResources.bundle/Contents/Resources/TBChordClassifier.mlmodelc=true",
        "frameworks/TBModelRuntime.framework/Versions/A/Resources/DownbeatTrackerCondMPS.mlmodelc=true"},
       false, true, false},
      {"macOS without the chord network", "darwin",
       [](Worker& w) { w.native_engine({NATIVE_ASSETS[2]}); }, "macos-native", "native",
       {"bin/TBRhythmAnalysis=true", "bin/TBHarmonyAnalysis=true",
        "models/TBModelRuntimeResources.bundle/Contents/Resources/TBChordClassifier.mlmodelc=false",
        "frameworks/TBModelRuntime.framework/Versions/A/Resources/DownbeatTrackerCondMPS.mlmodelc=true"},
       false, false, false},
      {"macOS, a module missing", "darwin",
       [](Worker& w) {
         // One module reported absent is enough to turn ready to false while every asset stays
         // true.
         w.native_engine();
         w.host_.module_available = [](std::string_view m) { return m != "music21"; };
       },
       "macos-native", "native",
       {"bin/TBRhythmAnalysis=true", "bin/TBHarmonyAnalysis=true",
        "models/TBModelRuntimeResources.bundle/Contents/Resources/TBChordClassifier.mlmodelc=true",
        "frameworks/TBModelRuntime.framework/Versions/A/Resources/DownbeatTrackerCondMPS.mlmodelc=true"},
       false, false, false},
      {"Windows, translated", "win32",
       [](Worker& w) {
         // Empty files do, as the probe does not read the networks.
         for (const char* n : PORTABLE_NETWORKS) write(w.root_ / "translated-models" / n / "model.mil", "");
         write(w.root_ / "translated-models/chord-decoder.json", "{}");
       },
       "windows-original-mil", "translated",
       {"TBChordClassifier.mlmodelc=true", "DownbeatTrackerCondMPS.mlmodelc=true", "chord-decoder.json=true"}, false,
       true, false},
      {"Windows, compiled", "win32",
       [](Worker& w) { fs::copy(backends_testing::TINY_MODELS, w.root_ / "translated-models"); }, "windows-original-mil",
       "compiled",
       {"TBChordClassifier.mlmodelc=false", "DownbeatTrackerCondMPS.mlmodelc=false", "chord-decoder.json=true",
        "chords.onnx=true", "rhythm.onnx=true"},
       true, false, false},
      {"Linux", "linux", [](Worker& w) { fs::copy(backends_testing::TINY_MODELS, w.root_ / "translated-models"); },
       "windows-original-mil", "compiled",
       {"TBChordClassifier.mlmodelc=false", "DownbeatTrackerCondMPS.mlmodelc=false", "chord-decoder.json=true",
        "chords.onnx=true", "rhythm.onnx=true"},
       true, false, true},
  };
  for (const auto& c : cases) {
    // Gives the case an empty folder and a new host. Otherwise assets created by one case would be
    // found by the next.
    TearDown();
    SetUp();
    host_.platform = c.platform;
    c.arrange(*this);
    // --convert with --probe answers the probe only.
    ASSERT_EQ(run({"--root", root_.string(), "--probe", "--convert", "--out", (dir_ / "out").string()}), 0) << err_.str();
    const auto lines = events();
    // Exactly one line also shows that --convert started nothing, as a conversion would add
    // "complete" or "error".
    ASSERT_EQ(lines.size(), 1u) << c.name;
    const Json d = event(lines[0]);
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    // Compared as a list, so the order of the keys counts too.
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "python", "backend", "execution", "ready", "assets", "dependencies",
                                              "limitation"}));
    // The version without the part after the first blank.
    EXPECT_EQ(d["python"], TB_PROJECT_VERSION);
    EXPECT_EQ(d["backend"], c.backend) << c.name;
    EXPECT_EQ(d["execution"], c.execution) << c.name;
    std::vector<std::string> assets;
    for (auto it = d["assets"].begin(); it != d["assets"].end(); ++it)
      assets.push_back(it.key() + "=" + (it.value().get<bool>() ? "true" : "false"));
    EXPECT_EQ(assets, c.assets) << c.name;
    // 7 is the length of DEPENDENCIES and has to follow when that list changes. onnxruntime comes
    // last because the probe adds it after the loop.
    std::vector<std::string> modules{DEPENDENCIES, DEPENDENCIES + 7};
    if (c.onnxruntime) modules.push_back("onnxruntime");
    std::vector<std::string> dependencies;
    for (auto it = d["dependencies"].begin(); it != d["dependencies"].end(); ++it) dependencies.push_back(it.key());
    EXPECT_EQ(dependencies, modules) << c.name;
    EXPECT_EQ(d["ready"], c.ready) << c.name;
    EXPECT_EQ(d["limitation"], c.limitation ? Json(LINUX_LIMITATION) : Json(nullptr)) << c.name;
    // The command line named this folder, yet a probe must not create it.
    EXPECT_FALSE(fs::exists(dir_ / "out")) << c.name;
  }
}

// Status 0 is a finished task or help, 1 a failure after the command line was accepted, 2 a
// refused command line. A failure shows its message twice, as an "error" event and on the error
// stream; a refusal writes no event.
TEST_F(Worker, ExitStatusesAndWhatEachWrites) {
  analysed(dir_ / "out", 3);
  // A pipe in place of the analysis summary: refused, never waited on.
  const fs::path piped = dir_ / "piped";
  fs::create_directories(piped);
  // Nothing writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo((piped / "analysis.json").c_str(), 0600), 0);
  host_.platform = "linux";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    // Compared, like `err`, for tasks that ran. The refused and help rows leave both empty and are
    // checked by a piece of their text.
    std::vector<std::string> events;
    std::string err;
  } cases[] = {
      {"conversion on Linux", {"--root", root_.string(), "--out", (dir_ / "out").string(), "--title", "Demo", "--convert"},
       0, {R"(TB_DESKTOP:{"type": "complete", "measures": 3})"}, ""},
      {"analysis on Linux", {"--root", root_.string(), "--audio", "x.wav", "--out", (dir_ / "out2").string()}, 1,
       {std::string(R"(TB_DESKTOP:{"type": "error", "message": ")") + LINUX_REFUSAL + "\"}"},
       std::string(LINUX_REFUSAL) + "\n"},
      {"conversion without --out", {"--root", root_.string(), "--convert"}, 1,
       {std::string(R"(TB_DESKTOP:{"type": "error", "message": ")") + CONVERSION_NEEDS_OUT + "\"}"},
       std::string(CONVERSION_NEEDS_OUT) + "\n"},
      {"conversion of an empty folder", {"--root", root_.string(), "--convert", "--out", dir_.string()}, 1,
       {R"(TB_DESKTOP:{"type": "error", "message": "[Errno 2] No such file or directory: ')" +
        (dir_ / "analysis.json").string() + "'\"}"},
       "[Errno 2] No such file or directory: '" + (dir_ / "analysis.json").string() + "'\n"},
      {"conversion of a folder whose summary is a pipe", {"--root", root_.string(), "--convert", "--out", piped.string()}, 1,
       {R"(TB_DESKTOP:{"type": "error", "message": "[Errno 22] not a regular file: ')" +
        (piped / "analysis.json").string() + "'\"}"},
       "[Errno 22] not a regular file: '" + (piped / "analysis.json").string() + "'\n"},
      {"missing --root", {"--probe"}, 2, {}, ""},
      {"unknown flag", {"--root", "r", "--fast"}, 2, {}, ""},
      {"help", {"-h"}, 0, {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), c.status) << c.name;
    if (c.status == 2) {
      EXPECT_EQ(out_.str(), "") << c.name;
      // The exact usage text is left open; the program name and the error prefix are required.
      EXPECT_NE(err_.str().find("tb_worker: error: "), std::string::npos) << c.name;
    } else if (c.args[0] == "-h") {
      EXPECT_EQ(out_.str().rfind("usage: tb_worker [-h] --root ROOT", 0), 0u);
    } else {
      EXPECT_EQ(events(), c.events) << c.name;
      EXPECT_EQ(err_.str(), c.err) << c.name;
    }
  }
  // The Linux refusal comes before anything touches the output path.
  EXPECT_FALSE(fs::exists(dir_ / "out2"));
  // Written by the first case; the later ones failed or used other folders.
  const std::string chart = read(dir_ / "out" / CHART_DOCUMENT);
  EXPECT_EQ(parse_json(chart)["metadata"]["title"], "Demo");
  // With the platform "linux" chart_text leaves bare line feeds.
  EXPECT_EQ(chart.find('\r'), std::string::npos);
  // The work folder was made by the configuration step of each accepted run.
  EXPECT_TRUE(fs::is_directory(dir_ / "work"));
  // Visible here because run() writes through the pointer to env_.
  EXPECT_EQ(env_["PYTHONDONTWRITEBYTECODE"], "1");
}

// macOS: the kit tools (stand-ins) and the real renderer, on resolved paths.
TEST_F(Worker, AnalysisOnMacOSGoesThroughTheKitTools) {
  host_.platform = "darwin";
  // Has to come first: the scripts below replace the placeholders it puts into bin.
  native_engine();
  const fs::path bin = root_ / "engine/bin";
  // The script logs its second and third argument and the bytecode variable, then writes eight
  // beats from 0.5 s to 4.0 s with the first downbeat at 0.5 s to the path in its third argument.
  write_program(bin / host_backend::RHYTHM_TOOL,
                "printf 'rhythm %s %s bytecode=%s\\n' \"$2\" \"$3\" \"${PYTHONDONTWRITEBYTECODE-unset}\" >> \"$STANDIN_LOG\"\n"
                "printf '{\"beats\": [{\"t\": 0.5}, {\"t\": 1.0}, {\"t\": 1.5}, {\"t\": 2.0}, {\"t\": 2.5}, {\"t\": 3.0}, "
                "{\"t\": 3.5}, {\"t\": 4.0}], \"db_time\": 0.5, \"downbeats\": [{\"t\": 0.5}, {\"t\": 2.5}], "
                "\"time_signatures\": [{\"t\": 0.5, \"signature\": \"4/4\"}]}' > \"$3\"\n");
  // Overwriting is allowed because native_engine has already filled the bin folder.
  fs::copy_file(STANDINS / "bin" / host_backend::HARMONY_TOOL, bin / host_backend::HARMONY_TOOL,
                fs::copy_options::overwrite_existing);
  fs::create_directories(root_ / "engine/engine");
  fs::create_symlink(backends_testing::RENDERER_ENTRY, root_ / "engine/engine/TBAuroraGridRenderer");
  // Built from the fixture's environment and folder, so the module loaded on the next line works
  // with the files just laid out.
  engine::StartupInput input{env_, "darwin", root_ / "engine", dir_};
  engine_ = host_backend::engine_module(engine::load_config(input));
  write(dir_ / "song.wav", "song");
  fs::create_directories(dir_ / "x");
  // `link` points to `x`, so output sent to link/song must turn up in x/song.
  fs::create_directory_symlink(dir_ / "x", dir_ / "link");

  // Paths through ".." and a link reach the backend resolved.
  const fs::path audio = dir_ / "x/../song.wav", out = dir_ / "link/song";
  ASSERT_EQ(run({"--root", root_.string(), "--audio", audio.string(), "--out", out.string()}), 0) << err_.str();
  const auto reported = events();
  // Three progress events and the closing "complete".
  ASSERT_EQ(reported.size(), 4u) << out_.str();
  EXPECT_EQ(reported[0], R"(TB_DESKTOP:{"type": "progress", "message": "Detecting tempo and measures", "progress": 0.15})");
  EXPECT_EQ(reported[1], R"(TB_DESKTOP:{"type": "progress", "message": "Identifying chords and key", "progress": 0.35})");
  EXPECT_EQ(reported[2], R"(TB_DESKTOP:{"type": "progress", "message": "Preparing your editable chart", "progress": 0.8})");
  const fs::path resolved = dir_ / "x/song";
  // Shows both effects at once: the tool got resolved paths, and the variable set by run() reached
  // the child process.
  EXPECT_EQ(lines(dir_ / "log")[0],
            "rhythm " + (dir_ / "song.wav").string() + " " + (resolved / "metro.json").string() + " bytecode=1");
  const Json chart = parse_json(read(resolved / CHART_DOCUMENT));
  EXPECT_EQ(event(reported[3]), (Json{{"type", "complete"}, {"measures", chart["measures"].size()}}));
  EXPECT_GE(chart["measures"].size(), 2u);
  // Reads the chart back from disk, so this covers the tools, the renderer and the conversion
  // together.
  EXPECT_EQ(chart["measures"][0]["chords"][0]["symbol"], "C");
  EXPECT_TRUE(chart["metadata"]["title"].is_null());
  EXPECT_EQ(chart["analysis"]["backend"], "macos-native");
  // All eight beats count, since the first one is the downbeat. At 4 to a bar, indexes 0 to 3
  // belong to the first measure and index 4 opens the second, which the next check confirms.
  EXPECT_EQ(chart["sync"]["beats"].size(), 8u);
  EXPECT_EQ(chart["sync"]["beats"][4]["measureID"], chart["measures"][1]["id"]);

  // A failing kit tool: the progress so far, then its error, status 1.
  env_["STANDIN_HARMONY_EXIT"] = "3";
  EXPECT_EQ(run({"--root", root_.string(), "--audio", audio.string(), "--out", out.string(), "--title", "T"}), 1);
  const auto failed = events();
  // Tempo and chord stages are announced, then the harmony tool fails, so the third line is the
  // error and no "complete" follows.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(event(failed[2])["type"], "error");
  EXPECT_NE(event(failed[2])["message"].get<std::string>().find("returned non-zero exit status 3."), std::string::npos);

  // Without --audio an analysis cannot start.
  EXPECT_EQ(run({"--root", root_.string(), "--out", out.string()}), 1);
  // The check comes before the backend starts, so no progress event precedes the error.
  EXPECT_EQ(events(), (std::vector<std::string>{std::string(R"(TB_DESKTOP:{"type": "error", "message": ")") +
                                                ANALYSIS_NEEDS_PATHS + "\"}"}));
}

// Windows: the tiny portable networks end to end into chart.tabuchart, on the paths as given.
TEST_F(Worker, AnalysisOnWindowsRunsThePortableNetworks) {
  host_.platform = "win32";
  // These models include compiled.json and the .onnx networks, hence the "compiled" execution
  // expected below.
  fs::copy(backends_testing::TINY_MODELS, root_ / "translated-models");
  fs::create_directories(root_ / "engine/engine");
  fs::create_symlink(backends_testing::RENDERER_ENTRY, root_ / "engine/engine/TBAuroraGridRenderer");
  fs::copy_file(backends_testing::CLICKS_WAV, dir_ / "song.wav");
  fs::create_directories(dir_ / "x");
  std::vector<std::string> separated;
  // Takes the place of the real separator: it notes the path it was given and offers the whole
  // recording as the bass stem. It captures `separated` by reference, so that vector has to
  // outlive the run.
  host_.portable.separate_stems = [&](const std::string& audio, const fs::path& out, const fs::path&) {
    separated.push_back(audio);
    sound_utils::StemFiles stems;
    const fs::path bass = out / "demucs/htdemucs/bass.wav";
    // copy_file does not create folders, so the parent must exist first.
    fs::create_directories(bass.parent_path());
    fs::copy_file(audio, bass);
    stems.emplace_back("bass", bass);
    return stems;
  };
  // The loaders keep its address, so it is declared before the run and lives to the end of the
  // test.
  std::ostringstream diagnostics;
  host_.loaders.log = &diagnostics;
  // Plain strings with ".." left in, to show that this platform passes paths on as typed.
  const std::string audio = (dir_ / "x/../song.wav").string(), out = (dir_ / "x/../out").string();
  ASSERT_EQ(run({"--root", root_.string(), "--audio", audio, "--out", out, "--title", "Clicks", "--bass"}), 0)
      << err_.str();
  // Called once, with the very text of --audio; a resolved path would differ.
  EXPECT_EQ(separated, std::vector<std::string>{audio});
  const auto lines = events();
  // Four stages, the bass separation among them, and "complete".
  ASSERT_EQ(lines.size(), 5u) << out_.str();
  const std::pair<const char*, double> stages[] = {{"Detecting tempo and measures", 0.12},
                                                   {"Identifying chords and key", 0.35},
                                                   {"Separating bass for chord inversions", 0.5},
                                                   {"Preparing your editable chart", 0.8}};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(event(lines[i]), (Json{{"type", "progress"}, {"message", stages[i].first}, {"progress", stages[i].second}}));
  const std::string text = read(dir_ / "out" / CHART_DOCUMENT);
  // The opening brace followed by CR LF: the platform string picks the line breaks, whatever
  // system the test runs on.
  EXPECT_EQ(text.substr(0, 3), "{\r\n");
  const Json chart = parse_json(text);
  EXPECT_EQ(event(lines[4]), (Json{{"type", "complete"}, {"measures", chart["measures"].size()}}));
  EXPECT_GE(chart["measures"].size(), 1u);
  EXPECT_EQ(chart["metadata"]["title"], "Clicks");
  EXPECT_EQ(chart["analysis"]["execution"], "compiled");
  // The expected key is inferred anew from the chords this run wrote, so the test does not depend
  // on what the tiny networks detect.
  EXPECT_EQ(chart["heading"]["key"], pipeline::infer_key(dir_ / "out/chords.txt"));
}

// The program itself: statuses, streams and the real platform's answers.
TEST(Program, RunsAsTheShellStartsIt) {
  // No WorkerHost can be passed to a separate process, so the program uses its own defaults and
  // the platform it was built for; the expectations below are those of Linux.
  const fs::path dir = temporary_folder("tb-worker-program-");
  process::Environment env = process::current_environment();
  // The environment is the one setting the test can hand over, and it keeps the work folder inside
  // `dir`.
  env["TABULETTE_WORK_DIR"] = (dir / "work").string();
  // Starts the built program with both streams captured and the one-minute limit of the helper.
  const auto run_program = [&](const std::vector<std::string>& args) {
    return desktop_testing::run_program(TB_TB_WORKER, args, env);
  };
  const auto usage = run_program({"--probe"});
  EXPECT_EQ(usage.exit_status, 2);
  // Standard output carries events, so a refused command line must leave it empty.
  EXPECT_EQ(usage.stdout_text, "");
  EXPECT_NE(usage.stderr_text.find("tb_worker: error: the following arguments are required: --root"), std::string::npos);

  const auto probe = run_program({"--root", dir.string(), "--probe"});
  EXPECT_EQ(probe.exit_status, 0) << probe.stderr_text;
  const auto probe_lines = split(probe.stdout_text);
  ASSERT_EQ(probe_lines.size(), 1u);
  // "limitation" is the last key of the event, so the end of the line is enough to check. The
  // files present in `dir` do not matter.
  EXPECT_TRUE(probe_lines[0].ends_with(R"("limitation": "Linux audio analysis is not implemented."})")) << probe_lines[0];

  // a.wav need not exist: the platform is refused before the audio is opened.
  const auto refused = run_program({"--root", dir.string(), "--audio", "a.wav", "--out", (dir / "out").string()});
  EXPECT_EQ(refused.exit_status, 1);
  // A single line means the error event came without any progress before it.
  EXPECT_EQ(split(refused.stdout_text).size(), 1u);
  EXPECT_EQ(refused.stderr_text, std::string(LINUX_REFUSAL) + "\n");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tb::analysis_worker
