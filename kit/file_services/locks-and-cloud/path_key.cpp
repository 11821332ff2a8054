/*
 * Turns a URL into a registry key in two steps: its path is resolved through symbolic links, then
 * the bytes of the result are hashed to hex. For a missing item the resolver walks up one
 * component at a time, collecting the missing names, until it meets something that exists. The
 * helpers work on path text alone, apart from the two that ask the file system.
 */
#include "kit/file_services/locks-and-cloud/path_key.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "kit/file_services/locks-and-cloud/detail/hex.h"
#include "kit/core/core_services.h"

namespace kit::locks_and_cloud {
namespace {

// An item is there when stat succeeds: a dangling link names nothing.
bool item_exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// `path` with every link resolved; unchanged when it cannot be resolved.
std::string resolve_links(const std::string& path) {
  char resolved[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

// "/a//b/" -> {"/", "a", "b"}; "a/b" -> {"a", "b"}.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> parts;
  if (!path.empty() && path.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Skips the empty pieces between repeated slashes and after a trailing one.
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string last_component(const std::string& path) {
  const auto parts = path_components(path);
  return parts.empty() ? std::string() : parts.back();
}

// "/a/b" -> "/a", "/a" -> "/", "a" -> "", "/" -> "/".
std::string deleting_last_component(const std::string& path) {
  auto parts = path_components(path);
  if (parts.empty() || (parts.size() == 1 && parts[0] == "/")) return parts.empty() ? std::string() : "/";
  parts.pop_back();
  std::string out;
  for (const auto& part : parts) {
    if (part == "/") {
      out = "/";
      continue;
    }
    // No separator after the root, so {"/", "a", "b"} gives "/a/b" and not "//a/b".
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

std::string join(const std::string& base, const std::string& tail) {
  if (base.empty()) return tail;
  if (tail.empty()) return base;
  return base.back() == '/' ? base + tail : base + "/" + tail;
}

}  // namespace

std::string fileSystemRepresentationSHA256(std::string_view path) {
  const auto digest = SHA256(path.data(), path.size());
  return detail::lower_hex(digest.data(), digest.size());
}

std::string pathByResolvingSymlinks(std::string_view path_text) {
  const std::string path(path_text);
  if (item_exists(path)) return resolve_links(path);
  const auto count = static_cast<long>(path_components(path).size());
  if (count < 2) return resolve_links(path);
  std::string tail;
  std::string current = path;
  // For /link/missing/deeper with /link -> /real there are four components, so step starts at 3.
  // The first pass takes "deeper" and finds /link/missing absent; the second, at step 2, takes
  // "missing", finds /link and returns /real/missing/deeper.
  for (long step = count - 1;;) {
    tail = join(last_component(current), tail);
    current = deleting_last_component(current);
    if (item_exists(current)) return step != 0 ? join(resolve_links(current), tail) : path;
    // Ends the walk for a relative path with no existing ancestor: "x/y" tries "x", then the empty
    // path, and comes back unchanged.
    if (--step < 0) return path;
  }
}

std::string pathByResolvingSymlinks(const kit::Url& url) { return pathByResolvingSymlinks(url.file_system_path()); }

std::string registryKeyForURL(const kit::Url& url) {
  return fileSystemRepresentationSHA256(pathByResolvingSymlinks(url));
}

CWFileLock::~CWFileLock() = default;

}  // namespace kit::locks_and_cloud
