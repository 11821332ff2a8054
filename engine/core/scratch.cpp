// The scratch folder of a serving engine and the sweep of those left behind.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "tb/engine.h"
#include "tb/files.h"

namespace tb::engine {
namespace fs = std::filesystem;

namespace {

constexpr const char* LOCK_NAME = ".lock";

// Whether no process holds the lock of the scratch folder `folder`. A folder
// without its lock file is one being made right now, and is left alone.
bool ended(const fs::path& folder) {
  const int fd = ::open((folder / LOCK_NAME).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

}  // namespace

fs::path temporary_area(const Environment& env) {
  const auto tmpdir = env.find("TMPDIR");
  if (tmpdir != env.end() && !tmpdir->second.empty()) return fs::absolute(tmpdir->second);
  return fs::temp_directory_path();
}

ScratchArea::ScratchArea(const fs::path& base) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    std::error_code ignored;
    if (name.starts_with(SCRATCH_PREFIX) && entry.is_directory(ignored) && !entry.is_symlink(ignored) &&
        ended(entry.path()))
      fs::remove_all(entry.path(), ignored);
  }
  // Made and locked before anything goes in; removed whole by the destructor.
  auto folder = std::make_unique<files::TemporaryFolder>(base, SCRATCH_PREFIX);
  const fs::path lock = folder->path() / LOCK_NAME;
  lock_ = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0) {
    const int cause = errno;
    if (lock_ >= 0) ::close(lock_);
    throw files::FileError(cause, lock);
  }
  path_ = folder->path();
  folder_ = std::move(folder);
}

ScratchArea::~ScratchArea() {
  folder_.reset();  // first the folder, then the lock: no sweep can see it half removed
  ::close(lock_);
}

}  // namespace tb::engine
