/*
 * Splits slash-separated paths into names with their offsets and uses these to tell what kind of
 * place a path lies in, to find bundles, and to take paths apart or join them. Everything works on
 * the text alone: the file system is not asked, and "." and ".." count as ordinary names.
 * Classification and the bundle searches go through one list of components, in which separators
 * belong to the name that follows them. The iterator keeps the same rule while moving a single
 * position forward and back.
 */
#include "kit/core/path_utils.h"

#include <initializer_list>
#include <vector>

namespace {

// Offsets count from the start of the path, and each `start` equals the previous `end`.
// "/usr//lib" gives {0, 1, 4} for "usr" and {4, 6, 9} for "lib". `name` points into the caller's
// text, which must outlive it.
struct Component {
  long start;       // first separator
  long name_start;  // first character of the name
  long end;         // just past the name
  std::string_view name;
};

std::vector<Component> components_of(std::string_view path) {
  std::vector<Component> out;
  const long n = static_cast<long>(path.size());
  long i = 0;
  while (i < n) {
    const long start = i;
    while (i < n && path[i] == '/') ++i;
    const long name_start = i;
    while (i < n && path[i] != '/') ++i;
    // Trailing separators have no name after them and add no component.
    if (i > name_start) out.push_back({start, name_start, i, path.substr(name_start, i - name_start)});
  }
  return out;
}

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Whether the names from index `at` read `names` ("*" matches any name).
bool reads(const std::vector<Component>& c, std::size_t at, std::initializer_list<std::string_view> names) {
  // Must come before the loop, which indexes without checking; callers pass positions past the
  // end.
  if (at + names.size() > c.size()) return false;
  std::size_t i = at;
  for (std::string_view n : names) {
    if (n != "*" && c[i].name != n) return false;
    ++i;
  }
  return true;
}

// Index past "[private/]var/mobile"-like prefixes: `words` after an optional "private".
std::size_t after_prefix(const std::vector<Component>& c, std::initializer_list<std::string_view> words) {
  // A match gives at least the number of words, so 0 can stand for no match:
  // "/private/var/mobile/x" gives 3 for "var", "mobile".
  const std::size_t at = !c.empty() && c[0].name == "private" ? 1 : 0;
  return reads(c, at, words) ? at + words.size() : 0;
}

// `start` is the offset just past the place's own part of the path, `container` that of its
// identifying name, or -1. "/var/mobile/Containers/Data/Application/ID/Documents" gives 42 and 40.
struct Classification {
  PathClass cls = kPathClassOther;
  long start = 0;
  long container = -1;
  bool mobile = false;
  bool shared = false;
};

Classification classify(std::string_view path) {
  const auto c = components_of(path);
  // Only absolute paths have a place.
  if (path.empty() || path[0] != '/') return {};
  auto past = [&c](std::size_t index) { return c[index].end; };

  // The order of the rules matters: this path also matches the "/var/mobile" home further down, so
  // the narrower places are tried first.
  if (const std::size_t at = after_prefix(c, {"var", "mobile", "Containers"}); at && at + 2 < c.size()) {
    if (reads(c, at, {"Data", "Application"})) return {kPathClassAppContainer, past(at + 2), c[at + 2].name_start, true};
    if (reads(c, at, {"Shared", "AppGroup"}))
      return {kPathClassGroupContainer, past(at + 2), c[at + 2].name_start, true, true};
  }
  if (const std::size_t at = after_prefix(c, {"var", "containers", "Bundle", "Application"});
      at && at + 1 < c.size() && CWPathUtils::filenameExtension(c[at + 1].name) == "app") {
    return {kPathClassAppBundle, past(at + 1), c[at + 1].name_start, true};
  }

  // The number of leading components that make up the home folder; 0 means none.
  std::size_t home = 0;
  bool mobile = false;
  if (c.size() >= 2 && (c[0].name == "Users" || c[0].name == "home")) {
    home = 2;
  } else if (const std::size_t at = after_prefix(c, {"var", "mobile"})) {
    home = at;
    mobile = true;
  }
  if (home && reads(c, home, {"Library", "Mobile Documents", "*"})) {
    return {kPathClassCloudContainer, past(home + 2), c[home + 2].name_start, mobile};
  }
  if (home && reads(c, home, {"Library", "Containers", "*"})) {
    const std::size_t last = reads(c, home + 3, {"Data"}) ? home + 3 : home + 2;
    return {kPathClassAppContainer, past(last), c[home + 2].name_start, mobile};
  }
  if (home && reads(c, home, {"Library", "Group Containers", "*"})) {
    return {kPathClassGroupContainer, past(home + 2), c[home + 2].name_start, mobile, true};
  }
  // Runs from the left, so an outer bundle wins over one nested in it.
  // "/Applications/A.app/Contents/MacOS" gives start 28, past "Contents", and container 14. It
  // also comes before the home rule, so a bundle inside a home counts as a bundle.
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (CWPathUtils::filenameExtension(c[i].name) != "app") continue;
    const std::size_t last = reads(c, i + 1, {"Contents"}) ? i + 1 : i;
    return {kPathClassAppBundle, past(last), c[i].name_start, mobile};
  }
  if (home) return {kPathClassHome, past(home - 1), -1, mobile};
  return {};
}

}  // namespace

long CWPathUtils::classifyPath(std::string_view path, PathClass& pathClass, long& containerPos, bool& mobileLayout,
                               bool& sharedContainer) {
  const Classification r = classify(path);
  pathClass = r.cls;
  containerPos = r.container;
  mobileLayout = r.mobile;
  sharedContainer = r.shared;
  return r.start;
}

// An offset inside a name gives the rest of that name: "/abc/d" from 2 returns 2 with length 2.
// When only separators remain, the result is -1 and the length 0.
long CWPathUtils::currPathComponent(std::string_view path, long offset, long& length) {
  length = 0;
  const long n = static_cast<long>(path.size());
  if (offset < 0 || offset >= n) return -1;
  long i = offset;
  while (i < n && path[i] == '/') ++i;
  if (i == n) return -1;
  long end = i;
  while (end < n && path[end] != '/') ++end;
  length = end - i;
  return i;
}

std::string_view CWPathUtils::filenameExtension(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  // A leading dot marks no extension, so ".profile" has none; "a.tar.gz" gives "gz".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string_view CWPathUtils::deleteFilenameExtension(std::string_view path) {
  const std::string_view ext = filenameExtension(path);
  if (ext.empty()) {
    // A name ending in "." keeps its dot only when that dot opens it.
    const auto slash = path.find_last_of('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    if (path.size() > name_start + 1 && path.back() == '.') return path.substr(0, path.size() - 1);
    return path;
  }
  return path.substr(0, path.size() - ext.size() - 1);
}

long CWPathUtils::isPathWithinFrameworkBundle(std::string_view path, long& length) {
  const long pos = isPathWithinBundle(path, "framework", length);
  if (pos < 0) return -1;
  // `length` counts from the start of the path, so this is what follows the bundle's name. Offsets
  // in `rest` start again at 0 and are therefore added: "/x/A.framework/Versions/B/f" goes from 14
  // to 25.
  const auto rest = components_of(path.substr(static_cast<std::size_t>(length)));
  if (rest.size() >= 2 && rest[0].name == "Versions") length += rest[1].end;
  return pos;
}

long CWPathUtils::isPathWithinBundle(std::string_view path, std::string_view extension, long& length) {
  length = 0;
  for (const Component& c : components_of(path)) {
    if (filenameExtension(c.name) == extension) {
      length = c.end;
      return c.start;
    }
  }
  return -1;
}

long CWPathUtils::findPathComponentWithFilenameExtension(std::string_view path, std::string_view extension,
                                                         long& length, bool ignoreCase) {
  length = 0;
  for (const Component& c : components_of(path)) {
    const std::string_view ext = filenameExtension(c.name);
    if (ignoreCase ? equal_ignoring_case(ext, extension) : ext == extension) {
      // Covers the separators before the name as well, since the returned position is the first of
      // them.
      length = c.end - c.start;
      return c.start;
    }
  }
  return -1;
}

// Puts one separator at the joint: "a//" and "/b" give "a/b". An empty base returns the component
// unchanged, and a component without a name returns the base unchanged.
std::string CWPathUtils::addPathComponent(std::string_view base, std::string_view component) {
  const auto first = component.find_first_not_of('/');
  const std::string_view tail = first == std::string_view::npos ? std::string_view() : component.substr(first);
  if (base.empty()) return std::string(component);
  if (tail.empty()) return std::string(base);
  const auto last = base.find_last_not_of('/');
  if (last == std::string_view::npos) return "/" + std::string(tail);  // the root
  std::string out(base.substr(0, last + 1));
  out += '/';
  out += tail;
  return out;
}

CWPathIterator::CWPathIterator(std::string_view path, long pos) : path_(path) { setPos(pos); }

// Clamping to the path's range lets the other methods index from `pos_` without checking it again.
void CWPathIterator::setPos(long pos) {
  const long n = static_cast<long>(path_.size());
  pos_ = pos < 0 ? 0 : (pos > n ? n : pos);
}

bool CWPathIterator::atEnd() const { return name().empty(); }

// Includes the separators before the name, so next() can advance by its size: "/a//b" yields "/a",
// then "//b".
std::string_view CWPathIterator::component() const {
  const long n = static_cast<long>(path_.size());
  long i = pos_;
  while (i < n && path_[i] == '/') ++i;
  while (i < n && path_[i] != '/') ++i;
  return name().empty() ? std::string_view() : path_.substr(pos_, i - pos_);
}

std::string_view CWPathIterator::name() const {
  long length = 0;
  const long start = CWPathUtils::currPathComponent(path_, pos_, length);
  return start < 0 ? std::string_view() : path_.substr(start, length);
}

bool CWPathIterator::next() {
  const std::string_view c = component();
  if (c.empty()) return false;
  pos_ += static_cast<long>(c.size());
  return true;
}

// Undoes next() by stopping at the end of the previous name: in "/a//b" it goes from 5 to 2, then
// to 0.
bool CWPathIterator::prev() {
  long i = pos_;
  // Back over the name before the position, then over its separators.
  while (i > 0 && path_[i - 1] != '/') --i;
  // No name ends at the position, so it lies just after a separator; the separators and the name
  // before them are crossed instead.
  if (i == pos_) {
    while (i > 0 && path_[i - 1] == '/') --i;
    while (i > 0 && path_[i - 1] != '/') --i;
  }
  while (i > 0 && path_[i - 1] == '/') --i;
  if (i == pos_) return false;
  pos_ = i;
  return true;
}
