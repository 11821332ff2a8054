// The table's rows: each road run as a user runs it, on the song's mix.flac.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <sstream>

#include "tb/accuracy_harness.h"
#include "tb/files.h"
#include "tb/model_store.h"
#include "tb/runtime_backend.h"
#include "tb/process.h"
#include "tb/sound_utils.h"
#include "tb/text.h"

namespace tb::accuracy {
namespace {

// A song of a few minutes takes the slowest road well under this.
constexpr std::chrono::minutes ROAD_TIMEOUT{60};

// The last lines a program wrote on standard error, for a failure message.
std::string tail_lines(const std::string& text, std::size_t lines = 6) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  std::size_t start = end;
  for (std::size_t seen = 0; start > 0; --start)
    if (text[start - 1] == '\n' && ++seen == lines) break;
  return text.substr(start, end - start);
}

// One program of a road: its command line and where its standard output is kept.
struct Command {
  std::vector<std::string> argv;
  std::optional<fs::path> stdout_file;
};

// Runs each command in turn, every one whatever the earlier ones did (a road's later
// answers may stand without the earlier ones), standard output captured (into its file
// when it names one) and standard error kept for a failure message. Adds the wall time
// to `seconds`; returns the results in order and appends one error per failed command.
std::vector<process::Result> run_commands(const std::vector<Command>& commands, double& seconds,
                                          std::vector<std::string>& errors) {
  std::vector<process::Result> results;
  for (const Command& c : commands) {
    process::Params p;
    p.argv = c.argv;
    p.stdin_mode = process::Stdio::Null;
    p.stdout_mode = process::Stdio::Capture;
    p.stderr_mode = process::Stdio::Capture;
    p.timeout = ROAD_TIMEOUT;
    const auto start = std::chrono::steady_clock::now();
    results.push_back(process::run(p));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const process::Result& r = results.back();
    if (c.stdout_file) files::write_file_atomically(*c.stdout_file, r.stdout_text);
    if (r.exit_status != 0)
      errors.push_back(fs::path(c.argv.front()).filename().string() + " ended with status " +
                       std::to_string(r.exit_status) + ": " + tail_lines(r.stderr_text));
  }
  return results;
}

void throw_errors(const std::vector<std::string>& errors) {
  if (errors.empty()) return;
  std::string message;
  for (const std::string& e : errors) message += (message.empty() ? "" : "; ") + e;
  throw RunFailed(message);
}

std::optional<Json> read_json_file(const fs::path& file) {
  if (!fs::is_regular_file(file)) return std::nullopt;
  const Json doc = Json::parse(files::read_file(file, files::MAX_DOCUMENT_BYTES), nullptr, false);
  if (doc.is_discarded()) throw ValueError(file.filename().string() + " is not valid JSON");
  return doc;
}

std::optional<std::string> read_text_file(const fs::path& file) {
  if (!fs::is_regular_file(file)) return std::nullopt;
  return files::read_file(file, files::MAX_DOCUMENT_BYTES);
}

std::string program(const Setup& setup, const char* name) { return (setup.bin / name).string(); }

// The version text of an outside program, part of its road's fingerprint, and the
// program's own digest.
std::string outside_program(const std::string& name, const char* version_option) {
  const auto path = process::find_program(name, process::current_environment());
  if (!path) throw RuntimeError(name + " is not installed (not found on the PATH)");
  double seconds = 0.0;
  std::vector<std::string> errors;
  const process::Result r = run_commands({{{path->string(), version_option}, std::nullopt}}, seconds, errors).front();
  throw_errors(errors);
  return r.stdout_text + r.stderr_text + digest_of_files({*path});
}

// ---------------------------------------------------------------- the portable route

// The worker's portable analysis with bass inversions, the engine's default for a chart;
// then the same bass step on the song's true bass stem, over that analysis.
std::string portable_fingerprint(const Setup& s) {
  return "analyze --bass, bass-chords --stem bass.flac\n" +
         digest_of_files({program(s, "tb_backends_tool"), program(s, "tb_grid_renderer"), s.bin / "engine", s.app});
}

double portable_run(const Setup& s, const SongFiles& song, const fs::path& out) {
  double seconds = 0.0;
  std::vector<std::string> errors;
  run_commands({{{program(s, "tb_backends_tool"), "analyze", "--root", s.app.string(), "--audio", song.mix.string(),
                  "--out", (out / "analysis").string(), "--title", song.id, "--bass"},
                 std::nullopt},
                {{program(s, "tb_backends_tool"), "bass-chords", "--root", s.app.string(), "--analysis",
                  (out / "analysis").string(), "--stem", (song.stems / "bass.flac").string(), "--out",
                  (out / "true-bass").string()},
                 std::nullopt}},
               seconds, errors);
  // The stems are the separator row's business; the cache keeps the analysis only.
  fs::remove_all(out / "analysis" / "demucs");
  throw_errors(errors);
  return seconds;
}

Estimate portable_read(const fs::path& out) {
  Estimate e;
  if (const auto metro = read_json_file(out / "analysis" / "metro.json")) read_beat_grid(*metro, e);
  if (const auto summary = read_json_file(out / "analysis" / "analysis.json")) read_summary(*summary, e);
  if (const auto chords = read_text_file(out / "analysis" / "chords.txt")) read_chord_timeline(*chords, e);
  if (const auto chords = read_text_file(out / "true-bass" / "chords.txt")) {
    Estimate true_bass;
    read_chord_timeline(*chords, true_bass);
    e.true_bass_chords = std::move(true_bass.chords);
  }
  return e;
}

// ---------------------------------------------------------------- the kit tools

std::string kit_fingerprint(const Setup& s) {
  return "kit tools\n" + digest_of_files({program(s, "TBRhythmAnalysis"), program(s, "TBHarmonyAnalysis"), s.kit});
}

double kit_run(const Setup& s, const SongFiles& song, const fs::path& out) {
  double seconds = 0.0;
  std::vector<std::string> errors;
  const auto results = run_commands(
      {{{program(s, "TBRhythmAnalysis"), s.kit.string(), song.mix.string(), (out / "metro.json").string()},
        std::nullopt},
       {{program(s, "TBHarmonyAnalysis"), s.kit.string(), song.mix.string()}, out / "chords.txt"}},
      seconds, errors);
  // A recogniser error ends the chord tool with status 0 and no timeline.
  if (results[1].exit_status == 0 && results[1].stdout_text.empty())
    errors.push_back("TBHarmonyAnalysis wrote no chord timeline: " + tail_lines(results[1].stderr_text));
  throw_errors(errors);
  return seconds;
}

Estimate kit_read(const fs::path& out) {
  Estimate e;
  if (const auto metro = read_json_file(out / "metro.json")) read_beat_grid(*metro, e);
  if (const auto chords = read_text_file(out / "chords.txt"); chords && !chords->empty()) read_chord_timeline(*chords, e);
  return e;
}

// ---------------------------------------------------------------- the separator

// The desktop stems worker's in-process separation. Scoring needs the reference stems,
// so the run scores its stems and keeps only the ratios (a cache of every song's four
// stems would run to gigabytes).
fs::path separator_model(const Setup& s) {
  return s.separator.empty() ? s.app / "engine/models/demucs" : s.separator;
}

std::string separator_fingerprint(const Setup& s) {
  return "stems worker\n" + digest_of_files({program(s, "tb_stems_worker"), separator_model(s)});
}

double separator_run(const Setup& s, const SongFiles& song, const fs::path& out) {
  double seconds = 0.0;
  std::vector<std::string> errors;
  const fs::path stems = out / "stems";
  // The worker finds its model under <root>/engine/models/demucs: a root of its own links the one asked for.
  fs::path root = s.app;
  if (!s.separator.empty()) {
    root = out / "app";
    fs::create_directories(root / "engine/models");
    fs::create_directory_symlink(s.separator, root / "engine/models/demucs");
  }
  run_commands({{{program(s, "tb_stems_worker"), "--root", root.string(), "--audio", song.mix.string(), "--out",
                  stems.string(), "--cache", (stems / "peaks.json").string(), "--separate"},
                 std::nullopt}},
               seconds, errors);
  throw_errors(errors);
  // The worker keeps the stems in --out or in --out/demucs/htdemucs.
  std::map<std::string, fs::path> found;
  for (const fs::path& folder : {stems / "demucs/htdemucs", stems})
    for (const char* source : SOURCES)
      if (const fs::path f = folder / (std::string(source) + ".wav"); !found.contains(source) && fs::is_regular_file(f))
        found[source] = f;
  Json sdr = Json::object();
  for (const auto& [source, db] : stem_sdr(song.stems, found)) sdr[source] = db;
  files::write_file_atomically(out / "sdr.json", sdr.dump());
  fs::remove_all(stems);
  if (root != s.app) fs::remove_all(root);
  return seconds;
}

Estimate separator_read(const fs::path& out) {
  Estimate e;
  if (const auto sdr = read_json_file(out / "sdr.json"))
    for (const auto& [source, db] : sdr->items()) e.sdr_db[source] = db.get<double>();
  return e;
}

// ---------------------------------------------------------------- aubio

double aubio_run(const Setup& s, const SongFiles& song, const fs::path& out) {
  double seconds = 0.0;
  std::vector<std::string> errors;
  run_commands({{{s.aubio, "beat", song.mix.string()}, out / "beat.txt"},
                {{s.aubio, "tempo", song.mix.string()}, out / "tempo.txt"}},
               seconds, errors);
  throw_errors(errors);
  return seconds;
}

Estimate aubio_read(const fs::path& out) {
  Estimate e;
  // "1.508073\n" per beat; the tempo as "92.28 bpm"
  if (const auto beats = read_text_file(out / "beat.txt")) {
    std::vector<double> times;
    std::istringstream in(*beats);
    for (double t; in >> t;) times.push_back(t);
    e.beats = std::move(times);
  }
  if (const auto tempo = read_text_file(out / "tempo.txt")) {
    std::istringstream in(*tempo);
    if (double bpm; in >> bpm) e.tempo_bpm = bpm;
  }
  return e;
}

// ---------------------------------------------------------------- essentia.js

std::string essentia_fingerprint(const Setup& s) {
  if (!fs::is_directory(s.peers / "node_modules/essentia.js"))
    throw RuntimeError("essentia.js is not installed in " + s.peers.string() + ": run scripts/install-deps --accuracy");
  return "essentia_peer\n" + outside_program(s.node, "--version") +
         digest_of_files({s.peers / "essentia_peer.cjs", s.peers / "package-lock.json"});
}

double essentia_run(const Setup& s, const SongFiles& song, const fs::path& out) {
  // The library takes samples, not files: the song decoded to a mono WAV first,
  // counted in the peer's time as the other roads' decoding is in theirs.
  const fs::path wav = out / "mono.wav";
  const auto start = std::chrono::steady_clock::now();
  sound_utils::convert_wav(song.mix.string(), wav.string(), 44100, 1);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<std::string> errors;
  run_commands({{{s.node, (s.peers / "essentia_peer.cjs").string(), wav.string(), (out / "essentia.json").string()},
                 std::nullopt}},
               seconds, errors);
  fs::remove(wav);
  throw_errors(errors);
  return seconds;
}

Estimate essentia_read(const fs::path& out) {
  Estimate e;
  const auto doc = read_json_file(out / "essentia.json");
  if (!doc) return e;
  e.tempo_bpm = doc->at("bpm").get<double>();
  e.beats = doc->at("beats").get<std::vector<double>>();
  e.key = doc->at("key").get<std::string>();
  std::vector<TimedChord> chords;
  for (const Json& row : doc->at("chords"))
    chords.push_back({row.at("t").get<double>(), chord_of_label(row.at("label").get<std::string>())});
  e.chords = std::move(chords);
  return e;
}

// Regular files under `folder`, links followed; a link back to a folder being walked
// is not followed again (it would never end).
void collect_files(const fs::path& root, const fs::path& folder, std::vector<fs::path>& walking,
                   std::vector<std::pair<std::string, fs::path>>& out) {
  const fs::path real = fs::canonical(folder);
  if (std::find(walking.begin(), walking.end(), real) != walking.end()) return;
  walking.push_back(real);
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_directory()) collect_files(root, folder / entry.path().filename(), walking, out);
    else if (entry.is_regular_file()) out.emplace_back(entry.path().lexically_relative(root).string(), entry.path());
  }
  walking.pop_back();
}

}  // namespace

std::string digest_of_files(const std::vector<fs::path>& paths) {
  std::string listing;
  for (const fs::path& path : paths) {
    if (!fs::exists(path)) throw files::FileError(ENOENT, path);
    std::vector<std::pair<std::string, fs::path>> found;
    if (fs::is_directory(path)) {
      std::vector<fs::path> walking;
      collect_files(path, path, walking, found);
      std::sort(found.begin(), found.end());
    } else {
      found.emplace_back(path.filename().string(), path);
    }
    listing += path.filename().string() + ":\n";
    for (const auto& [name, file] : found)
      listing += "  " + name + " " + runtime_backend::sha256_hex(model_store::read_bytes(file).view()) + "\n";
  }
  return runtime_backend::sha256_hex(listing);
}

const std::vector<Road>& roads() {
  static const std::vector<Road> all = {
      {"portable", "portable route", BEATS | TEMPO | DOWNBEATS | METRE | CHORDS | KEY | BASS_AGREEMENT,
       portable_fingerprint, portable_run, portable_read},
      {"kit", "TBRhythmAnalysis / TBHarmonyAnalysis", BEATS | TEMPO | DOWNBEATS | METRE | CHORDS | KEY,
       kit_fingerprint, kit_run, kit_read},
      {"separator", "separator", STEMS, separator_fingerprint, separator_run, separator_read},
      {"aubio", "aubio (peer)", BEATS | TEMPO,
       [](const Setup& s) { return "aubio beat, aubio tempo\n" + outside_program(s.aubio, "-V"); }, aubio_run,
       aubio_read},
      {"essentia", "essentia.js (peer)", BEATS | TEMPO | CHORDS | KEY, essentia_fingerprint, essentia_run,
       essentia_read},
  };
  return all;
}

std::vector<const Road*> select_roads(std::string_view names) {
  std::set<std::string> wanted;
  std::string name;
  for (const char c : std::string(names) + ",") {
    if (c != ',') {
      name += c;
      continue;
    }
    if (name.empty()) continue;
    if (std::none_of(roads().begin(), roads().end(), [&](const Road& r) { return r.name == name; })) {
      std::string known;
      for (const Road& r : roads()) known += (known.empty() ? "" : ", ") + r.name;
      throw ValueError("unknown road \"" + name + "\" (roads: " + known + ")");
    }
    wanted.insert(name);
    name.clear();
  }
  std::vector<const Road*> chosen;
  for (const Road& r : roads())
    if (wanted.contains(r.name)) chosen.push_back(&r);
  if (chosen.empty()) throw ValueError("no road chosen");
  return chosen;
}

}  // namespace tb::accuracy
