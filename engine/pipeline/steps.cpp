// Step runner, freshness, audio conversion, beat grid and chord timeline steps.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <iostream>
#include <memory>

#include "detail/step_helpers.h"
#include "detail/text_io.h"
#include "tb/files.h"
#include "tb/pipeline.h"
#include "tb/utf8.h"

namespace tb::pipeline {
namespace {

using process::Params;
using process::Stdio;

// A fresh folder in the temporary area, removed with its content when the step
// ends. The area is the first usable of TMPDIR, TEMP, TMP, /tmp, /var/tmp,
// /usr/tmp and the working folder, made absolute: the children that get paths
// inside it run in another folder.
std::unique_ptr<tb::files::TemporaryFolder> temp_folder(const process::Environment& env, std::string_view prefix) {
  std::vector<fs::path> candidates;
  for (const char* name : {"TMPDIR", "TEMP", "TMP"})
    if (const auto value = process::get(env, name); value && !value->empty()) candidates.emplace_back(*value);
  for (const char* folder : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(folder);
  candidates.push_back(fs::current_path());
  std::optional<tb::files::FileError> first_failure;
  for (const auto& candidate : candidates) {
    try {
      return std::make_unique<tb::files::TemporaryFolder>(fs::absolute(candidate), prefix);
    } catch (const tb::files::FileError& e) {
      // Only the first failure is kept, so the error thrown at the end is about the most preferred
      // folder, not the last fallback.
      if (!first_failure) first_failure = e;
    }
  }
  // The list holds at least the fixed folders and the working folder, so getting here means each
  // one threw and first_failure is set.
  throw *first_failure;
}

std::chrono::milliseconds timeout_of(const Context& ctx) {
  if (ctx.step_timeout <= 0)
    throw tb::ValueError("step time-out must be a positive number of seconds, got " +
                         std::to_string(ctx.step_timeout));
  return std::chrono::seconds(ctx.step_timeout);
}

// The engine's environment, plus the kit's framework path on the native route.
process::Environment step_env(const Context& ctx) {
  process::Environment env = ctx.env;
  if (!ctx.portable) env["DYLD_FRAMEWORK_PATH"] = (ctx.runtime_root / "Frameworks").string();
  return env;
}

// Last path component, ignoring trailing slashes ("a/b/" -> "b").
std::string last_component(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

// A dangling link counts as absent, since stat follows links. Unlike mtime, a refused permission
// also gives false instead of an exception.
bool path_exists(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Modification time in seconds as a double, links followed; nothing when missing.
std::optional<double> mtime(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // These mean that nothing is there. Other failures, such as a refused permission, throw, so
    // is_fresh cannot mistake an unreadable source for an absent one.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return std::nullopt;
    throw fs::filesystem_error("cannot read the modification time", path,
                               std::error_code(errno, std::generic_category()));
  }
  // Near 1.7e9 seconds a double moves in steps of about 0.24 microseconds, so closer stamps can
  // compare equal, which is_fresh takes as fresh.
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) * 1e-9;
}

}  // namespace

// Fields not set here, such as step_timeout and afconvert, keep the defaults of Context. Children
// get child_env(), while the interpreter is looked up with the engine's own environment.
Context make_context(const engine::Config& config) {
  Context ctx;
  ctx.app = config.app;
  ctx.work = config.work;
  ctx.runtime_root = config.runtime_root;
  ctx.models = config.models;
  ctx.portable = config.portable;
  ctx.release = config.release;
  ctx.env = config.child_env();
  // A serving engine's steps and their children keep their temporary files in
  // its scratch folder, which the next start clears if this engine cannot.
  if (!config.scratch.empty()) ctx.env["TMPDIR"] = config.scratch.string();
  ctx.interpreter = process::interpreter(config.env);
  return ctx;
}

tb::RuntimeError _timed_out(const std::string& step, int step_timeout) {
  return tb::RuntimeError("El paso \u00ab" + step + "\u00bb super\u00f3 los " + std::to_string(step_timeout) +
                          "s y se cancel\u00f3. Revisa el log del motor.");
}

// Sets the limit on params itself, so a caller's own value is overwritten, and a limit of zero or
// less throws before a child starts. Only the time-out is translated: a failed exit status or a
// failed start reaches the caller as it is, which convert_wav relies on.
process::Result run_step(const Context& ctx, Params params, const std::string& step) {
  params.timeout = timeout_of(ctx);
  try {
    return process::check_run(params);
  } catch (const process::TimeoutExpired&) {
    throw _timed_out(step, ctx.step_timeout);
  }
}

void run(const Context& ctx, const std::vector<std::string>& cmd) {
  if (cmd.empty()) throw tb::ValueError("run: the command is empty");
  // This name appears in the time-out message. For a script run by the interpreter it is the
  // script's name: {interpreter, "/app/engine/TBRhythmTracker.py"} gives "TBRhythmTracker.py", not
  // the interpreter.
  const std::string step =
      cmd[0] == ctx.interpreter && cmd.size() > 1 ? last_component(cmd[1]) : last_component(cmd[0]);
  Params params;
  params.argv = cmd;
  params.cwd = ctx.work;
  params.env = step_env(ctx);
  run_step(ctx, std::move(params), step);
}

// A missing artifact is stale, but a missing source is ignored, and with no sources it is enough
// that the artifact exists. With the artifact at 10 s, a source at 10 s keeps it fresh and one at
// 99 s does not.
bool is_fresh(const fs::path& path, const std::vector<fs::path>& sources) {
  const auto stamp = mtime(path);
  if (!stamp) return false;
  for (const auto& source : sources) {
    const auto source_stamp = mtime(source);
    if (source_stamp && *source_stamp > *stamp) return false;
  }
  return true;
}

// The source wins when both exist; otherwise "engine/X.py" falls back to "engine/X.pyc" beside it.
// The error names the relative path only.
fs::path python_component(const fs::path& app, const std::string& relative) {
  const fs::path source = app / relative;
  if (path_exists(source)) return source;
  fs::path compiled = source;
  compiled.replace_extension(".pyc");
  if (path_exists(compiled)) return compiled;
  throw tb::RuntimeError("Engine component is unavailable: " + relative);
}

// No working folder is set, so relative paths mean the same to the converter as to the caller. A
// failure can leave a partial target; convert_wav_atomically guards against that.
void convert_wav(const Context& ctx, const fs::path& source, const fs::path& target, int rate, int channels) {
  if (rate < 1) throw tb::ValueError("convert_wav: rate must be at least 1 Hz, got " + std::to_string(rate));
  if (channels < 1)
    throw tb::ValueError("convert_wav: channels must be at least 1, got " + std::to_string(channels));
  // The converter would wait forever on a pipe without a writer.
  tb::files::require_regular_file(source);
  Params params;
  if (ctx.portable) {
    // The target may exist already (mkstemp creates it in convert_wav_atomically), hence -y. That
    // temporary name has no .wav ending, so -f wav must state the format.
    params.argv = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-i", source.string(),
                   "-ac", std::to_string(channels), "-ar", std::to_string(rate),
                   "-sample_fmt", "s16", "-f", "wav", target.string()};
  } else {
    params.argv = {ctx.afconvert.string(), source.string(), target.string(), "-f", "WAVE",
                   "-d", "LEI16@" + std::to_string(rate), "-c", std::to_string(channels)};
  }
  params.env = ctx.env;
  params.stdout_mode = Stdio::Null;
  try {
    run_step(ctx, std::move(params), "audio conversion");
  } catch (const process::CalledProcessError& e) {
    // The converter's own report is in the log already (its standard error is
    // the engine's); the command line with its temporary paths joins it there.
    std::cerr << "Audio conversion failed: " << e.what() << std::endl;
    throw tb::RuntimeError(not_audio_message(source.filename().string(),
                                             ctx.portable ? "ffmpeg" : ctx.afconvert.filename().string()));
  }
}

std::string not_audio_message(const std::string& file_name, const std::string& converter) {
  return "The file " + tb::json_quote(file_name) + " is not audio that " + converter + " can read";
}

// Converts into a temporary file beside the target and renames it over the target. Sharing a
// folder keeps both on one file system, so the rename replaces the target in one step. A failure
// leaves the old target untouched; a partial file there would look fresh to is_fresh, which sees
// only times.
void convert_wav_atomically(const Context& ctx, const fs::path& source, const fs::path& target, int rate,
                            int channels) {
  std::string pattern = ((target.has_parent_path() ? target.parent_path() : fs::path(".")) / ".tb-convert-XXXXXX").string();
  // mkstemp writes the real name into pattern and creates the file with mode 0600, hence the wider
  // mode set next. The converter opens the file by name, so the descriptor is not needed.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw tb::files::FileError(errno, target);
  ::fchmod(fd, 0644);
  ::close(fd);
  const fs::path temporary = pattern;
  try {
    convert_wav(ctx, source, temporary, rate, channels);
    fs::rename(temporary, target);
  } catch (...) {
    // With an error code, a failed removal cannot throw and replace the exception being passed on.
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// The native tool reads the audio itself. The portable route, or a native one without the tool,
// converts to 44.1 kHz stereo first and runs the tracker script. Both write the grid to metro.
void rhythm_analyze(const Context& ctx, const fs::path& audio, const fs::path& metro) {
  const fs::path tool = ctx.app / "bin/TBRhythmAnalysis";
  if (!ctx.portable && path_exists(tool)) {
    run(ctx, {tool.string(), ctx.runtime_root.string(), audio.string(), metro.string()});
    return;
  }
  // Must stay in scope until the script has ended: its destructor removes the WAV, also when a
  // later step throws.
  const auto tmp = temp_folder(ctx.env, "tabulette-rhythm-");
  const fs::path wav = tmp->path() / "audio.wav";
  convert_wav(ctx, audio, wav, 44100, 2);
  const fs::path script = python_component(ctx.app, "engine/TBRhythmTracker.py");
  run(ctx, {ctx.interpreter, script.string(), "--audio", wav.string(), "--out", metro.string()});
}

// The portable route comes first and ignores the chord service; the native route uses the service
// when its address is not blank, else the kit's tool. The beat grid goes to the script or the
// service, not to the tool.
std::string harmony_timeline(const Context& ctx, const fs::path& audio, const std::optional<fs::path>& metro) {
  const std::string server = strip_white(process::get(ctx.env, "TABULETTE_CHORD_SERVER").value_or(""));
  if (ctx.portable) {
    const auto tmp = temp_folder(ctx.env, "tabulette-chords-");
    const fs::path wav = tmp->path() / "audio.wav";
    convert_wav(ctx, audio, wav, 44100, 1);
    Params params;
    params.argv = {ctx.interpreter, (ctx.app / "portable/TBChordDecoder.py").string(), "--audio", wav.string()};
    if (metro) {
      params.argv.push_back("--metro");
      params.argv.push_back(metro->string());
    }
    params.cwd = ctx.work;
    params.env = ctx.env;
    params.stdout_mode = Stdio::Capture;
    const auto result = run_step(ctx, std::move(params), "TBChordDecoder");
    detail::check_utf8(result.stdout_text);
    // The script answers in JSON, unlike the native tool, whose output is already the timeline
    // text.
    return _service_timeline(tb::parse_json(detail::normalise_newlines(result.stdout_text)));
  }
  if (!server.empty()) return _remote_timeline(ctx, audio, server, metro);

  Params params;
  params.argv = {(ctx.app / "bin/TBHarmonyAnalysis").string(), ctx.runtime_root.string(), audio.string()};
  params.cwd = ctx.work;
  params.env = step_env(ctx);
  params.stdout_mode = Stdio::Capture;
  const auto result = run_step(ctx, std::move(params), "TBHarmonyAnalysis");
  // Read as text in the platform's encoding, UTF-8: bytes that do not decode are an error.
  detail::check_utf8(result.stdout_text);
  return detail::normalise_newlines(result.stdout_text);
}

}  // namespace tb::pipeline
