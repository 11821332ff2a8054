/*
 * Answers where an item lies and what its volume is by comparing its path with the folders and
 * mounts of the host. The cloud, library, bundle and home checks resolve links in the item's path,
 * then hand it to folder_contains, which resolves the candidate folder too, so a link on either
 * side does not hide a match. The candidate folders are fetched anew on each call and no state is
 * kept here. Project bundle, hidden, mobile-device and relative-path answers come from the path
 * text and need no existing file.
 */
#include "kit/file_services/host-utilities/locations.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <string_view>
#include <vector>

#include "kit/file_services/host-utilities/detail/text.h"
#include "kit/file_services/host-utilities/detail/volumes.h"
#include "kit/file_services/host-utilities/host_folders.h"
#include "kit/file_services/services/disk_space.h"
#include "kit/core/core_services.h"
#include "kit/core/path_utils.h"
#include "kit/platform/bundle.h"

namespace {

namespace fs = std::filesystem;
using kit::host::detail::resolved;

std::string path_of(const CFileRef& ref) {
  const char* p = ref.GetPath();
  return p ? std::string(p) : std::string();
}

// `folder` (links resolved) exists and contains the resolved item path.
bool folder_contains(const std::string& folder, const std::string& item) {
  if (folder.empty()) return false;
  const std::string real = resolved(folder);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The folder was resolved here, but the caller must pass an item path that is resolved already,
  // or an item named through a link would be missed.
  return CFileRef(real.c_str(), true).PathContains(CFileRef(item.c_str(), false));
}

// The library folder itself, or its two application folders.
bool in_library(const std::string& library, const std::string& item) {
  if (library.empty()) return false;
  // The application folders are asked on their own because they may be links out of the library:
  // with Brimfolder linked to /moved, /moved/e.wav counts although it does not lie under the
  // library path.
  return folder_contains(library, item) || folder_contains(library + "/Application Support/Kadro", item) ||
         folder_contains(library + "/Application Support/Brimfolder", item);
}

bool test_app_content(const std::string& item) {
  // The slashes on both sides make the name match a whole folder: /x/Library.bundle/i.wav counts,
  // /x/Library.bundle.old/i.wav does not.
  return GlobalIsTestApp() &&
         (containsSubstring(item, "/Library.bundle/") || containsSubstring(item, "/com.vorel.cadowares.content/"));
}

// Case-insensitive position of `needle` in `text`.
}  // namespace

bool CFileUtilIsReadOnlyVolume(const CFileRef& item) {
  const std::string path = path_of(item);
  struct statvfs st {};
  // statvfs fails for a path that does not exist, so a missing item is reported as not read-only
  // whatever its volume is.
  return !path.empty() && ::statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY);
}

bool CFileUtilIsNetworkDrive(const CFileRef& item) {
  const std::string path = path_of(item);
  if (path.empty() || !item.Exists()) return false;
  const auto folders = CFileUtilGetHostFolders();
  const auto mounts = kit::host::detail::read_mount_table(*folders);
  // The mount is looked up for the resolved path, so a local link into a network share counts as
  // being on the share.
  const kit::host::detail::Mount* mount = kit::host::detail::mount_holding(mounts, resolved(path));
  return mount && kit::host::detail::is_network_type(mount->fsType);
}

bool CFileUtilItemsOnSameVolume(const CFileRef& a, const CFileRef& b) {
  if (!a.Exists() || !b.Exists()) return false;
  const auto x = a.GetVolumeID(), y = b.GetVolumeID();
  // Two unknown volume IDs do not count as equal.
  return x && y && *x == *y;
}

std::int64_t CFileUtilFreeDiskSpaceAtPath(const CFileRef& item, std::int64_t* total) {
  CFileRef at(item);
  // Climb until a folder is reached: for /vol/missing/take.wav with just /vol present the steps
  // are take.wav, missing, /vol. A plain file climbs one step to its folder.
  while (at.IsValid() && !at.IsFolder()) {
    const std::string before = path_of(at);
    at.SetToParent();
    // At the top SetToParent may leave the path as it was; without this test the loop would not
    // end.
    if (path_of(at) == before) at.Invalidate();
  }
  std::uint64_t size = 0;
  const std::uint64_t free = CWDiskSpace::getFreeDiskSpaceAtURL(at.IsValid() ? at.GetURL() : nullptr, &size);
  if (total) *total = static_cast<std::int64_t>(size);
  return static_cast<std::int64_t>(free);
}

int CFileUtilGetSpotlightStatus(const CFileRef&) { return -1; }

CFileRef CFileUtilEnclosingProjectBundle(const CFileRef& item) {
  const std::string path = path_of(item);
  for (std::string_view extension : {".kadrox", ".brim", ".gala"}) {
    const std::size_t at = kit::host::detail::find_ascii_ci(path, extension);
    // In /Users/x/My.kadrox.old/Audio.wav the extension starts at 11 and is 7 long, so the first
    // 18 characters, /Users/x/My.kadrox, remain.
    if (at != std::string_view::npos) return CFileRef(path.substr(0, at + extension.size()).c_str(), true);
  }
  return CFileRef();
}

bool CFileUtilIsInDocumentBundle(const CFileRef& item) { return CFileUtilEnclosingProjectBundle(item).IsValid(); }

CFileRef CFileUtilBundleResource(const char* name, const char* extension, const char* subfolder) {
  if (!name) return CFileRef();
  const std::string resource = subfolder && subfolder[0] ? std::string(subfolder) + "/" + name : std::string(name);
  const auto path = kit::Bundle::main().resource_path(resource, extension ? extension : "");
  return path ? CFileRef(path->c_str(), fs::is_directory(*path)) : CFileRef();
}

std::optional<std::string> CFileUtilCreateDisplayNamePath(const CFileRef& item) {
  const std::string path = path_of(item);
  if (path.empty()) return std::nullopt;
  std::string out;
  fs::path partial;
  // An absolute path yields "/" as its first component, so for /a/b.wav the prefixes asked for
  // their names are /, /a and /a/b.wav.
  for (const fs::path& component : fs::path(path)) {
    partial /= component;
    const std::string name = CFileRef(partial.c_str(), true).GetDisplayName();
    out = CWPathUtils::addPathComponent(out, name);
  }
  return out;
}

std::string CFileUtilCreateRelativePath(const std::string& base, const std::string& target) {
  if (base.empty() || target.empty() || base[0] != '/' || target[0] != '/') return target;
  auto components = [](const std::string& p) {
    std::vector<std::string> out;
    for (const fs::path& c : fs::path(p).lexically_normal()) {
      // The root is in both paths, and a trailing slash yields an empty component; left in, that
      // one would count as a folder level and add a wrong "..".
      if (c != "/" && !c.empty()) out.push_back(c.string());
    }
    return out;
  };
  const std::vector<std::string> b = components(base), t = components(target);
  std::size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  fs::path out;
  // One ".." for each base folder below the common part: /a/b and /c share nothing, which gives
  // ../../c, while equal paths give an empty string.
  for (std::size_t i = common; i < b.size(); ++i) out /= "..";
  for (std::size_t i = common; i < t.size(); ++i) out /= t[i];
  return out.string();
}

bool CFileUtilCompareCFileRef(const CFileRef* a, const CFileRef* b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

bool CFileUtilIsInTrash(const CFileRef& item) {
  const std::string path = path_of(item);
  if (path.empty()) return false;
  // The item may be gone already; its nearest existing ancestor still tells which trash folder
  // applies.
  const std::string anchor = kit::host::detail::nearest_existing(path);
  if (anchor.empty()) return false;
  const auto trash = kit::host::detail::trash_folder_for(anchor, false);
  return trash && CFileRef(trash->c_str(), true).PathContains(item);
}

bool CFileUtilIsHiddenOrInHiddenFolder(const CFileRef& item) {
  const std::string path = path_of(item);
  if (path.empty()) return false;
  CFileRef parent(item);
  parent.SetToParent();
  if (path_of(parent).find("/.") != std::string::npos) return true;
  // The levels above were all in the parent's path; the item's own name is the last.
  return kit::host::detail::last_component(path).substr(0, 1) == ".";
}

bool CFileUtilIsInCloudDocs(const CFileRef& item) {
  const std::string path = path_of(item);
  if (path.empty()) return false;
  const std::string real = resolved(path);
  for (const std::string& folder : CFileUtilGetHostFolders()->cloudDocumentFolders) {
    if (folder_contains(folder, real)) return true;
  }
  return false;
}

bool CFileUtilIsPathFromMobileDevice(const CFileRef& item) {
  const std::string path = path_of(item);
  return path.rfind("/var/mobile", 0) == 0 || path.rfind("/private/var/mobile", 0) == 0;
}

bool CFileUtilIsInAppBundle(const CFileRef& item) {
  const std::string path = path_of(item);
  return !path.empty() && folder_contains(kit::Bundle::main().path().string(), resolved(path));
}

bool CFileUtilIsInLibraryFolder(const CFileRef& item) {
  if (!item.Exists()) return false;
  const std::string real = resolved(path_of(item));
  if (test_app_content(real)) return true;
  for (const std::string& library : CFileUtilGetHostFolders()->libraryFolders()) {
    if (in_library(library, real)) return true;
  }
  return false;
}

bool CFileUtilIsInFactorySoundLibraryFolder(const CFileRef& item) {
  if (!item.Exists()) return false;
  const std::string real = resolved(path_of(item));
  if (containsSubstring(real, "/" + std::string(CWUniversalContentLibraryBundleName) + "/")) return true;
  if (test_app_content(real)) return true;
  // The factory, its model and the library path may each be absent; the check then goes on to the
  // local library folder.
  if (const auto factory = GetCWFolderPathFactory()) {
    if (const CWUniversalLibraryLocationModel* model = factory->universalLibraryLocationModel()) {
      const auto library = model->universalContentLibraryBundleURL();
      if (library && folder_contains(*library, real)) return true;
    }
  }
  // A content library moved to another volume and left as a link still counts.
  return in_library(CFileUtilGetHostFolders()->local.library, real);
}

// An item that does not exist is in no factory library by that test, so this answers true for it.
bool CFileUtilIsShowInFinderAllowed(const CFileRef& item) { return !CFileUtilIsInFactorySoundLibraryFolder(item); }

bool CFileUtilIsInUsersHomeFolder(const CFileRef& item) {
  if (!item.Exists()) return false;
  const std::string real = resolved(path_of(item));
  for (const std::string& folder : CFileUtilGetHostFolders()->usersFolders) {
    if (folder_contains(folder, real)) return true;
  }
  return false;
}

CFileRef CFileUtilUsersHomeFolder() {
  const std::string home = CFileUtilGetHostFolders()->home;
  return home.empty() ? CFileRef() : CFileRef(home.c_str(), true);
}
