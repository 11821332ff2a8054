#pragma once
// The analysis worker tb_worker: one task per process, answered with event lines.
// - probe: which backend this machine would use and whether its files and parts are
//   present (one "diagnostics" event);
// - analysis: the platform's backend writes the analysis folder, its stages
//   forwarded as "progress" events, then the conversion;
// - conversion: the chart document built from the analysis folder and written as
//   chart.tabuchart, then "complete" with the number of measures.
// Every task first configures the engine folder (host_backend::configure). A failure
// after the command line was accepted ends the run with one "error" event, the
// message on standard error and exit status 1.
//
// Single-threaded; the backends report progress on the caller's thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tb/chart_reader.h"
#include "tb/host_backend.h"
#include "tb/port_backend.h"
#include "tb/text.h"

namespace tb::analysis_worker {

namespace fs = std::filesystem;

inline constexpr const char* CHART_DOCUMENT = "chart.tabuchart";
inline constexpr const char* LINUX_REFUSAL =
    "The original engine is currently available on macOS; Linux audio analysis is not implemented.";
inline constexpr const char* LINUX_LIMITATION = "Linux audio analysis is not implemented.";
inline constexpr const char* ANALYSIS_NEEDS_PATHS = "An analysis needs --audio and --out";
inline constexpr const char* CONVERSION_NEEDS_OUT = "A conversion needs --out";

// The probe's fixed lists, in the order they are reported.
inline constexpr const char* NATIVE_ASSETS[] = {
    "bin/TBRhythmAnalysis", "bin/TBHarmonyAnalysis",
    "models/TBModelRuntimeResources.bundle/Contents/Resources/TBChordClassifier.mlmodelc",
    "frameworks/TBModelRuntime.framework/Versions/A/Resources/DownbeatTrackerCondMPS.mlmodelc"};
inline constexpr const char* PORTABLE_NETWORKS[] = {"TBChordClassifier.mlmodelc", "DownbeatTrackerCondMPS.mlmodelc"};
inline constexpr const char* DEPENDENCIES[] = {"numpy", "torch", "scipy", "soundfile", "music21", "demucs", "torchaudio"};

// Whether this build holds the part that stands in for a module the shell asks
// about: arrays and resampling (numpy, scipy), libsndfile (soundfile), the network
// runner (torch, onnxruntime), the pitch shifter (torchaudio), the stem separator
// (demucs) and the renderer's note table (music21). All are compiled in.
bool built_in_module(std::string_view name);

// This build's version text, e.g. "0.1.0 (GNU 12.2.0, Release)"; the probe reports
// it up to the first blank.
std::string_view build_version();

// ---------------------------------------------------------------------------
// Chart document

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct DocumentHost {
  chart_reader::IdSource ids = chart_reader::identity;  // measure, entry and beat-sync identifiers
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // Loads the engine module for its key inference (its start-up runs on the first use).
  std::function<const host_backend::EngineModule&()> engine = [] () -> const host_backend::EngineModule& {
    return host_backend::engine_module();
  };
};

// The chart document of the analysis folder `out`: {"version": 2, "analysis",
// "metadata", "style", "sourceMSCXFilename", "heading", "measures", "sections",
// "notes", "sync"}, from analysis.json, metro.json, chart.mscx (the chart reader)
// and chords.txt (the engine's key inference). Every beat from the first downbeat
// on (0.001 s early still counts) gets a beat-sync record in the measure it falls
// in, counting the metre's numerator of beats to every bar; beats past the last
// measure get none. Reads files, writes none. Throws tb::files::FileError for a file
// that cannot be read, tb::ValueError for text that is not JSON, a missing "beats",
// "t", "meter" or "bpm" (named), a metre numerator that is not an integer or, with
// beats to count, below 1, and what the chart reader and the engine throw.
Json document(const fs::path& out, const std::optional<std::string>& title, const DocumentHost& host = {});

// The file text of a chart document: indent 2, every non-ASCII character escaped,
// no newline at the end; line breaks as CR LF on "win32".
std::string chart_text(const Json& document, std::string_view platform);

// ---------------------------------------------------------------------------
// The program

struct WorkerHost {
  std::string platform{engine::current_platform()};  // "darwin" and "win32" analyse
  host_backend::Host backend;                         // its platform is replaced by `platform`
  port_backend::Loaders loaders;                      // the portable networks
  port_backend::AnalysisHost portable;                // its host is replaced by `backend`
  std::function<bool(std::string_view)> module_available = built_in_module;
  std::string version{build_version()};
  chart_reader::IdSource ids = chart_reader::identity;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::ostream* out = nullptr;  // events; null: standard output
  std::ostream* err = nullptr;  // usage, help, failures; null: standard error
};

// Runs one task for the command line `args` (without the program name) and returns
// the exit status: 0 done, 1 failed (after the "error" event), 2 command line refused
// (usage on the error stream, no event); -h/--help prints the help text, status 0.
// Sets PYTHONDONTWRITEBYTECODE=1 in the environment the backends hand their children.
int run(std::span<const std::string> args, WorkerHost host = {});

}  // namespace tb::analysis_worker
