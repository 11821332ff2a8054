#pragma once
// Files read whole (up to a stated size), files that appear whole or not at
// all, and scratch folders that go away.
//
// A replacement is written to an unnamed temporary file in the target's own
// folder and linked in place of the target, so readers see the old file or the
// whole new one, and a writer that fails or is killed leaves nothing behind.
// Where the file system has no unnamed files, a hidden named one
// (".<name>.tmp-<random>", made with O_EXCL) stands in. Nothing is inherited by
// child processes.
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "tb/error.h"

namespace tb::files {

// An operating-system failure on a path. Text in the runtime's form
// "[Errno 2] No such file or directory: '/x/y'"; callers with their own wording
// build it from errno_value() and reason().
class FileError : public tb::RuntimeError {
 public:
  // `reason` replaces the strerror text where the system has no words for it.
  FileError(int errno_value, const std::filesystem::path& path, std::string reason = {});
  int errno_value() const { return errno_; }
  const std::filesystem::path& path() const { return path_; }
  const std::string& reason() const { return reason_; }  // e.g. "No such file or directory"

 private:
  int errno_;
  std::filesystem::path path_;
  std::string reason_;
};

// The largest input document (chord timeline, beat grid, lyrics, melody) the
// readers accept: real ones are a few kilobytes to a few megabytes.
inline constexpr std::size_t MAX_DOCUMENT_BYTES = 16u << 20;

// A fresh folder <base>/<prefix><8 random characters> (mode 0700), removed with
// everything in it when the object goes. Throws FileError naming the attempted
// path when the folder cannot be made. Not copyable.
class TemporaryFolder {
 public:
  TemporaryFolder(const std::filesystem::path& base, std::string_view prefix);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An empty temporary file in `target`'s folder, open for writing (and reading
// back) through fd().
// commit() puts it in the target's place; an object that goes without a commit
// leaves nothing. A target that exists must be a regular file (a link to one
// counts): a device, pipe or folder in its place is never replaced. Not copyable.
class ReplacingFile {
 public:
  // When a target that is not a regular file is refused: at once, or only by
  // commit() (for a writer that learns whether it wants the file after writing it).
  enum class TargetCheck { Now, AtCommit };

  // Throws FileError naming `target` when the temporary file cannot be made
  // (for example a missing folder; parent folders are never created) or, with
  // TargetCheck::Now, the target is not a regular file (EISDIR for a folder,
  // EEXIST otherwise).
  explicit ReplacingFile(std::filesystem::path target, TargetCheck check = TargetCheck::Now);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Open for writing until commit(); stays owned by this object.
  int fd() const { return fd_; }
  const std::filesystem::path& target() const { return target_; }

  // Gives the file the mode of the file it replaces (a new file keeps 0666 less
  // the umask), flushes it to the disk, closes it and puts it in the target's
  // place. Call at most once. Throws FileError naming the target (also when the
  // target has meanwhile become something other than a regular file); nothing
  // is left behind then.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;  // empty for an unnamed file
  int fd_ = -1;
  bool committed_ = false;
};

// Opens `path` (links followed) for reading when it is a regular file and
// returns the descriptor (close-on-exec), which the caller closes. Never waits:
// a named pipe without a writer is refused like every other thing that is not
// a regular file. Throws FileError naming `path`: the system's errno for a
// missing or unreadable path, EISDIR for a folder, EINVAL ("not a regular
// file") for a pipe, socket or device.
int open_regular_file(const std::filesystem::path& path);

// The same refusals without opening, for a path handed to a reader that opens
// it by name (a library, a child program).
void require_regular_file(const std::filesystem::path& path);

// The whole content of the regular file at `path`. Throws FileError naming
// `path` as open_regular_file does and when it cannot be read; a folder is an
// error (EISDIR), never empty text. Content beyond `max_bytes` is an error
// (EFBIG, "larger than the N bytes allowed"), found before much more than
// max_bytes is held, also for a file that grows while it is read; readers of
// input documents pass MAX_DOCUMENT_BYTES.
std::string read_file(const std::filesystem::path& path,
                      std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// The rule ReplacingFile keeps, for writers that put a file of their own in
// place: throws FileError naming `target` when it exists and is not a regular
// file (EISDIR for a folder, EEXIST otherwise). A link to a regular file
// counts as one; a dangling link is replaceable.
void require_replaceable(const std::filesystem::path& target);

// Writes `bytes` to `path` through a ReplacingFile. Throws FileError naming `path`.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// What tells one version of a file from the next, links followed: a rewrite
// through a rename changes the inode, one in place the modification and change times.
struct FileStamp {
  unsigned long long inode = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of `path`, or nothing when it cannot be looked at (missing, say).
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace tb::files
