#pragma once
// host_backend: the native analysis route, and what both analysis routes share.
// - configure: the analysis worker's first step on every platform. It chooses the
//   engine folder, puts it in front of the module search list and sets the
//   environment the engine reads when it first loads.
// - analyze: one song through the kit's beat-grid and chord tools, the engine's stem
//   separation, the combiner, key inference and the chart renderer, into the analysis
//   folder.
// - The analysis folder of both routes: its file names, its summary "analysis.json",
//   the renderer's command, and the tempo and metre of a beat grid.
//
// Everything runs on the caller's thread; children are awaited. configure changes
// process-wide state (environment, module search list): call it before any thread
// starts and before anything loads the engine.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tb/engine.h"
#include "tb/pipeline.h"
#include "tb/process.h"
#include "tb/text.h"

namespace tb::host_backend {

namespace fs = std::filesystem;

// Progress callback: a status text and a fraction 0..1.
using Progress = std::function<void(const std::string& text, double fraction)>;

// Files of the analysis folder, in the order a run writes them.
inline constexpr const char* METRO_FILE = "metro.json";
inline constexpr const char* CHORDS_MODEL_FILE = "chords.model.txt";
inline constexpr const char* BASS_CHORDS_FILE = "bass-chords.model.txt";
inline constexpr const char* CHORDS_FILE = "chords.txt";
inline constexpr const char* CHART_FILE = "chart.mscx";
inline constexpr const char* SUMMARY_FILE = "analysis.json";

// Progress texts of both routes.
inline constexpr const char* DETECTING_TEMPO = "Detecting tempo and measures";
inline constexpr const char* IDENTIFYING_CHORDS = "Identifying chords and key";
inline constexpr const char* SEPARATING_BASS = "Separating bass for chord inversions";
inline constexpr const char* PREPARING_CHART = "Preparing your editable chart";

inline constexpr std::chrono::milliseconds CHILD_TIMEOUT = std::chrono::seconds(1800);
inline constexpr double DEFAULT_TEMPO = 120.0;          // beats per minute
inline constexpr const char* DEFAULT_METER = "4/4";
inline constexpr const char* DEFAULT_TITLE = "Chart";   // when the worker was given none
inline constexpr const char* RENDER_GRID = "0.5";

inline constexpr const char* RHYTHM_TOOL = "TBRhythmAnalysis";
inline constexpr const char* HARMONY_TOOL = "TBHarmonyAnalysis";
inline constexpr const char* MISSING_TOOL = "Missing original native engine: ";
inline constexpr const char* RENDERER_WROTE_NOTHING = "The chart renderer ended without writing the score chart.mscx";

// ---------------------------------------------------------------------------
// The engine module as the backends use it

struct EngineModule {
  engine::Config config;      // config.app is APP, config.runtime_root RUNTIME_ROOT
  pipeline::Context context;  // the engine's own steps (stem separation)
};
// The engine of a configuration already loaded.
EngineModule engine_module(const engine::Config& config);
// The process's engine: engine::engine_config() on first use (it reads the
// environment then), the same object afterwards. Throws what the start-up throws;
// a later call tries again.
const EngineModule& engine_module();

// The host as configure and analyze see it; the defaults are this process's.
struct Host {
  std::string platform{engine::current_platform()};  // "darwin" takes the macOS branches
  // Folder of the backend's own module file, as loaded: the staged engine below it and
  // the application folder around it are configure's other candidates.
  fs::path module_folder = engine::executable_dir();
  // The environment configure writes and the children inherit; null: the process's.
  engine::Environment* env = nullptr;
  // The module search list configure fills; null: the process-wide one.
  engine::ModuleSearchList* search_list = nullptr;
  std::chrono::milliseconds child_timeout = CHILD_TIMEOUT;  // the native route's children
  std::string interpreter;  // runs the renderer entry script; "": process::interpreter()
  // Loads the engine module; the first use of it reads the environment configure set.
  std::function<const EngineModule&()> engine = []() -> const EngineModule& { return engine_module(); };

  // A copy of the environment, without the engine's API token (no child needs it).
  engine::Environment child_environment() const;
  std::string interpreter_program() const;
};

// ---------------------------------------------------------------------------
// Native route

// Chooses the engine folder below the application folder `root` and prepares the
// process for it: returns root/"engine" except on macOS, where the first complete
// candidate of root/"engine", <module folder>/".release-runtime/engine" and (beside
// an application's "main.cjs" and "package.json") <module folder, resolved>/../../
// "app-new/engine" wins; complete means regular files "bin/TBRhythmAnalysis" and
// "bin/TBHarmonyAnalysis" and an entry "TBServer.*". Puts root/"engine" and then the
// chosen folder in front of the module search list, sets TABULETTE_MODELS_DIR to
// <chosen>/models and TABULETTE_RUNTIME ("native" on macOS, else "portable"), removes
// TABULETTE_CHORD_SERVER, and makes the work folder (TABULETTE_WORK_DIR, else `root`).
// The returned path is built as given, never resolved. Throws fs::filesystem_error when
// the work folder cannot be made (the earlier changes stay).
fs::path configure(const fs::path& root, const Host& host = {});

// Analyses `audio` into the folder `out` (made with its parents) through the kit tools
// of the engine's "bin": metro.json, chords.model.txt, with `bass` the stems,
// bass-chords.model.txt and the combined chords.txt (else chords.txt is the mix's
// timeline), chart.mscx from the renderer APP/"engine/TBAuroraGridRenderer", and last a
// five-member analysis.json. Reports 0.15, 0.35, (0.5 with bass) and 0.8 through
// `notify`. No title: "Chart". Every child runs with DYLD_FRAMEWORK_PATH set to the kit
// folder's Frameworks and host.child_timeout. Nothing is caught: the first failing step
// ends the run, earlier files stay. Throws tb::RuntimeError MISSING_TOOL + name for a
// missing kit tool, process::CalledProcessError for a non-zero exit,
// process::TimeoutExpired after the limit (the child's process group killed),
// RENDERER_WROTE_NOTHING, tb::ValueError for a tool output that is not UTF-8 or a beat
// grid that does not read, and the engine's errors.
void analyze(const fs::path& audio, const fs::path& out, const std::optional<std::string>& title, bool bass,
             const Progress& notify, const Host& host = {});

// ---------------------------------------------------------------------------
// Shared by both routes

// Tempo in beats per minute of a beat grid document (the kit's, possibly wrapped in
// "initial", or the rhythm decoder's): 60 / the median gap of neighbouring beats that
// step forwards (unsorted), else the "tempo" or "bpm" of the grid, else the first
// "Tempo" entry's "tempo" (120 without "Tempo"). Beat times may be numeric texts.
// Throws tb::ValueError for a document of another shape, an empty "Tempo" list or a
// first entry without "tempo".
double detected_tempo(const Json& metro);

// The "t" of every entry of the list `name` ("beats", "downbeats") of a beat grid
// document, in list order (numbers or numeric texts). Throws tb::ValueError for a
// document that is not an object, a missing list or an entry without "t".
std::vector<double> grid_times(const Json& metro, const char* name);

// The "signature" of the first "time_signatures" entry of a beat grid, unchanged;
// nothing without "time_signatures". Throws tb::ValueError for an empty list or a
// first entry without "signature".
std::optional<Json> first_signature(const Json& metro);

// Metre of a kit beat grid: the inner "timesig" (a map as "numerator/denominator",
// 4 for a missing part), else the first "time_signatures" entry's "signature", "4/4"
// without "time_signatures"; another value unchanged. Throws tb::ValueError for an
// empty "time_signatures" or a first entry without "signature" (looked up even when
// "timesig" is taken).
Json native_meter(const Json& metro);

// The summary "analysis.json": five members, plus three on the portable route.
struct Summary {
  double bpm = DEFAULT_TEMPO;
  Json meter;
  std::string backend;  // "macos-native" or "windows-original-mil"
  std::string models;   // "original-CoreML" or "original-MIL"
  bool bass_inversions = false;
  struct Portable {
    std::string acceleration;                // the chord network's device
    std::string execution;                   // "compiled" or "translated"
    std::set<std::string> cpu_fallback_operations;  // written sorted
  };
  std::optional<Portable> portable;
};
inline constexpr const char* NATIVE_BACKEND = "macos-native";
inline constexpr const char* NATIVE_MODELS = "original-CoreML";
inline constexpr const char* PORTABLE_BACKEND = "windows-original-mil";
inline constexpr const char* PORTABLE_MODELS = "original-MIL";

// The summary as one compact JSON line. Throws tb::ValueError for a tempo that is
// not finite (JSON has no such number).
std::string summary_text(const Summary& summary);

// Writes `text` to out/`name`, replacing an earlier file whole.
void write_output(const fs::path& out, const char* name, std::string_view text);

// The renderer's command line: interpreter, entry script, --title, --chords, --metro
// and --out inside `out`, --grid 0.5, --hide-title and --key.
std::vector<std::string> renderer_command(const std::string& interpreter, const fs::path& entry,
                                          const std::string& title, const fs::path& out, const std::string& key);

// Runs the renderer as `params` say and requires a new out/chart.mscx afterwards.
// Flushes standard output first: the renderer writes to it too. Throws the process
// errors and tb::RuntimeError(RENDERER_WROTE_NOTHING).
void render_chart(process::Params params, const fs::path& out);

}  // namespace tb::host_backend
