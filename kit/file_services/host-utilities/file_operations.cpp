/*
 * Turns file references into plain path strings, works on them with Linux system calls and
 * std::filesystem, and reports failures as OSErr statuses. File copies run from
 * copy_with_companions through copy_one to copy_data; moves and renames go through move_item,
 * which falls back to copy_tree when a rename would cross file systems. In copies, moves and
 * renames the metadata companion goes first and is removed or moved back if the main item then
 * fails. Overviews follow last in copies and moves, and their failures are dropped. The calls
 * share no state but errno, which must still hold the failure when PosixErrorToOSErr reads it.
 */
#include "kit/file_services/host-utilities/file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/file_access/file_io.h"
#include "kit/file_access/file_util.h"
#include "kit/file_services/host-utilities/detail/text.h"
#include "kit/file_services/host-utilities/detail/text_encodings.h"
#include "kit/file_services/host-utilities/detail/volumes.h"
#include "kit/file_services/host-utilities/file_names.h"
#include "kit/file_services/host-utilities/host_folders.h"
#include "kit/file_services/host-utilities/locations.h"
#include "kit/platform/bundle.h"
#include "kit/platform/log.h"
#include "kit/core/core_services.h"

namespace {

namespace fs = std::filesystem;
using kit::host::detail::rename_no_replace;

constexpr OSErr kMoveFailed = -36;

// PosixErrorToOSErr takes no argument and reads errno, so the code is stored there first. This
// lets callers pass a value saved before a close() or taken from a std::error_code.
OSErr errno_status(int e) {
  errno = e;
  return static_cast<OSErr>(PosixErrorToOSErr());
}

// Looks at a link itself, so a link whose target is gone still counts as present and can be copied
// or moved to the trash.
bool lstat_ok(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// Follows links, unlike lstat_ok: a link that leads to a folder counts as a folder here.
bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A reference without a path gives an empty string, which the callers test for instead of a null
// pointer.
std::string path_of(const CFileRef& ref) {
  const char* p = ref.GetPath();
  return p ? std::string(p) : std::string();
}

// The root already ends in a slash: "/" and "a" give "/a", while "/m" and "a" give "/m/a".
std::string join(const std::string& folder, std::string_view name) {
  return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

// The overview companion: the path with its known audio extensions cut, plus
// ".ovw"; none when nothing was cut or the path is too long.
std::optional<std::string> overview_companion(const std::string& path) {
  char buffer[1024];
  // The terminator must fit too, so 1023 bytes is the longest path accepted. The cut below works
  // in place on this buffer.
  if (path.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  if (!CFileUtilCutKnownAudioFileExtension(buffer)) return std::nullopt;
  return std::string(buffer) + ".ovw";
}

std::string metadata_companion(const CFileRef& ref) { return path_of(GetMetadataFileRefForAudioFile(ref)); }

// ---- Copying ----------------------------------------------------------------------------------

struct CopyContext {
  // The size taken from lstat before the copy, used only to compute percentages. `last` is the
  // percentage reported most recently, and `cancelled` lets copy_one tell a stop by the callback
  // from a system error.
  std::int64_t expected = 0;
  const CFileUtilCopyProgress* progress = nullptr;
  int last = 0;
  bool cancelled = false;
};

// After each data step: report in steps of at least 5 %; false stops the copy.
bool on_data(CopyContext& c, std::int64_t copied) {
  // A null pointer and an empty std::function both mean that nobody is listening, and the copy
  // goes on.
  if (!c.progress || !*c.progress) return true;
  // With a 100 MiB file and 4 MiB steps, 4 % is held back, 8 % is reported, 12 % is held back
  // (below 8 + 5) and 16 % is reported. An expected size of 0 would divide by zero, so it counts
  // as 0 %.
  const int percent = c.expected > 0 ? static_cast<int>(copied * 100 / c.expected) : 0;
  if (percent < c.last + 5) return true;
  c.last = percent;
  if (!(*c.progress)(percent)) c.cancelled = true;
  return !c.cancelled;
}

// The data: a clone when the file system shares blocks, else copy_file_range
// in steps, else reads and writes. 0 or an errno (ECANCELED when stopped).
int copy_data(int in, int out, CopyContext& c) {
  // A clone takes over the whole content in one call, so on_data never runs: the callback then
  // hears only the final 100 from copy_one and has no chance to cancel.
  if (::ioctl(out, FICLONE, in) == 0) return 0;
  constexpr std::size_t kStep = 4u << 20;  // one progress step
  std::int64_t copied = 0;
  bool in_kernel = true;
  std::unique_ptr<char[]> buffer;
  for (;;) {
    ssize_t n;
    if (in_kernel) {
      // Null offsets make the kernel use and advance the positions of both descriptors, so
      // repeating the same call continues where the last one ended. It may copy less than a full
      // step.
      n = ::copy_file_range(in, nullptr, out, nullptr, kStep, 0);
      // Switching methods is allowed only while nothing has been copied: both descriptors are then
      // still at their start, and the read loop begins at byte 0. After the first bytes these
      // errors end the copy like others.
      if (n < 0 && copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      // Allocated once, on the first pass that needs it. The nothrow form turns a lack of memory
      // into a status instead of an exception.
      if (!buffer) {
        buffer.reset(new (std::nothrow) char[kStep]);
        if (!buffer) return ENOMEM;
      }
      n = ::read(in, buffer.get(), kStep);
      // write() may take only part of the block, so it repeats from `done` until all n bytes are
      // out. An interrupted write leaves `done` unchanged and is tried again.
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buffer.get() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno != EINTR) return errno;
        if (w > 0) done += w;
      }
    }
    // A negative n skips the write loop above, so errno still belongs to the failed read or
    // copy_file_range.
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    copied += n;
    if (!on_data(c, copied)) return ECANCELED;
  }
}

// Extended attributes (access lists included); what the target refuses is left out.
void copy_xattrs(int in, int out) {
  // The first call only asks for the size of the name list, the second fills it. Zero means no
  // attributes and a negative result means the list is unavailable; both leave nothing to copy.
  const ssize_t size = ::flistxattr(in, nullptr, 0);
  if (size <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(size));
  const ssize_t got = ::flistxattr(in, names.data(), names.size());
  // The list holds names one after another, each with its terminator. For "user.a" and "user.b"
  // `got` is 14, and `at` takes the values 0 and 7.
  for (ssize_t at = 0; got > 0 && at < got; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    const char* name = names.data() + at;
    const ssize_t length = ::fgetxattr(in, name, nullptr, 0);
    if (length < 0) continue;
    std::vector<char> value(static_cast<std::size_t>(length));
    // A value whose size changed since it was measured is skipped rather than stored with the
    // wrong length.
    if (::fgetxattr(in, name, value.data(), value.size()) == length) {
      ::fsetxattr(out, name, value.data(), value.size(), 0);
    }
  }
}

// One file or symbolic link to a target that must not exist. A target this
// call made is removed again when the copy fails or is cancelled.
OSErr copy_one(const std::string& target, const std::string& source, const CFileUtilCopyProgress* progress) {
  // This gives the common clash its own status. A target that appears after this check is still
  // not overwritten, because symlink() and O_EXCL below fail on an existing name.
  if (CFileRefPathExists(target.c_str())) return static_cast<OSErr>(kCWFileExists);
  struct stat st {};
  CopyContext c;
  c.progress = progress;
  if (!lstat_ok(source, st)) return errno_status(errno);
  if (S_ISLNK(st.st_mode)) {
    // The size of a link is the length of its text, but some file systems report 0, hence PATH_MAX
    // as the fallback. The extra byte is for the terminator, which readlink does not write.
    std::vector<char> link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    const ssize_t n = ::readlink(source.c_str(), link.data(), link.size() - 1);
    if (n < 0) return errno_status(errno);
    link[static_cast<std::size_t>(n)] = '\0';
    if (::symlink(link.data(), target.c_str()) != 0) return errno_status(errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (progress && *progress) (*progress)(100);
    return 0;
  }
  // Pipes, sockets and devices are refused before open(), which could block on a pipe. One of them
  // inside a folder therefore makes copy_tree fail.
  if (!S_ISREG(st.st_mode)) return errno_status(EINVAL);
  c.expected = st.st_size;

  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno_status(errno);
  // The file stays private to its owner until the data is complete; the real mode is set at the
  // end. O_EXCL guarantees that this call made the file, which is what permits the unlink below.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first because close() may change errno.
    const int e = errno;
    ::close(in);
    return errno_status(e);
  }
  int e = copy_data(in, out, c);
  if (e == 0) {
    // The order matters. Attributes go on while the file is still writable by its owner, since a
    // read-only mode could make setting them fail. The mode follows fchown because a change of
    // owner can clear the set-user-ID and set-group-ID bits. The times come after the data, as
    // writing would update them again.
    copy_xattrs(in, out);
    if (::fchown(out, st.st_uid, st.st_gid) != 0) {
      // Only the owner's own files can keep their owner; the copy is still good.
    }
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0) e = errno;
  }
  ::close(in);
  // close() can be the first to report a delayed write error, so its failure counts as a failed
  // copy. An earlier error keeps precedence.
  if (::close(out) != 0 && e == 0) e = errno;
  if (e != 0) {
    ::unlink(target.c_str());
    return c.cancelled ? static_cast<OSErr>(kCWCancelled) : errno_status(e);
  }
  // The answer is ignored: the copy is complete and can no longer be cancelled.
  if (progress && *progress) (*progress)(100);
  return 0;
}

// A folder with everything in it, links as links. 0 or a status.
OSErr copy_tree(const std::string& target, const std::string& source) {
  struct stat st {};
  if (!lstat_ok(source, st)) return errno_status(errno);
  if (!S_ISDIR(st.st_mode)) return copy_one(target, source, nullptr);
  // Created writable for the owner even when the source is read-only, as otherwise the entries
  // could not be added. The source's mode is applied after the loop.
  if (::mkdir(target.c_str(), 0700) != 0) return errno_status(errno);
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(source, ec)) {
    const std::string name = entry.path().filename().string();
    if (const OSErr e = copy_tree(join(target, name), join(source, name)); e != 0) return e;
  }
  if (ec) return errno_status(ec.value());
  // Set after the entries are in place, because each new entry changes the folder's modification
  // time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::chmod(target.c_str(), st.st_mode & 07777) != 0) return errno_status(errno);
  ::utimensat(AT_FDCWD, target.c_str(), times, 0);
  return 0;
}

// A move that never replaces the target; across volumes it copies, then
// removes the source. 0 or an errno.
int move_item(const std::string& from, const std::string& to) {
  const int e = rename_no_replace(from, to);
  // Only a move between file systems goes on to copying. Success and all other errors, such as a
  // taken name, are returned as they are.
  if (e != EXDEV) return e;
  // Without this check, the clean-up after a failed copy could delete something that was at the
  // target before.
  if (CFileRefPathExists(to.c_str())) return EEXIST;
  if (const OSErr copied = copy_tree(to, from); copied != 0) {
    std::error_code ignored;
    fs::remove_all(to, ignored);
    // `copied` is an OSErr and this function returns errno values, so a general I/O error stands
    // for it.
    return EIO;
  }
  std::error_code ec;
  // The complete copy decides the result: 0 is returned even if parts of the source could not be
  // removed.
  fs::remove_all(from, ec);
  return 0;
}

// ---- Copy with companions ---------------------------------------------------------------------

OSErr copy_with_companions(CFileRef& destination, const CFileRef& source, const CFileUtilCopyProgress& progress,
                           bool withOverview) {
  const std::string s = path_of(source);
  if (s.empty() || !source.Exists() || source.IsFolder()) return static_cast<OSErr>(kCWFileNotFound);
  if (!destination.IsValid()) return static_cast<OSErr>(kCWParamErr);
  std::string folder;
  if (destination.Exists()) {
    if (!destination.IsFolder()) return static_cast<OSErr>(kCWFileExists);
    // Read before AddToPath, which changes `destination` in place so that the caller's reference
    // names the new copy.
    folder = path_of(destination);
    destination.AddToPath(source.GetFileName(), false);
  } else {
    CFileRef parent(destination);
    parent.SetToParent();
    folder = path_of(parent);
  }
  if (folder.empty() || !is_folder(folder)) return kCFileUtilFolderNotFound;
  // Reached when a file is copied into its own folder: for /a/x.wav and destination /a, the
  // destination has become /a/x.wav, and nothing needs doing.
  if (destination == source) return 0;
  const std::string d = path_of(destination);
  if (d.empty()) return static_cast<OSErr>(kCWParamErr);

  const std::string source_metadata = metadata_companion(source);
  // Named after the destination, not the source, so the companion matches a copy that gets a new
  // name.
  const std::string target_metadata = metadata_companion(destination);
  bool copied_metadata = false;
  if (CFileRefPathExists(source_metadata.c_str())) {
    // Copied before the audio file, so a metadata file already at the target stops the whole call
    // before any audio data is written. No callback is passed: the percentages cover the audio
    // file alone.
    if (const OSErr e = copy_one(target_metadata, source_metadata, nullptr); e != 0) return e;
    copied_metadata = true;
  }
  if (const OSErr e = copy_one(d, s, &progress); e != 0) {
    // Only the companion this call made goes; one that was there before stays.
    if (copied_metadata) {
      CFileUtilDelete(CFileRef(target_metadata.c_str(), false), nullptr, nullptr, false);
    }
    return e;
  }
  // The overview is optional: its status is ignored, and copy_one leaves one already at the target
  // untouched.
  if (withOverview) {
    const auto source_overview = overview_companion(s);
    const auto target_overview = overview_companion(d);
    if (source_overview && target_overview && CFileRefPathExists(source_overview->c_str())) {
      copy_one(*target_overview, *source_overview, nullptr);
    }
  }
  return 0;
}

// Starts the reveal program on `folder` without waiting for it; its exit is
// collected on a thread of its own.
OSErr start_viewer(const std::string& folder) {
  const std::string program = CFileUtilGetHostFolders()->revealProgram;
  // These pointers refer to `program` and `folder`, which must outlive the spawn call. The folder
  // is passed as one argument, so spaces and shell characters in it have no special meaning.
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()), nullptr};
  pid_t pid = 0;
  if (program.empty() || ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return -1;
  }
  // Without waitpid the ended viewer would remain as a zombie process. The pid is captured by
  // value because this function returns before the thread is done.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

// `flags` receives the flags on a read and supplies them on a write. O_NONBLOCK keeps open() from
// waiting on a pipe, and errno is saved before close() can change it.
int inode_flags(const std::string& path, int& flags, bool write) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  const int r = ::ioctl(fd, write ? FS_IOC_SETFLAGS : FS_IOC_GETFLAGS, &flags);
  const int e = r == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

}  // namespace

// ---- Trash ------------------------------------------------------------------------------------

OSErr CFileUtilGetTrashRef(const CFileRef& item, CFileRef& trash) {
  trash.Invalidate();
  CFileRef at(item);
  // Climbs to the nearest existing ancestor: if /m/a/b and /m/a are missing, it ends at /m. The
  // comparison of paths ends the loop when going to the parent no longer changes anything.
  while (at.IsValid() && !at.Exists()) {
    const std::string before = path_of(at);
    at.SetToParent();
    if (path_of(at) == before) break;
  }
  if (!at.IsValid() || !at.Exists()) return 0;
  // Cleared so that a missing result can be told apart below: errno still 0 means there is no
  // trash folder, which is a success with `trash` invalid, and another value is a system error.
  errno = 0;
  const auto folder = kit::host::detail::trash_folder_for(path_of(at), true);
  if (!folder) return errno != 0 ? static_cast<OSErr>(PosixErrorToOSErr()) : 0;
  trash.Set(folder->c_str(), true);
  return 0;
}

OSErr CFileUtilMoveToTrash(const CFileRef& item, const CFileUtilTrashCheck& check) {
  if (check) {
    if (const OSErr e = check(item); e != 0) return e;
  }
  const std::string path = path_of(item);
  if (path.empty()) return kCFileUtilFolderNotFound;
  // Finds the trash folder separately for each path. A path that does not exist simply gives
  // false, so the overview needs no existence check of its own.
  auto trash_one = [](const std::string& p) {
    struct stat st {};
    if (!lstat_ok(p, st)) return false;
    const auto folder = kit::host::detail::trash_folder_for(p, true);
    return folder && kit::host::detail::move_into_trash(p, *folder) == 0;
  };
  // The item's own move decides the result.
  const bool moved = trash_one(path);
  CFileRef overview(item);
  overview.ReplaceExtensionBy("ovw");
  // An item that itself ends in "ovw" is its own overview and has already been handled.
  if (overview != item) trash_one(path_of(overview));
  const std::string metadata = metadata_companion(item);
  if (metadata != path && CFileRefPathExists(metadata.c_str())) trash_one(metadata);
  return moved ? 0 : kCFileUtilFolderNotFound;
}

// ---- Folders ----------------------------------------------------------------------------------

OSErr CFileUtilCreateDir(const CFileRef& folder, std::uint16_t) {
  const std::string path = path_of(folder);
  if (path.empty()) return static_cast<OSErr>(kCWParamErr);
  if (is_folder(path)) return 0;
  // Something is there that stat does not see as a folder. It is resolved as an alias before it
  // counts as a clash.
  if (folder.Exists()) {
    CFileRef target(folder);
    target.ResolveAlias();
    return target.IsFolder() ? 0 : static_cast<OSErr>(kCWFileExists);
  }
  std::error_code ec;
  fs::create_directories(path, ec);
  return ec ? errno_status(ec.value()) : 0;
}

// The count is set to 0xFFFFFFFF before the folder is opened, and failing to open it still returns
// 0. Callers must therefore look at the count, not only at the status.
OSErr CFileUtilDirItemCount(const CFileRef& folder, std::uint32_t* count) {
  if (!count) return static_cast<OSErr>(kCWParamErr);
  *count = 0xFFFFFFFFu;
  CFileRef at(folder);
  if (at.Exists() && !at.IsFolder()) at.SetToParent();
  const std::string path = path_of(at);
  DIR* dir = path.empty() ? nullptr : ::opendir(path.c_str());
  if (!dir) return 0;
  std::uint32_t n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(dir);
  *count = n;
  return 0;
}

OSErr CFileUtilDeleteDirIfEmpty(const CFileRef& folder, bool recursive) {
  const std::string path = path_of(folder);
  if (!folder.IsValid() || path.empty() || !folder.Exists() || !is_folder(path)) return 0;
  if (recursive) {
    // The entries are collected first, so nothing is deleted while the folder is being read, and
    // its handle is closed before the recursion goes deeper.
    std::vector<std::pair<std::string, bool>> entries;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        // A link to a folder is no subfolder: it is never followed.
        if (!lstat_ok(join(path, e->d_name), st)) continue;
        entries.emplace_back(e->d_name, S_ISDIR(st.st_mode));
      }
      ::closedir(dir);
    }
    for (const auto& [name, subfolder] : entries) {
      if (!subfolder) return kCFileUtilFolderNotEmpty;
      // The result is ignored because the recount below decides. With an empty subfolder b and a
      // subfolder c holding a file, b is deleted, c stays, the count is 1 and the folder is
      // reported as not empty.
      CFileUtilDeleteDirIfEmpty(CFileRef(join(path, name).c_str(), true), true);
    }
  }
  // A folder that cannot be listed gives 0xFFFFFFFF here, so it counts as not empty and is kept.
  std::uint32_t count = 0;
  CFileUtilDirItemCount(folder, &count);
  if (count != 0) return kCFileUtilFolderNotEmpty;
  return CFileUtilDelete(folder, nullptr, nullptr, true);
}

OSErr CFileUtilEmptyAndDeleteDir(const CFileRef& folder, bool permanently) {
  if (!permanently) return CFileUtilMoveToTrash(folder);
  const std::string path = path_of(folder);
  // The URL is required up front because the error message below dereferences it.
  if (!folder.GetURL() || path.empty()) return kCFileUtilFolderNotFound;
  std::error_code ec;
  // Removes links themselves, not what they lead to. A folder that is already gone sets no error
  // and gives 0.
  fs::remove_all(path, ec);
  if (!ec) return 0;
  kit::log::Logger("com.vorel.kadro", "CFileUtil")
      .error("failed to delete '" + folder.GetURL()->text() + "': " + ec.message());
  return errno_status(ec.value());
}

// ---- Moving and renaming ----------------------------------------------------------------------

OSErr CFileUtilMove(const CFileRef& destination, const CFileRef& source, CFileRef* moved) {
  const std::string s = path_of(source);
  if (s.empty() || !source.Exists()) return static_cast<OSErr>(kCWFileNotFound);
  // Both companion paths are worked out from the source while it is still in its old place.
  const auto overview = overview_companion(s);
  const std::string metadata = metadata_companion(source);

  std::string folder, name;
  if (destination.Exists()) {
    if (!destination.IsFolder()) return static_cast<OSErr>(kCWFileExists);
    folder = path_of(destination);
    name = source.GetFileName();
  } else {
    CFileRef parent(destination);
    parent.SetToParent();
    folder = path_of(parent);
    name = destination.GetFileName();
  }
  if (folder.empty() || name.empty() || !is_folder(folder)) return kCFileUtilFolderNotFound;
  const std::string target = join(folder, name);

  std::string moved_metadata;
  // An item that is its own metadata file must not be moved twice.
  if (metadata != s && CFileRefPathExists(metadata.c_str())) {
    // Keeps its old file name even when the item gets a new one: moving /a/x.wav to /b/y.wav puts
    // /a/x.mamd at /b/x.mamd.
    moved_metadata = join(folder, kit::host::detail::last_component(metadata));
    if (move_item(metadata, moved_metadata) != 0) return kMoveFailed;
  }
  if (move_item(s, target) != 0) {
    // Puts the metadata back beside the item that stayed. Whether this works does not change the
    // result.
    if (!moved_metadata.empty()) move_item(moved_metadata, metadata);
    return kMoveFailed;
  }
  if (overview && CFileRefPathExists(overview->c_str())) {
    move_item(*overview, join(folder, kit::host::detail::last_component(*overview)));
  }
  if (moved) moved->Set(target.c_str(), is_folder(target));
  return 0;
}

OSErr CFileUtilRename(const CFileRef& item, const std::string& name) {
  // A new name is one path component: "a/b" or ".." would move the item elsewhere.
  if (!item.IsValid() || name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return static_cast<OSErr>(kCWParamErr);
  }
  // Walks the name one character at a time; a null from utf8_next rejects it. Embedded null bytes
  // were refused above, so the walk to the terminator covers the whole name.
  for (const char* p = name.c_str(); *p;) {
    p = utf8_next(p);
    if (!p) return static_cast<OSErr>(kCWParamErr);
  }
  const std::string from = path_of(item);
  if (from.empty() || !item.Exists()) return static_cast<OSErr>(kCWFileNotFound);
  CFileRef renamed(item);
  renamed.SetToParent();
  renamed.AddToPath(name, item.IsFolder());
  const std::string to = path_of(renamed);

  const std::string metadata = metadata_companion(item);
  // Unlike in CFileUtilMove, the metadata takes the new name: renaming x.wav to y.wav turns x.mamd
  // into y.mamd.
  const std::string new_metadata = metadata_companion(renamed);
  bool moved_metadata = false;
  if (metadata != from && CFileRefPathExists(metadata.c_str()) && !is_folder(metadata)) {
    if (const int e = move_item(metadata, new_metadata); e != 0) return errno_status(e);
    moved_metadata = true;
  }
  if (const int e = move_item(from, to); e != 0) {
    if (moved_metadata) {
      // If the metadata cannot be moved back, that error is returned instead of the one that
      // stopped the rename, since the pair is now separated.
      if (const int back = move_item(new_metadata, metadata); back != 0) return errno_status(back);
    }
    return errno_status(e);
  }
  return 0;
}

OSErr CFileUtilRename(const CFileRef& item, const char* utf8Name) {
  // Must come before the conversion, because building a std::string from a null pointer is
  // undefined.
  if (!utf8Name) return static_cast<OSErr>(kCWParamErr);
  return CFileUtilRename(item, std::string(utf8Name));
}

// ---- Copying ----------------------------------------------------------------------------------

OSErr CFileUtilCopyFile(CFileRef& destination, const CFileRef& source, const CFileUtilCopyProgress& progress) {
  return copy_with_companions(destination, source, progress, true);
}

OSErr CFileUtilCopyFileWithoutOverview(CFileRef& destination, const CFileRef& source,
                                       const CFileUtilCopyProgress& progress) {
  return copy_with_companions(destination, source, progress, false);
}

OSErr CFileUtilCopyFolder(const CFileRef& destination, const CFileRef& source) {
  const std::string to = path_of(destination), from = path_of(source);
  if (to.empty() || from.empty() || !is_folder(to) || !is_folder(from)) return kCFileUtilFolderNotFound;
  const std::string target = join(to, source.GetFileName());
  // Tested before copying, so that a failure below removes only a folder this call has made.
  if (CFileRefPathExists(target.c_str())) return static_cast<OSErr>(kCWFileExists);
  const OSErr e = copy_tree(target, from);
  if (e != 0) {
    // Only what this call made goes.
    std::error_code ignored;
    fs::remove_all(target, ignored);
  }
  return e;
}

// ---- Attributes and others --------------------------------------------------------------------

OSErr CFileUtilBumpDate(const CFileRef& item) {
  const std::string path = path_of(item);
  if (path.empty()) return static_cast<OSErr>(kCWParamErr);
  // A null time array means the current time for both stamps. With flags 0 a link is followed, so
  // its target gets the new dates.
  return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0 ? 0 : static_cast<OSErr>(PosixErrorToOSErr());
}

void CFileUtilLock(const CFileRef& item) {
  const std::string path = path_of(item);
  int flags = 0;
  if (path.empty() || inode_flags(path, flags, false) != 0) return;
  // Writing replaces the whole set of flags, so the current ones are read first and only this bit
  // is changed.
  flags |= FS_IMMUTABLE_FL;
  inode_flags(path, flags, true);
}

bool CFileUtilUnLock(const CFileRef& item) {
  const std::string path = path_of(item);
  int flags = 0;
  if (path.empty() || inode_flags(path, flags, false) != 0 || !(flags & FS_IMMUTABLE_FL)) return false;
  flags &= ~FS_IMMUTABLE_FL;
  return inode_flags(path, flags, true) == 0;
}

OSErr CFileUtilShowInFinder(const CFileRef& item) {
  if (!item.Exists()) return static_cast<OSErr>(kCWFileNotFound);
  if (CFileUtilIsInFactorySoundLibraryFolder(item)) return 0;
  CFileRef folder(item);
  folder.SetToParent();
  return start_viewer(path_of(folder));
}

OSErr CFileUtilShowInFinder(const CFileRef& item, const CFileRef& container) {
  const fs::path a = path_of(item), b = path_of(container);
  const std::vector<fs::path> mine(a.begin(), a.end()), theirs(b.begin(), b.end());
  // Compares whole path components, so /m/ab does not count as lying inside /m/a, as a plain text
  // prefix would suggest. The container must also be strictly shorter: equal paths show the item.
  const bool above = !b.empty() && theirs.size() < mine.size() && std::equal(theirs.begin(), theirs.end(), mine.begin());
  // The one-argument form opens the parent of what it is given, so the viewer shows the folder
  // that holds the container.
  return CFileUtilShowInFinder(above ? container : item);
}

void* CFileUtilLoadResData(const char* name, const char* type, std::int64_t* size) {
  if (!name) return nullptr;
  using kit::host::detail::kEncodingMacRoman;
  // Both parts arrive in Mac Roman and are converted to UTF-8 for the bundle lookup.
  const auto path = kit::Bundle::main().resource_path(kit::host::detail::to_utf8(name, kEncodingMacRoman).value_or(""),
                                                      kit::host::detail::to_utf8(type ? type : "", kEncodingMacRoman).value_or(""));
  if (!path) return nullptr;
  CFileIO file;
  if (file.Open(CFileRef(path->c_str(), false), 0) != 0) return nullptr;
  const std::int64_t length = file.GetEOF();
  // An empty resource still gets a block of one byte, since malloc(0) may return null, and null is
  // the sign of failure here.
  void* buffer = std::malloc(static_cast<std::size_t>(length > 0 ? length : 1));
  if (!buffer) return nullptr;
  if (length > 0 && file.Read(buffer, 0, length) != 0) {
    std::free(buffer);
    return nullptr;
  }
  // Written only on success; after a failure the caller's variable keeps its old value.
  if (size) *size = length;
  return buffer;
}

bool CFileUtilEquals(const CFileRef& a, const CFileRef& b) {
  if (a == b) return true;
  CFileIO x, y;
  if (x.Open(a, 4) != 0 || y.Open(b, 4) != 0) return false;
  const std::int64_t size = x.GetEOF();
  // Different lengths settle the answer without reading any content.
  if (size != y.GetEOF()) return false;
  ::posix_fadvise(x.GetFD(), 0, 0, POSIX_FADV_SEQUENTIAL);
  ::posix_fadvise(y.GetFD(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // One block serves both files, the first half for x and the second for y: 512 KiB each, 1 MiB in
  // all. When memory is short the size is halved until an allocation succeeds or it reaches 0.
  std::int64_t half = 512 * 1024;
  std::unique_ptr<char[]> buffer;
  while (half > 0 && !(buffer = std::unique_ptr<char[]>(new (std::nothrow) char[2 * half]))) half /= 2;
  if (!buffer) return false;
  for (std::int64_t at = 0; at < size; at += half) {
    // The last piece may be shorter: 1,300,000 bytes are compared as 524,288, 524,288 and 251,424.
    const std::int64_t n = std::min(half, size - at);
    if (x.Read(buffer.get(), at, n) != 0 || y.Read(buffer.get() + half, at, n) != 0) return false;
    if (std::memcmp(buffer.get(), buffer.get() + half, static_cast<std::size_t>(n)) != 0) return false;
  }
  return true;
}
