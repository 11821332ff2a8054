// The engine's built-in self-check: the engine's own operations on tiny
// fixtures in throw-away folders, then the structure analyser's self-check.
// Steps are numbered so that a failure report points at one place in the sequence.
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detail/http.h"
#include "detail/step_helpers.h"
#include "tb/engine_http.h"
#include "tb/files.h"
#include "tb/pipeline.h"
#include "tb/process.h"
#include "tb/structure.h"
#include "tb/text.h"

namespace tb::engine {
namespace {

namespace fs = std::filesystem;
using pipeline::Context;

// The check running now, so that a failure can say which one it was.
class Checks {
 public:
  void step(int number, std::string what) {
    number_ = number;
    what_ = std::move(what);
  }
  std::string current() const { return "step " + std::to_string(number_) + " (" + what_ + ")"; }
  // Throws SelfCheckFailure naming the current check, with what was found instead when given.
  void require(bool holds, const std::optional<std::string>& found = std::nullopt) const {
    if (holds) return;
    throw SelfCheckFailure("TBServer self-check failed at " + current() + (found ? ": " + *found : ""));
  }

 private:
  int number_ = 0;
  std::string what_ = "start";
};

// One block's fixture folder: new and unique under the system's temporary
// folder, removed with its content when the block ends, however it ends.
tb::files::TemporaryFolder fixture_folder() {
  return tb::files::TemporaryFolder(fs::temp_directory_path(), "tb-self-check-");
}

void write_text(const fs::path& path, std::string_view text) { tb::files::write_file_atomically(path, text); }

// 10 ms of silence: 441 zero frames, mono, 16-bit, 44100 Hz.
void write_silent_song(const fs::path& path) {
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) throw tb::RuntimeError("Cannot write " + path.string() + ": " + sf_strerror(nullptr));
  const std::vector<short> silence(441, 0);
  const sf_count_t written = sf_writef_short(file, silence.data(), static_cast<sf_count_t>(silence.size()));
  const int closed = sf_close(file);
  if (written != static_cast<sf_count_t>(silence.size()) || closed != 0)
    throw tb::RuntimeError("Cannot write " + path.string());
}

// Gives `path` the access and modification times of `like`, read now, plus `seconds`.
void set_times_after(const fs::path& path, const fs::path& like, int seconds) {
  struct stat info {};
  if (::stat(like.c_str(), &info) != 0) throw tb::files::FileError(errno, like);
  timespec times[2] = {info.st_atim, info.st_mtim};
  for (timespec& time : times) time.tv_sec += seconds;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw tb::files::FileError(errno, path);
}

// A chord timeline with one row every 4 s from 00:00.00.
std::string timeline_every_4s(std::initializer_list<const char*> labels) {
  std::string text;
  int seconds = 0;
  for (const char* label : labels) {
    text += "00:" + std::string(seconds < 10 ? "0" : "") + std::to_string(seconds) + ".00  " + label + "\n";
    seconds += 4;
  }
  return text;
}

// Steps 1-6: the section analyser's four stem inputs are links to one mono mix,
// even when separated stems of the same song lie in the outputs folder.
void check_section_inputs(const Context& ctx, Checks& checks) {
  const auto folder = fixture_folder();
  const fs::path& root = folder.path();
  checks.step(1, "write the song file");
  const fs::path song = root / "Same Song.wav";
  write_silent_song(song);

  checks.step(2, "write separated stems of the same song");
  const fs::path stems = root / "outputs" / "same_song" / "demucs" / "htdemucs";
  fs::create_directories(stems);
  for (const std::string_view name : DEMUCS_STEMS) write_text(stems / (std::string(name) + ".wav"), name);

  checks.step(3, "prepare_section_mix converts the song and links the stem inputs");
  pipeline::prepare_section_mix(ctx, song, root / "sections-demix", root / "outputs");

  checks.step(5, "the four stem inputs hold the one mix");
  const fs::path inputs = root / "sections-demix" / "htdemucs" / "Same Song";
  const std::string first = tb::files::read_file(inputs / "vocals.wav");
  for (const std::string_view name : DEMUCS_STEMS)
    checks.require(tb::files::read_file(inputs / (std::string(name) + ".wav")) == first);
}

// Steps 7-12: key inference on four timelines, tempo inference on a beat grid
// whose mean gap would give another tempo than its median.
void check_key_and_tempo(Checks& checks) {
  const auto folder = fixture_folder();
  const fs::path chords = folder.path() / "chords.txt";
  struct KeyCase {
    int step;
    const char* what;
    std::string timeline;
    const char* key;
  };
  const KeyCase cases[] = {
      {7, "infer_key of F C G C Am C is C", timeline_every_4s({"F", "C", "G", "C", "Am", "C"}), "C"},
      {8, "infer_key of Am Dm E Am F Am is Am", timeline_every_4s({"Am", "Dm", "E", "Am", "F", "Am"}), "Am"},
      {9, "infer_key of Db Fm Ab Eb three times is Ab",
       timeline_every_4s({"Db", "Fm", "Ab", "Eb", "Db", "Fm", "Ab", "Eb", "Db", "Fm", "Ab", "Eb"}), "Ab"},
      {10, "infer_key of Em C G D Em Am B Em is Em", timeline_every_4s({"Em", "C", "G", "D", "Em", "Am", "B", "Em"}),
       "Em"},
  };
  for (const KeyCase& c : cases) {
    checks.step(c.step, c.what);
    write_text(chords, c.timeline);
    const std::string key = pipeline::infer_key(chords);
    checks.require(key == c.key, tb::json_quote(key));
  }

  checks.step(11, "infer_bpm takes the median beat gap: 120");
  const fs::path metro = folder.path() / "metro.json";
  Json beats = Json::array();
  for (const double t : {0.0, 0.5, 1.0, 1.5, 4.5}) beats.push_back(Json{{"t", t}});
  write_text(metro, tb::json_text(Json{{"beats", beats}}));
  const std::string bpm = pipeline::infer_bpm(metro);
  checks.require(bpm == "120", tb::json_quote(bpm));
}

// Steps 13-20: the freshness rule.
void check_freshness(Checks& checks) {
  const auto folder = fixture_folder();
  const fs::path audio = folder.path() / "audio.mp3";
  const fs::path notes = folder.path() / "notes.json";
  const fs::path renderer = folder.path() / "TBAuroraGridRenderer.py";
  const fs::path absent = folder.path() / "absent.py";
  checks.step(13, "write the source");
  write_text(audio, "x");
  checks.step(14, "a missing target is not fresh");
  checks.require(!pipeline::is_fresh(notes, {audio}));
  checks.step(15, "write the target 10 s after the source");
  write_text(notes, "{}");
  set_times_after(notes, audio, 10);
  checks.step(16, "a target newer than its source is fresh");
  checks.require(pipeline::is_fresh(notes, {audio}));
  checks.step(17, "write a second source 89 s after the target");
  write_text(renderer, "pass");
  set_times_after(renderer, audio, 99);
  checks.step(18, "a target older than one of its sources is not fresh");
  checks.require(!pipeline::is_fresh(notes, {audio, renderer}));
  checks.step(19, "a missing source is left out");
  checks.require(pipeline::is_fresh(notes, {audio, absent}));
}

// The `key` member of every record of `records`, null where it is missing.
Json members(const Json& records, const char* key) {
  Json values = Json::array();
  for (const Json& record : records) values.push_back(record.is_object() && record.contains(key) ? record[key] : Json());
  return values;
}

// Steps 21-23: section titles from the analyser's labelled segments.
void check_section_titles(Checks& checks) {
  const std::pair<double, const char*> labelled[] = {{0.0, "start"}, {1.0, "intro"},  {9.0, "verse"},
                                                     {17.0, "verse"}, {25.0, "chorus"}, {33.0, "chorus"},
                                                     {41.0, "verse"}, {49.0, "end"}};
  Json segments = Json::array();
  for (const auto& [start, label] : labelled) segments.push_back(Json{{"start", start}, {"label", label}});
  checks.step(21, "section_titles keeps one title per run of known labels");
  const Json sections = pipeline::section_titles(segments);
  checks.require(members(sections, "title") == Json::array({"INTRO", "VERSE 1", "CHORUS", "VERSE 2"}),
                 tb::json_text(sections));
  checks.step(22, "each title starts where its run starts");
  checks.require(members(sections, "start") == Json::array({1.0, 9.0, 25.0, 41.0}), tb::json_text(sections));

  checks.step(23, "nine verses in a row are VERSE 1");
  const Json verses = pipeline::section_titles(Json(9, Json{{"start", 0.0}, {"label", "verse"}}));
  checks.require(!verses.empty() && members(verses, "title")[0] == "VERSE 1");
}

// Step 29: the step runner ends a child that outlives the step time-out.
void check_step_timeout(const Context& ctx, Checks& checks) {
  checks.step(29, "run() ends a 5 s child at the 1 s step time-out");
  bool returned = false;
  try {
    pipeline::run(ctx, {ctx.interpreter, "-c", "import time; time.sleep(5)"});
    returned = true;
  } catch (const process::StartError&) {
    throw;  // a child that cannot start or fails is an error of its own, not a failed check
  } catch (const process::CalledProcessError&) {
    throw;
  } catch (const tb::RuntimeError& e) {
    checks.require(std::string_view(e.what()).find("super\u00f3") != std::string_view::npos, e.what());
  }
  checks.require(!returned, "run() no aplic\u00f3 el timeout");
}

void run_checks(const Config& config, Checks& checks) {
  // The checks change settings on their own copies only: the token of
  // `settings`, and the environment and step time-out of `ctx`.
  Config settings = config;
  Context ctx = pipeline::make_context(config);

  check_section_inputs(ctx, checks);
  check_key_and_tempo(checks);
  check_freshness(checks);
  check_section_titles(checks);

  const fs::path cwd = fs::current_path();
  checks.step(24, "models_root follows TABULETTE_MODELS_DIR");
  ctx.env["TABULETTE_MODELS_DIR"] = "/tmp/tb-models-x";
  checks.require(models_root(ctx.env, config.app, cwd) == resolve_path("/tmp/tb-models-x"));
  checks.step(25, "models_root without TABULETTE_MODELS_DIR is the engine's models folder");
  ctx.env.erase("TABULETTE_MODELS_DIR");
  checks.require(models_root(ctx.env, config.app, cwd) == config.app / "models");

  checks.step(26, "whisper_cached takes an existing folder as a model on this machine");
  checks.require(pipeline::whisper_cached(ctx, config.app.string()));

  checks.step(27, "_token_ok accepts the set token and nothing else");
  settings.auth_token = "plover";
  checks.require(_token_ok(settings, "plover") && !_token_ok(settings, "wrong") && !_token_ok(settings, ""));
  checks.step(28, "_token_ok accepts nothing without a token");
  settings.auth_token.clear();
  checks.require(!_token_ok(settings, "") && !_token_ok(settings, "anything"));

  ctx.step_timeout = 1;
  check_step_timeout(ctx, checks);
  ctx.step_timeout = pipeline::STEP_TIMEOUT;

  checks.step(31, "_service_timeline writes one row per chord event");
  const Json reply = Json::parse(R"({"events": [{"t": 0.0, "class": 0, "chord": "No Chord"},
                                                {"t": 61.19, "class": 42, "chord": "F7"}]})");
  checks.require(pipeline::_service_timeline(reply) == "00:00.00  No Chord\n01:01.19  F7\n");
  checks.step(32, "_service_timeline without events is empty");
  checks.require(pipeline::_service_timeline(Json::object()).empty() &&
                 pipeline::_service_timeline(Json{{"events", nullptr}}).empty());

  checks.step(33, "wants_bass_chords is off only for \"0\"");
  checks.require(wants_bass_chords({}) && wants_bass_chords({{"bass_chords", "1"}}) &&
                 !wants_bass_chords({{"bass_chords", "0"}}));

  checks.step(34, "demucs_device follows TABULETTE_DEVICE");
  ctx.env["TABULETTE_DEVICE"] = "cpu";
  checks.require(pipeline::demucs_device(ctx) == "cpu");
  checks.step(34, "demucs_device without TABULETTE_DEVICE is mps, cuda or cpu");
  ctx.env.erase("TABULETTE_DEVICE");
  const std::string device = pipeline::demucs_device(ctx);
  checks.require(device == "mps" || device == "cuda" || device == "cpu");

  checks.step(35, "the structure analyser's self-check");
  structure::self_check();
}

}  // namespace

void self_check(const Config& config, std::ostream& out, std::ostream& log) {
  Checks checks;
  try {
    run_checks(config, checks);
  } catch (const SelfCheckFailure&) {
    throw;
  } catch (...) {
    log << "TBServer self-check failed at " << checks.current() << std::endl;
    throw;
  }
  out << SELF_CHECK_PASSED << '\n' << std::flush;
}

}  // namespace tb::engine
