#pragma once
// CWDiskSpace: free and total bytes of the volume that holds a URL (by
// default the user's home folder), optionally less a fixed safety margin, so
// the host can tell whether there is room to record or copy audio.
//
// Sizes come from statvfs: free = blocks available to unprivileged users ×
// fragment size, total = blocks × fragment size. A path the file system cannot
// answer for reads as 0 bytes. This system has no separate figure for
// "important" use, so those operations answer the plain free space.
//
// Class operations only, no state; callable from any thread.
#include <sys/statvfs.h>

#include <cstdint>
#include <string_view>

#include "kit/export.h"
#include "kit/file_access/url.h"

// File-system attribute keys of _fileSystemSizeForAttribute.
inline constexpr std::string_view kCWFileSystemSize = "FileSystemSize";
inline constexpr std::string_view kCWFileSystemFreeSize = "FileSystemFreeSize";
inline constexpr std::string_view kCWFileSystemNodes = "FileSystemNodes";
inline constexpr std::string_view kCWFileSystemFreeNodes = "FileSystemFreeNodes";

class CW_EXPORT CWDiskSpace {
 public:
  // 200 MiB kept free by the "including safety margin" operations.
  static constexpr std::uint64_t kSafetyMargin = 209715200;

  // Of the home folder's volume.
  static std::uint64_t getFreeDiskSpace();
  static std::uint64_t getFreeDiskSpaceAtURL(const kit::UrlRef& url);
  // Free bytes; `totalSpace`, when given, receives the total (0 when unknown).
  static std::uint64_t getFreeDiskSpaceAtURL(const kit::UrlRef& url, std::uint64_t* totalSpace);
  static std::uint64_t getFreeDiskSpaceIncludingSafetyMargin();
  // Free bytes less the margin; 0 below it.
  static std::uint64_t getFreeDiskSpaceIncludingSafetyMarginAtURL(const kit::UrlRef& url);
  static std::uint64_t getTotalDiskSpace();
  static std::uint64_t getTotalDiskSpaceAtURL(const kit::UrlRef& url);
  static std::uint64_t getFreeDiskSpaceForImportantUsage();
  static std::uint64_t getFreeDiskSpaceForImportantUsageIncludingSafetyMargin();
  // One attribute of the file system that holds `path`; 0 when the file
  // system does not answer or the key is unknown.
  static std::uint64_t _fileSystemSizeForAttribute(std::string_view attribute, const char* path);

  // Tests only: the call that reads the file system (null: statvfs itself).
  using StatvfsFunction = int (*)(const char* path, struct statvfs* out);
  static void SetStatvfsForTesting(StatvfsFunction function);
};
