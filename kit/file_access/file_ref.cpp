/*
 * Holds one URL handle and answers path, name, comparison and disk questions about the entry it
 * names. New values pass through Adopt, which empties the old state with Clear and marks the
 * reference valid only for a non-null URL; a failed Set form leaves it invalid. The C path is
 * built from the URL when GetPath first needs it and cached until the URL changes, and most
 * queries start from that text. Comparison works on paths with links resolved, so it reads the
 * disk and its results can change with it. Property lists carry a tagged record of the path, with
 * the URL text as fallback.
 */
#include "kit/file_access/file_ref.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <vector>

#include "kit/platform/plist.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUTF8Encoding = 0x08000100;

// The kit's own bookmark: a binary property list of the entry's path, tagged
// so that other data under the bookmark key is not taken for one.
constexpr const char* kBookmarkTag = "CWFileBookmark";

// An empty user means the owner of the process. The strings in entry point into buffer, so the
// result has to be copied into a std::string before buffer goes away. An unknown user, an entry
// without a folder or a record larger than the buffer gives an empty string, which
// CreateURLWithTildePath turns into a null URL.
std::string home_folder(const std::string& user) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int rc = user.empty() ? ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)
                              : ::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (rc != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
}

// Symbolic links resolved in the existing part of the path, the rest
// normalised; the input unchanged when that fails.
std::string resolved_path(const char* path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist, so references to files not yet
  // created can still be compared. The trailing slashes are cut afterwards so that "/a/" and "/a"
  // give one key; the size test keeps "/" itself.
  const fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
  if (ec || resolved.empty()) return path;
  std::string text = resolved.string();
  while (text.size() >= 2 && text.back() == '/') text.pop_back();
  return text;
}

// Comparison key: the resolved path of a file URL, the text of any other URL
// (texts start with a scheme, paths with "/", so the two never meet).
std::string compare_key(const CFileRef& ref) {
  if (const char* path = ref.GetPath()) return resolved_path(path);
  return ref.GetURL() ? ref.GetURL()->text() : std::string();
}

// Works on the text alone: "/a/b/../c/" becomes "/a/c" without a look at the disk, and symbolic
// links stay as they are. PathContains relies on the missing trailing slash when it tests the
// character after the prefix.
std::string standardized(const char* path) {
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() >= 2 && text.back() == '/') text.pop_back();
  return text;
}

// UTF-8 to UTF-16; a byte that starts no valid sequence becomes U+FFFD.
std::u16string utf16_of(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The number of continuation bytes the lead byte calls for; 9 marks a byte that cannot lead,
    // which fails the test for at most 3 below and so leaves U+FFFD with one byte used.
    const std::size_t extra = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : 9;
    char32_t cp = 0xFFFD;
    std::size_t used = 1;
    if (extra == 0) {
      cp = c;
    } else if (extra <= 3 && i + extra < text.size()) {
      // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
      // continuation bytes.
      char32_t v = c & (0x3F >> extra);
      bool ok = true;
      for (std::size_t k = 1; k <= extra; ++k) {
        const auto d = static_cast<unsigned char>(text[i + k]);
        ok = ok && (d & 0xC0) == 0x80;
        v = (v << 6) | (d & 0x3F);
      }
      // On failure used stays 1, so decoding resumes at the very next byte and a valid character
      // after a damaged one is not swallowed. Surrogate values are refused because they would read
      // as half of a pair in the output.
      if (ok && v <= 0x10FFFF && !(v >= 0xD800 && v <= 0xDFFF)) {
        cp = v;
        used = extra + 1;
      }
    }
    // Values above 0xFFFF need a surrogate pair. For U+1F600 the offset is 0xF600, so the units
    // are 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
    if (cp >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += used;
  }
  return out;
}

// Expects the extension without its dot; it is taken by value because the loop lowers its case in
// place.
bool is_package_extension(std::string extension) {
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::string_view kPackages[] = {"app",  "bundle", "framework", "plugin", "component", "kext",
                                                   "appex", "xpc",   "vst",       "vst3",   "mlmodelc",  "rtfd"};
  return std::find(std::begin(kPackages), std::end(kPackages), extension) != std::end(kPackages);
}

}  // namespace

// The invalid reference that GetMountPoint returns when there is no answer.
const CFileRef CFileRef::None;

// ---- Construction ---------------------------------------------------------------

CFileRef::CFileRef(const char* path, bool isDirectory) { Set(path, isDirectory); }

// The constructors drop the result of Set or Adopt; a caller learns of a failure from the validity
// of the object.
CFileRef::CFileRef(const std::string& path, tPathStyle style, bool isDirectory) { Set(path, style, isDirectory); }

CFileRef::CFileRef(CFURLRef url) { Adopt(std::move(url)); }

CFileRef::CFileRef(const std::string& folder, const std::string& name) { Set(folder, name); }

// Only the URL handle is copied. The cached path belongs to one object, so the copy builds its own
// and a pointer from GetPath never refers to another object's buffer.
CFileRef::CFileRef(const CFileRef& other) {
  if (other.valid_) Adopt(other.url_);
}

CFileRef& CFileRef::operator=(const CFileRef& other) {
  // Returning early keeps the cached path, and with it pointers already handed out by GetPath.
  if (this == &other) return *this;
  if (other.valid_) {
    Adopt(other.url_);
  } else {
    Clear();
  }
  return *this;
}

// For storage that holds no live object. On a live one it would leak the URL handle and the path
// buffer; Clear is the call for that case.
void CFileRef::Init() {
  // Raw storage: whatever was there is not released.
  new (&url_) CFURLRef();
  new (&path_) std::unique_ptr<char[]>();
  valid_ = false;
  fsref_ = FSRef{};
}

// The cached path is derived from the URL, so both must go together. Pointers returned earlier by
// GetPath dangle after this.
void CFileRef::Clear() {
  url_.reset();
  valid_ = false;
  path_.reset();
  fsref_ = FSRef{};
}

// The handle comes by value, so it survives Clear even when the caller passes this object's own
// url_. Setting valid_ only here, after the null test, is what lets other methods dereference url_
// once they have checked valid_.
bool CFileRef::Adopt(CFURLRef url) {
  Clear();
  if (!url) return false;
  url_ = std::move(url);
  valid_ = true;
  return true;
}

// Expands "~" only as the first character. In "~bob/Music" the slash is at 4, so user is "bob" and
// rest is "Music"; in "~/Music" user is empty and the current user's folder is taken. A bare "~"
// or "~bob" is a directory whatever isDirectory says. An unknown home gives null, which Adopt
// turns into an invalid reference.
CFURLRef CFileRef::CreateURLWithTildePath(const std::string& path, bool isDirectory) {
  if (path.empty() || path[0] != '~') return kit::Url::from_path(path, isDirectory);
  const std::size_t slash = path.find('/', 1);
  const std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  const std::string rest = slash == std::string::npos ? std::string() : path.substr(slash + 1);
  const std::string home = home_folder(user);
  if (home.empty()) return nullptr;
  if (rest.empty()) return kit::Url::from_path(home, true);
  return kit::Url::from_path(home + "/" + rest, isDirectory);
}

int CFileRef::GetLocalStringEncoding() { return kUTF8Encoding; }

// ---- Set forms --------------------------------------------------------------------

bool CFileRef::Set(const char* path, bool isDirectory) {
  Clear();
  if (!path) return false;
  return Adopt(CreateURLWithTildePath(path, isDirectory));
}

bool CFileRef::Set(const std::string& path, tPathStyle style, bool isDirectory) {
  Clear();
  if (path.empty()) return false;
  if (style == kCFileRefPOSIXPathStyle) return Adopt(CreateURLWithTildePath(path, isDirectory));
  if (style != kCFileRefWindowsPathStyle) return false;
  // Windows paths get no tilde expansion. "C:\Music\a.wav" becomes "C:/Music/a.wav" and then
  // "/C:/Music/a.wav"; CopyFileSystemPath reverses these steps.
  std::string posix = path;
  std::replace(posix.begin(), posix.end(), '\\', '/');
  // "C:/a" names the drive's folder from the root: "/C:/a".
  if (posix.size() >= 2 && std::isalpha(static_cast<unsigned char>(posix[0])) && posix[1] == ':') posix = "/" + posix;
  return Adopt(kit::Url::from_path(posix, isDirectory));
}

bool CFileRef::Set(CFURLRef url) {
  // The same handle changes nothing, so the cached path and pointers to it stay good.
  if (valid_ && url && url == url_) return true;
  return Adopt(std::move(url));
}

// Rebuilds the URL from its path so that the directory flag is the caller's and not the one the
// URL carried. A URL that yields no path leaves the reference invalid.
bool CFileRef::Set(CFURLRef url, bool isDirectory) {
  const CFURLRef keep = std::move(url);  // may be our own URL
  Clear();
  if (!keep) return false;
  const std::string path = keep->file_system_path();
  if (path.empty()) return false;
  return Adopt(kit::Url::from_path(path, isDirectory));
}

// Passes a copy of the handle, so other may be this object.
bool CFileRef::Set(const CFileRef& other, bool isDirectory) { return Set(CFURLRef(other.url_), isDirectory); }

// Without a name the folder itself is meant, hence the directory flag name.empty(). The text is
// joined before expansion, so "~/Music" and "a.wav" end up below the home folder.
bool CFileRef::Set(const std::string& folder, const std::string& name) {
  std::string text = folder;
  if (!name.empty()) {
    if (!text.empty()) text += '/';
    text += name;
  }
  Clear();
  return Adopt(CreateURLWithTildePath(text, name.empty()));
}

bool CFileRef::SetFromURLString(const std::string& text) {
  Clear();
  return Adopt(kit::Url::parse(text));
}

bool CFileRef::Set(const FSRef*) {
  Clear();
  return false;
}

bool CFileRef::SetFromHFSPath(const char*, bool) {
  Clear();
  return false;
}

void CFileRef::SetToParent() {
  if (!valid_) return;
  CFURLRef parent = url_->deleting_last_component();
  // The parent is rebuilt as a directory; a null parent clears the reference.
  Set(parent, true);
  const char* path = GetPath();
  // A relative path climbs to "." in the end. Clearing there gives loops such as the one in
  // GetMountPoint a definite stop.
  if (!path || std::strcmp(path, ".") == 0) Clear();
}

// ---- Queries -----------------------------------------------------------------------

const char* CFileRef::GetPath() const {
  if (!valid_) return nullptr;
  // The cache is filled inside a const method, so even const use of one object from two threads
  // needs a lock. The pointer stays good until the reference changes or is destroyed.
  if (path_) return path_.get();
  const std::string path = url_->file_system_path();
  if (path.empty()) return nullptr;
  std::unique_ptr<char[]> copy(new (std::nothrow) char[path.size() + 1]);
  // Failing to get memory looks the same to the caller as a URL without a path; nothing is cached,
  // so a later call tries again.
  if (!copy) return nullptr;
  std::memcpy(copy.get(), path.c_str(), path.size() + 1);
  path_ = std::move(copy);
  return path_.get();
}

// Cuts a path that does not fit and reports it with false. With size 4 and "/abc" the buffer gets
// "/ab" and a terminator, and 4 < 4 is false. The cut is by bytes and can split a UTF-8 character.
bool CFileRef::GetPath(char* buffer, unsigned size) const {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  const char* path = GetPath();
  if (!path) return false;
  const std::size_t length = std::strlen(path);
  const std::size_t n = std::min<std::size_t>(length, size - 1);
  std::memcpy(buffer, path, n);
  buffer[n] = '\0';
  return length < size;
}

CFileRef::operator std::string() const {
  const char* path = GetPath();
  return path ? std::string(path) : std::string();
}

// Any style other than POSIX gets the Windows form: "/C:/Music" loses its first slash and becomes
// "C:\Music".
std::string CFileRef::CopyFileSystemPath(tPathStyle style) const {
  const char* path = GetPath();
  if (!path) return {};
  std::string text = path;
  if (style == kCFileRefPOSIXPathStyle) return text;
  if (text.size() >= 3 && text[0] == '/' && std::isalpha(static_cast<unsigned char>(text[1])) && text[2] == ':') {
    text.erase(0, 1);
  }
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// Unlike the buffer form of GetPath this never shortens: a name that does not fit with its
// terminator leaves an empty string and answers false.
bool CFileRef::GetFileName(char* buffer, unsigned long size) const {
  if (!buffer) return false;
  if (size > 0) buffer[0] = '\0';
  if (!valid_) return false;
  const std::string name = url_->last_component();
  if (name.empty() || name.size() + 1 > size) return false;
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  return true;
}

// Names of 1024 bytes or more come back empty, and so count as missing in GetExtension,
// HasExtension and HasValidName as well. CopyFileName has no such limit.
std::string CFileRef::GetFileName() const {
  char buffer[1024];
  return GetFileName(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

bool CFileRef::HasValidName() const {
  char buffer[1024];
  return GetFileName(buffer, sizeof buffer);
}

std::string CFileRef::CopyFileName() const { return valid_ ? url_->last_component() : std::string(); }

std::string CFileRef::GetFileStem() const {
  const char* path = GetPath();
  return path ? fs::path(path).stem().string() : std::string();
}

// Takes what follows the last dot, so "a.tar.gz" gives "gz" and ".profile" gives "profile".
// GetFileStem goes by std::filesystem rules instead, where ".profile" is all stem.
std::string CFileRef::GetExtension() const {
  const std::string name = GetFileName();
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string CFileRef::CopyFileExtension() const { return valid_ ? url_->path_extension() : std::string(); }

// Ignores case and accepts the extension with or without one leading dot. An empty extension
// matches nothing, not even a name that ends in a dot.
bool CFileRef::HasExtension(const char* extension) const {
  if (!extension) return false;
  if (*extension == '.') ++extension;
  if (*extension == '\0') return false;
  const std::string name = GetFileName();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return false;
  return ::strcasecmp(name.c_str() + dot + 1, extension) == 0;
}

std::string CFileRef::GetDisplayName() const { return valid_ ? url_->last_component() : std::string(); }

// The device number of the entry, following links, so a link reports the volume of its target.
// Empty when the entry cannot be reached.
std::optional<std::uint64_t> CFileRef::GetVolumeID() const {
  const char* path = GetPath();
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_dev);
}

bool CFileRef::UnicodeFileName(CFileRefUnicodeName* name) const {
  if (!valid_ || !name) return false;
  fsref_ = FSRef{};
  const std::u16string units = utf16_of(url_->last_component());
  // The limit is 255 UTF-16 units, and a character outside the basic plane counts as two. The test
  // comes before the first write to name, so a refused name leaves it untouched. No terminator is
  // added; length is the only end mark.
  if (units.size() >= 256) return false;
  name->length = static_cast<std::uint16_t>(units.size());
  std::copy(units.begin(), units.end(), name->unicode);
  return true;
}

bool CFileRef::GetFSRef(FSRef*) const { return false; }

bool CFileRef::UpdateInternalFSRef() const {
  fsref_ = FSRef{};
  return false;
}

// ---- Path editing -----------------------------------------------------------------

bool CFileRef::ReplaceName(const std::string& name, bool isDirectory) {
  // With nothing to replace, the name alone becomes the path; a directory is refused here.
  if (!valid_) {
    if (isDirectory) return false;
    return Adopt(CreateURLWithTildePath(name, false));
  }
  const CFURLRef parent = url_->deleting_last_component();
  if (!parent) {
    Clear();
    return false;
  }
  return Set(parent->appending_component(name, isDirectory), isDirectory);
}

bool CFileRef::ReplaceName(const char* name, bool isDirectory) {
  // A null name leaves the reference as it was, unlike the Set forms, which clear it.
  if (!name) return false;
  return ReplaceName(std::string(name), isDirectory);
}

bool CFileRef::ReplaceName(const CFileRef& other) {
  if (!other.valid_) return false;
  return ReplaceName(other.url_->last_component(), other.url_->has_directory_path());
}

bool CFileRef::AddToPath(const std::string& component, bool isDirectory) {
  if (!valid_) return Adopt(CreateURLWithTildePath(component, isDirectory));
  const char* path = GetPath();
  // The path has to be copied out before Clear, which frees the buffer it points to.
  std::string text = path ? path : "";
  if (text.empty() || text.back() != '/') text += '/';  // the root already ends in "/"
  text += component;
  Clear();
  return Adopt(CreateURLWithTildePath(text, isDirectory));
}

bool CFileRef::AddToPath(const char* component, bool isDirectory) {
  // On a valid reference null acts as an empty component: the path is rebuilt with the given
  // directory flag.
  if (!component) return valid_ ? AddToPath(std::string(), isDirectory) : false;
  return AddToPath(std::string(component), isDirectory);
}

// Appends only the last component of other, with its directory flag, not its whole path.
bool CFileRef::AddToPath(const CFileRef& other) {
  if (!valid_ || !other.valid_) return false;
  const CFURLRef theirs = other.url_;  // other may be *this
  return AddToPath(theirs->last_component(), theirs->has_directory_path());
}

void CFileRef::ReplaceExtensionBy(const std::string& extension) {
  std::string_view ext = extension;
  if (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  char buffer[1024];
  if (!GetFileName(buffer, sizeof buffer)) return;
  std::string name = buffer;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    // With "a.wav" and "aif" the dot is kept and "a." grows to "a.aif"; an empty extension takes
    // the dot away too and leaves "a".
    name.erase(ext.empty() ? dot : dot + 1);
    name += ext;
  } else {
    if (ext.empty()) return;
    name += '.';
    name += ext;
  }
  // The result is marked as a file even if the entry was a folder.
  ReplaceName(name, false);
}

// False covers both failure and a path that was already resolved; in either case the reference is
// unchanged. A path that only needed normalising, such as one with "..", counts as resolved too.
bool CFileRef::ResolveAlias(bool, bool) {
  if (!valid_) return false;
  const char* path = GetPath();
  struct stat st {};
  if (!path || ::lstat(path, &st) != 0) return false;
  const std::string resolved = resolved_path(path);
  if (resolved == path) return false;
  return Adopt(kit::Url::from_path(resolved, url_->has_directory_path()));
}

// ---- Comparison --------------------------------------------------------------------

bool CFileRef::operator==(const CFileRef& other) const {
  // Two invalid references are equal; an invalid one never equals a valid one.
  if (!valid_ || !other.valid_) return valid_ == other.valid_;
  // Handle and URL comparison come first because they need no disk access, while the keys below
  // resolve links.
  if (url_ == other.url_ || *url_ == *other.url_) return true;
  return compare_key(*this) == compare_key(other);
}

// Invalid references sort after valid ones and are equivalent to each other, which keeps the
// ordering strict as sorted containers need.
bool CFileRef::operator<(const CFileRef& other) const {
  if (!valid_) return false;
  if (!other.valid_) return true;
  return compare_key(*this) < compare_key(other);
}

// Hashes the same key that operator== falls back on, so two paths to one file through a link share
// a hash. The key follows the disk: changing a link can strand an entry already stored in a hash
// container.
std::size_t CFileRef::hash() const { return valid_ ? std::hash<std::string>{}(compare_key(*this)) : 0; }

// ---- Existence and kind --------------------------------------------------------------

bool CFileRefPathExists(const char* path) {
  struct stat st {};
  if (!path || ::lstat(path, &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  // A link with the sticky bit counts as existing without a look at its target; other links exist
  // only if their target can be reached.
  if (st.st_mode & S_ISVTX) return true;
  return ::stat(path, &st) == 0;
}

bool CFileRef::Exists() const { return valid_ && CFileRefPathExists(GetPath()); }

// True for whatever is not a directory, pipes and devices included. Links are followed here and in
// IsFolder.
bool CFileRef::IsFile() const {
  const char* path = GetPath();
  struct stat st {};
  return path && ::stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool CFileRef::IsFolder() const {
  const char* path = GetPath();
  struct stat st {};
  return path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool CFileRef::IsSymlink() const {
  const char* path = GetPath();
  struct stat st {};
  return path && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

bool CFileRef::IsExistingPackage() const { return IsFolder() && is_package_extension(CopyFileExtension()); }

// access checks against the real user ID, not the effective one; a missing entry is not writable.
bool CFileRef::IsWritable() const {
  const char* path = GetPath();
  return path && ::access(path, W_OK) == 0;
}

// Compares text without case and without resolving links. A path contains itself.
bool CFileRef::PathContains(const CFileRef& other) const {
  const char* mine = GetPath();
  const char* theirs = other.GetPath();
  if (!mine || !theirs) return false;
  const std::string p = standardized(mine), o = standardized(theirs);
  if (o.size() < p.size()) return false;
  if (p == "/") {
    // Entries below /Volumes are other mounted volumes, so the root does not contain them;
    // "/Volumes" itself lacks the ninth character and still counts as contained.
    if (::strncasecmp(o.c_str(), "/Volumes/", 9) == 0) return false;
    // Everything else hangs below the root.
    return o.front() == '/';
  }
  if (::strncasecmp(p.c_str(), o.c_str(), p.size()) != 0) return false;
  // The character after the prefix must be a slash, or "/a/b" would contain "/a/bc".
  return o.size() == p.size() || o[p.size()] == '/';
}

bool CFileRef::IsRoot() const {
  const char* path = GetPath();
  if (!path) return false;
  CFileRef parent(*this);
  parent.SetToParent();
  const char* parent_path = parent.GetPath();
  struct stat a {}, b {};
  if (!parent_path || ::lstat(path, &a) != 0 || ::lstat(parent_path, &b) != 0) return false;
  // A mount point lies on another device than its parent; the top of the tree is its own parent
  // and has the same inode. Either one counts as a root.
  return a.st_dev != b.st_dev || a.st_ino == b.st_ino;
}

CFileRef CFileRef::GetMountPoint() const {
  if (!Exists()) return None;
  CFileRef at(*this);
  // Each step removes a component, so this ends at the root at the latest.
  while (at.IsValid() && !at.IsRoot()) at.SetToParent();
  return at.IsValid() ? at : None;
}

// ---- Property lists ------------------------------------------------------------------

std::optional<kit::Dict> CFileRef::CreatePList(tCFileRefPListCreationType type) const {
  if (!url_) return std::nullopt;
  kit::Dict dict;
  const char* path = GetPath();
  if (path) {
    std::optional<kit::Data> bookmark;
    struct stat st {};
    // lstat lets a link whose target is gone get a bookmark too. The stat on the next line follows
    // the link, so the folder flag describes the target.
    if ((type & kCFileRefPListBookmark) && ::lstat(path, &st) == 0) {
      const bool folder = ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
      kit::Dict record;
      record.set("tag", kit::Value(kBookmarkTag));
      record.set("path", kit::Value(std::string(path)));
      record.set("isDirectory", kit::Value(folder));
      bookmark = kit::plist::write_binary(kit::Value(std::move(record)));
    }
    if (bookmark) {
      dict.set(kCFileRefPListBookmarkKey, kit::Value(std::move(*bookmark)));
      // Beside a bookmark the URL is written only when bit value 2 is asked for. Without a
      // bookmark it is written whatever type says, so a reference with a path always yields a
      // list.
      if (type & 2u) dict.set(kCFileRefPListURLKey, kit::Value(url_->text()));
    } else {
      dict.set(kCFileRefPListURLKey, kit::Value(url_->text()));
    }
  }
  if (dict.empty()) return std::nullopt;
  return dict;
}

std::optional<kit::Data> CFileRef::CreateBinaryPList(tCFileRefPListCreationType type) const {
  auto dict = CreatePList(type);
  if (!dict) return std::nullopt;
  return kit::plist::write_binary(kit::Value(std::move(*dict)));
}

bool CFileRef::SetFromPList(const kit::Value& plist, bool allowInteraction) {
  Clear();
  const kit::Dict* dict = plist.as_dict();
  if (!dict) return false;
  // The URL entry is tried only when the bookmark is absent or unusable. A bookmark to an entry
  // that has gone is still usable and wins.
  return SetFromPListBookmark(*dict, allowInteraction) || SetFromPListURL(*dict);
}

bool CFileRef::SetFromBinaryPList(const kit::Data* data, bool allowInteraction) {
  Clear();
  if (!data) return false;
  const auto value = kit::plist::read(data->bytes.data(), data->bytes.size());
  return value && SetFromPList(*value, allowInteraction);
}

bool CFileRef::SetFromPListBookmark(const kit::Dict& plist, bool) {
  const kit::Value* entry = plist.find(kCFileRefPListBookmarkKey);
  const kit::Data* data = entry ? entry->as_data() : nullptr;
  if (!data) return false;
  const auto record = kit::plist::read(data->bytes.data(), data->bytes.size());
  const kit::Dict* fields = record ? record->as_dict() : nullptr;
  if (!fields) return false;
  const kit::Value* tag = fields->find("tag");
  const kit::Value* path_value = fields->find("path");
  const kit::Value* folder_value = fields->find("isDirectory");
  if (!tag || !tag->as_string() || *tag->as_string() != kBookmarkTag) return false;
  const std::string* path = path_value ? path_value->as_string() : nullptr;
  if (!path || path->empty()) return false;
  const bool folder = folder_value && folder_value->as_bool().value_or(false);
  // Resolution finds the entry where it is; one that is gone is rebuilt from
  // the stored path.
  if (CFileRefPathExists(path->c_str())) {
    struct stat st {};
    // The kind on disk now overrides the stored flag, since a folder may have replaced a file
    // under the same path. The stored flag counts only when the entry is gone.
    const bool is_folder_now = ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return Set(kit::Url::from_path(*path, is_folder_now));
  }
  return Adopt(CreateURLWithTildePath(*path, folder));
}

bool CFileRef::SetFromPListURL(const kit::Dict& plist) {
  const kit::Value* entry = plist.find(kCFileRefPListURLKey);
  const std::string* text = entry ? entry->as_string() : nullptr;
  if (!text) return false;
  CFURLRef url = kit::Url::parse(*text);
  // File reference URLs are refused, and the reference stays as the caller cleared it.
  if (!url || url->is_file_reference()) return false;
  return Set(url);
}

// Prints to stdout without a line end. The state is read from the disk at the time of the call.
void CFileRef::Trace() const {
  const char* path = GetPath();
  if (!valid_) {
    std::fputs("(invalid)", stdout);
  } else if (!path) {
    std::printf("%s (no path)", url_->text().c_str());
  } else {
    std::printf("%s (state: %s)", path, Exists() ? "existing" : "not existing");
  }
}

void CFileRefFromNSURL(CFileRef& ref, CFURLRef url) { ref.Set(std::move(url)); }
