#include "tb/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace tb::files {
namespace fs = std::filesystem;

namespace {

// The runtime's temporary-name alphabet and length.
std::string random_characters() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(8, ' ');
  for (char& c : out) c = alphabet[pick(engine)];
  return out;
}

// Calls `make(candidate)` on fresh names "<stem><random>" until it succeeds or
// fails for a reason other than a name already taken. Returns the name it
// made; sets errno and returns the last candidate on failure (with ok false).
template <class Make>
fs::path make_unique(const fs::path& folder, const std::string& stem, Make make, bool& ok) {
  fs::path candidate;
  for (int attempt = 0; attempt < 100; ++attempt) {
    candidate = folder / (stem + random_characters());
    if (make(candidate)) {
      ok = true;
      return candidate;
    }
    if (errno != EEXIST) break;
  }
  ok = false;
  return candidate;
}

}  // namespace

FileError::FileError(int errno_value, const fs::path& path, std::string reason)
    : tb::RuntimeError("[Errno " + std::to_string(errno_value) + "] " +
                       (reason.empty() ? std::string(std::strerror(errno_value)) : reason) + ": '" + path.string() +
                       "'"),
      errno_(errno_value),
      path_(path),
      reason_(reason.empty() ? std::strerror(errno_value) : std::move(reason)) {}

TemporaryFolder::TemporaryFolder(const fs::path& base, std::string_view prefix) {
  bool ok = false;
  path_ = make_unique(
      base, std::string(prefix), [](const fs::path& p) { return ::mkdir(p.c_str(), 0700) == 0; }, ok);
  if (!ok) throw FileError(errno, path_);
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

fs::path folder_of(const fs::path& target) { return target.has_parent_path() ? target.parent_path() : fs::path("."); }

// What stands at `target` now, links followed: nothing, or a regular file
// (whose metadata fills `found`) are fine; anything else is refused.
bool target_exists(const fs::path& target, struct stat& found) {
  if (::stat(target.c_str(), &found) != 0) return false;  // missing, or a dangling link that rename replaces
  if (S_ISDIR(found.st_mode)) throw FileError(EISDIR, target);
  if (!S_ISREG(found.st_mode)) throw FileError(EEXIST, target, "exists and is not a regular file");
  return true;
}

// A link name for an open file, for linkat() without special privileges.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

void require_replaceable(const fs::path& target) {
  struct stat found {};
  target_exists(target, found);
}

ReplacingFile::ReplacingFile(fs::path target, TargetCheck check) : target_(std::move(target)) {
  if (check == TargetCheck::Now) require_replaceable(target_);
  const fs::path folder = folder_of(target_);
  // 0666: the umask then gives a new file its usual mode.
  fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ >= 0) return;
  // Only a file system without unnamed files gets the named form; a missing or
  // unwritable folder is the caller's error.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw FileError(errno, target_);
  bool ok = false;
  temporary_ = make_unique(
      folder, "." + target_.filename().string() + ".tmp-",
      [this](const fs::path& p) {
        fd_ = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd_ >= 0;
      },
      ok);
  if (!ok) throw FileError(errno, target_);
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
}

void ReplacingFile::commit() {
  if (fd_ < 0) throw FileError(EBADF, target_);
  struct stat replaced {};
  bool replacing = target_exists(target_, replaced);  // the destructor cleans up when this throws
  int error = 0;
  if (replacing && ::fchmod(fd_, replaced.st_mode & 07777) != 0) error = errno;
  if (error == 0 && ::fsync(fd_) != 0) error = errno;

  if (error == 0 && temporary_.empty()) {
    // A new target is linked straight in; an existing one is replaced through a
    // hidden name that lives only between the link and the rename.
    const std::string source = descriptor_path(fd_);
    const auto link_to = [&](const fs::path& p) {
      return ::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, p.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    if (!replacing) {
      if (link_to(target_)) committed_ = true;
      else if (errno != EEXIST) error = errno;
      else replacing = target_exists(target_, replaced);  // it appeared meanwhile: replace it only if it may be
    }
    if (error == 0 && !committed_) {
      bool ok = false;
      temporary_ = make_unique(folder_of(target_), "." + target_.filename().string() + ".tmp-", link_to, ok);
      if (!ok) {
        error = errno;
        temporary_.clear();
      }
    }
  }
  if (::close(fd_) != 0 && error == 0) error = errno;
  fd_ = -1;
  if (error == 0 && !committed_ && ::rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
  if (error != 0) throw FileError(error, target_);  // the destructor removes a named temporary file
  committed_ = true;
}

namespace {

// What the path's file may not be, as a FileError; nothing for a regular file.
std::optional<FileError> refusal(const struct stat& info, const fs::path& path) {
  if (S_ISREG(info.st_mode)) return std::nullopt;
  if (S_ISDIR(info.st_mode)) return FileError(EISDIR, path);
  return FileError(EINVAL, path, "not a regular file");
}

}  // namespace

int open_regular_file(const fs::path& path) {
  // O_NONBLOCK: opening a pipe must not wait for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat info {};
  if (fd < 0) {
    const int cause = errno;
    // A socket cannot be opened at all; it is refused for what it is.
    if (::stat(path.c_str(), &info) == 0)
      if (auto refused = refusal(info, path)) throw *refused;
    throw FileError(cause, path);
  }
  std::optional<FileError> refused;
  if (::fstat(fd, &info) != 0) refused = FileError(errno, path);
  else refused = refusal(info, path);
  if (!refused && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) refused = FileError(errno, path);
  if (refused) {
    ::close(fd);
    throw *refused;
  }
  return fd;
}

void require_regular_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw FileError(errno, path);
  if (auto refused = refusal(info, path)) throw *refused;
}

std::string read_file(const fs::path& path, std::size_t max_bytes) {
  const int fd = open_regular_file(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw FileError(errno, path);
  const auto too_large = [&] {
    return FileError(EFBIG, path, "larger than the " + std::to_string(max_bytes) + " bytes allowed");
  };
  std::string out;
  if (info.st_size > 0) {
    if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) throw too_large();
    out.reserve(static_cast<std::size_t>(info.st_size));
  }
  // Files whose size says nothing (those of /proc) or that grow meanwhile: the
  // bound is checked again as the bytes arrive.
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno, path);
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) throw too_large();
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
  ReplacingFile file(path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno, path);
    done += static_cast<std::size_t>(n);
  }
  file.commit();
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  const auto ns = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return FileStamp{static_cast<unsigned long long>(info.st_ino), ns(info.st_mtim), ns(info.st_ctim)};
}

}  // namespace tb::files
