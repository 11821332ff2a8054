/*
 * Turns the answer of statvfs into free bytes, total bytes and node counts. Each public call
 * settles on a path, either the home folder's or the URL's, and attributes() does the query. It
 * gives nothing for a null path or a failed call, and the callers turn that into 0. The margin is
 * taken off last, from the finished free figure.
 */
#include "kit/file_services/services/disk_space.h"

#include <atomic>
#include <optional>
#include <string>

#include "kit/file_services/host-utilities/host_folders.h"

namespace {

// Null selects the system's statvfs. The pointer is atomic because queries may run on other
// threads while it is replaced.
std::atomic<CWDiskSpace::StatvfsFunction> g_statvfs{nullptr};

std::optional<struct statvfs> attributes(const char* path) {
  if (!path) return std::nullopt;
  struct statvfs st {};
  // Loaded once, so the null test and the call below use the same pointer.
  const CWDiskSpace::StatvfsFunction call = g_statvfs.load();
  if ((call ? call(path, &st) : ::statvfs(path, &st)) != 0) return std::nullopt;
  return st;
}

std::string path_of(const kit::UrlRef& url) { return url ? url->file_system_path() : std::string(); }

std::string home() { return CFileUtilGetHostFolders()->home; }

std::uint64_t less_margin(std::uint64_t free) {
  // Compared before subtracting, since the unsigned difference would wrap: 150 MiB free gives 0,
  // and 300 MiB gives 100 MiB.
  return free < CWDiskSpace::kSafetyMargin ? 0 : free - CWDiskSpace::kSafetyMargin;
}

}  // namespace

std::uint64_t CWDiskSpace::getFreeDiskSpace() { return getFreeDiskSpaceAtURL(kit::Url::from_path(home(), true)); }

std::uint64_t CWDiskSpace::getFreeDiskSpaceAtURL(const kit::UrlRef& url) { return getFreeDiskSpaceAtURL(url, nullptr); }

std::uint64_t CWDiskSpace::getFreeDiskSpaceAtURL(const kit::UrlRef& url, std::uint64_t* totalSpace) {
  const std::string path = path_of(url);
  const auto st = attributes(path.empty() ? nullptr : path.c_str());
  // Written on failure too, so the caller never keeps a stale total. The block count is widened to
  // 64 bits before it is multiplied.
  if (totalSpace) *totalSpace = st ? std::uint64_t{st->f_blocks} * st->f_frsize : 0;
  return st ? std::uint64_t{st->f_bavail} * st->f_frsize : 0;
}

std::uint64_t CWDiskSpace::getFreeDiskSpaceIncludingSafetyMargin() { return less_margin(getFreeDiskSpace()); }

std::uint64_t CWDiskSpace::getFreeDiskSpaceIncludingSafetyMarginAtURL(const kit::UrlRef& url) {
  return less_margin(getFreeDiskSpaceAtURL(url));
}

std::uint64_t CWDiskSpace::getTotalDiskSpace() { return getTotalDiskSpaceAtURL(kit::Url::from_path(home(), true)); }

std::uint64_t CWDiskSpace::getTotalDiskSpaceAtURL(const kit::UrlRef& url) {
  const std::string path = path_of(url);
  return _fileSystemSizeForAttribute(kCWFileSystemSize, path.empty() ? nullptr : path.c_str());
}

std::uint64_t CWDiskSpace::getFreeDiskSpaceForImportantUsage() { return getFreeDiskSpace(); }

std::uint64_t CWDiskSpace::getFreeDiskSpaceForImportantUsageIncludingSafetyMargin() {
  return less_margin(getFreeDiskSpaceForImportantUsage());
}

std::uint64_t CWDiskSpace::_fileSystemSizeForAttribute(std::string_view attribute, const char* path) {
  const auto st = attributes(path);
  if (!st) return 0;
  if (attribute == kCWFileSystemSize) return std::uint64_t{st->f_blocks} * st->f_frsize;
  if (attribute == kCWFileSystemFreeSize) return std::uint64_t{st->f_bavail} * st->f_frsize;
  // Node counts are plain numbers and are not scaled by the fragment size.
  if (attribute == kCWFileSystemNodes) return st->f_files;
  if (attribute == kCWFileSystemFreeNodes) return st->f_ffree;
  return 0;
}

void CWDiskSpace::SetStatvfsForTesting(StatvfsFunction function) { g_statvfs.store(function); }
