/*
 * Parses the worker's command line and carries out a probe, an analysis with conversion, or a
 * conversion alone. run() prepares the host settings, then hands desktop::run_program a function
 * that configures the engine folder and picks the task. Analysis and conversion share no data in
 * memory: the backend leaves files in the output folder and convert() reads them back from there.
 * Progress and results go out as events on the stream passed down.
 */
#include <cstdlib>
#include <set>

#include "tb/analysis_worker.h"
#include "tb/error.h"
#include "tb/files.h"
#include "tb/model_store.h"
#include "tb/worker_frame.h"

namespace tb::analysis_worker {
namespace {

using desktop::emit;

// Every part named here is linked into this program.
const std::set<std::string_view> BUILT_IN_MODULES = {"numpy", "scipy",      "soundfile", "torch",
                                                     "onnxruntime", "torchaudio", "demucs", "music21"};

// --root is the one required option, which is why the code below dereferences its value unchecked.
// --audio and --out are checked by the tasks that need them.
desktop::OptionParser command_line() {
  desktop::OptionParser parser("tb_worker");
  parser.option("--root", true).option("--audio").option("--out").option("--title");
  parser.flag("--convert").flag("--probe").flag("--bass");
  return parser;
}

// Looks for files and modules without running them. The loops follow the fixed lists, and that
// order is kept in the event.
void probe(const fs::path& root, const fs::path& engine_folder, const WorkerHost& host, std::ostream& out) {
  const bool native = host.platform == engine::PLATFORM_MACOS;
  const fs::path models = root / "translated-models";
  Json assets = Json::object(), dependencies = Json::object();
  if (native) {
    for (const char* path : NATIVE_ASSETS) assets[path] = fs::exists(engine_folder / path);
  } else {
    for (const char* network : PORTABLE_NETWORKS) assets[network] = model_store::exists(models / network / "model.mil");
    assets["chord-decoder.json"] = model_store::exists(models / "chord-decoder.json");
  }
  for (const char* module : DEPENDENCIES) dependencies[module] = host.module_available(module);
  // compiled.json adds checks and replaces none. A folder with the compiled networks but no
  // model.mil files therefore reports execution "compiled" and ready false.
  const bool compiled = !native && model_store::exists(models / "compiled.json");
  if (compiled) {
    dependencies["onnxruntime"] = host.module_available("onnxruntime");
    for (const char* network : {"chords.onnx", "rhythm.onnx"}) assets[network] = model_store::exists(models / network);
  }
  const auto all_true = [](const Json& checks) {
    return std::all_of(checks.begin(), checks.end(), [](const Json& v) { return v.get<bool>(); });
  };
  // On Linux this is false, which forces ready to false however complete the files are and fills
  // in the limitation.
  const bool analyses = native || host.platform == engine::PLATFORM_WINDOWS;
  // "0.1.0 (GNU 12.2.0, Release)" becomes "0.1.0"; a text without a blank is kept whole, since
  // find gives npos.
  const std::string version = host.version.substr(0, host.version.find(' '));
  emit(out, "diagnostics",
       Json{{"python", version},
            {"backend", native ? host_backend::NATIVE_BACKEND : host_backend::PORTABLE_BACKEND},
            {"execution", compiled ? "compiled" : native ? "native" : "translated"},
            {"ready", analyses && all_true(assets) && all_true(dependencies)},
            {"assets", assets},
            {"dependencies", dependencies},
            {"limitation", analyses ? Json(nullptr) : Json(LINUX_LIMITATION)}});
}

// Both paths are checked inside the platform branches, so on Linux the refusal comes first even
// when they are absent.
void analyse(const desktop::ParsedArgs& args, const WorkerHost& host, std::ostream& out) {
  const auto notify = [&out](const std::string& message, double progress) {
    emit(out, "progress", Json{{"message", message}, {"progress", progress}});
  };
  const auto audio = args.value("--audio"), folder = args.value("--out");
  const std::optional<std::string> title = args.value("--title");
  const bool bass = args.flag("--bass");
  if (host.platform == engine::PLATFORM_MACOS) {
    if (!audio || !folder) throw ValueError(ANALYSIS_NEEDS_PATHS);
    // The macOS backend gets resolved paths; the portable one below gets them as typed.
    host_backend::analyze(engine::resolve_path(*audio), engine::resolve_path(*folder), title, bass, notify, host.backend);
  } else if (host.platform == engine::PLATFORM_WINDOWS) {
    if (!audio || !folder) throw ValueError(ANALYSIS_NEEDS_PATHS);
    port_backend::TranslatedModels models(fs::path(*args.value("--root")) / "translated-models", host.loaders);
    models.analyze_audio(*audio, *folder, title, bass, notify, host.portable);
  } else {
    throw RuntimeError(LINUX_REFUSAL);
  }
}

// The document is finished before the file is written, so a failure in document() leaves an
// earlier chart untouched. "complete" follows the write: whoever receives it can open the chart.
void convert(const desktop::ParsedArgs& args, const WorkerHost& host, std::ostream& out) {
  const auto folder = args.value("--out");
  if (!folder) throw ValueError(CONVERSION_NEEDS_OUT);
  const Json doc = document(*folder, args.value("--title"), DocumentHost{host.ids, host.clock, host.backend.engine});
  files::write_file_atomically(fs::path(*folder) / CHART_DOCUMENT, chart_text(doc, host.platform));
  emit(out, "complete", Json{{"measures", doc["measures"].size()}});
}

}  // namespace

bool built_in_module(std::string_view name) { return BUILT_IN_MODULES.count(name) > 0; }

std::string_view build_version() { return TB_BUILD_VERSION; }

// `host` is a copy, but backend.env is a pointer: the variable set through it shows up in the
// caller's own map. With no map given, this process's environment is changed instead.
int run(std::span<const std::string> args, WorkerHost host) {
  // The backends' children must not leave compiled caches in the application folder.
  if (host.backend.env) (*host.backend.env)["PYTHONDONTWRITEBYTECODE"] = "1";
  else ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  // Must come before the next line, which passes the backend settings, platform included, on to
  // the portable analysis.
  host.backend.platform = host.platform;
  host.portable.host = host.backend;
  return desktop::run_program(
      command_line(), args, host.out, host.err, true, [&](const desktop::ParsedArgs& parsed, std::ostream& out) {
        const fs::path root = *parsed.value("--root");
        // Comes before each task, the probe too, so a folder that cannot be configured fails all
        // of them alike.
        const fs::path engine_folder = host_backend::configure(root, host.backend);
        // Returning here makes --probe win over --convert.
        if (parsed.flag("--probe")) return probe(root, engine_folder, host, out);
        // Without --convert an analysis goes on into the conversion, so a full run also ends with
        // "complete".
        if (!parsed.flag("--convert")) analyse(parsed, host, out);
        convert(parsed, host, out);
      });
}

}  // namespace tb::analysis_worker
