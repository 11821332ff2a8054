#pragma once
// Files read whole, files that appear whole or not at all, and scratch folders
// that go away.
//
// A replacement is written to a temporary file in the target's own folder and
// renamed over the target, so readers see the old file or the whole new one and
// a failure never leaves a partial file. Temporary entries are created with
// O_EXCL under random names and are not inherited by child processes.
#include <filesystem>
#include <string>
#include <string_view>

#include "tb/error.h"

namespace tb::files {

// An operating-system failure on a path. Text in the runtime's form
// "[Errno 2] No such file or directory: '/x/y'"; callers with their own wording
// build it from errno_value() and reason().
class FileError : public tb::RuntimeError {
 public:
  FileError(int errno_value, const std::filesystem::path& path);
  int errno_value() const { return errno_; }
  const std::filesystem::path& path() const { return path_; }
  std::string reason() const;  // strerror text, e.g. "No such file or directory"

 private:
  int errno_;
  std::filesystem::path path_;
};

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

// An empty temporary file ".<name>.tmp-<random>" beside `target`, open for
// writing through fd(). commit() puts it in the target's place; an object that
// goes without a commit removes its temporary file. Not copyable.
class ReplacingFile {
 public:
  // Throws FileError naming `target` when the temporary file cannot be made
  // (for example a missing folder; parent folders are never created).
  explicit ReplacingFile(std::filesystem::path target);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Open for writing until commit(); stays owned by this object.
  int fd() const { return fd_; }
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& temporary_path() const { return temporary_; }

  // Gives the file the mode of the file it replaces (a new file keeps 0666 less
  // the umask), flushes it to the disk, closes it and renames it over the
  // target. Call at most once. Throws FileError naming the target; the
  // temporary file is then removed.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// The whole content of the file at `path`. Throws FileError naming `path` when
// it cannot be opened or read; a folder is an error (EISDIR), never empty text.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` to `path` through a ReplacingFile. Throws FileError naming `path`.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tb::files
