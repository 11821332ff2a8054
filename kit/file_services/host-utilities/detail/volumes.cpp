/*
 * Reads the mount table to tell which volumes exist and what kind they are, and moves items into a
 * trash folder on their own volume. Mount lines are parsed into records, which are then filtered
 * into the volume list or searched for the mount above a path. Trashing takes two steps:
 * trash_folder_for picks a folder by comparing device numbers and can create it, then
 * move_into_trash writes a record under info/ and renames the item into files/. The second step
 * needs both subfolders to exist already, so the first should be called with create set.
 */
#include "kit/file_services/host-utilities/detail/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "kit/file_access/file_ref.h"
#include "kit/file_access/url.h"
#include "kit/file_services/host-utilities/detail/text.h"
#include "kit/core/path_utils.h"

namespace kit::host::detail {
namespace {

// The mount table separates fields by spaces, so a space inside a path is written as \040:
// "/mnt/My\040Disk" becomes "/mnt/My Disk". A backslash without three octal digits after it is
// copied as it stands.
std::string decode_octal_escapes(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.size() == 3 && digits.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>(std::stoi(std::string(digits), nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// The slash test keeps "/mnt/ab" from counting as under "/mnt/a". A folder of "/" matches just
// itself here, so callers treat the root separately.
bool under(std::string_view path, std::string_view folder) {
  return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                            path[folder.size()] == '/');
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool is_folder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "/a" gives "/", and "/" gives itself, so loops that walk up need their own stop at the root. A
// name without a slash gives an empty string.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The top of the file system that holds `path` (walking up while the device
// stays the same).
std::string mount_point_of(std::string path) {
  struct stat st {};
  // lstat looks at the item itself, so a symbolic link belongs to the volume that holds the link,
  // not the one it points to.
  if (::lstat(path.c_str(), &st) != 0) return {};
  while (path != "/") {
    const std::string parent = parent_of(path);
    struct stat up {};
    if (parent.empty() || ::lstat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) break;
    path = parent;
  }
  return path;
}

// Makes `folder` (mode 0700) unless it is there already.
bool make_folder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  return errno == EEXIST && is_folder(folder);
}

bool make_trash(const std::string& trash, bool parents) {
  if (parents) {
    // The user's trash may lie below folders that do not exist yet.
    std::string at;
    // Starts at 1 to skip the leading slash. "/home/u/T" creates "/home", "/home/u" and
    // "/home/u/T" in turn, each only if missing.
    for (std::size_t i = 1; i <= trash.size(); ++i) {
      if (i == trash.size() || trash[i] == '/') {
        at = trash.substr(0, i);
        if (!is_folder(at) && ::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return false;
      }
    }
  } else if (!make_folder(trash)) {
    return false;
  }
  return make_folder(trash + "/files") && make_folder(trash + "/info");
}

}  // namespace

std::vector<Mount> parse_mount_table(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::istringstream line{std::string(text.substr(start, end - start))};
    start = end + 1;
    std::vector<std::string> fields;
    for (std::string field; line >> field;) fields.push_back(field);
    // id, parent, major:minor, root, mount point, options, optional fields..., "-", type, source, options
    std::size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    // The number of optional fields varies, so type and source are found relative to the "-". With
    // one optional field the dash is at index 7, the type at 8 and the source at 9; a line that
    // ends before the source is dropped.
    if (fields.size() < 6 || dash + 2 >= fields.size()) continue;
    mounts.push_back({decode_octal_escapes(fields[4]), decode_octal_escapes(fields[3]), fields[dash + 1],
                      decode_octal_escapes(fields[dash + 2])});
  }
  return mounts;
}

std::vector<Mount> read_mount_table(const CFileUtilHostFolders& folders) {
  return parse_mount_table(read_small_file(folders.mountTable));
}

const Mount* mount_holding(const std::vector<Mount>& mounts, std::string_view resolvedPath) {
  const Mount* best = nullptr;
  for (const Mount& m : mounts) {
    if (m.mountPoint != "/" && !under(resolvedPath, m.mountPoint)) continue;
    // Using >= lets a later mount on the same point win, since it covers the earlier one. The
    // result points into the caller's vector and is valid only as long as that is unchanged.
    if (!best || m.mountPoint.size() >= best->mountPoint.size()) best = &m;
  }
  return best;
}

bool is_network_type(std::string_view fsType) {
  for (std::string_view t : {"nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs"}) {
    if (fsType == t) return true;
  }
  return false;
}

bool is_removable(const CFileUtilHostFolders& folders, const std::string& source) {
  if (source.rfind("/dev/", 0) != 0) return false;
  const std::string device(last_component(resolved(source)));
  const std::string entry = folders.blockDevices + "/" + device;
  std::string flag = read_small_file(entry + "/removable");
  if (flag.empty() && ::access((entry + "/partition").c_str(), F_OK) == 0) {
    // A partition has no removable file of its own. Its entry is resolved first because the parent
    // must be the disk's real folder: ".../sda/sda1" leads to ".../sda/removable".
    flag = read_small_file(parent_of(resolved(entry)) + "/removable");
  }
  return !flag.empty() && flag[0] == '1';
}

std::vector<Volume> mounted_volumes(const CFileUtilHostFolders& folders) {
  const std::vector<Mount> mounts = read_mount_table(folders);
  std::vector<Volume> volumes;
  auto add = [&](const Mount& m) {
    Volume v;
    v.path = m.mountPoint;
    v.name = m.mountPoint == "/" ? "/" : std::string(last_component(m.mountPoint));
    v.local = !is_network_type(m.fsType);
    v.removable = v.local && is_removable(folders, m.source);
    // A second mount on the same path replaces the details but keeps the earlier position, so the
    // root stays first.
    for (Volume& existing : volumes) {
      if (existing.path == v.path) {
        existing = v;
        return;
      }
    }
    volumes.push_back(v);
  };
  // The root is seeded before the table is read, so the list is never empty, even when the table
  // cannot be read.
  volumes.push_back({"/", "/", true, false});
  for (const Mount& m : mounts) {
    if (m.mountPoint == "/") {
      add(m);
      continue;
    }
    const bool disk_or_network = m.source.rfind("/dev/", 0) == 0 || is_network_type(m.fsType);
    // A root other than "/" means only part of a file system is mounted there. Any path component
    // that starts with a dot also hides the mount.
    bool hidden = m.root != "/" || m.mountPoint.find("/.") != std::string::npos;
    for (std::string_view system : {"/proc", "/sys", "/dev", "/run", "/boot"}) hidden = hidden || under(m.mountPoint, system);
    if (disk_or_network && !hidden) add(m);
  }
  return volumes;
}

std::string resolved(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

std::string nearest_existing(const std::string& path) {
  std::string at = path;
  // Each pass shortens the path, so the loop ends at an existing entry, at "/" or at an empty
  // string for a relative path.
  while (!at.empty() && !CFileRefPathExists(at.c_str())) {
    if (at == "/") return {};
    at = parent_of(at);
  }
  return at;
}

std::optional<std::string> trash_folder_for(const std::string& path, bool create) {
  struct stat item {};
  if (::lstat(path.c_str(), &item) != 0) return std::nullopt;
  const auto folders = CFileUtilGetHostFolders();
  if (!folders->homeTrash.empty()) {
    // The user's trash may not exist yet, so its nearest existing ancestor stands in for it when
    // devices are compared. A rename cannot cross file systems, which is why the devices must
    // match.
    const std::string anchor = nearest_existing(folders->homeTrash);
    struct stat home {};
    if (!anchor.empty() && ::stat(anchor.c_str(), &home) == 0 && home.st_dev == item.st_dev) {
      if (create ? make_trash(folders->homeTrash, true) : is_folder(folders->homeTrash)) return folders->homeTrash;
      // On the home volume a failure ends here; the per-volume trash folders below are not tried.
      return std::nullopt;
    }
  }
  const std::string top = mount_point_of(path);
  if (top.empty()) return std::nullopt;
  // Left empty for the root so that the joined paths begin with one slash, not two.
  const std::string base = top == "/" ? std::string() : top;
  const std::string uid = std::to_string(::getuid());
  // A shared trash counts only as a real sticky folder, never through a link.
  struct stat shared {};
  std::string trash = base + "/.Trash-" + uid;
  if (::lstat((base + "/.Trash").c_str(), &shared) == 0 && S_ISDIR(shared.st_mode) && (shared.st_mode & S_ISVTX)) {
    trash = base + "/.Trash/" + uid;
  }
  if (create ? make_trash(trash, false) : is_folder(trash)) return trash;
  return std::nullopt;
}

int rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL comes from a file system that does not support the flag and ENOSYS from a kernel
  // without the call. Other errors, including EEXIST, go straight back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the no-replace rename: check, then rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int move_into_trash(const std::string& path, const std::string& trash) {
  const std::string name(last_component(path));
  const std::string_view extension = CWPathUtils::filenameExtension(name);
  // The extra 1 removes the dot. "take.wav" gives the stem "take", and clashes then try "take
  // 1.wav", "take 2.wav" and so on.
  const std::string stem = extension.empty() ? name : name.substr(0, name.size() - extension.size() - 1);
  const kit::UrlRef url = kit::Url::from_path(path, false);
  // A path that ends in "/" has an empty last component and is refused here, before anything is
  // created.
  if (!url || name.empty()) return EINVAL;
  const std::string encoded = url->text().substr(std::string("file://").size());
  char date[32];
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const std::string record = "[Trash Info]\nPath=" + encoded + "\nDeletionDate=" + date + "\n";

  for (long n = 0; n < 1000000; ++n) {
    const std::string candidate =
        n == 0 ? name : stem + " " + std::to_string(n) + (extension.empty() ? "" : "." + std::string(extension));
    const std::string info = trash + "/info/" + candidate + ".trashinfo";
    // The record is made first and exclusively, so two trashings never share a name.
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    const std::string target = trash + "/files/" + candidate;
    struct stat st {};
    // An item can sit in files/ without a record, so a free record name is not enough. The new
    // record is withdrawn and the next number tried.
    if (::lstat(target.c_str(), &st) == 0) {
      ::close(fd);
      ::unlink(info.c_str());
      continue;
    }
    const bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    // Saved at once because close and unlink can overwrite errno.
    const int write_error = errno;
    // close stands first so that it runs even after a failed write; it can also report a write
    // error that was delayed until then.
    if (::close(fd) != 0 || !written) {
      ::unlink(info.c_str());
      return written ? EIO : write_error;
    }
    // The item moves only once its record is complete. If the rename fails the record is removed,
    // so none is left for an item that never arrived.
    if (const int e = rename_no_replace(path, target); e != 0) {
      ::unlink(info.c_str());
      if (e == EEXIST) continue;
      return e;
    }
    return 0;
  }
  return EEXIST;
}

}  // namespace kit::host::detail
