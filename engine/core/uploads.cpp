// Uploads stored in the work folder's inputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tb/engine.h"
#include "tb/files.h"

namespace tb::engine {
namespace {

// Whether the regular file at `path` holds exactly the `size` bytes readable
// from `fd` (a spooled upload). Anything unreadable counts as different.
bool same_bytes(const std::filesystem::path& path, int fd, std::uint64_t size) {
  int existing = -1;
  try {
    existing = files::open_regular_file(path);
  } catch (const files::FileError&) {
    return false;
  }
  // Closes only the descriptor opened here, on every return below; `fd` stays with the caller.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{existing};
  struct stat info {};
  // Different lengths settle the answer before any content is read.
  if (::fstat(existing, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != size) return false;
  char a[64 * 1024], b[64 * 1024];
  for (std::uint64_t at = 0; at < size;) {
    // The last piece may be shorter: 100000 bytes are compared as 65536 and then 34464.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof a, size - at));
    // pread leaves the file offset of `fd` where it was, so comparing does not disturb later use
    // of the spooled file. A short read counts as different.
    if (::pread(existing, a, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want) ||
        ::pread(fd, b, want, static_cast<off_t>(at)) != static_cast<ssize_t>(want) || std::memcmp(a, b, want) != 0)
      return false;
    at += want;
  }
  return true;
}

}  // namespace

std::filesystem::path inputs_folder(const std::filesystem::path& work) {
  const std::filesystem::path inputs = work / "inputs";
  // Makes one level only: a missing work folder raises FileError with ENOENT, while an entry that
  // already exists is accepted.
  if (::mkdir(inputs.c_str(), 0777) != 0 && errno != EEXIST) throw files::FileError(errno, inputs);
  return inputs;
}

std::filesystem::path store_upload(const std::filesystem::path& work, const UploadedFile& file) {
  const std::filesystem::path upload = inputs_folder(work) / file.filename;
  if (file.spooled) {
    if (file.spooled->target() != upload) throw ValueError("store_upload: the upload was spooled for another folder");
    // Committed only when the bytes differ, so an identical upload keeps its file and its time
    // stamp.
    if (!same_bytes(upload, file.spooled->fd(), file.size)) file.spooled->commit();
    return upload;
  }
  struct stat info {};
  // Type and size are tested first, so the stored file is read only when it could be equal.
  if (::stat(upload.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) == file.content.size() && files::read_file(upload) == file.content)
    return upload;
  files::write_file_atomically(upload, file.content);
  return upload;
}

}  // namespace tb::engine
