// kit_probe lock hold FILE SECONDS, kit_probe lock write FILE: a coordinated
// write held open in one shell keeps a coordinated write from another shell
// waiting. Each appends one line to FILE inside its access, so the file shows
// who went first.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <stdexcept>
#include <string>

#include "kit/file_services/locks-and-cloud/coordination_lock.h"
#include "kit/probe/probe.h"

namespace kit_probe {
namespace {

namespace lac = kit::locks_and_cloud;

// Takes a coordinated write of a file, either held for a time or made once, so that two shells can
// show one waiting for the other. lock checks the arguments and passes them to hold or write. Both
// call append_line while they have access, so the order of lines in the file is the order of
// access, and both report progress through say. Failures throw instead of returning a status.
int lock(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"lock", "hold FILE SECONDS | write FILE",
     "hold a coordinated write of FILE for SECONDS (or until interrupted), or make one; each appends a line to FILE",
     lock},
};

void append_line(const std::string& path, const std::string& line) {
  // Without O_CREAT the file must already exist. O_APPEND puts each line at the current end,
  // whichever process wrote last.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  const std::string text = line + "\n";
  // The line goes out in one call, and a partial write counts as failure. The result is kept so
  // that the descriptor is closed before the throw.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
}

void say(const char* what, const std::string& path) {
  std::printf("%s %s\n", what, path.c_str());
  // Output to a pipe is buffered, so without the flush a reader would not see "held" or "waiting"
  // until the process ends.
  std::fflush(stdout);
}

int hold(const std::string& path, double seconds) {
  // Blocked before any thread exists, so that only sigtimedwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const kit::UrlRef url = kit::Url::from_path(path, false);
  lac::CWFileCoordinationLock::retainWriteLockForURL(url);
  // The retain call's result is not used here; whether it worked is read from the lock registered
  // for the URL.
  const auto lock = lac::CWFileCoordinationLock::lockForURL(url);
  if (!lock || !lock->isLocking()) throw std::runtime_error("could not hold " + path + " (see the log above)");
  say("held", path);

  timespec wait{};
  wait.tv_sec = static_cast<time_t>(seconds);
  // The fraction becomes nanoseconds: 2.5 seconds gives tv_sec 2 and tv_nsec 500000000.
  wait.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  // A caught SIGINT or SIGTERM returns its number and a timeout fails with EAGAIN; both end the
  // wait normally. Only EINTR, from some other signal's handler, waits again.
  while (sigtimedwait(&stop, nullptr, &wait) < 0 && errno == EINTR) {
  }

  const kit::UrlRef at = lock->coordinationBlockURL();
  // Must come before the release below, or another process could append its line first.
  append_line(at ? at->file_system_path() : path, "hold " + std::to_string(::getpid()));
  say("releasing", path);
  lac::CWFileCoordinationLock::releaseWriteLockForURL(url);
  return 0;
}

int write(const std::string& path) {
  say("waiting", path);
  const auto error = lac::FileCoordination::system()->coordinateWritingItemAtURL(
      kit::Url::from_path(path, false), lac::kReadingWithoutChanges, nullptr, [&](const kit::UrlRef& at) {
        // Uses the URL handed to the block, which may differ from the path asked for.
        append_line(at->file_system_path(), "write " + std::to_string(::getpid()));
        say("writing", path);
      });
  if (error) throw std::runtime_error("coordinated write of " + path + " failed: " + error->message);
  return 0;
}

int lock(std::span<const char* const> args) {
  const std::string verb = args.empty() ? "" : args[0];
  if (verb == "hold" && args.size() == 3) {
    char* end = nullptr;
    const double seconds = std::strtod(args[2], &end);
    // Written as !(seconds >= 0) so that NaN is refused as well. The upper bound shuts out
    // infinity and keeps the conversion to time_t in range.
    if (end == args[2] || *end != 0 || !(seconds >= 0) || seconds > 1e9) return usage_error(kCommands[0]);
    return hold(args[1], seconds);
  }
  if (verb == "write" && args.size() == 2) return write(args[1]);
  return usage_error(kCommands[0]);
}

}  // namespace

std::span<const Command> lock_commands() { return kCommands; }

}  // namespace kit_probe
