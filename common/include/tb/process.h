#pragma once
// Child programs, started the one safe way for the whole project.
//
// - The command is an argument vector; nothing ever goes through a shell, so no
//   argument can change what runs.
// - The environment is explicit: the caller hands in the full variable set (or
//   asks for a copy of the current one). A program name without "/" is looked up
//   on the PATH of that environment, not of the calling process.
// - Each child starts in a process group of its own. When the deadline passes the
//   whole group is killed (SIGKILL) and the child reaped, so helpers that the
//   child started (converters, worker processes) do not outlive it.
// - Captured output is read while waiting, so a chatty child never blocks on a
//   full pipe. File descriptors other than 0, 1 and 2 are not inherited.
// - SIGPIPE and SIGXFSZ are reset to their defaults and the signal mask is
//   cleared in the child.
//
// All functions are thread-safe: several threads may run children at once.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tb/error.h"

namespace tb::process {

// Name -> value; the complete environment of a child.
using Environment = std::map<std::string, std::string>;

// A copy of the calling process's environment as it is now.
Environment current_environment();

// Value of `name` in `env`, or nothing when the variable is unset.
std::optional<std::string> get(const Environment& env, const std::string& name);

// Where a child's standard stream goes.
enum class Stdio {
  Inherit,  // the caller's own stream (the engine's log for stderr)
  Null,     // /dev/null
  Capture,  // read into the result
};

struct Params {
  std::vector<std::string> argv;                // program first; must not be empty
  std::optional<std::filesystem::path> cwd;     // working folder; nothing: the caller's
  std::optional<Environment> env;               // nothing: a copy of the caller's at start
  Stdio stdin_mode = Stdio::Inherit;            // Capture is not allowed for stdin
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
  std::optional<std::chrono::milliseconds> timeout;  // nothing: wait without limit
};

struct Result {
  int exit_status = 0;      // 0..255 for a normal exit, -signal when a signal ended it
  std::string stdout_text;  // raw bytes, only with Stdio::Capture
  std::string stderr_text;  // raw bytes, only with Stdio::Capture
};

// The program could not be started (missing, not executable, bad working folder).
// Text in the form "[Errno 2] No such file or directory: 'prog'".
class StartError : public tb::RuntimeError {
 public:
  StartError(int errno_value, const std::string& what_path);
  int errno_value() const { return errno_; }

 private:
  int errno_;
};

// A child ended with a status other than 0. Text:
// "Command '['prog', 'arg']' returned non-zero exit status 3." or, for a signal,
// "Command '['prog']' died with signal 9."
class CalledProcessError : public tb::RuntimeError {
 public:
  CalledProcessError(std::vector<std::string> argv, int exit_status, Result result);
  const std::vector<std::string>& argv() const { return argv_; }
  int exit_status() const { return exit_status_; }
  const Result& result() const { return result_; }

 private:
  std::vector<std::string> argv_;
  int exit_status_;
  Result result_;
};

// The deadline passed; the child's process group has been killed and the child
// reaped. Output captured so far is kept. Callers normally turn this into their
// own step message.
class TimeoutExpired : public tb::RuntimeError {
 public:
  TimeoutExpired(std::vector<std::string> argv, std::chrono::milliseconds timeout, Result partial);
  const std::vector<std::string>& argv() const { return argv_; }
  const Result& partial() const { return partial_; }

 private:
  std::vector<std::string> argv_;
  Result partial_;
};

// Runs the child to completion and returns its exit status and captured output.
// A non-zero status is not an error here (see `check_run`).
// Throws tb::ValueError for an empty argv or captured stdin, StartError when the
// program cannot be started, TimeoutExpired when the deadline passes.
Result run(const Params& params);

// As `run`, and throws CalledProcessError for any status other than 0.
Result check_run(const Params& params);

// The text form of an argument list used in the messages above: "['a', 'b']".
std::string argv_text(const std::vector<std::string>& argv);

// Absolute path of `program` found on the PATH of `env` (PATH unset: "/bin:/usr/bin"),
// or nothing. A name that contains "/" is returned unchanged.
std::optional<std::filesystem::path> find_program(const std::string& program, const Environment& env);

// Environment variable naming the interpreter that runs the outside scripts.
inline constexpr const char* INTERPRETER_VARIABLE = "TABULETTE_PYTHON";

// The interpreter that runs the project's outside scripts: the value of
// TABULETTE_PYTHON when set and not empty (used as given), else "python3" found
// on the PATH of `env` (its absolute path), else the bare name "python3", which
// then fails to start with a clear StartError. Pure function of `env`.
std::string interpreter(const Environment& env);

}  // namespace tb::process
