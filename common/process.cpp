/*
 * Runs a child program without a shell, optionally capturing its output and enforcing a time
 * limit. `run` finds the program on the PATH of the child's environment, prepares pipes and signal
 * settings, spawns the child in its own process group, then loops over `poll` until the child is
 * reaped and the captured pipes have closed. On a time-out or a poll failure the whole group is
 * killed before the exception leaves. `check_run` adds an exception for a non-zero status. Error
 * messages quote arguments in the style of Python's `subprocess`.
 */
#include "tb/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace tb::process {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it leaves scope; -1 means none.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Taking the descriptor with release() leaves the source at -1, so one owner closes it.
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    // release() runs before reset(), so moving an object onto itself keeps its descriptor: the
    // member is already -1 when reset() looks for something to close.
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor to the caller, who must close it from then on.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the old descriptor before storing the new one, so the argument must not be the
  // descriptor already held.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Quotes text the way Python's repr does for ASCII. Single quotes are used unless the text has a
// single quote and no double quote: it's becomes "it's", while text with both kinds keeps single
// quotes outside and escapes those inside. Bytes from 0x80 up pass through unchanged, so UTF-8
// stays readable.
std::string python_repr(const std::string& text) {
  const bool has_single = text.find('\'') != std::string::npos;
  const bool has_double = text.find('"') != std::string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    // `char` may be signed; without the cast a byte of 0x80 or more could be negative, pass the `<
    // 0x20` test and index the hex digits out of range.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == quote) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      // The high four bits come first, then the low four: 0x1b gives 1 and 11, written \x1b.
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

// Whole seconds print without a fraction, so 2000 ms is "2" and 400 ms is "0.4". The stream's
// default of six significant digits rounds long values: 1234567 ms prints as 1234.57.
std::string seconds_text(std::chrono::milliseconds ms) {
  const auto count = ms.count();
  if (count % 1000 == 0) return std::to_string(count / 1000);
  std::ostringstream out;
  out << static_cast<double>(count) / 1000.0;
  return out.str();
}

// Returns a descriptor that polls as readable once the process ends, or -1 with errno set. `run`
// accepts -1 and falls back to checking at intervals.
int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Folds a wait status into one number: exit code 4 gives 4, death by signal 9 gives -9.
// CalledProcessError relies on the sign to choose its wording.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Kills the child's whole group, then reaps the child.
void kill_group_and_reap(pid_t pid, bool reaped) {
  ::kill(-pid, SIGKILL);
  // Once the child is reaped the kernel may give its pid to another process, so the pid is neither
  // signalled nor waited for again. The group signal above still goes out, for descendants that
  // hold a pipe open.
  if (reaped) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  // A signal handler can interrupt the wait, so EINTR means trying again; giving up there would
  // leave a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Appends what is readable now; closes the descriptor at end of file.
void drain(Fd& fd, std::string& sink) {
  std::array<char, 65536> buffer{};
  // One read per call, at most 64 KiB, so the caller gets back to its deadline and the other
  // stream even when the child writes without pause.
  const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
  if (n > 0) {
    sink.append(buffer.data(), static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // `run` keeps looping while this descriptor is open, so closing it at end of file or on a real
    // error is what lets the loop finish. EINTR and EAGAIN leave it open for the next poll.
    fd.reset();
  }
}

// Ties the two posix_spawn objects to a scope, so every throw in `run` after this point destroys
// them. Copying is disabled because each must be destroyed once.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

}  // namespace

StartError::StartError(int errno_value, const std::string& what_path)
    : tb::RuntimeError("[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value) +
                       ": " + python_repr(what_path)),
      errno_(errno_value) {}

// The base class is initialised before the members, so the message is built from `argv` while it
// is still intact; the move into argv_ comes later. TimeoutExpired relies on the same order.
CalledProcessError::CalledProcessError(std::vector<std::string> argv, int exit_status, Result result)
    : tb::RuntimeError(exit_status < 0 ? "Command '" + argv_text(argv) + "' died with signal " +
                                             std::to_string(-exit_status) + "."
                                       : "Command '" + argv_text(argv) +
                                             "' returned non-zero exit status " +
                                             std::to_string(exit_status) + "."),
      argv_(std::move(argv)),
      exit_status_(exit_status),
      result_(std::move(result)) {}

TimeoutExpired::TimeoutExpired(std::vector<std::string> argv, std::chrono::milliseconds timeout,
                               Result partial)
    : tb::RuntimeError("Command '" + argv_text(argv) + "' timed out after " + seconds_text(timeout) +
                       " seconds"),
      argv_(std::move(argv)),
      partial_(std::move(partial)) {}

std::string argv_text(const std::vector<std::string>& argv) {
  std::string out = "[";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ", ";
    out += python_repr(argv[i]);
  }
  out += "]";
  return out;
}

Environment current_environment() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    // Splitting at the first '=' lets values contain that sign. Entries with no '=' or with an
    // empty name are dropped.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

// Keeps unset apart from empty: a missing name gives nullopt, a name set to "" gives an empty
// string.
std::optional<std::string> get(const Environment& env, const std::string& name) {
  const auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::optional<std::filesystem::path> find_program(const std::string& program, const Environment& env) {
  if (program.empty()) return std::nullopt;
  // A name with a slash is not searched for or checked here; if it cannot be run, the spawn
  // reports it.
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  const std::string path_list = get(env, "PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  // `<=` lets an empty last element count. For "/bin:" the first pass ends at 4 and sets start to
  // 5, the length, so a second pass sees the empty element and tries "."; start then becomes 6 and
  // the loop ends.
  while (start <= path_list.size()) {
    const auto end = std::min(path_list.find(':', start), path_list.size());
    std::string folder = path_list.substr(start, end - start);
    if (folder.empty()) folder = ".";
    const std::filesystem::path candidate = std::filesystem::path(folder) / program;
    struct stat info {};
    // Folders usually carry execute permission as well, so the regular-file test keeps a folder of
    // the same name from matching.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string interpreter(const Environment& env) {
  // A variable set to the empty string counts as unset. If the search fails too, the bare name is
  // returned, so the failure surfaces when someone tries to run it.
  if (const auto named = get(env, INTERPRETER_VARIABLE); named && !named->empty()) return *named;
  if (const auto found = find_program("python3", env)) return found->string();
  return "python3";
}

Result run(const Params& params) {
  if (params.argv.empty()) throw tb::ValueError("process: the argument list is empty");
  if (params.stdin_mode == Stdio::Capture)
    throw tb::ValueError("process: standard input cannot be captured");

  // The lookup uses the environment the child will get, so a PATH passed in `params.env` decides
  // which program runs.
  const Environment env = params.env ? *params.env : current_environment();
  const auto program = find_program(params.argv[0], env);
  if (!program) throw StartError(ENOENT, params.argv[0]);
  // posix_spawn reports one error number without saying which step failed. Checking the folder
  // first lets the error name the folder and not the program.
  if (params.cwd) {
    struct stat info {};
    if (::stat(params.cwd->c_str(), &info) != 0) throw StartError(errno, params.cwd->string());
    if (!S_ISDIR(info.st_mode)) throw StartError(ENOTDIR, params.cwd->string());
  }

  // `envp` points into these strings, so all of them are in place before the first pointer is
  // taken, and they must outlive the spawn call. `args` and `argvp` follow the same rule; `args`
  // is a copy because the call wants writable pointers and `params` is const.
  std::vector<std::string> env_lines;
  env_lines.reserve(env.size());
  for (const auto& [name, value] : env) env_lines.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& line : env_lines) envp.push_back(line.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = params.argv;
  std::vector<char*> argvp;
  for (auto& arg : args) argvp.push_back(arg.data());
  argvp.push_back(nullptr);

  SpawnSetup setup;
  Fd out_read, out_write, err_read, err_write;
  auto make_pipe = [](Fd& read_end, Fd& write_end) {
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of other programs started meanwhile; a stray copy of a
    // write end would hold back end of file. The dup2 in the child clears the flag on the target,
    // so the child's own stream survives exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw tb::RuntimeError(std::string("pipe: ") + std::strerror(errno));
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  };
  // Null opens /dev/null on the target and Capture connects a new pipe to it. Any other mode adds
  // no action, so the child inherits the caller's stream.
  auto plan_stream = [&](Stdio mode, int target, Fd& read_end, Fd& write_end, int open_flags) {
    if (mode == Stdio::Null) {
      posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null", open_flags, 0);
    } else if (mode == Stdio::Capture) {
      make_pipe(read_end, write_end);
      posix_spawn_file_actions_adddup2(&setup.actions_, write_end.get(), target);
    }
  };
  // Captured standard input was refused above, so these two stay at -1.
  Fd unused_read, unused_write;
  plan_stream(params.stdin_mode, 0, unused_read, unused_write, O_RDONLY);
  plan_stream(params.stdout_mode, 1, out_read, out_write, O_WRONLY);
  plan_stream(params.stderr_mode, 2, err_read, err_write, O_WRONLY);
  // File actions run in the order they were added. This must follow the dup2 actions, since it
  // closes the pipe ends they copy from.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
  if (params.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions_, params.cwd->c_str());

  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so these two are put back to their default
  // action. With SIGPIPE ignored, a child writing to a closed pipe would get an error and not be
  // stopped.
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                             POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its pid. kill_group_and_reap
  // depends on this when it signals -pid.
  posix_spawnattr_setpgroup(&setup.attr_, 0);
  posix_spawnattr_setsigmask(&setup.attr_, &empty_mask);
  posix_spawnattr_setsigdefault(&setup.attr_, &defaults);

  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, program->c_str(), &setup.actions_, &setup.attr_, argvp.data(), envp.data());
  // posix_spawn returns the error number directly and does not promise to set errno.
  if (spawn_error != 0) throw StartError(spawn_error, params.argv[0]);
  // The parent must drop its write ends, or the pipes would never reach end of file and the loop
  // below would not finish.
  out_write.reset();
  err_write.reset();

  const auto deadline =
      params.timeout ? std::optional<Clock::time_point>(Clock::now() + *params.timeout) : std::nullopt;
  Fd pidfd(pidfd_open(pid));
  Result result;
  bool reaped = false;
  int status = 0;

  auto try_reap = [&] {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) reaped = true;
  };

  // Both conditions matter: output may remain after the child exits, and a child may close its
  // streams and go on running. A descendant that holds a pipe open also keeps the loop going,
  // until the deadline if there is one. Streams that are not captured are -1 from the start.
  while (!reaped || out_read.get() >= 0 || err_read.get() >= 0) {
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The deadline holds even when the child is gone and just a pipe is still open. Output
      // collected so far travels in the exception.
      if (left <= 0) {
        kill_group_and_reap(pid, reaped);
        throw TimeoutExpired(params.argv, *params.timeout, std::move(result));
      }
      // The cast drops fractions, so 399.6 ms left reads as 399; adding 1 avoids waking just
      // before the deadline. The cap keeps the value within int, and the next pass works out the
      // rest.
      wait_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    // Without a pidfd the exit is noticed by polling every 10 ms.
    if (!reaped && pidfd.get() < 0) wait_ms = wait_ms < 0 ? 10 : std::min(wait_ms, 10);

    // Rebuilt on each pass because descriptors drop out as they close. A slot of -1 means that
    // source is not polled this time; with no entries at all, poll simply sleeps for wait_ms.
    std::array<pollfd, 3> fds{};
    std::size_t count = 0;
    int pid_slot = -1, out_slot = -1, err_slot = -1;
    if (!reaped && pidfd.get() >= 0) {
      pid_slot = static_cast<int>(count);
      fds[count++] = {pidfd.get(), POLLIN, 0};
    }
    if (out_read.get() >= 0) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read.get() >= 0) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_read.get(), POLLIN, 0};
    }
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      // The clean-up calls can overwrite errno, so the value is kept for the message.
      const int saved = errno;
      kill_group_and_reap(pid, reaped);
      throw tb::RuntimeError(std::string("poll: ") + std::strerror(saved));
    }
    // Testing for any event, not just POLLIN, catches a hang-up with no data left, where the read
    // returns 0 and closes the stream. After EINTR the events are zero and nothing is read.
    if (out_slot >= 0 && fds[out_slot].revents != 0) drain(out_read, result.stdout_text);
    if (err_slot >= 0 && fds[err_slot].revents != 0) drain(err_read, result.stderr_text);
    if (!reaped && (pid_slot < 0 || fds[pid_slot].revents != 0)) try_reap();
  }
  result.exit_status = decode_status(status);
  return result;
}

Result check_run(const Params& params) {
  Result result = run(params);
  if (result.exit_status != 0) {
    // Copied first because `result` is moved in the same call, and the order in which arguments
    // are evaluated is not fixed.
    const int status = result.exit_status;
    throw CalledProcessError(params.argv, status, std::move(result));
  }
  return result;
}

}  // namespace tb::process
