/*
 * Turns one song into a folder of chord, beat and summary files plus a rendered chart, mostly by
 * running child programs in a fixed order. configure chooses the engine folder and publishes it
 * through the module search list and environment variables; analyze then takes the engine module
 * from the host and passes results from step to step through files in the output folder. The
 * remaining functions read tempo, beat times and meter out of the beat grid JSON and throw
 * ValueError when its shape is wrong. The engine module without arguments is loaded once, so a
 * later configure leaves that cached object as it was.
 */
#include "tb/host_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>

#include "tb/files.h"
#include "tb/utf8.h"

namespace tb::host_backend {
namespace {

// With getenv, a variable set to nothing comes back as an empty string and an unset one as
// nullopt; configure treats the two differently.
std::optional<std::string> env_get(const Host& host, const std::string& name) {
  if (host.env) return process::get(*host.env, name);
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

// Without a host map this changes the environment of the whole process, so it must not run while
// other threads read it.
void env_set(const Host& host, const std::string& name, const std::string& value) {
  if (host.env) (*host.env)[name] = value;
  else ::setenv(name.c_str(), value.c_str(), 1);
}

void env_unset(const Host& host, const std::string& name) {
  if (host.env) host.env->erase(name);
  else ::unsetenv(name.c_str());
}

// The error_code overload turns a missing or unreadable path into false instead of an exception,
// so probing can move on to the next candidate.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Both kit tools as regular files and the engine module's file.
bool complete_engine(const fs::path& folder) {
  return is_regular(folder / "bin" / RHYTHM_TOOL) && is_regular(folder / "bin" / HARMONY_TOOL) &&
         engine::holds_engine_module_file(folder);
}

const Json& object_of(const Json& value, const char* what) {
  if (!value.is_object()) throw ValueError(std::string("beat grid: ") + what + " is not a JSON object");
  return value;
}

// The tempo and meter fields may sit under "initial" or directly in the document. An "initial"
// that is present but not an object throws instead of falling back. The result refers into
// `metro`, which must outlive it.
const Json& initial_of(const Json& metro) {
  object_of(metro, "the document");
  const auto initial = metro.find("initial");
  return initial == metro.end() ? metro : object_of(*initial, "\"initial\"");
}

// The first entry of the list `name` of `metro`, which must hold `member`; nothing
// when the list is absent.
const Json* first_entry_member(const Json& metro, const char* name, const char* member) {
  // An absent list is allowed and gives nullptr, but a present list must be a non-empty array
  // whose first entry is an object holding `member`.
  const auto list = metro.find(name);
  if (list == metro.end()) return nullptr;
  if (!list->is_array() || list->empty()) throw ValueError(std::string("beat grid: \"") + name + "\" has no entries");
  const Json& first = object_of(list->front(), "a list entry");
  const auto value = first.find(member);
  if (value == first.end())
    throw ValueError(std::string("beat grid: the first \"") + name + "\" entry has no \"" + member + "\"");
  return &*value;
}

Json read_beat_grid(const fs::path& path) {
  const std::string bytes = files::read_file(path, files::MAX_DOCUMENT_BYTES);
  check_utf8(bytes);
  return parse_json(bytes);
}

}  // namespace

EngineModule engine_module(const engine::Config& config) { return {config, pipeline::make_context(config)}; }

const EngineModule& engine_module() {
  static std::mutex lock;
  static std::unique_ptr<const EngineModule> loaded;
  // The lock is held during loading, so concurrent first callers wait and then share one module.
  // If loading throws, `loaded` stays null and the next call tries again.
  std::lock_guard guard(lock);
  if (!loaded) loaded = std::make_unique<const EngineModule>(engine_module(engine::engine_config()));
  return *loaded;
}

engine::Environment Host::child_environment() const {
  // Working on a copy keeps the token in this process while leaving it out of what the children
  // receive.
  engine::Environment copy = env ? *env : process::current_environment();
  copy.erase("TB_AUTH_TOKEN");
  return copy;
}

std::string Host::interpreter_program() const {
  return interpreter.empty() ? process::interpreter(child_environment()) : interpreter;
}

// On macOS the first complete candidate wins, in the order listed. If none is complete, and on
// other platforms, the default folder is returned without being checked.
fs::path configure(const fs::path& root, const Host& host) {
  const fs::path default_engine = root / "engine";
  fs::path chosen = default_engine;
  const bool macos = host.platform == engine::PLATFORM_MACOS;
  if (macos) {
    std::vector<fs::path> candidates = {default_engine, host.module_folder / ".release-runtime/engine"};
    // Two parents up from the resolved folder: /a/b/c leads to the candidate /a/app-new/engine.
    const fs::path source = engine::resolve_path(host.module_folder);
    if (is_regular(source / "main.cjs") && is_regular(source / "package.json"))
      candidates.push_back(source.parent_path().parent_path() / "app-new/engine");
    const auto found = std::find_if(candidates.begin(), candidates.end(), complete_engine);
    if (found != candidates.end()) chosen = *found;
  }
  engine::ModuleSearchList& list = host.search_list ? *host.search_list : engine::module_search_list();
  // The default goes in first so that the chosen folder, pushed after it, ends up ahead of it.
  // When both are the same folder it is pushed once.
  if (chosen != default_engine) list.push_front(default_engine);
  list.push_front(chosen);
  env_set(host, "TABULETTE_MODELS_DIR", (chosen / "models").string());
  env_set(host, "TABULETTE_RUNTIME", std::string(macos ? engine::RUNTIME_NATIVE : engine::RUNTIME_PORTABLE));
  env_unset(host, "TABULETTE_CHORD_SERVER");
  const auto work = env_get(host, "TABULETTE_WORK_DIR");
  // Unset means `root`; set but empty means the current directory, spelled "." because an empty
  // path names no directory.
  fs::create_directories(!work ? root : work->empty() ? fs::path(".") : fs::path(*work));
  return chosen;
}

// Any failing step throws and ends the run, leaving the files already written in `out`. The
// summary comes last, after the chart has been confirmed.
void analyze(const fs::path& audio, const fs::path& out, const std::optional<std::string>& title, bool bass,
             const Progress& notify, const Host& host) {
  const EngineModule& engine = host.engine();
  const fs::path& app = engine.config.app;
  fs::create_directories(out);
  process::Environment env = host.child_environment();
  // The macOS loader looks here for frameworks before their recorded install paths. The tools and
  // the renderer share this environment.
  env["DYLD_FRAMEWORK_PATH"] = (engine.config.runtime_root / "Frameworks").string();
  const auto report = [&](const char* text, double fraction) {
    if (notify) notify(text, fraction);
  };
  // A kit tool's standard output, line ends as line feeds.
  const auto cli = [&](const char* name, const std::vector<fs::path>& args) {
    const fs::path tool = app / "bin" / name;
    if (!is_regular(tool)) throw RuntimeError(std::string(MISSING_TOOL) + name);
    process::Params params;
    params.argv = {tool.string(), engine.config.runtime_root.string()};
    for (const fs::path& arg : args) params.argv.push_back(arg.string());
    params.env = env;
    params.stdout_mode = process::Stdio::Capture;
    params.timeout = host.child_timeout;
    const process::Result result = process::check_run(params);
    check_utf8(result.stdout_text);
    return pipeline::normalise_newlines(result.stdout_text);
  };

  report(DETECTING_TEMPO, 0.15);
  // The rhythm tool receives its output path as an argument and its standard output is dropped;
  // the harmony tool's result is its standard output.
  cli(RHYTHM_TOOL, {audio, out / METRO_FILE});
  report(IDENTIFYING_CHORDS, 0.35);
  std::string timeline = cli(HARMONY_TOOL, {audio});
  // Saved before any bass merging, so this file keeps the plain harmony result while CHORDS_FILE
  // gets the combined one.
  write_output(out, CHORDS_MODEL_FILE, timeline);
  if (bass) {
    report(SEPARATING_BASS, 0.5);
    const pipeline::StemMap stems = pipeline::separate_stems(engine.context, audio, out);
    const auto stem = std::find_if(stems.begin(), stems.end(), [](const auto& s) { return s.first == "bass"; });
    if (stem == stems.end()) throw ValueError("the stem separation gave no \"bass\" stem");
    const std::string bass_timeline = cli(HARMONY_TOOL, {stem->second});
    write_output(out, BASS_CHORDS_FILE, bass_timeline);
    timeline = engine::combine_chord_timelines(timeline, bass_timeline);
  }
  // Must precede the renderer command: infer_key and the renderer both take this file's path.
  write_output(out, CHORDS_FILE, timeline);
  report(PREPARING_CHART, 0.8);

  process::Params render;
  render.argv = renderer_command(host.interpreter_program(), app / "engine/TBAuroraGridRenderer",
                                 title.value_or(DEFAULT_TITLE), out, pipeline::infer_key(out / CHORDS_FILE));
  render.env = env;
  render.timeout = host.child_timeout;
  render_chart(std::move(render), out);

  const Json metro = read_beat_grid(out / METRO_FILE);
  const Json meter = native_meter(metro);
  write_output(out, SUMMARY_FILE,
               summary_text({detected_tempo(metro), meter, NATIVE_BACKEND, NATIVE_MODELS, bass, std::nullopt}));
}

double detected_tempo(const Json& metro) {
  const Json& initial = initial_of(metro);
  std::vector<double> beats;
  if (const auto list = initial.find("beats"); list != initial.end()) {
    if (!list->is_array()) throw ValueError("beat grid: \"beats\" is not a list");
    for (const Json& entry : *list) {
      const auto t = object_of(entry, "a beat").find("t");
      if (t == entry.end()) throw ValueError("beat grid: a beat has no \"t\"");
      beats.push_back(pipeline::to_double(*t, "beat time \"t\""));
    }
  }
  std::vector<double> gaps;
  for (std::size_t i = 0; i + 1 < beats.size(); ++i) {
    const double gap = beats[i + 1] - beats[i];
    // Repeated or backward beats are skipped, so the median is above zero and the division is
    // defined.
    if (std::isfinite(gap) && beats[i + 1] > beats[i]) gaps.push_back(gap);
  }
  if (!gaps.empty()) {
    std::sort(gaps.begin(), gaps.end());
    const std::size_t mid = gaps.size() / 2;
    // An even count averages the middle two: gaps 0.5 and 0.6 give 0.55, about 109.1 beats per
    // minute.
    const double median = gaps.size() % 2 ? gaps[mid] : (gaps[mid - 1] + gaps[mid]) / 2.0;
    return 60.0 / median;
  }
  // The "Tempo" entry is looked up first, whichever value is taken.
  const Json* listed = first_entry_member(metro, "Tempo", "tempo");
  const Json fallback = listed ? *listed : Json(DEFAULT_TEMPO);
  for (const char* member : {"tempo", "bpm"})
    if (const auto value = initial.find(member); value != initial.end()) return pipeline::to_double(*value, member);
  return pipeline::to_double(fallback, "tempo");
}

// Unlike detected_tempo, a missing list is an error here. An empty list gives an empty vector, and
// times stay in file order with duplicates kept.
std::vector<double> grid_times(const Json& metro, const char* name) {
  if (!metro.is_object()) throw ValueError("beat grid: the document is not a JSON object");
  const auto list = metro.find(name);
  if (list == metro.end()) throw ValueError(std::string("beat grid: no \"") + name + "\" list");
  if (!list->is_array()) throw ValueError(std::string("beat grid: \"") + name + "\" is not a list");
  std::vector<double> times;
  for (const Json& entry : *list) {
    const auto t = entry.is_object() ? entry.find("t") : entry.end();
    if (!entry.is_object() || t == entry.end())
      throw ValueError(std::string("beat grid: an entry of \"") + name + "\" has no \"t\"");
    times.push_back(pipeline::to_double(*t, "beat time \"t\""));
  }
  return times;
}

std::optional<Json> first_signature(const Json& metro) {
  const Json* listed = first_entry_member(object_of(metro, "the document"), "time_signatures", "signature");
  return listed ? std::optional<Json>(*listed) : std::nullopt;
}

// "timesig" wins over the first listed signature, yet a malformed signature list still throws
// because it is read beforehand. A value that is not an object passes through unchanged; an object
// becomes a fraction with "4" for each missing part, so {} gives "4/4".
Json native_meter(const Json& metro) {
  const Json& initial = initial_of(metro);
  const std::optional<Json> listed = first_signature(metro);
  const auto timesig = initial.find("timesig");
  const Json value = timesig != initial.end() ? *timesig : listed.value_or(DEFAULT_METER);
  if (!value.is_object()) return value;
  const auto part = [&](const char* name) {
    const auto it = value.find(name);
    return it == value.end() ? std::string("4") : pipeline::text_form(*it);
  };
  return part("numerator") + "/" + part("denominator");
}

std::string summary_text(const Summary& summary) {
  // JSON has no infinity or NaN. A tiny median can overflow the tempo: 60 / 1e-310 is infinite and
  // is rejected here.
  if (!std::isfinite(summary.bpm))
    throw ValueError("the beat grid gives no finite tempo (" + float_repr(summary.bpm) + ")");
  Json document = Json::object();
  document["bpm"] = summary.bpm;
  document["meter"] = summary.meter;
  document["backend"] = summary.backend;
  document["models"] = summary.models;
  document["bassInversions"] = summary.bass_inversions;
  if (summary.portable) {
    document["acceleration"] = summary.portable->acceleration;
    document["execution"] = summary.portable->execution;
    // Created before the loop so that an empty list still appears as [].
    document["cpuFallbackOperations"] = Json::array();
    for (const std::string& tag : summary.portable->cpu_fallback_operations)
      document["cpuFallbackOperations"].push_back(tag);
  }
  return json_text(document);
}

void write_output(const fs::path& out, const char* name, std::string_view text) {
  files::write_file_atomically(out / name, text);
}

std::vector<std::string> renderer_command(const std::string& interpreter, const fs::path& entry,
                                          const std::string& title, const fs::path& out, const std::string& key) {
  // The title is an argument of its own, so its spaces and quotes need no escaping here.
  return {interpreter, entry.string(), "--title", title, "--chords", (out / CHORDS_FILE).string(),
          "--metro", (out / METRO_FILE).string(), "--out", (out / CHART_FILE).string(), "--grid", RENDER_GRID,
          "--hide-title", "--key", key};
}

void render_chart(process::Params params, const fs::path& out) {
  const fs::path chart = out / CHART_FILE;
  // Taken before the run for comparison; if no chart exists yet, whatever file the renderer leaves
  // counts as new.
  const auto before = files::file_stamp(chart);
  // Pushes out this process's buffered text first, so it precedes anything the child prints to the
  // same output.
  std::cout.flush();
  process::check_run(params);
  // A renderer that exits 0 without writing would let the summary report an old or missing chart.
  const auto after = files::file_stamp(chart);
  if (!after || after == before) throw RuntimeError(RENDERER_WROTE_NOTHING);
}

}  // namespace tb::host_backend
