#pragma once
// CFileRef: the value with which the kit's file layer names a file or folder.
//
// It wraps one file URL (kit::Url) and caches what is expensive to recompute:
// the POSIX path, made once per URL by the first GetPath. A reference is either
// invalid (no URL) or valid; every Set form clears first, so a failed Set
// leaves it invalid. Copies share the URL object, never the caches.
//
// Paths: a relative path is taken from the working folder when the reference
// is made; a leading "~" or "~user" names a home folder. Paths are bytes in
// the file system's representation (UTF-8 here).
//
// Failures are told by results (false, null, empty, an invalid reference);
// nothing throws. Not thread-safe: the caches are written by const operations,
// so one reference is used by one thread at a time; distinct references are
// independent.
//
// On this system there are no FSRefs, HFS paths, alias files or localized
// names: the FSRef and HFS forms report failure, UnicodeFileName and the
// display name take the last path component, a bookmark is the kit's own
// record of the path (it resolves while the path exists).
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/file_access/url.h"
#include "kit/platform/value.h"

using CFURLRef = kit::UrlRef;

// Path styles, as the system numbers them.
enum tPathStyle : int {
  kCFileRefPOSIXPathStyle = 0,
  kCFileRefHFSPathStyle = 1,    // not available here: gives an invalid reference
  kCFileRefWindowsPathStyle = 2,
};

// What CreatePList stores (bits).
enum tCFileRefPListCreationType : unsigned {
  kCFileRefPListURL = 0,
  kCFileRefPListBookmark = 1,         // store a bookmark
  kCFileRefPListBookmarkAndURL = 3,   // and, with a bookmark, the URL text too
};

inline constexpr const char* kCFileRefPListBookmarkKey = "CFileRef_Bookmark";
inline constexpr const char* kCFileRefPListURLKey = "CFileRef_URL";

// A file-system reference of systems that have them; never filled here.
struct FSRef {
  std::uint8_t hidden[80];
};

// A file name as UTF-16 units.
struct CFileRefUnicodeName {
  std::uint16_t length;
  char16_t unicode[255];
};

class CW_EXPORT CFileRef {
 public:
  // Invalid.
  CFileRef() = default;
  // A NUL-terminated path in file-system representation ("~" expanded); null
  // gives an invalid reference.
  CFileRef(const char* path, bool isDirectory);
  // A path string in the given style: POSIX ("~" expanded) or Windows
  // ("C:\a\b" names /C:/a/b); other styles, and an empty string, are invalid.
  CFileRef(const std::string& path, tPathStyle style, bool isDirectory);
  // Holds exactly this URL object; null gives an invalid reference.
  explicit CFileRef(CFURLRef url);
  // The folder-and-name Set.
  CFileRef(const std::string& folder, const std::string& name);
  // Two C strings would otherwise silently pick the (path, flag) form.
  CFileRef(const char*, const char*) = delete;

  CFileRef(const CFileRef& other);
  CFileRef& operator=(const CFileRef& other);
  ~CFileRef() = default;

  // Clear: release the URL, drop the caches.
  void ReInit() { Clear(); }
  void Invalidate() { Clear(); }
  // Zeroes every member without releasing anything (for storage that never held
  // a reference); a URL held before is leaked.
  void Init();

  // Set forms; each returns whether the reference ends valid.
  bool Set(const char* path, bool isDirectory);
  bool Set(const std::string& path, tPathStyle style, bool isDirectory);
  // The very URL object already held changes nothing (caches kept).
  bool Set(CFURLRef url);
  // The URL's path rebuilt as a file URL with this directory flag ("~" not expanded).
  bool Set(CFURLRef url, bool isDirectory);
  bool Set(const CFileRef& other, bool isDirectory);
  // folder + "/" + name (no "/" after an empty folder), a folder URL when the
  // name is empty; "~" expanded.
  bool Set(const std::string& folder, const std::string& name);
  bool Set(const char*, const char*) = delete;
  // An absolute URL text, UTF-8.
  bool SetFromURLString(const std::string& text);
  // Not available here: always invalid, false.
  bool Set(const FSRef* ref);
  bool SetFromHFSPath(const char* path, bool isDirectory);
  // The parent folder; an invalid reference stays invalid.
  void SetToParent();

  // Queries. An invalid reference answers false, null, 0 or empty.
  bool IsValid() const { return valid_; }
  // The cached POSIX path without trailing "/" (the root stays "/"); null
  // without an absolute path. Valid until the reference changes.
  const char* GetPath() const;
  // Copies the path; true only when it fit (length below `size`). The buffer's
  // first byte is cleared first.
  bool GetPath(char* buffer, unsigned size) const;
  operator const char*() const { return GetPath(); }
  operator std::string() const;
  // The path in POSIX style (style 0) or Windows style (any other).
  std::string CopyFileSystemPath(tPathStyle style) const;
  // The last path component; true when it fit (with its NUL) in `size` bytes.
  bool GetFileName(char* buffer, unsigned long size) const;
  std::string GetFileName() const;
  bool HasValidName() const;
  std::string CopyFileName() const;
  // The file name without its last extension ("a.b" of a.b.wav; ".profile"
  // of itself).
  std::string GetFileStem() const;
  // Text after the last "." of the file name; empty without one.
  std::string GetExtension() const;
  std::string CopyFileExtension() const;
  // Case-insensitive; a leading "." of `extension` is skipped; an empty
  // extension, a name without "." and a name ending in "." give false.
  bool HasExtension(const char* extension) const;
  bool HasExtension(const std::string& extension) const { return HasExtension(extension.c_str()); }
  // The name to show: the last path component here.
  std::string GetDisplayName() const;
  std::string CopyDisplayName() const { return GetDisplayName(); }
  // The volume's identity (the device number); nothing for a missing entry.
  std::optional<std::uint64_t> GetVolumeID() const;
  // The file name as UTF-16; false for names of 256 units or more.
  bool UnicodeFileName(CFileRefUnicodeName* name) const;
  // Not available here: false.
  bool GetFSRef(FSRef* ref) const;
  bool UpdateInternalFSRef() const;

  // Path editing. Each clears before it rebuilds, so a failure can leave the
  // reference invalid.
  bool ReplaceName(const std::string& name, bool isDirectory);
  bool ReplaceName(const char* name, bool isDirectory);
  bool ReplaceName(const CFileRef& other);
  bool AddToPath(const std::string& component, bool isDirectory);
  bool AddToPath(const char* component, bool isDirectory);
  bool AddToPath(const CFileRef& other);
  // A leading "." is skipped; "" removes the extension; a name without one gets it.
  void ReplaceExtensionBy(const std::string& extension);
  // Follows symbolic links in the path; true when the reference changed. The
  // flags are accepted and ignored.
  bool ResolveAlias(bool allowInteraction = false, bool mount = false);

  // Equal: both invalid, the same URL, or paths equal once symbolic links are
  // resolved (case-sensitive). Invalid references order after valid ones.
  bool operator==(const CFileRef& other) const;
  bool operator!=(const CFileRef& other) const { return !(*this == other); }
  bool operator<(const CFileRef& other) const;
  // Of the resolved path; 0 for an invalid reference.
  std::size_t hash() const;

  // The existence rule: lstat succeeds, and a symbolic link must also resolve
  // (stat) unless its own mode carries the sticky bit.
  bool Exists() const;
  bool IsFile() const;
  bool IsFolder() const;
  bool IsSymlink() const;
  // A folder with a bundle extension (app, bundle, framework, plugin, ...).
  bool IsExistingPackage() const;
  bool IsWritable() const;
  // This folder contains `other` (case-insensitive, a folder contains itself;
  // the root contains nothing under /Volumes/).
  bool PathContains(const CFileRef& other) const;
  // A mount point, or the root.
  bool IsRoot() const;
  // The mount point holding an existing entry; invalid otherwise.
  CFileRef GetMountPoint() const;

  // Property-list forms: {"CFileRef_Bookmark": data, "CFileRef_URL": text}.
  // A bookmark can only be made of an existing entry.
  std::optional<kit::Dict> CreatePList(tCFileRefPListCreationType type) const;
  std::optional<kit::Data> CreateBinaryPList(tCFileRefPListCreationType type) const;
  // Bookmark first, then the URL text. False for anything but a dictionary.
  bool SetFromPList(const kit::Value& plist, bool allowInteraction);
  bool SetFromBinaryPList(const kit::Data* data, bool allowInteraction);
  bool SetFromPListBookmark(const kit::Dict& plist, bool allowInteraction);
  // Refuses file-reference URLs.
  bool SetFromPListURL(const kit::Dict& plist);

  // Writes the path and " (state: existing)" or " (state: not existing)", or
  // "(invalid)", to standard output without a line end.
  void Trace() const;

  // The URL held (null when invalid).
  const CFURLRef& GetURL() const { return url_; }

  // Path to URL: "~" and "~user" expanded from the user database (null for an
  // unknown user; "~" alone names the home folder as a folder), a relative
  // path taken from the working folder.
  static CFURLRef CreateURLWithTildePath(const std::string& path, bool isDirectory);
  // The system string encoding (UTF-8 here); cached.
  static int GetLocalStringEncoding();

  static const CFileRef None;

 private:
  void Clear();
  bool Adopt(CFURLRef url);

  CFURLRef url_;
  bool valid_ = false;
  mutable std::unique_ptr<char[]> path_;
  mutable FSRef fsref_{};
};

// Fills `ref` with a reference holding `url` (invalid for null).
CW_EXPORT void CFileRefFromNSURL(CFileRef& ref, CFURLRef url);

// The existence rule on a path (shared with the file utilities).
CW_EXPORT bool CFileRefPathExists(const char* path);

template <>
struct std::hash<CFileRef> {
  std::size_t operator()(const CFileRef& ref) const { return ref.hash(); }
};
