#pragma once
// The key under which the URL-lock registries keep their entries, and the base
// class of the two lock kinds.
//
// A path key is the SHA-256 of a path's bytes as 64 lower-case hexadecimal
// characters. The registries key a URL by the path key of its path after the
// symbolic-link rule below, so that two URLs naming one existing item through
// different links share an entry, and a missing file keys on the real location
// of its nearest existing folder.
//
// Stateless and thread-safe; the link rule reads the file system, so its
// answer follows items appearing and vanishing.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/export.h"
#include "kit/file_access/url.h"

namespace kit::locks_and_cloud {

// The path key of `path` (its bytes, no terminating zero): 64 characters of
// [0-9a-f].
CW_EXPORT std::string fileSystemRepresentationSHA256(std::string_view path);

// The symbolic-link rule: `path` with its links resolved when an item exists
// there; else the nearest existing ancestor with its links resolved, followed
// by the missing part as written (/link/new.file with /link -> /real gives
// /real/new.file); `path` unchanged when no ancestor of a path of two or more
// components exists.
CW_EXPORT std::string pathByResolvingSymlinks(std::string_view path);
// The rule on the URL's file-system path.
CW_EXPORT std::string pathByResolvingSymlinks(const kit::Url& url);

// The registry key of `url`: the path key of the link rule's answer.
CW_EXPORT std::string registryKeyForURL(const kit::Url& url);

class CWFilePresenterLock;

// The flags of a presenter-lock retain, named as the retain's arguments.
// Security-scoped access does not exist here: the flags are only stored.
struct RequestSecurityScopedURLAccess {
  bool value = false;
};
struct IgnoreSecurityScopedURLAccess {
  bool value = false;
};

// Base of the presenter and coordination locks: holds nothing, is never
// locking.
class CW_EXPORT CWFileLock {
 public:
  virtual ~CWFileLock();
  virtual bool isLocking() const { return false; }
  virtual std::int64_t lockCount() const { return 0; }
  virtual void resetLock() {}

  // Class operations: each forwards to the process-wide presenter registry
  // (presenter_lock.h), also when called through the coordination lock class.
  // The retains return once the lock is held (they block: never call them on
  // the main queue while it must serve the lock, nor from a lock's handler).
  static void removeUnusedLocks();
  static void retainLockForURL(const kit::UrlRef& url);
  static void retainLockForURL(const kit::UrlRef& url, RequestSecurityScopedURLAccess request);
  static void retainLockForURL(const kit::UrlRef& url, IgnoreSecurityScopedURLAccess ignore);
  static void releaseLockForURL(const kit::UrlRef& url);
  static std::shared_ptr<CWFilePresenterLock> lockForURL(const kit::UrlRef& url);
};

}  // namespace kit::locks_and_cloud
