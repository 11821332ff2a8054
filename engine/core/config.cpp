// Start-up configuration and the kit compatibility folder.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "tb/engine.h"

// POSIX leaves it to the program to declare this variable; process_environment() walks it.
extern char** environ;

namespace tb::engine {
namespace fs = std::filesystem;

namespace {

// Unset and empty look the same here. Code that must tell them apart uses find() directly.
std::string env_value(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Non-strict resolution: every existing link along the path followed, "." and
// ".." collapsed, missing components kept as written.
fs::path resolve(const fs::path& path) { return resolve_path(path); }

fs::path absolute_against(const fs::path& path, const fs::path& cwd) {
  return path.is_absolute() ? path : cwd / path;
}

// "~" and "~user" at the start of a path, as a shell would expand them.
std::string expand_home(const std::string& value, const Environment& env) {
  if (value.empty() || value[0] != '~') return value;
  // For "~user/x" the slash is at 5, so the name is the 4 characters after the tilde and "/x" is
  // appended to the home folder again.
  const std::size_t slash = value.find('/');
  const std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string home;
  if (user.empty()) {
    // HOME from the given environment wins over the password database. If it is set but empty,
    // home stays empty and the value is returned as written.
    auto it = env.find("HOME");
    if (it != env.end()) {
      home = it->second;
    } else if (const passwd* pw = getpwuid(getuid())) {
      home = pw->pw_dir;
    }
  } else {
    // found->pw_dir points into this buffer, so it is copied into home before the buffer goes.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) home = found->pw_dir;
  }
  if (home.empty()) return value;  // unknown user: left as written
  return home + (slash == std::string::npos ? std::string() : value.substr(slash));
}

// Whether `dst` resolved equals `src` as written; a link loop never does.
bool resolves_to(const fs::path& dst, const fs::path& src) {
  // The two sides are compared as paths, so src must itself be free of links to match. A loop
  // counts as a wrong link, which link_alias then replaces.
  try {
    return resolve_path(dst) == src;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

}  // namespace

std::string_view current_platform() {
#if defined(__APPLE__)
  return PLATFORM_MACOS;
#elif defined(_WIN32)
  return PLATFORM_WINDOWS;
#else
  return PLATFORM_LINUX;
#endif
}

Environment Config::child_env() const {
  Environment out = env;
  // Processes started with this copy do not get the token; config.env keeps it for serve_settings.
  out.erase("TB_AUTH_TOKEN");
  return out;
}

fs::path models_root(const Environment& env, const fs::path& app, const fs::path& cwd) {
  const std::string value = env_value(env, "TABULETTE_MODELS_DIR");
  if (value.empty()) return app / "models";
  // The tilde has to be expanded first: "~/m" is not absolute and would otherwise be placed under
  // cwd.
  return resolve(absolute_against(expand_home(value, env), cwd));
}

void link_alias(const fs::path& src, const fs::path& dst) {
  fs::create_directories(dst.parent_path());
  // Looks at the entry itself without following it, so a dangling link counts as present.
  const fs::file_status present = fs::symlink_status(dst);
  if (fs::exists(present)) {
    if (resolves_to(dst, src)) return;
    // rename() cannot replace a real folder; a link or a file it replaces atomically.
    if (fs::is_directory(present)) fs::remove_all(dst);
  }
  // The process id keeps engines apart and the counter keeps calls within one process apart, so
  // temporary link names do not collide.
  static std::atomic<unsigned> counter{0};
  const fs::path temporary = dst.parent_path() / ("." + dst.filename().string() + ".link-" +
                                                  std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // The link is made beside dst and then renamed over it, so an old link or file is swapped in one
  // step with no moment where dst is missing.
  fs::create_symlink(src, temporary);
  std::error_code ec;
  fs::rename(temporary, dst, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    // Another start-up may have put a folder there in the meantime; a correct
    // link made by it counts as success.
    if (fs::is_symlink(fs::symlink_status(dst)) && resolves_to(dst, src)) return;
    throw fs::filesystem_error("cannot make link", temporary, dst, ec);
  }
}

fs::path runtime_root(const Config& config) {
  const fs::path root = config.work / COMPAT_FOLDER;
  // In portable mode only the path is computed; no folder or link is made.
  if (config.portable) return root;
  const fs::path model_src = config.models / MODEL_BUNDLE;
  const fs::path bundle = root / "Models" / "CWMachineLearningResources.bundle" / "Contents";
  fs::create_directories(bundle);
  link_alias(model_src / "Contents" / "Info.plist", bundle / "Info.plist");
  const fs::path version = model_src / "Contents" / "version.plist";
  // This link depends on its source being there. The others are made regardless, since a symbolic
  // link may point to something that does not exist.
  if (fs::exists(version)) link_alias(version, bundle / "version.plist");
  // The link takes the legacy name and points to the file under its current name.
  for (const auto& [legacy, current] : MODEL_COMPAT) {
    link_alias(model_src / "Contents" / "Resources" / current, bundle / "Resources" / legacy);
  }
  for (const auto& [legacy, current] : FRAMEWORK_COMPAT) {
    link_alias(config.app / "frameworks" / current, root / "Frameworks" / legacy);
  }
  return root;
}

// Decisions are written back into input.env along the way, so a throw part-way leaves the earlier
// ones there for engine_config() to export. config.env is copied after the last of these changes,
// and runtime_root() comes last because it reads work, portable, models and app.
Config load_config(StartupInput& input) {
  Environment& env = input.env;
  Config config;
  config.platform = input.platform;
  config.app = input.app;
  const auto work = env.find("TABULETTE_WORK_DIR");
  // Only an unset variable falls back to the app folder. An empty one is joined to cwd and so
  // names the working directory; "~" is not expanded here.
  config.work = resolve(work == env.end() ? input.app : absolute_against(work->second, input.cwd));
  config.release = env_value(env, "TB_RELEASE_ENGINE") == "1";
  // Stops Python from putting the script's folder or the working directory at the front of its
  // module search path.
  if (config.release) env["PYTHONSAFEPATH"] = "1";
  config.is_macos = config.platform == PLATFORM_MACOS;
  const auto runtime = env.find("TABULETTE_RUNTIME");
  config.runtime = runtime != env.end() ? runtime->second
                                        : std::string(config.is_macos ? RUNTIME_NATIVE : RUNTIME_PORTABLE);
  // Portable is accepted on every platform and native only on macOS. Any other text is refused, as
  // is native on Linux.
  if (config.runtime != RUNTIME_PORTABLE && !(config.runtime == RUNTIME_NATIVE && config.is_macos)) {
    throw RuntimeError(std::string(RUNTIME_ERROR));
  }
  config.portable = config.runtime == RUNTIME_PORTABLE;
  env["TABULETTE_RUNTIME"] = config.runtime;
  if (config.portable) {
    env["TABULETTE_RHYTHM_BACKEND"] = "beat_this";
    env["TABULETTE_WHISPER_BACKEND"] = "faster";
    // The device is only a default and a value already set stays; the assignments around it
    // overwrite.
    env.try_emplace("TABULETTE_DEVICE", "cpu");
    env["HF_HUB_OFFLINE"] = "1";
    env["TRANSFORMERS_OFFLINE"] = "1";
  }
  config.auth_token = env_value(env, "TB_AUTH_TOKEN");
  config.models = models_root(env, config.app, input.cwd);
  // Exported in resolved form, so a child with another working directory finds the same folder.
  env["TABULETTE_MODELS_DIR"] = config.models.string();
  config.env = env;
  config.runtime_root = runtime_root(config);
  return config;
}

// /proc/self/exe is Linux's link to the running program; canonical() follows it to the real file,
// even when the program was started through a link.
fs::path executable_dir() { return fs::canonical("/proc/self/exe").parent_path(); }

void ModuleSearchList::push_front(fs::path folder) {
  std::lock_guard guard(lock_);
  folders_.insert(folders_.begin(), std::move(folder));
}

std::vector<fs::path> ModuleSearchList::folders() const {
  std::lock_guard guard(lock_);
  return folders_;
}

std::optional<fs::path> ModuleSearchList::engine_folder() const {
  // folders() returns a copy, so the disk is searched without holding the lock. The folder pushed
  // last is tried first.
  for (const fs::path& folder : folders()) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(folder / "TBServer", ec)) || holds_engine_module_file(folder)) return folder;
  }
  return std::nullopt;
}

ModuleSearchList& module_search_list() {
  static ModuleSearchList list;
  return list;
}

bool holds_engine_module_file(const fs::path& folder) {
  std::error_code ec;
  // A folder that is missing or cannot be read sets ec, which ends the loop and gives false. The
  // dot in the prefix matters: "TBServer.so" counts, "TBServerX" does not.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("TBServer.")) return true;
  }
  return false;
}

fs::path engine_module_dir() {
  const auto listed = module_search_list().engine_folder();
  return listed ? resolve_path(*listed) : executable_dir();
}

namespace {

Environment process_environment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first "=", so a value may contain more of them: "A=b=c" gives the name A and
    // the value "b=c".
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// Writes what start-up exported into the real process environment, so that
// children started by any means inherit it.
void export_changes(const Environment& before, const Environment& after) {
  // Writes only new and changed names; a name absent from after would not be unset in the process.
  for (const auto& [name, value] : after) {
    auto it = before.find(name);
    if (it == before.end() || it->second != value) ::setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace

// The first successful call loads the configuration, and later calls return the same object. The
// lock makes concurrent first callers wait. After a failed load, loaded is still empty, so the
// next call tries again and starts from the values the failed one exported.
const Config& engine_config() {
  static std::mutex lock;
  static std::unique_ptr<const Config> loaded;
  std::lock_guard guard(lock);
  if (!loaded) {
    StartupInput input;
    input.env = process_environment();
    // Must be copied before load_config() changes input.env, or export_changes() would find no
    // difference.
    const Environment before = input.env;
    input.app = engine_module_dir();
    input.cwd = fs::current_path();
    try {
      loaded = std::make_unique<const Config>(load_config(input));
    } catch (...) {
      export_changes(before, input.env);
      throw;
    }
    export_changes(before, input.env);
  }
  return *loaded;
}

ServeSettings serve_settings(const Config& config) {
  if (config.auth_token.empty()) {
    throw RuntimeError("TB_AUTH_TOKEN is not set; the engine only accepts connections from the Tabulette app");
  }
  // The model folder is required only in native mode without a chord server set. Any non-empty
  // TABULETTE_ALLOW_NO_MODELS, even "0", lifts the check.
  const bool vorel_clis = !config.portable && env_value(config.env, "TABULETTE_CHORD_SERVER").empty();
  if (vorel_clis && env_value(config.env, "TABULETTE_ALLOW_NO_MODELS").empty() &&
      !fs::exists(config.models / MODEL_BUNDLE)) {
    throw RuntimeError("The models are not available at " + config.models.string());
  }
  ServeSettings settings;
  const auto port = config.env.find("TABULETTE_ENGINE_PORT");
  if (port != config.env.end()) {
    // A decimal integer as the runtime reads one: blanks around it and a plus sign allowed.
    std::string_view text = port->second;
    constexpr std::string_view blanks = " \t\n\r\f\v";
    // For text made only of blanks the search gives npos, which min() cuts to the size, so
    // everything is removed. In the next line npos + 1 wraps to 0, which handles the then empty
    // text.
    text.remove_prefix(std::min(text.find_first_not_of(blanks), text.size()));
    text.remove_suffix(text.size() - std::min(text.find_last_not_of(blanks) + 1, text.size()));
    if (text.starts_with('+')) text.remove_prefix(1);
    int value = -1;
    // from_chars accepts no plus sign, which is why one was removed above.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars would read "-0" as 0, so a leading minus is refused separately, as is the second
    // plus of "++80". The end check rejects "80x", and a number too large for int sets ec.
    if (text.empty() || text[0] == '-' || text[0] == '+' || ec != std::errc() || end != text.data() + text.size() ||
        value < 0 || value > 65535) {
      throw ValueError("TABULETTE_ENGINE_PORT must be a port number from 0 to 65535, got " + json_quote(port->second));
    }
    settings.port = value;
  }
  return settings;
}

}  // namespace tb::engine
