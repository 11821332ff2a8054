#pragma once
// Volumes and trash folders of the host utilities (hidden in the framework).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/file_services/host-utilities/host_folders.h"

namespace kit::host::detail {

// One line of the mount table.
struct Mount {
  std::string mountPoint;  // escapes decoded
  std::string root;        // the part of the file system mounted there ("/" for all of it)
  std::string fsType;
  std::string source;
};

// The mountinfo lines of `text`; malformed lines are skipped.
std::vector<Mount> parse_mount_table(std::string_view text);
// The mount table the host folders name; empty when it cannot be read.
std::vector<Mount> read_mount_table(const CFileUtilHostFolders& folders);
// The mount that holds `resolvedPath` (the longest mount point above it, the
// later line of two equal ones); null when none does.
const Mount* mount_holding(const std::vector<Mount>& mounts, std::string_view resolvedPath);
// nfs, nfs4, cifs, smb3, smbfs, sshfs and fuse.sshfs.
bool is_network_type(std::string_view fsType);
// The block device's removable flag (a partition answers for its disk).
bool is_removable(const CFileUtilHostFolders& folders, const std::string& source);

// A mounted volume as the search engine walks them.
struct Volume {
  std::string path;  // mount point
  std::string name;  // last component of the mount point ("/" for the root)
  bool local = true;
  bool removable = false;
};
// The root, then every other mount of a whole disk or network file system,
// in table order; mounts of a part of a file system and the system's own
// trees (/proc, /sys, /dev, /run, /boot) are hidden.
std::vector<Volume> mounted_volumes(const CFileUtilHostFolders& folders);

// Symbolic links resolved; the path itself when that fails.
std::string resolved(const std::string& path);
// The nearest existing entry at or above `path` (existence rule); empty when none.
std::string nearest_existing(const std::string& path);

// The trash folder for the volume that holds the existing `path`: the user's
// trash on the home volume, else the volume's shared <mount>/.Trash/<uid> or
// its own <mount>/.Trash-<uid>. With `create`, the folder and its files/ and
// info/ are made (errno is left set on failure); without, only an existing
// folder is answered.
std::optional<std::string> trash_folder_for(const std::string& path, bool create);

// rename(2) that never replaces an existing `to` (EEXIST then). 0 or an errno.
int rename_no_replace(const std::string& from, const std::string& to);

// Moves `path` into the trash folder with a record of where it came from; a
// clashing name gets a number. 0 or an errno.
int move_into_trash(const std::string& path, const std::string& trash);

}  // namespace kit::host::detail
