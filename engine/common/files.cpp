/*
 * Reads files whole and creates scratch folders and replacement files under random names.
 * make_unique finds the free name for both TemporaryFolder and ReplacingFile and leaves errno set
 * for the caller to turn into a FileError. write_file_atomically shows the order of calls for a
 * replacement: construct, write to fd(), then commit(). The target stays untouched until the
 * rename in commit(), and the destructor unlinks the temporary file when that rename was not
 * reached.
 */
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
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  // Both bounds are inclusive, hence the minus one.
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
    // Only a taken name is worth another try. This reads the errno left by make, so no other
    // system call may come between.
    if (errno != EEXIST) break;
  }
  ok = false;
  return candidate;
}

}  // namespace

FileError::FileError(int errno_value, const fs::path& path)
    : tb::RuntimeError("[Errno " + std::to_string(errno_value) + "] " + std::strerror(errno_value) + ": '" +
                       path.string() + "'"),
      errno_(errno_value),
      path_(path) {}

std::string FileError::reason() const { return std::strerror(errno_); }

TemporaryFolder::TemporaryFolder(const fs::path& base, std::string_view prefix) {
  bool ok = false;
  path_ = make_unique(
      base, std::string(prefix), [](const fs::path& p) { return ::mkdir(p.c_str(), 0700) == 0; }, ok);
  if (!ok) throw FileError(errno, path_);
}

TemporaryFolder::~TemporaryFolder() {
  // The error_code form keeps the destructor from throwing.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ReplacingFile::ReplacingFile(fs::path target) : target_(std::move(target)) {
  // A bare name such as "out.wav" has no parent, so "." stands in. The temporary file has to share
  // the target's folder because rename() does not work across file systems.
  const fs::path folder = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  bool ok = false;
  temporary_ = make_unique(
      folder, "." + target_.filename().string() + ".tmp-",
      [this](const fs::path& p) {
        // 0666: the umask then gives a new file its usual mode.
        fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        return fd_ >= 0;
      },
      ok);
  if (!ok) throw FileError(errno, target_);
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

void ReplacingFile::commit() {
  // The first failure is kept and skips the later steps, except the close. A second call finds fd_
  // at -1 and reports EBADF.
  int error = fd_ < 0 ? EBADF : 0;
  struct stat replaced {};
  if (error == 0 && ::stat(target_.c_str(), &replaced) == 0 && ::fchmod(fd_, replaced.st_mode & 07777) != 0)
    error = errno;
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (error == 0 && ::fsync(fd_) != 0) error = errno;
  if (fd_ >= 0 && ::close(fd_) != 0 && error == 0) error = errno;
  // Keeps the destructor from closing a descriptor number that may since belong to another file.
  fd_ = -1;
  if (error == 0 && ::rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
  if (error != 0) throw FileError(error, target_);  // the destructor removes the temporary file
  committed_ = true;
}

std::string read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw FileError(errno, path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw FileError(errno, path);
  // Opening a folder read-only succeeds, so it has to be refused here.
  if (S_ISDIR(info.st_mode)) throw FileError(EISDIR, path);
  std::string out;
  // The size is only a hint for the allocation; the loop reads until end of file whatever it says.
  if (S_ISREG(info.st_mode) && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno, path);
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
  ReplacingFile file(path);
  std::size_t done = 0;
  // write() may take fewer bytes than offered, so done tracks the rest. Empty input skips the loop
  // and commits an empty file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw FileError(errno, path);
    done += static_cast<std::size_t>(n);
  }
  file.commit();
}

}  // namespace tb::files
